/*
 * Lets the operator edit the receipt template of one document type as a list of section rows
 * beside a live preview. Controls do not change the template themselves: they call the shared
 * notifier, whose changed signal leads to showState(), which refreshes or rebuilds the rows and
 * redraws the preview. Rows show only the sections allowed by the tax flag, so visible_ maps each
 * row to its position in the full template, and drops are translated through it. Loading, saving
 * and resetting are coroutines that hold the notifier themselves and test a QPointer before
 * touching the screen again. A host widget first prepares the notifier and then puts the screen
 * into a scrolling page.
 */
#include "server/ui/receipt_template_screen.h"

#include "core/utils/logger.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <map>

namespace kelmor::ui {

namespace {

const Logger kReceiptEditorLog{"receipt_template_editor"};
// Marks a drag as coming from a row handle. The drop area accepts this format alone, so files or
// text dragged over the list are ignored.
const char* const kRowMime = "application/x-kelmor-receipt-section-row";

// Indexed by tab number, so the order must match the addTab() calls in the screen's constructor. A
// new tab also needs the upper bound in showCardsOfTab() raised.
constexpr std::array<PrintJobType, 3> kEditorTabTypes = {
    PrintJobType::preReceipt, PrintJobType::receipt, PrintJobType::kitchenTicket};

// Keyed by section id, because titles are not unique: shop_address and meta_address are both
// "Manzil". The map is built at the first call and then shared by all rows.
const std::map<std::string, QString, std::less<>>& receiptSectionTitles() {
    static const std::map<std::string, QString, std::less<>> titles = {
        {"logo", "Logo"},
        {"footer_logo", "Footer rasmi"},
        {"app_version", "Ilova versiyasi"},
        {"shop_name", "Do'kon nomi"},
        {"shop_address", "Manzil"},
        {"shop_phone", "Telefon (restoran)"},
        {"stir", "STIR"},
        {"meta_order_no", "Chek raqami"},
        {"meta_type", "Buyurtma turi"},
        {"meta_place", "Joy/Stol"},
        {"meta_guests", "Mehmonlar soni"},
        {"meta_waiter", "Ofitsiant"},
        {"meta_cashier", "Kassir"},
        {"meta_customer", "Mijoz"},
        {"meta_phone", "Telefon"},
        {"meta_address", "Manzil"},
        {"meta_date", "Sana"},
        {"order_note", "Buyurtma izohi"},
        {"items", "Mahsulotlar"},
        {"item_fiscal_details", "Fiskal tafsilotlar"},
        {"totals", "Jami/oraliq"},
        {"totals_vat", "QQS"},
        {"grand_total", "JAMI"},
        {"split_table", "Hisobni bo'lish jadvali"},
        {"payments", "To'lovlar"},
        {"queue_ticket", "Navbat taloni (katta raqam)"},
        {"fiscal_footer", "Fiskal footer"},
        {"qr", "QR"},
        {"thanks", "Rahmat matni"},
        {"preheader", "HISOB sarlavha"},
        {"unpaid_note", "To'lanmagan izohi"},
        {"station_title", "Stansiya"},
        {"order_type_banner", "Buyurtma turi"},
        {"source_banner", "Agregator nishoni"},
        {"cancelled_flag", "Bekor belgisi"},
        {"kitchen_items", "Mahsulotlar"},
        {"kitchen_item_price", "Narx"},
        {"kmeta_waiter", "Ofitsiant"},
        {"kmeta_order", "Buyurtma raqami"},
        {"kmeta_type", "Turi"},
        {"kmeta_place", "Joy/Stol"},
        {"kmeta_time", "Vaqt"},
    };
    return titles;
}

struct RowSizeChoice {
    ReceiptSectionSize size;
    const char* label;
};
// The order here is the order of the buttons. showSection() and sizeChoice() pair entry i with
// sizes_[i], so the buttons must be created by walking this table from start to end; the alignment
// table is tied to aligns_ in the same way.
constexpr std::array<RowSizeChoice, 4> kSizeChoices = {{{ReceiptSectionSize::normal, "Oddiy"},
                                                        {ReceiptSectionSize::large, "Katta"},
                                                        {ReceiptSectionSize::doubleSize, "2×"},
                                                        {ReceiptSectionSize::tripleSize, "3×"}}};
struct RowAlignChoice {
    ReceiptAlign align;
    const char* label;
};
constexpr std::array<RowAlignChoice, 3> kAlignChoices = {{{ReceiptAlign::left, "Chap"},
                                                          {ReceiptAlign::center, "Markaz"},
                                                          {ReceiptAlign::right, "O'ng"}}};
struct RowDividerChoice {
    ReceiptDivider divider;
    const char* label;
};
constexpr std::array<RowDividerChoice, 4> kDividerChoices = {{{ReceiptDivider::none, "Yo'q"},
                                                              {ReceiptDivider::dashed, "─────"},
                                                              {ReceiptDivider::solid, "═════"},
                                                              {ReceiptDivider::dotted, "·····"}}};

const char* const kChoiceStyle =
    "QPushButton { border: 1px solid #C9CED6; padding: 2px 8px; background: white; }"
    "QPushButton:checked { background: #DCE9FB; color: #1F5FBF; border-color: #8DB3EE; }";

// Buttons that share a group exclude one another; a null group gives an independent on/off button,
// as for bold. The button has no parent yet and gets one when its layout joins the row's layout.
QAbstractButton* rowChoiceButton(const QString& label, QButtonGroup* group, QBoxLayout* row) {
    auto* button = new QPushButton(label);
    button->setCheckable(true);
    button->setStyleSheet(kChoiceStyle);
    // Without keyboard focus, a click on a style button does not take the cursor out of a text
    // field being edited.
    button->setFocusPolicy(Qt::NoFocus);
    if (group) group->addButton(button);
    row->addWidget(button);
    return button;
}

QComboBox* makeDividerPicker(const QString& label) {
    auto* picker = new QComboBox;
    // The enum value travels as item data, so selecting and reading back do not depend on the
    // order of the entries.
    for (const RowDividerChoice& choice : kDividerChoices)
        picker->addItem(label + ": " + choice.label, static_cast<int>(choice.divider));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return picker;
}

// Selects by item data with signals blocked, so showing the state is not taken for a choice. A
// value without an entry gives index -1, which leaves the picker without a selection.
void showRowDivider(QComboBox* picker, ReceiptDivider divider) {
    const QSignalBlocker block(picker);
    picker->setCurrentIndex(picker->findData(static_cast<int>(divider)));
}

// The stepper of 0..3 blank lines: minus, value, plus.
struct RowSpaceStepper {
    QAbstractButton* minus;
    QLabel* value;
    QAbstractButton* plus;
};

// Returns the three parts the caller has to connect and refresh. The widgets belong to the row
// once its layout is installed, so the struct holds plain pointers and owns nothing.
RowSpaceStepper rowSpaceStepper(const QString& label, QBoxLayout* row) {
    auto* caption = new QLabel(label);
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    row->addWidget(caption);
    auto* minus = new QToolButton;
    minus->setText("−");
    minus->setToolTip("Kamaytirish");
    auto* value = new QLabel("0");
    value->setMinimumWidth(14);
    value->setAlignment(Qt::AlignCenter);
    auto* plus = new QToolButton;
    plus->setText("+");
    plus->setToolTip("Ko'paytirish");
    row->addWidget(minus);
    row->addWidget(value);
    row->addWidget(plus);
    return {minus, value, plus};
}

// Disabling minus at 0 and plus at 3 is what keeps the click handlers, which send the shown value
// less or plus one, inside the range. At 3 a further step to 4 cannot be clicked.
void showRowSpace(const RowSpaceStepper& stepper, int value) {
    stepper.value->setText(QString::number(value));
    stepper.minus->setEnabled(value > 0);
    stepper.plus->setEnabled(value < 3);
}

// A text field the state may correct: the field takes the value only when it differs.
void syncRowField(QLineEdit* field, const QString& value) {
    // While the operator types, each edit goes to the notifier and can come back through
    // showSection(). Leaving an equal text alone keeps the cursor where it is; setting it again
    // would throw the cursor to the end after a change in the middle of a word.
    if (field->text() == value) return;
    const QSignalBlocker block(field);
    field->setText(value);
    field->setCursorPosition(static_cast<int>(value.size()));
}

// Gives a number only when the whole trimmed text is one: " 16 " gives 16, while an empty text,
// "12a" or a value beyond 64 bits gives none.
std::optional<std::int64_t> rowWholeNumber(const QString& text) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// The drag handle: a press and a short move start dragging the row's list position.
class SectionRowHandle : public QLabel {
public:
    // The position comes from a callback read when a drag starts, because the row learns its list
    // position only after it has been constructed.
    explicit SectionRowHandle(std::function<int()> position) : position_(std::move(position)) {
        setText("⠿");
        setCursor(Qt::OpenHandCursor);
        setToolTip("Sudrab joyini o'zgartiring");
        setStyleSheet("color: #8A9099; font-size: 16px; padding: 0 4px;");
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        // Small movements during a click must not start a drag. With a start distance of 10, a
        // press at (4,4) and a move to (9,8) make 5 + 4 = 9 and are ignored, while (10,8) makes 10
        // and starts it.
        if ((event->position().toPoint() - pressedAt_).manhattanLength() <
            QApplication::startDragDistance())
            return;
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        // The list position is written as decimal text, which is the form dropEvent() parses.
        mime->setData(kRowMime, QByteArray::number(position_()));
        drag->setMimeData(mime);
        // exec() returns only when the drag has ended, and by then the drop may have replaced the
        // rows. Nothing after it may rely on this row, so it stays the last statement.
        drag->exec(Qt::MoveAction);
    }

private:
    std::function<int()> position_;
    QPoint pressedAt_;
};

// The column of rows: takes the drops of its own rows and reports the list positions.
class SectionRowsDropArea : public QWidget {
public:
    explicit SectionRowsDropArea(std::function<void(int, int)> dropped)
        : dropped_(std::move(dropped)) {
        setAcceptDrops(true);
    }

protected:
    // Qt delivers a drop only where the enter and move events were accepted, so both handlers make
    // the same format test.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasFormat(kRowMime)) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasFormat(kRowMime)) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        bool ok = false;
        const int from = event->mimeData()->data(kRowMime).toInt(&ok);
        // Data that is not a number ends the drop before anything is accepted or reported.
        if (!ok) return;
        // The drop goes before the first row whose middle lies below the pointer.
        const int y = event->position().toPoint().y();
        // Counts the rows whose middle is above the pointer, which gives a gap rather than a row.
        // With middles at 20, 60 and 100, y = 5 gives 0, y = 70 gives 2 and y = 200 gives 3, so
        // the result can equal the number of rows.
        int to = 0;
        for (QObject* child : children()) {
            // The cast leaves out children that are not rows, such as the layout. The visibility
            // test leaves out rows that rebuildRows() has hidden but that are not yet deleted;
            // counting them would shift the target.
            auto* row = dynamic_cast<ReceiptSectionRow*>(child);
            if (row && row->isVisible() && row->geometry().center().y() < y) ++to;
        }
        event->acceptProposedAction();
        dropped_(from, to);
    }

private:
    std::function<void(int, int)> dropped_;
};

// A widget that reports its width changes.
class EditorBodyWidth : public QWidget {
public:
    // Set by the screen once the parts it arranges exist. It may be empty until then, so
    // resizeEvent() tests it first.
    std::function<void()> resized;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (resized) resized();
    }
};

