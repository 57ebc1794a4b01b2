/*
 * Keeps a label near the bottom-left corner of a window by filtering that window's events. The
 * constructor builds the label hidden; setVersion() fills, places and shows it, and later resizes
 * move it again through place(). The label and the overlay itself are children of the window, so
 * both go with it.
 */
#include "ui_kit/app_version_overlay.h"

#include <QEvent>
#include <QLabel>

namespace kelmor::ui {

AppVersionOverlay::AppVersionOverlay(QWidget* window)
    : QObject(window), window_(window), pill_(new QLabel(window)) {
    pill_->setObjectName("AppVersionPill");
    pill_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill_->setTextFormat(Qt::PlainText);
    QFont f = pill_->font();
    f.setPixelSize(12);  // the design's sizes are logical pixels, as everywhere
    f.setWeight(QFont::DemiBold);
    f.setUnderline(false);
    f.setStyleHint(QFont::Monospace);  // digits of equal width
    f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    pill_->setFont(f);
    pill_->setStyleSheet(QStringLiteral("#AppVersionPill { background: rgba(0,0,0,179); "
                                        "color: #ECECEC; border-radius: 6px; "
                                        "padding: 3px 7px; }"));
    pill_->hide();
    window->installEventFilter(this);
}

void AppVersionOverlay::setVersion(const QString& version) {
    if (version.isEmpty()) {
        pill_->hide();
        return;
    }
    pill_->setText(QStringLiteral("v") + version);
    // Sized before place(), which computes the position from the pill's height.
    pill_->adjustSize();
    place();
    pill_->show();
    pill_->raise();
}

QLabel* AppVersionOverlay::pill() const {
    // isHidden() rather than isVisible(): the pill counts as shown even while its window is not
    // yet on screen.
    return pill_->isHidden() ? nullptr : pill_;
}

void AppVersionOverlay::place() {
    if (!window_) return;
    // Measured from the top: a 600 pixel high window and a 22 pixel high pill give y = 570.
    pill_->move(8, window_->height() - 8 - pill_->height());
}

bool AppVersionOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        if (event->type() == QEvent::Resize) place();
        // Children added later would cover the pill.
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::LayoutRequest)
            pill_->raise();
    }
    // False lets the window handle the event as usual.
    return false;
}

}  // namespace kelmor::ui
