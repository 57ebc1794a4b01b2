/*
 * Draws a live picture of a receipt on a strip of paper, 58 or 80 mm wide. ReceiptPreview gathers
 * the shop data, logo, time and template, has a sample job turned into preview elements and hands
 * them to ReceiptPaper. ReceiptPaper works in two passes: layoutContent measures the elements and
 * stores one rectangle for each, and paintEvent draws into those rectangles. Both passes must use
 * the same fonts, widths and wrapping, which is why they share the helpers below; a change to one
 * pass alone would make text overlap or leave gaps.
 */
#include "server/ui/receipt_preview.h"

#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <nlohmann/json.hpp>

#include <QButtonGroup>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace kelmor::ui {

namespace {

const QColor kPreviewInk(0x23, 0x20, 0x1B);
const QColor kPreviewPaper(0xF7, 0xF4, 0xEC);
// Distances in pixels. From the top edge down, the teeth take 6 and the blank paper 18, so the
// content starts at y 24; below it come 18, 6 and 4 more for the shadow.
constexpr int kPaperSide = 14;
constexpr int kPaperEnd = 18;
constexpr int kPaperEdge = 6;
constexpr int kElementGap = 6;
constexpr int kPaperShadow = 4;

// The character size in pixels. The wide paper gets smaller characters, so its extra columns do
// not widen the picture in full proportion.
double previewCharPixels(int columns) {
    return columns > kPreviewNarrowColumns ? 11.5 : 13.0;
}

// The columns line up only in a fixed-width font, hence the list of families with a monospace hint
// as the fallback. 13 pixels become 9.75 points.
QFont previewFont(double pixels, bool bold = false) {
    QFont font;
    font.setFamilies({"Menlo", "Consolas", "DejaVu Sans Mono", "Courier New", "monospace"});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    // Point sizes at 96 dpi: the system's text scaling is not applied to the paper.
    font.setPointSizeF(pixels * 0.75);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// Multiplies the base character size: doubleSize on narrow paper gives 13 × 2 = 26 pixels. The
// return after the switch serves values outside the enum.
double previewSizeFactor(ReceiptSectionSize size) {
    switch (size) {
        case ReceiptSectionSize::normal: return 1.0;
        case ReceiptSectionSize::large: return 1.5;
        case ReceiptSectionSize::doubleSize: return 2.0;
        case ReceiptSectionSize::tripleSize: return 3.0;
    }
    return 1.0;
}

Qt::Alignment previewAlignment(ReceiptAlign align) {
    switch (align) {
        case ReceiptAlign::left: return Qt::AlignLeft;
        case ReceiptAlign::center: return Qt::AlignHCenter;
        case ReceiptAlign::right: return Qt::AlignRight;
    }
    return Qt::AlignLeft;
}

// Lays the text out at the given width with a line height of 1.25 × the character size; the
// layout's lines are positioned from y 0. Returns the height.
double layoutPreviewText(QTextLayout& layout, const QString& text, const QFont& font, double pixels,
                         double width, Qt::Alignment align, bool wrap) {
    QString shown = text;
    // QTextLayout does not break lines at '\n'; it does at the Unicode line separator.
    shown.replace('\n', QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    QTextOption option(align);
    // Wrapping prefers word ends but splits a word that is longer than the line. Without wrapping,
    // a line that is too long runs on past the width.
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    const double lineHeight = 1.25 * pixels;
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
        y += lineHeight;
    }
    layout.endLayout();
    return y;
}

// Shrinks a logo that is too wide and keeps its proportions, but does not enlarge a small one: 400
// × 200 in 300 pixels becomes 300 × 150. A missing or empty logo gives a zero size, which also
// keeps the division away from a zero width.
QSizeF previewLogoSize(const std::optional<LogoRaster>& logo, double available) {
    if (!logo || logo->width < 1 || logo->height < 1) return {0, 0};
    const double scale =
        available >= static_cast<double>(logo->width) ? 1.0 : available / logo->width;
    return {logo->width * scale, logo->height * scale};
}

}  // namespace

ReceiptPaper::ReceiptPaper(QWidget* parent) : QWidget(parent) {
    setObjectName("ReceiptPaper");
    // Gives sizeHint valid numbers before the first setContent.
    layoutContent();
}

void ReceiptPaper::setContent(std::vector<PreviewElement> elements, int columns,
                              std::optional<LogoRaster> logo) {
    elements_ = std::move(elements);
    columns_ = columns;
    logo_ = std::move(logo);
    // Must come after the three members are stored and before updateGeometry, because the parent
    // layout then asks sizeHint for the new measures.
    layoutContent();
    updateGeometry();
    update();
}

// Computes paperWidth_, contentHeight_ and rects_ from the current content. It has to run again
// whenever elements_, columns_ or logo_ change, or paintEvent would use old rectangles.
void ReceiptPaper::layoutContent() {
    const double pixels = previewCharPixels(columns_);
    const QFontMetricsF metrics(previewFont(pixels));
    // The width of a full row of digits; in a fixed-width font any other text of that many
    // characters is as wide.
    const double lineWidth = metrics.horizontalAdvance(QString(columns_, '0'));
    // Rounded up with 3 pixels to spare, so a full row fits. A row of 249.6 gives 250 + 28 + 3 =
    // 281 for the paper and 253 for `inner`.
    paperWidth_ = static_cast<int>(std::ceil(lineWidth)) + 2 * kPaperSide + 3;
    const double inner = paperWidth_ - 2 * kPaperSide;
    // rects_ runs parallel to elements_: the loop adds one rectangle per element, even for a logo
    // of zero height, and paintEvent pairs them by index.
    rects_.clear();
    double y = kPaperEdge + kPaperEnd;
    bool first = true;
    for (const PreviewElement& element : elements_) {
        double height = 0;
        if (element.kind == PreviewElement::Kind::logo) {
            if (logo_) {
                height = previewLogoSize(logo_, inner).height();
            } else {
                // The height of the placeholder box that paintEvent draws when there is no logo.
                height = 40;
            }
        } else if (element.kind == PreviewElement::Kind::block) {
            const double size = pixels * previewSizeFactor(element.block.size);
            QTextLayout layout;
            height = layoutPreviewText(layout, QString::fromStdString(element.block.text),
                                       previewFont(size, element.block.bold), size, inner,
                                       previewAlignment(element.block.align), true);
        } else {
            QTextLayout layout;
            height = layoutPreviewText(layout, QString::fromStdString(element.text),
                                       previewFont(pixels), pixels, inner, Qt::AlignLeft, false);
        }
        // Logos and blocks stand apart; divider and blank lines follow their block directly.
        if (!first && element.kind != PreviewElement::Kind::plainLine) y += kElementGap;
        // Only the stored rectangle is rounded. y keeps its fraction, so rounding errors do not
        // add up over a long receipt.
        rects_.push_back(QRect(kPaperSide, static_cast<int>(std::round(y)), static_cast<int>(inner),
                               static_cast<int>(std::round(height))));
        y += height;
        first = false;
    }
    contentHeight_ = static_cast<int>(std::ceil(y)) + kPaperEnd + kPaperEdge + kPaperShadow;
}

// Leaves 4 pixels free on either side of the paper; contentHeight_ already includes the shadow
// below it.
QSize ReceiptPaper::sizeHint() const {
    return {paperWidth_ + 2 * kPaperShadow, contentHeight_};
}

void ReceiptPaper::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The widget may be wider than its hint, so the paper is centred. After the translate below, x
    // 0 is the paper's left edge, which is what the stored rectangles count from.
    const double left = (width() - paperWidth_) / 2.0;
    const double bottom = contentHeight_ - kPaperShadow;
    painter.translate(left, 0);