// May be called only while an exception is being handled: the bare throw picks up the current
// exception, and without one it would terminate the program.
QString editorExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return shownError(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// An id without a title is shown as it stands, so an unlisted section still gets a readable row.
QString sectionDisplayName(const std::string& id) {
    const auto it = receiptSectionTitles().find(id);
    return it == receiptSectionTitles().end() ? QString::fromStdString(id) : it->second;
}

// Creates just the controls this section supports, so members such as bold_, thanks_ or
// itemDivider_ can stay null and must be tested before use. The handlers send id_ and the new
// value to the notifier and do not update the row; it is refreshed later by showSection(). Fiscal
// sections get a lock and a fixed checkbox without a handler.
ReceiptSectionRow::ReceiptSectionRow(ReceiptTemplateNotifier& notifier,
                                     const ReceiptSectionConfig& section, bool fiscal,
                                     QWidget* parent)
    : QWidget(parent), notifier_(&notifier), id_(section.id), fiscal_(fiscal) {
    setObjectName(QString::fromStdString("row_" + section.id));
    // A QWidget subclass paints a style sheet background only with this attribute. The object name
    // set above is part of the selector below, which limits the frame to the row itself.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("ReceiptSectionRow, QWidget#" + objectName() +
                  " { background: #FAFBFC; border: 1px solid #E3E6EA; border-radius: 8px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);

    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    handle_ = new SectionRowHandle([this] { return listPosition_; });
    head->addWidget(handle_);
    enabled_ = new QCheckBox;
    enabled_->setObjectName("sectionEnabled");
    if (fiscal_) {
        auto* lock = new QLabel;
        lock->setPixmap(materialIcon("lock", palette::secondaryText()).pixmap(16, 16));
        lock->setToolTip("Fiskal — majburiy");
        head->addWidget(lock);
        // The box is checked here because showSection() skips it for fiscal rows. Its disabled
        // state also serves showState() as the sign that the row was built as a fiscal one.
        enabled_->setChecked(true);
        enabled_->setEnabled(false);
        enabled_->setToolTip("Fiskal — majburiy");
    } else {
        connect(enabled_, &QCheckBox::clicked, this, [this](bool on) {
            if (notifier_) notifier_->toggle(id_, on);
        });
    }
    head->addWidget(enabled_);
    title_ = new QLabel(sectionDisplayName(section.id));
    title_->setObjectName("sectionTitle");
    title_->setStyleSheet("font-weight: 600;");
    head->addWidget(title_, 1);
    column->addLayout(head);

    if (PlainTextRenderer::styleableSectionIds().contains(section.id)) {
        auto* styles = new QHBoxLayout;
        styles->setSpacing(0);
        auto* sizeGroup = new QButtonGroup(this);
        for (const RowSizeChoice& choice : kSizeChoices) {
            QAbstractButton* button = rowChoiceButton(choice.label, sizeGroup, styles);
            const ReceiptSectionSize size = choice.size;
            connect(button, &QAbstractButton::clicked, this, [this, size] {
                if (notifier_) notifier_->setSize(id_, size);
            });
            // Must follow the order of kSizeChoices, since the buttons are later found by index.
            sizes_.push_back(button);
        }
        styles->addSpacing(8);
        auto* alignGroup = new QButtonGroup(this);
        for (const RowAlignChoice& choice : kAlignChoices) {
            QAbstractButton* button = rowChoiceButton(choice.label, alignGroup, styles);
            const ReceiptAlign align = choice.align;
            connect(button, &QAbstractButton::clicked, this, [this, align] {
                if (notifier_) notifier_->setAlign(id_, align);
            });
            aligns_.push_back(button);
        }
        styles->addSpacing(8);
        bold_ = rowChoiceButton("Qalin", nullptr, styles);
        connect(bold_, &QAbstractButton::clicked, this, [this](bool on) {
            if (notifier_) notifier_->setBold(id_, on);
        });
        styles->addStretch(1);
        column->addLayout(styles);
    }

    if (section.id == "thanks") {
        auto* line = new QHBoxLayout;
        line->addWidget(new QLabel("Matn"));
        thanks_ = new QLineEdit;
        thanks_->setObjectName("thanksText");
        thanks_->setPlaceholderText("Rahmat!");
        line->addWidget(thanks_, 1);
        // textEdited reports typing but not setText(), so a text put in by syncRowField() does not
        // travel back to the notifier.
        connect(thanks_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (notifier_) notifier_->setThanksText(text.toStdString());
        });
        column->addLayout(line);
    }
    if (section.id == "split_table") {
        auto* line = new QHBoxLayout;
        const auto rangeField = [&](const QString& label, const QString& hint) {
            line->addWidget(new QLabel(label));
            auto* field = new QLineEdit;
            field->setPlaceholderText(hint);
            // This hint only suggests a keyboard and rejects nothing; rowWholeNumber() decides
            // what counts as a number.
            field->setInputMethodHints(Qt::ImhDigitsOnly);
            field->setMaximumWidth(80);
            line->addWidget(field);
            return field;
        };
        rangeFrom_ = rangeField("Necha kishidan", "2");
        rangeFrom_->setObjectName("rangeFrom");
        rangeTo_ = rangeField("Necha kishigacha", "16");
        rangeTo_->setObjectName("rangeTo");
        line->addStretch(1);
        // Clearing the field, or typing something that is no number, sends none rather than zero.
        connect(rangeFrom_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (notifier_) notifier_->setSplitRangeFrom(rowWholeNumber(text));
        });
        connect(rangeTo_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (notifier_) notifier_->setSplitRangeTo(rowWholeNumber(text));
        });
        column->addLayout(line);
    }

    auto* spacing = new QHBoxLayout;
    spacing->setSpacing(4);
    const RowSpaceStepper space = rowSpaceStepper("Pastdan bo'shliq", spacing);
    spaceMinus_ = space.minus;
    spaceValue_ = space.value;
    spacePlus_ = space.plus;
    spaceMinus_->setObjectName("spaceMinus");
    spacePlus_->setObjectName("spacePlus");
    // The label is the stepper's current value. With "2" shown, minus sends 1 and plus sends 3;
    // the label itself changes only when showSection() runs again.
    connect(spaceMinus_, &QAbstractButton::clicked, this, [this] {
        if (notifier_) notifier_->setSpaceAfter(id_, spaceValue_->text().toInt() - 1);
    });
    connect(spacePlus_, &QAbstractButton::clicked, this, [this] {
        if (notifier_) notifier_->setSpaceAfter(id_, spaceValue_->text().toInt() + 1);
    });
    spacing->addSpacing(8);
    divider_ = makeDividerPicker("Chiziq");
    divider_->setObjectName("dividerAfter");
    // activated fires for the operator's choice, not for setCurrentIndex(), so refreshing the
    // picker causes no write. An entry without data counts as no divider.
    connect(divider_, &QComboBox::activated, this, [this](int index) {
        const QVariant data = divider_->itemData(index);
        if (notifier_)
            notifier_->setDividerAfter(id_, data.isValid()
                                                ? static_cast<ReceiptDivider>(data.toInt())
                                                : ReceiptDivider::none);
    });
    spacing->addWidget(divider_);
    spacing->addStretch(1);
    column->addLayout(spacing);

    // Only these two sections list products, so only they get a gap and a divider between items
    // besides the ones after the section.
    if (section.id == "items" || section.id == "kitchen_items") {
        auto* items = new QHBoxLayout;
        items->setSpacing(4);
        const RowSpaceStepper itemSpace = rowSpaceStepper("Mahsulotlar orasi", items);
        itemSpaceMinus_ = itemSpace.minus;
        itemSpaceValue_ = itemSpace.value;
        itemSpacePlus_ = itemSpace.plus;
        connect(itemSpaceMinus_, &QAbstractButton::clicked, this, [this] {
            if (notifier_) notifier_->setItemSpaceAfter(id_, itemSpaceValue_->text().toInt() - 1);
        });
        connect(itemSpacePlus_, &QAbstractButton::clicked, this, [this] {
            if (notifier_) notifier_->setItemSpaceAfter(id_, itemSpaceValue_->text().toInt() + 1);
        });
        items->addSpacing(8);
        itemDivider_ = makeDividerPicker("Mahsulot chizig'i");
        itemDivider_->setObjectName("itemDivider");
        connect(itemDivider_, &QComboBox::activated, this, [this](int index) {
            const QVariant data = itemDivider_->itemData(index);
            if (notifier_)
                notifier_->setItemDivider(id_, data.isValid()
                                                   ? static_cast<ReceiptDivider>(data.toInt())
                                                   : ReceiptDivider::none);
        });
        items->addWidget(itemDivider_);
        items->addStretch(1);
        column->addLayout(items);
    }
    // Has to come last, since it fills all controls created above, and gives the row its first
    // values.
    showSection(section);
}

