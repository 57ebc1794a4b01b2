/*
 * Builds the small views that screens are put together from: framed cards, label and value rows,
 * badges, pills, banners and a few ready-made labels and buttons. Most are ordinary child widgets
 * styled by style sheets with palette colours. StatusBadge paints itself instead, and its size
 * hints, text shortening and painting share the same font and lead width, so a change to one
 * measure must reach them all.
 */
#include "ui_kit/section_views.h"

#include "ui_kit/palette.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

QColor withAlpha(QColor colour, double opacity) {
    colour.setAlphaF(opacity);
    return colour;
}

// QColor::name() leaves out the alpha, so translucent colours go into style sheets this way, with
// alpha as a whole number up to 255.
QString cssColour(const QColor& colour) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

}  // namespace

// Labels made here without a parent are adopted by the card through its layout, and so are the
// body and the trailing widget. Either of those two may be null and is then left out.
SectionCard::SectionCard(const QString& title, const QIcon& icon, QWidget* body, QWidget* trailing,
                         int innerSpacing, bool expand, QWidget* parent)
    : QFrame(parent), title_(new QLabel(title)), body_(body) {
    setObjectName("SectionCard");
    // The id selector keeps the border and background off the widgets inside the card.
    setStyleSheet(QStringLiteral("#SectionCard { background: %1; border: 1px solid %2; "
                                 "border-radius: 12px; }")
                      .arg(palette::cardBackground().name(), palette::divider().name()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(innerSpacing, innerSpacing, innerSpacing, innerSpacing);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* iconView = new QLabel;
    iconView->setObjectName("cardIcon");
    // The space is reserved even without an icon, so titles of different cards start at the same
    // place.
    iconView->setFixedSize(20, 20);
    if (!icon.isNull()) iconView->setPixmap(icon.pixmap(20, 20));
    header->addWidget(iconView);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setObjectName("cardTitle");
    title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The title takes the spare width, which pushes a trailing widget to the right edge.
    header->addWidget(title_, 1);
    if (trailing) header->addWidget(trailing);
    column->addLayout(header);

    column->addSpacing(12);
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(palette::divider().name()));
    column->addWidget(line);
    column->addSpacing(16);
    // With expand the body takes the spare height; otherwise the stretch below offers that height
    // to empty space, so the content stays at the top.
    if (body) column->addWidget(body, expand ? 1 : 0);
    if (!expand) column->addStretch(0);
}

QString SectionCard::title() const {
    return title_->text();
}

void SectionCard::setTitle(const QString& title) {
    title_->setText(title);
}

KvRow::KvRow(const QString& label, const QString& value, bool monospace, QWidget* parent)
    : QWidget(parent), label_(new QLabel(label)), value_(new QLabel(value)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(0);
    // One fixed width for every label lines up the values of rows stacked above each other.
    label_->setFixedWidth(kLabelWidth);
    label_->setWordWrap(true);
    QFont labelFont = label_->font();
    labelFont.setWeight(QFont::DemiBold);
    label_->setFont(labelFont);
    label_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    value_->setWordWrap(true);
    // Markup in a value is shown as typed instead of being interpreted.
    value_->setTextFormat(Qt::PlainText);
    label_->setTextFormat(Qt::PlainText);
    // The font must be chosen before the minimum height below, which is measured from it.
    if (monospace) {
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        value_->setFont(mono);
    }
    // An empty value still takes a line, so rows keep their rhythm while data loads.
    value_->setMinimumHeight(value_->fontMetrics().height());
    value_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Both align to the top, so a label stays beside the first line of a value that wraps.
    row->addWidget(label_, 0, Qt::AlignTop);
    row->addWidget(value_, 1, Qt::AlignTop);
}

void KvRow::setLabel(const QString& label) {
    label_->setText(label);
}

void KvRow::setValue(const QString& value) {
    value_->setText(value);
}

StatusBadge::StatusBadge(const QString& text, const QColor& colour, const QIcon& icon,
                         QWidget* parent)
    : QWidget(parent), text_(text), colour_(colour), icon_(icon) {
    // Maximum lets a layout squeeze the badge below its size hint, where the text is shortened,
    // but not stretch it beyond.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void StatusBadge::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text);
    // The size hint depends on the text, so the layout has to ask again; a new colour needs only a
    // repaint.
    updateGeometry();
    update();
}

void StatusBadge::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QFont StatusBadge::textFont() const {
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::Medium);
    return f;
}

int StatusBadge::leadWidth() const {
    // From the left padding to the text: a dot of 8 and a gap of 8 make 16, an icon of 14 and a
    // gap of 6 make 20.
    return icon_.isNull() ? 8 + 8 : 14 + 6;
}

