#include "server/ui/section_feeds.h"

#include "server/ui/section.h"

#include <QFrame>
#include <QLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace kelmor::ui {

QString timeText(const std::optional<DateTime>& at) {
    if (!at) return QStringLiteral("—");
    return timeText(*at);
}

QString timeText(const DateTime& at) {
    return QString::fromStdString(at.toLocal().toIsoString());
}

void clearLayout(QLayout* layout) {
    if (!layout) return;
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once (a redraw may run inside one of its own signals, so it
            // is deleted later): nothing finds the old view any more.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

QVBoxLayout* scrollingColumn(QWidget* owner) {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

QString errorText(const ServerLocalizations& texts, const std::string& error) {
    return uiText(texts, "watch.errorPrefix") + shownError(error);
}

}  // namespace kelmor::ui