// Carries the template's values into the controls without reporting them as edits. It can run
// after every change, including one made in this very row, so it must not disturb a field being
// typed in.
void ReceiptSectionRow::showSection(const ReceiptSectionConfig& section) {
    if (!fiscal_) {
        const QSignalBlocker block(enabled_);
        enabled_->setChecked(section.enabled);
    }
    // In an exclusive group, unchecking the checked button has no effect; checking another one
    // releases it. Going from normal to large, the first step changes nothing and the second
    // checks "Katta" and frees "Oddiy", so the order of the steps does not matter.
    for (std::size_t i = 0; i < sizes_.size(); ++i)
        sizes_[i]->setChecked(kSizeChoices[i].size == section.size);
    for (std::size_t i = 0; i < aligns_.size(); ++i)
        aligns_[i]->setChecked(kAlignChoices[i].align == section.align);
    if (bold_) bold_->setChecked(section.bold);
    // No stored text is shown as an empty field, which lets the placeholder appear.
    if (thanks_) syncRowField(thanks_, QString::fromStdString(section.text.value_or("")));
    if (rangeFrom_)
        syncRowField(rangeFrom_,
                     section.rangeFrom ? QString::number(*section.rangeFrom) : QString());
    if (rangeTo_)
        syncRowField(rangeTo_, section.rangeTo ? QString::number(*section.rangeTo) : QString());
    showRowSpace({spaceMinus_, spaceValue_, spacePlus_}, section.spaceAfter);
    showRowDivider(divider_, section.dividerAfter);
    // The item controls are created together, so this one pointer answers for all of them.
    if (itemSpaceValue_) {
        showRowSpace({itemSpaceMinus_, itemSpaceValue_, itemSpacePlus_}, section.itemSpaceAfter);
        showRowDivider(itemDivider_, section.itemDivider);
    }
}

