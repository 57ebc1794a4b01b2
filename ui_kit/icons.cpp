/*
 * Draws an icon by writing its name as text in an icon font, which replaces the name with one
 * glyph.
 */
#include "ui_kit/icons.h"

#include <QFontInfo>
#include <QPainter>
#include <QPixmap>

namespace kelmor::ui {

QIcon materialIcon(const QString& name, const QColor& colour) {
    QFont font(QStringLiteral("Material Icons"));
    font.setPixelSize(48);
    // Qt substitutes another font for a missing one, which would draw the name as letters.
    if (QFontInfo(font).family() != QStringLiteral("Material Icons")) return {};
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(pixmap.rect(), Qt::AlignCenter, name);
    p.end();
    return QIcon(pixmap);
}

}  // namespace kelmor::ui