    // Paper with toothed ends: teeth 8 wide, tips 4 along, pointing out of the paper.
    QPainterPath paper;
    paper.moveTo(0, kPaperEdge);
    // The clamps end the last tooth at the paper's edge when the width is no multiple of 8: at 281
    // pixels, 35 teeth fill 280 and the last is 1 wide. The lower edge runs back from right to
    // left to close the outline.
    for (double x = 0; x < paperWidth_; x += 8) {
        paper.lineTo(std::min(x + 4.0, double(paperWidth_)), 0);
        paper.lineTo(std::min(x + 8.0, double(paperWidth_)), kPaperEdge);
    }
    paper.lineTo(paperWidth_, bottom - kPaperEdge);
    for (double x = paperWidth_; x > 0; x -= 8) {
        paper.lineTo(std::max(x - 4.0, 0.0), bottom);
        paper.lineTo(std::max(x - 8.0, 0.0), bottom - kPaperEdge);
    }
    paper.closeSubpath();
    painter.setPen(Qt::NoPen);
    // The same outline 4 pixels lower in faint black, drawn first so that the paper covers all but
    // its lower rim. It ends exactly at contentHeight_.
    painter.setBrush(QColor(0, 0, 0, 28));
    painter.drawPath(paper.translated(0, kPaperShadow));
    painter.setBrush(kPreviewPaper);
    painter.drawPath(paper);