QSize StatusBadge::sizeHint() const {
    const QFontMetrics metrics(textFont());
    // Text 50 wide behind a dot gives 12 + 16 + 50 + 12 + 1 = 91. shownText() then finds room for
    // 51, and the spare pixel keeps text that fits from being shortened.
    return {12 + leadWidth() + metrics.horizontalAdvance(text_) + 12 + 1,
            6 + std::max(metrics.height(), 14) + 6};
}

QSize StatusBadge::minimumSizeHint() const {
    const QFontMetrics metrics(textFont());
    // Squeezed to this width, the badge still has room for its dot or icon and an ellipsis.
    return {12 + leadWidth() + metrics.horizontalAdvance(QStringLiteral("…")) + 12,
            sizeHint().height()};
}

QString StatusBadge::shownText() const {
    const int room = width() - 12 - leadWidth() - 12;
    // A badge narrower than its paddings would give a negative room, hence the floor of zero.
    return QFontMetrics(textFont()).elidedText(text_, Qt::ElideRight, std::max(room, 0));
}

void StatusBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards on each side, so that the one pixel outline lies wholly inside the
    // widget.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(colour_, 0.6), 1));
    p.setBrush(withAlpha(colour_, 0.12));
    p.drawRoundedRect(pill, 8, 8);
    int x = 12;
    const int mid = height() / 2;
    if (icon_.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        // Centred on the middle line: in a badge 28 high, mid is 14 and the dot runs from 10 to
        // 18; an icon would run from 7 to 21.
        p.drawEllipse(QRect(x, mid - 4, 8, 8));
    } else {
        icon_.paint(&p, QRect(x, mid - 7, 14, 14));
    }
    x += leadWidth();
    p.setFont(textFont());
    p.setPen(colour_);
    // This width equals the room in shownText(): 91 - 28 - 12 = 51 for the badge above. The two
    // must change together.
    p.drawText(QRect(x, 0, width() - x - 12, height()), Qt::AlignVCenter | Qt::AlignLeft,
               shownText());
}

Pill::Pill(const QString& text, const QColor& colour, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setColour(colour);
}

void Pill::setColour(const QColor& colour) {
    // The colour's alpha is dropped here, so the pill is always opaque behind its white text.
    setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 10px; "
                                 "padding: 3px 10px; font-weight: 600; }")
                      .arg(colour.name()));
}

Banner::Banner(const QString& text, const QColor& colour, QWidget* parent)
    : QFrame(parent), text_(new QLabel(text)) {
    // The selectors in setColour() match this name; without it the banner would lose its frame and
    // text colour.
    setObjectName("Banner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(text_, 1);
    setColour(colour);
}

void Banner::setText(const QString& text) {
    text_->setText(text);
}

QString Banner::text() const {
    return text_->text();
}

void Banner::setColour(const QColor& colour) {
    // One colour gives all three tones: a faint fill, a stronger border and a slightly darkened,
    // opaque text.
    setStyleSheet(QStringLiteral("#Banner { background: %1; border: 1px solid %2; border-radius: "
                                 "8px; } #Banner QLabel { color: %3; font-weight: 600; }")
                      .arg(cssColour(withAlpha(colour, 0.12)), cssColour(withAlpha(colour, 0.6)),
                           colour.darker(115).name()));
}

QLabel* italicLabel(const QString& text) {
    auto* label = new QLabel(text);
    QFont italic = label->font();
    italic.setItalic(true);
    label->setFont(italic);
    return label;
}

// The button has no parent yet, and nothing here ties it to other segments: checking it does not
// uncheck them.
QPushButton* segmentButton(const QString& text, const QString& name, int verticalPadding) {
    auto* segment = new QPushButton(text);
    segment->setObjectName(name);
    segment->setCheckable(true);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    segment->setStyleSheet(
        QStringLiteral(
            "QPushButton { padding: %1px 12px; border: 1px solid #B8C0C8; background: white; }"
            "QPushButton:checked { background: #DCE8FB; border-color: #2F80ED; font-weight: 600; }")
            .arg(verticalPadding));
    return segment;
}

SectionCard* emptyGroupsCard(const QString& title, const QIcon& icon, const QString& hint) {
    QLabel* text = italicLabel(hint);
    text->setWordWrap(true);
    auto* card = new SectionCard(title, icon, text);
    // Sets this card apart from other section cards, which carry the same object name.
    card->setProperty("emptyGroups", true);
    return card;
}

}  // namespace kelmor::ui
