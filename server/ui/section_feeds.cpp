#include "server/ui/section_feeds.h"

#include "server/ui/card_body.h"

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
    // The one page every section has: its margin, its background, its scrolling.
    return scrollingSectionColumn(owner, QStringLiteral("SectionPage"));
}

QString errorText(const ServerLocalizations& texts, const std::string& error) {
    return uiText(texts, "watch.errorPrefix") + shownError(texts, error);
}

}  // namespace kelmor::ui