// Gives null for a section without style buttons, because sizes_ is then empty.
QAbstractButton* ReceiptSectionRow::sizeChoice(ReceiptSectionSize size) const {
    for (std::size_t i = 0; i < sizes_.size(); ++i)
        if (kSizeChoices[i].size == size) return sizes_[i];
    return nullptr;
}

QAbstractButton* ReceiptSectionRow::alignChoice(ReceiptAlign align) const {
    for (std::size_t i = 0; i < aligns_.size(); ++i)
        if (kAlignChoices[i].align == align) return aligns_[i];
    return nullptr;
}

// Builds the whole page first and connects the tabs and the notifier afterwards, so nothing done
// while building starts a load or a refresh. The closing showState() and arrange() then bring in
// the state the notifier already has.
ReceiptTemplateScreen::ReceiptTemplateScreen(std::shared_ptr<ReceiptTemplateNotifier> notifier,
                                             ReceiptEditorSources sources, QWidget* parent)
    : QWidget(parent), notifier_(std::move(notifier)), sources_(std::move(sources)),
      tabs_(new QTabBar), save_(new QPushButton("Saqlash")), reset_(new QToolButton) {
    setObjectName("ReceiptTemplateScreen");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Chek shabloni");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title, 1);
    // The button exists only when a way to open the test was supplied.
    if (sources_.openStressTest) {
        auto* stress = new QPushButton("Printer stress-test");
        stress->setObjectName("openStressTest");
        stress->setIcon(materialIcon("bolt", palette::attention()));
        connect(stress, &QPushButton::clicked, this, [this] { sources_.openStressTest(window()); });
        header->addWidget(stress);
        stress_ = stress;
    }
    reset_->setObjectName("resetTemplate");
    reset_->setToolTip("Standartga qaytarish");
    reset_->setIcon(materialIcon("restart_alt", palette::primary()));
    reset_->setText("↺");
    reset_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    header->addWidget(reset_);
    save_->setObjectName("saveTemplate");
    save_->setIcon(materialIcon("save", palette::cardBackground()));
    save_->setStyleSheet("QPushButton { background: #2F80ED; color: white; border-radius: 6px; "
                         "padding: 6px 16px; } QPushButton:disabled { background: #9DBFEF; }");
    header->addWidget(save_);
    outer->addLayout(header);

    // The tabs must be added in the order of kEditorTabTypes, since only the index links a tab to
    // its document type.
    tabs_->setObjectName("documentTabs");
    tabs_->addTab("Pre-chek");
    tabs_->addTab("Kassa cheki");
    tabs_->addTab("Taom cheki");
    tabs_->setExpanding(false);
    outer->addWidget(tabs_);

    auto* body = new EditorBodyWidth;
    body->setObjectName("receiptEditorBody");
    body_ = body;
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(12);
    preReceiptCard_ = new PreReceiptEnabledCard(sources_.settings);
    shopPhoneCard_ = new ShopPhoneCard(sources_.settings);
    footerLogoCard_ = new FooterLogoCard(sources_.settings);
    bodyColumn->addWidget(preReceiptCard_);
    bodyColumn->addWidget(shopPhoneCard_);
    bodyColumn->addWidget(footerLogoCard_);

    auto* rowsArea = new SectionRowsDropArea([this](int from, int to) { dropRow(from, to); });
    rowsHost_ = rowsArea;
    rowsColumn_ = new QVBoxLayout(rowsHost_);
    rowsColumn_->setContentsMargins(0, 0, 4, 0);
    rowsColumn_->setSpacing(6);
    // This stretch stays the last item of the column and keeps the rows together at the top;
    // rebuildRows() inserts in front of it.
    rowsColumn_->addStretch(1);
    // The rows take their whole height: the page scrolls, as every section does, and no list
    // scrolls inside it.
    sectionCard_ = new SectionCard("Bo'limlar", materialIcon("reorder", palette::primary()),
                                   rowsHost_, nullptr, 20, false);
    sectionCard_->setObjectName("sectionListCard");
    preview_ = new ReceiptPreview(sources_.preview);
    split_ = new QBoxLayout(QBoxLayout::TopToBottom);
    split_->setSpacing(12);
    split_->addWidget(sectionCard_);
    split_->addWidget(preview_);
    bodyColumn->addLayout(split_);
    bodyColumn->addStretch(1);
    outer->addWidget(body_);
    // Assigned after split_, preview_ and sectionCard_ exist, because arrange() uses all three.
    body->resized = [this] { arrange(); };

    const auto position =
        std::find(kEditorTabTypes.begin(), kEditorTabTypes.end(), notifier_->state().type);
    // A state whose type has no tab falls back to index 1, the receipt. Selecting the tab before
    // currentChanged is connected keeps this from loading the template a second time.
    tabs_->setCurrentIndex(position == kEditorTabTypes.end()
                               ? 1
                               : static_cast<int>(position - kEditorTabTypes.begin()));
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { onTabChanged(index); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(reset_, &QToolButton::clicked, this, [this] { confirmReset(); });
    connect(notifier_.get(), &ReceiptTemplateNotifier::changed, this, [this] { showState(); });
    showState();
    arrange();
}

bool ReceiptTemplateScreen::sideBySide() const {
    return split_->direction() == QBoxLayout::LeftToRight;
}

void ReceiptTemplateScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// Switches between list beside preview and list above preview according to the body's width, not
// the window's. Both the screen's and the body's resize events call it.
void ReceiptTemplateScreen::arrange() {
    const bool wide = body_->width() >= kReceiptEditorSideBySideWidth;
    const auto direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Changing the direction causes new resize events that lead back here; returning when nothing
    // changes ends that circle.
    if (split_->direction() == direction) return;
    split_->setDirection(direction);
    // Side by side the width is divided 3 to 2: of 1012 pixels, 12 go to the spacing, 600 to the
    // list and 400 to the preview. In a column both factors return to 0, so neither part is
    // stretched in height by them.
    split_->setStretch(0, wide ? 3 : 0);
    split_->setStretch(1, wide ? 2 : 0);
    // Beside the long list the preview stays at the top, at its own height.
    split_->setAlignment(preview_, wide ? Qt::AlignTop : Qt::Alignment());
    // Side by side, only the stretch may divide the width.
    sectionCard_->setMinimumWidth(0);
    preview_->setMinimumWidth(0);
}

// Gives null for a section that is not in the current document or is left out because the tax flag
// is off.
ReceiptSectionRow* ReceiptTemplateScreen::row(const std::string& id) const {
    for (ReceiptSectionRow* r : rows_)
        if (r->sectionId() == id) return r;
    return nullptr;
}

// Brings the page in line with the notifier. The rows are kept when they still stand for the same
// sections in the same order, which saves focus and cursor during typing; otherwise they are all
// made again.
void ReceiptTemplateScreen::showState() {
    const ReceiptTemplateState& state = notifier_->state();
    const auto& sections = state.receiptTemplate.sections;
    // Holds positions in the full section list. With sections A, B and C, where B is fiscal and
    // tax is off, it becomes {0, 2}, so the second row stands for section 2.
    std::vector<int> visible;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (state.taxIntegrationEnabled ||
            !ReceiptTemplateCatalog::isFiscal(state.type, sections[i].id))
            visible.push_back(static_cast<int>(i));
    }
    bool same = visible.size() == rows_.size();
    for (std::size_t i = 0; same && i < visible.size(); ++i) {
        same = rows_[i]->sectionId() == sections[static_cast<std::size_t>(visible[i])].id;
    }
    // A row whose fiscal lock differs for the new document type must be made again.
    for (std::size_t i = 0; same && i < visible.size(); ++i) {
        const bool fiscal = ReceiptTemplateCatalog::isFiscal(state.type, rows_[i]->sectionId());
        // A row's checkbox is disabled exactly when it was built as fiscal, so "enabled" must be
        // the opposite of the flag for the type now shown.
        same = rows_[i]->enabledBox()->isEnabled() != fiscal;
    }
    // Stored before the branch, because rebuildRows() reads visible_. The local list is empty from
    // here on.
    visible_ = std::move(visible);
    if (same) {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            rows_[i]->showSection(sections[static_cast<std::size_t>(visible_[i])]);
    } else {
        rebuildRows();
    }
    showCardsOfTab();
    preview_->setTemplate(state.receiptTemplate, state.type, state.taxIntegrationEnabled);
}

