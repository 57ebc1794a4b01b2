/*
 * Builds a centred column of mark or error icon, wordmark and message, and paints the turning arc
 * that closes the column when there is no error. The error flag is read once, in the constructor,
 * so going from waiting to failed takes a new SplashScreen. The arc runs on its own timer: a tick
 * moves the angle and asks for a repaint, and painting only reads the angle.
 */
#include "server/ui/splash_screen.h"

#include "ui_kit/icons.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {
constexpr int kSplashLogoSize = 64;
constexpr int kSplashWordmarkHeight = 24;
constexpr int kSplashIndicatorSize = 32;
}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName("BusyIndicator");
    setFixedSize(kSplashIndicatorSize, kSplashIndicatorSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_->setInterval(40);
    connect(timer_, &QTimer::timeout, this, [this] {
        // The remainder keeps the angle below 360: 30 ticks of 12 degrees at 40 ms make one turn
        // in 1.2 seconds, and 348 goes back to 0.
        angle_ = (angle_ + 12) % 360;
        update();
    });
    timer_->start();
}

// Draws 270 degrees from the current angle, leaving a quarter open so that the turning can be
// seen; the angle is negated to turn clockwise.
void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette::primary(), 3);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The pen is 3 wide and reaches 1.5 past the arc's line, so an inset of 2 keeps the stroke
    // from being cut at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    // Qt counts angles in sixteenths of a degree, counter-clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

SplashScreen::SplashScreen(const QString& message, bool error, QWidget* parent)
    : QWidget(parent), error_(error), message_(new QLabel(message)) {
    setObjectName(error ? "ErrorSplash" : "Splash");
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addStretch(1);
    if (error) {
        auto* icon = new QLabel;
        icon->setObjectName("splashErrorIcon");
        icon->setPixmap(materialIcon("error", palette::error())
                            .pixmap(QSize(kSplashLogoSize, kSplashLogoSize)));
        icon->setFixedSize(kSplashLogoSize, kSplashLogoSize);
        column->addWidget(icon, 0, Qt::AlignHCenter);
    } else {
        column->addWidget(new KelmorMark(kSplashLogoSize), 0, Qt::AlignHCenter);
    }
    // The window has a light theme only.
    column->addWidget(new KelmorWordmark(kSplashWordmarkHeight, KelmorWordmarkVariant::gradient), 0,
                      Qt::AlignHCenter);
    message_->setObjectName("splashMessage");
    // Plain text, so a message holding a < or & is shown as it is and not read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignHCenter);
    message_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(palette::secondaryText().name()));
    // The whole width: a wrapped error text would otherwise be cut to its first words.
    column->addWidget(message_);
    if (!error) column->addWidget(new BusyIndicator, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QString SplashScreen::message() const {
    return message_->text();
}

}  // namespace kelmor::ui
