/*
 * Supplies the widgets and the waiting steps that a groups screen is put together from, as free
 * functions that keep no state. A label, button or card comes back without a parent, and the
 * layout the caller puts it in takes it over. A card carries its group's id as a property, so it
 * can be found again after the list has been emptied and refilled. The coroutines at the end run a
 * write or open a dialog, and test a guarded pointer after the wait, since the widget behind it
 * may be gone by then.
 */
#include "server/ui/group_list.h"

#include "core/utils/logger.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/section_views.h"

#include "ui_kit/palette.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// Scales the font the label starts with: 10 pt at 1.4 becomes 14 pt. That font must be sized in
// points, as pointSizeF() answers -1 for one set in pixels.
QLabel* scaledBoldLabel(const QString& text, double scale) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

}  // namespace

QLabel* groupScreenTitle(const QString& text) {
    return scaledBoldLabel(text, 1.4);
}

QPushButton* groupFilledButton(const QString& text, const QString& icon) {
    auto* button = new QPushButton(materialIcon(icon, Qt::white), text);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 7px 14px; }"
                                         "QPushButton:disabled { background: #B8C0C8; }")
                              .arg(palette::primary().name()));
    return button;
}

// The form is returned unplaced: the caller adds it to the column, after the heading and before
// the buttons, and until then nothing owns it.
GroupEditorFrame groupEditorFrame(QDialog* editor, const QString& title, int formWidth,
                                  int spacing) {
    editor->setWindowTitle(title);
    auto* column = new QVBoxLayout(editor);
    column->setContentsMargins(24, 20, 24, 16);
    if (spacing >= 0) column->setSpacing(spacing);
    column->addWidget(scaledBoldLabel(title, 1.25));
    auto* form = new QWidget;
    form->setFixedWidth(formWidth);
    auto* fields = new QVBoxLayout(form);
    fields->setContentsMargins(0, 8, 0, 8);
    fields->setSpacing(8);
    return {column, form, fields};
}

GroupNameField addGroupNameField(QVBoxLayout* fields, const QString& label, const QString& value,
                                 const QString& required) {
    fields->addWidget(new QLabel(label));
    auto* field = new QLineEdit(value);
    field->setObjectName("name");
    fields->addWidget(field);
    auto* error = new QLabel(required);
    error->setObjectName("nameError");
    error->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    // Hidden explicitly, so that showing the dialog later does not bring it up with the other
    // children.
    error->hide();
    fields->addWidget(error);
    return {field, error};
}

void addGroupEditorButtons(QDialog* editor, QVBoxLayout* column, const QString& cancel,
                           QPushButton* save) {
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(cancel, QDialogButtonBox::RejectRole)->setObjectName("cancel");
    save->setObjectName("save");
    // For an ActionRole button the box emits neither accepted nor rejected, so a click does not
    // close the editor. The caller connects the click and closes it once the input passes.
    buttons->addButton(save, QDialogButtonBox::ActionRole);
    column->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, editor, &QDialog::reject);
}

QToolButton* groupCardAction(const QString& name, const QString& icon, const QColor& colour,
                             const QString& tooltip, const QString& fallback) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(materialIcon(icon, colour));
    // In its default icon-only style Qt draws the text just when there is no icon, so both can be
    // set.
    button->setText(fallback);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    return button;
}

SectionCard* groupCard(const std::string& groupId, const QString& title, const QIcon& icon,
                       const std::vector<GroupCardRow>& rows, QWidget* actions) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const GroupCardRow& row : rows) {
        auto* shown = new KvRow(row.label, row.value, row.monospace);
        shown->setObjectName(row.name);
        column->addWidget(shown);
    }
    auto* card = new SectionCard(title, icon, body, actions);
    card->setProperty("groupId", QString::fromStdString(groupId));
    return card;
}

SectionCard* findGroupCard(const QWidget* section, const std::string& groupId) {
    const QString id = QString::fromStdString(groupId);
    // Searches at any depth below the section, and the first match wins.
    for (SectionCard* found : section->findChildren<SectionCard*>())
        if (found->property("groupId").toString() == id) return found;
    return nullptr;
}

void showGroupCards(QVBoxLayout* list, bool known, bool empty,
                    const std::function<QWidget*()>& emptyCard) {
    // takeAt() hands over the item but leaves its widget alive, so both are deleted. This happens
    // at once: a pointer to an earlier card is dead afterwards.
    while (QLayoutItem* item = list->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A known list with groups in it gets nothing here: the template overload adds the cards after
    // this returns.
    if (!known) {
        auto* loading = new QLabel(QStringLiteral("…"));
        loading->setObjectName("loading");
        loading->setAlignment(Qt::AlignCenter);
        list->addWidget(loading);
    } else if (empty) {
        list->addWidget(emptyCard());
    }
}

QHBoxLayout* groupCardActions(QWidget* trailing, int spacing) {
    auto* actions = new QHBoxLayout(trailing);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(spacing);
    return actions;
}

// The logger, `failedKey` and `what` are held as a reference and bare pointers across the wait, so
// they must outlive the task, as a namespace-scope logger and string literals do.
QCoro::Task<void> writeGroup(QPointer<QWidget> section, std::function<QCoro::Task<void>()> write,
                             std::function<const ServerLocalizations&()> texts,
                             std::function<QString(const ServerLocalizations&)> done,
                             const char* failedKey, const Logger& log, const char* what) {
    std::string failure;
    try {
        // `write` is a by-value parameter and lives in the coroutine's frame, which keeps its
        // captures alive until the write has ended.
        QCoro::Task<void> writing = write();
        co_await std::move(writing);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Logged before the section is looked at, so a failure is on record even when the screen has
    // gone.
    if (!failure.empty()) log.warning(what, failure);
    if (!section || !section->window()) co_return;
    // Asked for after the wait instead of being held across it, so the notice can follow a
    // language switched meanwhile.
    const ServerLocalizations& t = texts();
    showNotice(section->window(),
               failure.empty() ? done(t) : uiText(t, failedKey) + shownError(t, failure));
}

QCoro::Task<void> bindGroupProducts(QWidget* parent, const std::string& groupName,
                                    ProductBindingStore bindings, CatalogWatch catalog,
                                    std::function<const ServerLocalizations&()> texts) {
    // `groupName` is a reference and is read only here, before the first wait.
    QPointer<ProductBindingDialog> dialog =
        new ProductBindingDialog(QString::fromStdString(groupName), std::move(bindings),
                                 std::move(catalog), std::move(texts), parent);
    auto answering = openAndAwait(dialog);
    co_await std::move(answering);
    // Null when the parent took the dialog with it. deleteLater() lets a handler of the dialog
    // that is still running return first.
    if (dialog) dialog->deleteLater();
}

}  // namespace kelmor::ui