// Follows the selected tab rather than the notifier's type, so the cards change at once while the
// new template is still loading. The clamp covers the index -1 of a tab bar without a selection.
void ReceiptTemplateScreen::showCardsOfTab() {
    const int tab = std::clamp(tabs_->currentIndex(), 0, 2);
    const PrintJobType tabType = kEditorTabTypes[static_cast<std::size_t>(tab)];
    preReceiptCard_->setVisible(tabType == PrintJobType::preReceipt);
    shopPhoneCard_->setVisible(tabType == PrintJobType::preReceipt ||
                               tabType == PrintJobType::receipt);
    footerLogoCard_->setVisible(tabType == PrintJobType::receipt);
}

// Replaces all rows according to visible_, which must already be up to date.
void ReceiptTemplateScreen::rebuildRows() {
    // A rebuild can be set off by a signal of one of these rows, so deleting them at once would
    // pull the object out from under its running handler.
    for (ReceiptSectionRow* old : rows_)
        old->deleteLater();
    // Until the deferred deletion happens the old rows remain in the layout; hidden, they take no
    // room and are not counted by a drop.
    for (ReceiptSectionRow* old : rows_)
        old->hide();
    rows_.clear();
    const ReceiptTemplateState& state = notifier_->state();
    for (const int position : visible_) {
        const ReceiptSectionConfig& section =
            state.receiptTemplate.sections[static_cast<std::size_t>(position)];
        auto* row = new ReceiptSectionRow(*notifier_, section,
                                          ReceiptTemplateCatalog::isFiscal(state.type, section.id));
        // The number is the row's index in rows_ and visible_, the one its handle puts into a
        // drag.
        row->setListPosition(static_cast<int>(rows_.size()));
        // count() - 1 is the place just before the stretch, even while old rows are still in the
        // layout: with two of them and the stretch, the count is 3 and the new row goes to 2.
        rowsColumn_->insertWidget(rowsColumn_->count() - 1, row);
        rows_.push_back(row);
    }
}

