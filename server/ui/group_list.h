// What the printer groups and the KDS groups screens share: the list of group cards (with its
// waiting and empty states), a card's actions and rows, the write of a group with its notice,
// and the product binding dialog of a group.
#pragma once

#include "server/ui/product_binding_dialog.h"
#include "ui_kit/dialogs.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QColor;
class QDialog;
class QHBoxLayout;
class QIcon;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace kelmor {
class Logger;
}

namespace kelmor::ui {

class KvRow;
class SectionCard;

// The title of a groups screen, and its filled buttons (add, create, save).
QLabel* groupScreenTitle(const QString& text = {});
QPushButton* groupFilledButton(const QString& text, const QString& icon);

// The parts of a group's editor: its frame, the name field with its error line (hidden until
// a blank name is saved), and the cancel and save buttons at the bottom (cancel rejects).
struct GroupEditorFrame {
    QVBoxLayout* column;  // the heading, then what the editor adds (the form, the buttons)
    QWidget* form;        // of the given width
    QVBoxLayout* fields;  // the form's fields, top to bottom
};
// Titles the editor and lays out its heading and an empty form. A negative `spacing` leaves the
// column's spacing as the style has it.
GroupEditorFrame groupEditorFrame(QDialog* editor, const QString& title, int formWidth,
                                  int spacing = -1);
struct GroupNameField {
    QLineEdit* field;
    QLabel* error;
};
GroupNameField addGroupNameField(QVBoxLayout* fields, const QString& label, const QString& value,
                                 const QString& required);
void addGroupEditorButtons(QDialog* editor, QVBoxLayout* column, const QString& cancel,
                           QPushButton* save);

// An action of a group's card: an icon button that shows `fallback` when the icon is missing.
QToolButton* groupCardAction(const QString& name, const QString& icon, const QColor& colour,
                             const QString& tooltip, const QString& fallback);

// The rows under a group card's title, each with its object name.
struct GroupCardRow {
    const char* name;
    QString label;
    QString value;
    bool monospace = false;
};

// A group's card: its title and icon, the rows, and the actions on the right. It is found again
// by the group's id (findGroupCard); its own object name stays, since its style sheet is bound
// to it.
SectionCard* groupCard(const std::string& groupId, const QString& title, const QIcon& icon,
                       const std::vector<GroupCardRow>& rows, QWidget* actions);
// The card of the group among the widget's children; none when it is not shown.
SectionCard* findGroupCard(const QWidget* section, const std::string& groupId);

// Empties the list and shows "…" while the groups are not known (none given), the empty card
// when there are none, else one card per group.
void showGroupCards(QVBoxLayout* list, bool known, bool empty,
                    const std::function<QWidget*()>& emptyCard);
template <class Group, class Card>
void showGroupCards(QVBoxLayout* list, const std::optional<std::vector<Group>>& groups,
                    const std::function<QWidget*()>& emptyCard, Card card) {
    showGroupCards(list, groups.has_value(), groups && groups->empty(), emptyCard);
    if (groups)
        for (const Group& group : *groups)
            list->addWidget(card(group));
}

// The row of a card's actions, laid out in `trailing`.
QHBoxLayout* groupCardActions(QWidget* trailing, int spacing);

// Opens a group's editor and waits until it is closed: what `take` reads of it then (its group,
// none after a cancel), or nothing when the editor went with its parent.
template <class Editor, class Take>
QCoro::Task<std::invoke_result_t<Take, Editor&>> awaitGroupEditor(Editor* opened, Take take) {
    QPointer<Editor> editor(opened);
    QCoro::Task<int> answering = openAndAwait(editor);
    co_await std::move(answering);
    std::invoke_result_t<Take, Editor&> result{};
    if (editor) {
        result = take(*editor);
        editor->deleteLater();
    }
    co_return result;
}

// Runs one write of a group (a save or a removal) and tells the operator how it went, while
// the section is still shown: `done` after a success; after a failure the `failedKey` text with
// the reason, which is also logged as a WARNING with `what` ("a KDS group could not be saved").
// The write is a copy: it may outlive the section.
QCoro::Task<void> writeGroup(QPointer<QWidget> section, std::function<QCoro::Task<void>()> write,
                             std::function<const ServerLocalizations&()> texts,
                             std::function<QString(const ServerLocalizations&)> done,
                             const char* failedKey, const Logger& log, const char* what);

// Opens the product binding dialog of the group and waits until it is closed.
QCoro::Task<void> bindGroupProducts(QWidget* parent, const std::string& groupName,
                                    ProductBindingStore bindings, CatalogWatch catalog,
                                    std::function<const ServerLocalizations&()> texts);

}  // namespace kelmor::ui
