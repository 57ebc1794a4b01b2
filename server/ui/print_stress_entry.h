// The entry to the print stress test from the printer groups screen. Until the stress dialog
// exists the entry opens a notice dialog saying so.
#pragma once

#include <QCoroTask>

class QWidget;

namespace kelmor {

class ServerLocalizations;

namespace ui {

QCoro::Task<void> openPrintStressPlaceholder(QWidget* parent, const ServerLocalizations& texts);

}  // namespace ui
}  // namespace kelmor