// Both arguments count visible rows, while the notifier reorders the full list, hidden fiscal
// sections included. The translation takes visible_ and the full length, and gives none when there
// is nothing to move.
void ReceiptTemplateScreen::dropRow(int oldIndex, int newIndex) {
    const auto move =
        reorderForVisibleDrop(visible_, oldIndex, newIndex,
                              static_cast<int>(notifier_->state().receiptTemplate.sections.size()));
    if (move) notifier_->reorder(move->first, move->second);
}

void ReceiptTemplateScreen::onTabChanged(int index) {
    // A tab bar reports -1 when no tab is current; that must not reach the array.
    if (index < 0 || index >= static_cast<int>(kEditorTabTypes.size())) return;
    showCardsOfTab();
    loadTab(kEditorTabTypes[static_cast<std::size_t>(index)],
            notifier_->state().taxIntegrationEnabled);
}

// Loads the template for a tab while keeping the tax flag as it was. Success needs no step here,
// since the page is redrawn by the notifier's changed signal.
QCoro::Task<void> ReceiptTemplateScreen::loadTab(PrintJobType type, bool tax) {
    QPointer<ReceiptTemplateScreen> self(this);
    std::shared_ptr<ReceiptTemplateNotifier> notifier = notifier_;
    QString failure;
    try {
        QCoro::Task<void> loading = notifier->loadFor(type, tax);
        co_await std::move(loading);
    } catch (...) {
        // The failure is logged before the QPointer test, so it leaves a trace even when the
        // screen has been closed meanwhile.
        failure = editorExceptionText();
        kReceiptEditorLog.warning("receipt template of " + std::string(enumName(type)) +
                                  " could not be loaded: " + failure.toStdString());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) showNotice(window(), "Xatolik: " + failure);
}

