// The template editor's live preview: the built-in sample order printed with the working
// template, drawn as a strip of receipt paper at the character width of 58 mm or 80 mm paper.
// Nothing is printed or stored.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "printing/src/logo/logo_raster.h"
#include "printing/src/render/receipt_preview_content.h"
#include "printing/src/template/receipt_template.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;

namespace kelmor::ui {

class SectionCard;

struct ReceiptPreviewSources {
    // The shop identity's payload form ("shopName", "shopAddress", "shopPhone").
    std::function<OrderedJson()> shopPayload;
    // The header logo's raster, none while there is no header logo.
    std::function<std::optional<LogoRaster>()> headerLogo;
    // Calls `changed` on the event loop whenever the identity or the logo changes, until
    // `context` is destroyed.
    std::function<void(QObject* context, std::function<void()> changed)> watch;
    std::function<DateTime()> now = [] { return DateTime::now(); };
};

// The paper strip itself, painted: zig-zag edges, the logo or its placeholder, the blocks in the
// monospaced preview font, dividers and blank lines.
class ReceiptPaper : public QWidget {
    Q_OBJECT
public:
    explicit ReceiptPaper(QWidget* parent = nullptr);

    void setContent(std::vector<PreviewElement> elements, int columns,
                    std::optional<LogoRaster> logo);
    int columns() const { return columns_; }
    // Width of the paper column: the line of `columns` "0" characters plus 28 + 3.
    int paperWidth() const { return paperWidth_; }
    const std::vector<PreviewElement>& elements() const { return elements_; }
    // Where each element stands on the paper, in element order.
    const std::vector<QRect>& elementRects() const { return rects_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutContent();

    std::vector<PreviewElement> elements_;
    std::optional<LogoRaster> logo_;
    int columns_ = kPreviewNarrowColumns;
    int paperWidth_ = 0;
    int contentHeight_ = 0;
    std::vector<QRect> rects_;
};

class ReceiptPreview : public QWidget {
    Q_OBJECT
public:
    ReceiptPreview(ReceiptPreviewSources sources, QWidget* parent = nullptr);

    // The working template, its document type and the editor's tax flag; redraws.
    void setTemplate(const ReceiptTemplate& receiptTemplate, PrintJobType type,
                     bool taxIntegrationEnabled);

    // 32 ("58mm") or 48 ("80mm").
    void setColumns(int columns);
    int columns() const;
    ReceiptPaper* paper() const { return paper_; }
    QAbstractButton* widthChoice(int columns) const;
    // What the paper shows as plain text (the logo left out).
    std::string text() const;
    // The sample job the paper was last drawn from.
    const PrintJob& sample() const { return sample_; }

private:
    void redraw();

    ReceiptPreviewSources sources_;
    ReceiptTemplate template_;
    PrintJobType type_ = PrintJobType::receipt;
    bool tax_ = true;
    PrintJob sample_;
    ReceiptPaper* paper_;
    QAbstractButton* narrow_;
    QAbstractButton* wide_;
    SectionCard* card_;
};

}  // namespace kelmor::ui
