/*
 * Paints SVG artwork from the program's resources into fixed-size widgets. Each paint event picks
 * a file and passes it to drawFitted(), which loads it afresh and scales it to the widget, so no
 * rendered image is kept between paints.
 */
#include "ui_kit/logo.h"

#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace kelmor::ui {

namespace {

QString wordmarkFile(KelmorWordmarkVariant variant) {
    switch (variant) {
        case KelmorWordmarkVariant::white:
            return QStringLiteral(":/ui_kit/assets/logo/kelmor-wordmark-white.svg");
        case KelmorWordmarkVariant::dark:
            return QStringLiteral(":/ui_kit/assets/logo/kelmor-wordmark-dark.svg");
        // Gradient leaves the switch for the return below, which also gives any value outside the
        // enum a file.
        case KelmorWordmarkVariant::gradient: break;
    }
    return QStringLiteral(":/ui_kit/assets/logo/kelmor-wordmark.svg");
}

// The artwork scaled to fit the box without distortion, centred and clipped to it.
void drawFitted(QWidget* widget, const QString& file) {
    QSvgRenderer renderer(file);
    // Artwork that cannot be loaded leaves the widget blank.
    if (!renderer.isValid()) return;
    const QSizeF art = renderer.viewBoxF().size();
    const QRectF box = widget->rect();
    // The tighter side decides: art of 200 by 100 in a 100 by 100 box gets min(0.5, 1) = 0.5, is
    // drawn 100 by 50 and starts 25 from the top.
    const double scale = std::min(box.width() / art.width(), box.height() / art.height());
    const QSizeF drawn = art * scale;
    const QRectF target((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2,
                        drawn.width(), drawn.height());
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(box);
    renderer.render(&p, target);
}

}  // namespace

QString toString(KelmorWordmarkVariant variant) {
    switch (variant) {
        case KelmorWordmarkVariant::white: return QStringLiteral("KelmorWordmarkVariant.white");
        case KelmorWordmarkVariant::dark: return QStringLiteral("KelmorWordmarkVariant.dark");
        case KelmorWordmarkVariant::gradient: break;
    }
    return QStringLiteral("KelmorWordmarkVariant.gradient");
}

KelmorMark::KelmorMark(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("Kelmor"));
}

void KelmorMark::paintEvent(QPaintEvent*) {
    drawFitted(this, QStringLiteral(":/ui_kit/assets/logo/kelmor-icon.svg"));
}

KelmorWordmark::KelmorWordmark(int size, KelmorWordmarkVariant variant, QWidget* parent)
    : QWidget(parent), variant_(variant) {
    // The size is the height; the width follows from the artwork's aspect and is rounded, so 46
    // gives 185.6 and thus 186 pixels.
    setFixedSize(static_cast<int>(std::lround(size * kWordmarkAspect)), size);
    setAccessibleName(QStringLiteral("Kelmor"));
}

void KelmorWordmark::paintEvent(QPaintEvent*) {
    drawFitted(this, wordmarkFile(variant_));
}

}  // namespace kelmor::ui
