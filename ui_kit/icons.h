// Icons drawn from the Material Icons font (installed with the program's fonts) by ligature
// name: "translate", "dns", "sync" … A blank icon when the font is missing, never a wrong glyph.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace kelmor::ui {

QIcon materialIcon(const QString& name, const QColor& colour);

}  // namespace kelmor::ui