    const double pixels = previewCharPixels(columns_);
    painter.setPen(kPreviewInk);
    for (std::size_t i = 0; i < elements_.size() && i < rects_.size(); ++i) {
        const PreviewElement& element = elements_[i];
        const QRect& rect = rects_[i];
        if (element.kind == PreviewElement::Kind::logo) {
            if (logo_) {
                // rect.width() equals the `inner` of layoutContent, so the logo comes out at the
                // size that was measured.
                const QSizeF size = previewLogoSize(logo_, rect.width());
                if (size.isEmpty()) continue;
                const double scale = size.width() / logo_->width;
                const double x0 = rect.left() + (rect.width() - size.width()) / 2;
                const auto rowBytes = LogoRaster::widthBytes(logo_->width);
                const auto* bits = reinterpret_cast<const unsigned char*>(logo_->bits.constData());
                const qsizetype available = logo_->bits.size();
                for (std::int64_t row = 0; row < logo_->height; ++row) {
                    std::int64_t runStart = -1;
                    // Black pixels are joined into horizontal runs, one rectangle per run. x goes
                    // one step past the last pixel, where `black` stays false, to close a run that
                    // touches the right edge: in a row 10 wide with pixels 3 to 9 black, the run
                    // ends at x 10 and is 7 long.
                    for (std::int64_t x = 0; x <= logo_->width; ++x) {
                        bool black = false;
                        if (x < logo_->width) {
                            // Rows start on whole bytes and the highest bit is the leftmost pixel:
                            // x 10 is bit 5 of the row's second byte. Pixels beyond the end of the
                            // data count as white, so a short bitmap is not read past its end.
                            const std::int64_t at = row * rowBytes + x / 8;
                            black = at < available && ((bits[at] >> (7 - x % 8)) & 1) != 0;
                        }
                        if (black && runStart < 0) runStart = x;
                        if (!black && runStart >= 0) {
                            painter.fillRect(QRectF(x0 + runStart * scale, rect.top() + row * scale,
                                                    (x - runStart) * scale, scale),
                                             kPreviewInk);
                            runStart = -1;
                        }
                    }
                }
            } else {
                const QRectF box(rect.left() + (rect.width() - 80) / 2.0, rect.top(), 80, 40);
                painter.setPen(QPen(QColor(0xB0, 0xAB, 0xA0), 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(box, 4, 4);
                QIcon shop = materialIcon("storefront", QColor(0x9A, 0x95, 0x8A));
                if (!shop.isNull())
                    shop.paint(&painter,
                               QRect(int(box.center().x()) - 8, int(box.top()) + 4, 16, 16));
                QFont small = font();
                small.setPointSizeF(7.5);
                painter.setFont(small);
                painter.setPen(QColor(0x9A, 0x95, 0x8A));
                painter.drawText(box.adjusted(0, 20, 0, -2), Qt::AlignCenter, "LOGO");
                // Later elements are drawn in the ink colour again. The small font needs no such
                // reset, because the text layouts bring their own.
                painter.setPen(kPreviewInk);
            }
            continue;
        }
        // Laid out again with the arguments of layoutContent, so the lines break at the same
        // places and fill the measured height.
        QTextLayout layout;
        if (element.kind == PreviewElement::Kind::block) {
            const double size = pixels * previewSizeFactor(element.block.size);
            layoutPreviewText(layout, QString::fromStdString(element.block.text),
                              previewFont(size, element.block.bold), size, rect.width(),
                              previewAlignment(element.block.align), true);
        } else {
            layoutPreviewText(layout, QString::fromStdString(element.text), previewFont(pixels),
                              pixels, rect.width(), Qt::AlignLeft, false);
        }
        layout.draw(&painter, rect.topLeft());
    }
}

ReceiptPreview::ReceiptPreview(ReceiptPreviewSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), paper_(new ReceiptPaper) {
    setObjectName("ReceiptPreview");
    auto* choices = new QWidget;
    auto* choiceRow = new QHBoxLayout(choices);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->setSpacing(0);
    // A button group is exclusive by default, so checking one width unchecks the other.
    auto* group = new QButtonGroup(choices);
    const auto makeChoice = [&](const QString& label, const char* name) {
        auto* button = new QPushButton(label);
        button->setObjectName(name);
        button->setCheckable(true);
        button->setStyleSheet(
            "QPushButton { border: 1px solid #C9CED6; padding: 3px 10px; background: white; }"
            "QPushButton:checked { background: #DCE9FB; color: #1F5FBF; }");
        group->addButton(button);
        choiceRow->addWidget(button);
        return button;
    };
    narrow_ = makeChoice("58mm", "paper58");
    wide_ = makeChoice("80mm", "paper80");
    narrow_->setChecked(true);
    // clicked and not toggled: setColumns calls setChecked itself, which does not emit clicked, so
    // a choice leads to one redraw.
    connect(narrow_, &QAbstractButton::clicked, this,
            [this] { setColumns(kPreviewNarrowColumns); });
    connect(wide_, &QAbstractButton::clicked, this, [this] { setColumns(kPreviewWideColumns); });

    // The paper at its whole length: the editor's page scrolls, not the preview.
    auto* surface = new QWidget;
    surface->setObjectName("previewSurface");
    surface->setStyleSheet("#previewSurface { background: #ECEEF1; border-radius: 8px; }");
    auto* surfaceColumn = new QVBoxLayout(surface);
    surfaceColumn->setContentsMargins(4, 16, 4, 16);
    surfaceColumn->addWidget(paper_, 0, Qt::AlignHCenter | Qt::AlignTop);
    surfaceColumn->addStretch(1);

    card_ = new SectionCard("Ko'rinish (jonli)", materialIcon("receipt_long", palette::primary()),
                            surface, choices, 20, true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);
    // Redraws when the sources report a change, with this widget as the context. The call after it
    // draws the first picture, so the paper is filled without waiting for a change.
    if (sources_.watch) sources_.watch(this, [this] { redraw(); });
    redraw();
}

void ReceiptPreview::setTemplate(const ReceiptTemplate& receiptTemplate, PrintJobType type,
                                 bool taxIntegrationEnabled) {
    template_ = receiptTemplate;
    type_ = type;
    tax_ = taxIntegrationEnabled;
    redraw();
}

// Any count above the narrow one selects the wide paper, so the width drawn may differ from the
// number passed in.
void ReceiptPreview::setColumns(int columns) {
    (columns > kPreviewNarrowColumns ? wide_ : narrow_)->setChecked(true);
    redraw();
}

// The checked button is the only record of the width; there is no separate member to keep in step.
int ReceiptPreview::columns() const {
    return wide_->isChecked() ? kPreviewWideColumns : kPreviewNarrowColumns;
}

QAbstractButton* ReceiptPreview::widthChoice(int columns) const {
    return columns > kPreviewNarrowColumns ? wide_ : narrow_;
}

// Taken from the elements the paper holds, so it matches the last redraw.
std::string ReceiptPreview::text() const {
    return receiptPreviewText(paper_->elements());
}

// Builds the whole picture anew from the stored template and fresh source data. An unset source is
// replaced by an empty shop object, the current time or no logo.
void ReceiptPreview::redraw() {
    OrderedJson shop = sources_.shopPayload ? sources_.shopPayload() : OrderedJson::object();
    const DateTime now = sources_.now ? sources_.now() : DateTime::now();
    sample_ = receiptPreviewSampleJob(type_, tax_, shop, now);
    std::optional<LogoRaster> logo = sources_.headerLogo ? sources_.headerLogo() : std::nullopt;
    const int width = columns();
    // The same width goes into the elements and the paper: lines made for one column count would
    // not fit paper measured for another.
    paper_->setContent(receiptPreviewElements(sample_, template_, width), width, std::move(logo));
}

}  // namespace kelmor::ui