// Reset is locked together with save, so the template cannot be reset while it is being written.
void ReceiptTemplateScreen::showSaving() {
    save_->setEnabled(!saving_);
    reset_->setEnabled(!saving_);
    save_->setText(saving_ ? "Saqlanmoqda…" : "Saqlash");
    save_->setIcon(materialIcon(saving_ ? "hourglass_top" : "save", palette::cardBackground()));
}

QCoro::Task<void> ReceiptTemplateScreen::save() {
    if (saving_) co_return;
    QPointer<ReceiptTemplateScreen> self(this);
    std::shared_ptr<ReceiptTemplateNotifier> notifier = notifier_;
    // Raised before the first await: control returns to the event loop there, and a second click
    // must find the flag set.
    saving_ = true;
    showSaving();
    QString message;
    try {
        QCoro::Task<void> saving = notifier->saveChanges();
        co_await std::move(saving);
        message = "Chek shabloni saqlandi";
    } catch (...) {
        // The error text has to be taken inside the handler, where the exception is still current.
        message = "Saqlashda xatolik: " + editorExceptionText();
    }
    if (!self) co_return;
    saving_ = false;
    showSaving();
    showNotice(window(), message);
}

// Nothing is changed until the operator agrees.
QCoro::Task<void> ReceiptTemplateScreen::confirmReset() {
    QPointer<ReceiptTemplateScreen> self(this);
    QCoro::Task<bool> asking =
        askYesNo(window(), "Standartga qaytarilsinmi?",
                 "Barcha o'zgarishlar bekor qilinadi va shablon zavod sozlamalariga qaytadi.",
                 "Qaytarish", "Bekor qilish", YesKind::destructive);
    const bool yes = co_await std::move(asking);
    // The screen can disappear while the question is open, so notifier_ is read only after this
    // test.
    if (!yes || !self) co_return;
    std::shared_ptr<ReceiptTemplateNotifier> notifier = notifier_;
    QString message;
    try {
        QCoro::Task<void> resetting = notifier->resetToDefault();
        co_await std::move(resetting);
        message = "Standart shablon tiklandi";
    } catch (...) {
        message = "Xatolik: " + editorExceptionText();
        kReceiptEditorLog.warning("receipt template reset failed: " + message.toStdString());
    }
    if (self) showNotice(window(), message);
}

