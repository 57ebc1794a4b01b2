// Helpers for the status screen's sections, whose cards redraw their bodies from the watched
// values: emptying a body, a centred spinner for a value not arrived yet.
#pragma once

#include <QString>

class QLayout;
class QVBoxLayout;
class QWidget;

namespace kelmor::ui {

// Removes and deletes (later) every item of the layout.
void clearCardLayout(QLayout* layout);
// A centred spinning indicator.
QWidget* loadingSpinner();
// Fills `section` with a scrolling page (24 pixels around, 16 between cards) and answers its
// column.
QVBoxLayout* scrollingSectionColumn(QWidget* section, const QString& pageName);
// A body widget with a vertical layout and no margins.
QWidget* cardBodyColumn(const QString& name);

}  // namespace kelmor::ui
