/*
 * Shows the branches as a filterable column of cards and reports which one was pressed. The
 * constructor builds the fixed frame, and showList rebuilds the cards from branches_ at the start
 * and after each edit of the filter. A press goes from the card to choose, which stores chosen_
 * and accepts the dialog; pick waits for that and returns the id. required_ shapes the whole
 * dialog: it removes the cancel button and blocks reject and closeEvent. The cards carry their id
 * in the "branchId" property, which visibleIds and card read back.
 */
#include "server/ui/branch_picker_dialog.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/card_body.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// One branch of the list; a press chooses it.
class BranchPickerCard : public QFrame {
public:
    BranchPickerCard(std::function<void()> onTap, QWidget* parent = nullptr)
        : QFrame(parent), onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A press counts on release and inside the card, so dragging the pointer off before
        // letting go chooses nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            onTap_) {
            // The callback is copied to the stack because it can close the dialog and lead to this
            // card being removed; the copy stays valid until the call returns.
            auto tap = onTap_;
            tap();
        }
    }

private:
    std::function<void()> onTap_;
};

QString pickerLower(const std::string& text) {
    return QString::fromStdString(text).toLower();
}

}  // namespace

// Text values alone are accepted: an entry whose "id" is the number 7 gives "", the same as an
// entry without an id.
std::string branchField(const OrderedJson& branch, const char* key) {
    if (!branch.is_object()) return {};
    const auto found = branch.find(key);
    if (found == branch.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// An explicit false is what makes a branch inactive. A missing key, null, or a value of another
// type such as 0 leaves it active, and so does an entry that is no map.
bool branchActive(const OrderedJson& branch) {
    if (!branch.is_object()) return true;
    const auto found = branch.find("active");
    if (found == branch.end() || found->is_null()) return true;
    return !found->is_boolean() || found->get<bool>();
}

// `texts` is kept by reference and read again at each redraw of the list, so it must outlive the
// dialog.
BranchPickerDialog::BranchPickerDialog(QWidget* parent, OrderedJson branches,
                                       std::string currentBranchId, bool required,
                                       const ServerLocalizations& texts)
    : QDialog(parent), branches_(std::move(branches)), current_(std::move(currentBranchId)),
      required_(required), texts_(texts), filter_(new QLineEdit), list_(new QWidget) {
    setObjectName("BranchPickerDialog");
    setWindowTitle(uiText(texts, "picker.title"));
    if (required_) setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(uiText(texts, "picker.title"));
    title->setObjectName("pickerTitle");
    title->setStyleSheet("font-size: 18px; font-weight: 600;");
    column->addWidget(title);
    filter_->setObjectName("branchFilter");
    filter_->setPlaceholderText(uiText(texts, "picker.search"));
    filter_->addAction(materialIcon("search", palette::secondaryText()),
                       QLineEdit::LeadingPosition);
    column->addWidget(filter_);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The fixed size keeps the dialog from shrinking and growing while the filter changes the
    // number of cards.
    scroll->setFixedSize(480, 400);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    scroll->setWidget(list_);
    column->addWidget(scroll);
    // In a required picker cancel_ stays null, so users of cancelButton() must allow for that.
    if (!required_) {
        auto* buttons = new QDialogButtonBox;
        cancel_ = buttons->addButton(uiText(texts, "guard.cancel"), QDialogButtonBox::RejectRole);
        cancel_->setObjectName("cancel");
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        column->addWidget(buttons);
    }
    connect(filter_, &QLineEdit::textChanged, this, [this] { showList(); });
    // Setting up the connection emits nothing, so the first list is drawn by hand. listLayout_ has
    // to exist by now.
    showList();
    filter_->setFocus();
}

// Walks the layout rather than branches_, so the result is what the current filter leaves. The
// stretch at the end has no widget and the "noMatch" label has no "branchId", so both are skipped.
// A card without an id still has the property and is reported as "".
std::vector<std::string> BranchPickerDialog::visibleIds() const {
    std::vector<std::string> ids;
    for (int i = 0; i < listLayout_->count(); ++i) {
        QWidget* w = listLayout_->itemAt(i)->widget();
        if (w && w->property("branchId").isValid())
            ids.push_back(w->property("branchId").toString().toStdString());
    }
    return ids;
}

// When several entries share an id, the first card shown is returned.
QWidget* BranchPickerDialog::card(const std::string& id) const {
    for (int i = 0; i < listLayout_->count(); ++i) {
        QWidget* w = listLayout_->itemAt(i)->widget();
        if (w && w->property("branchId").isValid() &&
            w->property("branchId").toString().toStdString() == id)
            return w;
    }
    return nullptr;
}

// In an optional picker, pressing the current branch does nothing and the dialog stays open. A
// required picker accepts it, since choosing is its one way out. An empty current_ means no
// current branch, so an entry without an id can still be chosen.
void BranchPickerDialog::choose(const std::string& id) {
    if (!required_ && !current_.empty() && id == current_) return;
    // Stored before accept(), so whatever reacts to the closing, closeEvent included, already
    // finds the choice.
    chosen_ = id;
    accept();
}

// Escape and the cancel button both end here, so returning early is what keeps a required picker
// open on Escape.
void BranchPickerDialog::reject() {
    if (required_) return;
    QDialog::reject();
}

// Handles the window system's close request, which reaches the dialog even when its close button
// is hidden. In a required picker it is refused until a branch has been chosen.
void BranchPickerDialog::closeEvent(QCloseEvent* event) {
    if (required_ && !chosen_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Rebuilds everything instead of hiding cards, so the layout holds exactly the matches in list
// order, then a stretch. Entries that are no maps are not dropped: with an empty filter they
// appear as unnamed cards with the id "".
void BranchPickerDialog::showList() {
    clearCardLayout(listLayout_);
    const QString filter = filter_->text().toLower();
    int shown = 0;
    if (branches_.is_array()) {
        for (const OrderedJson& branch : branches_) {
            const std::string name = branchField(branch, "name");
            const std::string address = branchField(branch, "address");
            // A match in either the name or the address is enough. Both sides are lowered, so
            // "NOR" finds "North". An entry with neither text disappears as soon as something is
            // typed.
            if (!filter.isEmpty() && !pickerLower(name).contains(filter) &&
                !pickerLower(address).contains(filter))
                continue;
            const std::string id = branchField(branch, "id");
            // The test for an empty current_ keeps entries without an id from being marked as
            // current when no branch is selected.
            const bool current = !current_.empty() && id == current_;
            const bool active = branchActive(branch);
            // clearCardLayout detaches old cards and deletes them later, so a card is not certain
            // to die before its dialog; the guarded pointer makes a late press do nothing.
            QPointer<BranchPickerDialog> self(this);
            auto* card = new BranchPickerCard([self, id] {
                if (self) self->choose(id);
            });
            card->setProperty("branchId", QString::fromStdString(id));
            card->setObjectName("branchCard");
            QColor tint = palette::primary();
            tint.setAlphaF(0.3 * 0.35);
            // The selector names the card itself, so the border and background do not spread to
            // the labels inside, which are frames too.
            card->setStyleSheet(
                QStringLiteral("#branchCard { background: %1; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(current ? QStringLiteral("rgba(%1,%2,%3,%4)")
                                       .arg(tint.red())
                                       .arg(tint.green())
                                       .arg(tint.blue())
                                       .arg(tint.alphaF())
                                 : QStringLiteral("white"),
                         palette::divider().name()));
            auto* row = new QHBoxLayout(card);
            row->setContentsMargins(12, 10, 12, 10);
            row->setSpacing(12);
            auto* icon = new QLabel;
            icon->setPixmap(
                materialIcon("store", current ? palette::primary() : palette::secondaryText())
                    .pixmap(24, 24));
            row->addWidget(icon, 0, Qt::AlignTop);
            auto* text = new QVBoxLayout;
            text->setSpacing(2);
            auto* titleRow = new QHBoxLayout;
            titleRow->setSpacing(8);
            auto* title = new QLabel(name.empty() ? uiText(texts_, "picker.unnamed")
                                                  : QString::fromStdString(name));
            title->setObjectName("branchTitle");
            title->setTextFormat(Qt::PlainText);
            title->setStyleSheet(
                QStringLiteral("font-weight: 600; color: %1;")
                    .arg(active ? QStringLiteral("#202124") : palette::inactive().name()));
            titleRow->addWidget(title);
            // The current badge wins over the inactive one, so a current branch that is inactive
            // shows its state through the title colour alone. Being inactive does not stop a card
            // from being chosen.
            if (current) {
                auto* badge = new StatusBadge(uiText(texts_, "picker.current"), palette::running());
                badge->setObjectName("currentBadge");
                titleRow->addWidget(badge);
            } else if (!active) {
                auto* badge =
                    new StatusBadge(uiText(texts_, "branch.inactive"), palette::inactive());
                badge->setObjectName("inactiveBadge");
                titleRow->addWidget(badge);
            }
            titleRow->addStretch(1);
            text->addLayout(titleRow);
            for (const char* key : {"address", "phone"}) {
                const std::string value = branchField(branch, key);
                if (value.empty()) continue;
                auto* line = new QLabel(QString::fromStdString(value));
                line->setTextFormat(Qt::PlainText);
                line->setStyleSheet(
                    QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
                text->addWidget(line);
            }
            row->addLayout(text, 1);
            listLayout_->addWidget(card);
            ++shown;
        }
    }
    // Reached for an empty list, for a value that is no array and for a filter without matches;
    // all three show the same label.
    if (shown == 0) {
        auto* empty = new QLabel(uiText(texts_, "picker.empty"));
        empty->setObjectName("noMatch");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet("font-style: italic;");
        listLayout_->addWidget(empty);
    }
    // Takes up the spare height, so that a few cards stay at the top instead of being spread over
    // the area.
    listLayout_->addStretch(1);
}

// Tells a cancelled picker (no value) from a chosen entry without an id (the value ""), so callers
// must test the optional and not the text. `texts` must stay valid until the task completes.
QCoro::Task<std::optional<std::string>>
BranchPickerDialog::pick(QWidget* parent, OrderedJson branches, std::string currentBranchId,
                         bool required, const ServerLocalizations& texts) {
    QPointer<BranchPickerDialog> dialog = new BranchPickerDialog(
        parent, std::move(branches), std::move(currentBranchId), required, texts);
    const int result = co_await openAndAwait(dialog);
    std::optional<std::string> chosen;
    // The parent owns the dialog and may have destroyed it during the wait; the result is then
    // none. Otherwise it is deleted through the event loop, as its own signal may still be
    // running.
    if (dialog) {
        if (result == QDialog::Accepted) chosen = dialog->chosen();
        dialog->deleteLater();
    }
    co_return chosen;
}

}  // namespace kelmor::ui