// The waiting page is added first and is therefore the one shown at the start. prepare() runs last
// because it may fail before its first suspension, and it then needs failure_ to be in the stack
// already.
ReceiptTemplateHost::ReceiptTemplateHost(ReceiptEditorSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), stack_(new QStackedLayout(this)),
      failure_(new QLabel) {
    setObjectName("ReceiptTemplateHost");
    auto* waiting = new QWidget;
    auto* waitingColumn = new QVBoxLayout(waiting);
    auto* spinner = new QProgressBar;
    spinner->setObjectName("preparing");
    // An equal minimum and maximum of 0 turn the bar into a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    waitingColumn->addWidget(spinner, 0, Qt::AlignCenter);
    stack_->addWidget(waiting);
    failure_->setObjectName("prepareFailure");
    failure_->setAlignment(Qt::AlignCenter);
    failure_->setWordWrap(true);
    failure_->setTextFormat(Qt::PlainText);
    stack_->addWidget(failure_);
    prepare();
}

// Obtains the notifier, then the optional footer service, and replaces the waiting page by the
// editor or by the error text. A missing prepare function and a null result are thrown as errors,
// so they share the path of a failed preparation.
QCoro::Task<void> ReceiptTemplateHost::prepare() {
    QPointer<ReceiptTemplateHost> self(this);
    std::shared_ptr<ReceiptTemplateNotifier> notifier;
    QString failure;
    try {
        if (!sources_.prepare) throw std::runtime_error("receipt templates are not available");
        QCoro::Task<std::shared_ptr<ReceiptTemplateNotifier>> preparing = sources_.prepare();
        notifier = co_await std::move(preparing);
        if (!notifier) throw std::runtime_error("receipt templates are not available");
    } catch (...) {
        failure = editorExceptionText();
    }
    std::shared_ptr<FooterLogoNotifier> footer;
    // Reached only with a notifier in hand. `self` is tested before sources_ is read, since the
    // host may have been destroyed during the await above.
    if (failure.isEmpty() && self && sources_.footerLogo) {
        try {
            QCoro::Task<std::shared_ptr<FooterLogoNotifier>> gettingFooter = sources_.footerLogo();
            footer = co_await std::move(gettingFooter);
        } catch (...) {
            // The editor works without the footer picture, so this failure is only logged and
            // `failure` stays empty.
            kReceiptEditorLog.warning("the footer picture service is not available: " +
                                      editorExceptionText().toStdString());
        }
    }
    if (!self) co_return;
    preparing_ = false;
    if (!failure.isEmpty()) {
        failure_->setText("Xatolik: " + failure);
        stack_->setCurrentWidget(failure_);
        co_return;
    }
    ReceiptEditorSources sources = sources_;
    // Overrides the footer notifier in the settings only when one was obtained; otherwise whatever
    // sources_ carried remains.
    if (footer) sources.settings.footerLogo = std::move(footer);
    screen_ = new ReceiptTemplateScreen(std::move(notifier), std::move(sources));
    // One scrolling page with the margin of every other section.
    auto* scroll = new QScrollArea;
    scroll->setObjectName("receiptEditorScroll");
    // The page takes the width of the viewport, and with the horizontal bar off it does not scroll
    // sideways. That width is what arrange() ends up judging.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName("receiptEditorPage");
    page->setStyleSheet("#receiptEditorPage { background: #F4F6F8; }");
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(kReceiptEditorPageMargin, kReceiptEditorPageMargin,
                                   kReceiptEditorPageMargin, kReceiptEditorPageMargin);
    pageColumn->addWidget(screen_);
    scroll->setWidget(page);
    // The stack takes ownership of the page, and through it of the screen. The waiting page stays
    // in the stack but is no longer shown.
    stack_->addWidget(scroll);
    stack_->setCurrentWidget(scroll);
}

}  // namespace kelmor::ui
