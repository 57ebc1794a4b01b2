/*
 * Builds and empties the widget trees of cards and sections; the builders return widgets or
 * columns that the caller fills and places.
 */
#include "server/ui/card_body.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace kelmor::ui {

// takeAt hands the item over, so each one is deleted here. Deleting an item leaves its widget
// alive, which is why the widget gets its own deleteLater. A nested layout is its own item: the
// recursion empties it, then the delete removes it. A spacer needs the delete alone.
void clearCardLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Out of the tree at once, deleted later: a button of the old body may be what led
            // here.
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clearCardLayout(inner);
        }
        delete item;
    }
}

QWidget* loadingSpinner() {
    auto* box = new QWidget;
    box->setObjectName("loadingSpinner");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 8, 0, 8);
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);  // busy
    bar->setTextVisible(false);
    bar->setFixedSize(120, 6);
    row->addStretch(1);
    row->addWidget(bar);
    row->addStretch(1);
    return box;
}

// `section` must not have a layout yet, because this installs its outer one. The background rule
// selects the page by `pageName`, so cards inside keep their own background.
QVBoxLayout* scrollingSectionColumn(QWidget* section, const QString& pageName) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    page->setObjectName(pageName);
    page->setStyleSheet(QStringLiteral("#%1 { background: #F4F6F8; }").arg(pageName));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    scroll->setWidget(page);
    auto* outer = new QVBoxLayout(section);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    return column;
}

// The caller reaches the column through the returned widget's layout().
QWidget* cardBodyColumn(const QString& name) {
    auto* body = new QWidget;
    body->setObjectName(name);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return body;
}

}  // namespace kelmor::ui
