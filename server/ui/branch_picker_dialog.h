// The organisation's branches in a modal list with a search field. Required (at sign-in) it
// can only be closed by choosing a branch; optional (changing the branch later) it can be
// cancelled, and the current branch cannot be chosen again.
#pragma once

#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kelmor {

class ServerLocalizations;

namespace ui {

class BranchPickerDialog : public QDialog {
    Q_OBJECT
public:
    BranchPickerDialog(QWidget* parent, OrderedJson branches, std::string currentBranchId,
                       bool required, const ServerLocalizations& texts);

    // The chosen branch's id ("" when its entry has none); none until one is chosen.
    const std::optional<std::string>& chosen() const { return chosen_; }
    QLineEdit* filter() const { return filter_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The ids of the cards shown, in order.
    std::vector<std::string> visibleIds() const;
    // The card of the branch with this id, none when it is not shown.
    QWidget* card(const std::string& id) const;
    // What tapping a card does: closes with its id, unless it is the current branch of an
    // optional picker.
    void choose(const std::string& id);

    void reject() override;

    // Shows the picker over `parent` and completes with the chosen id, none when cancelled.
    static QCoro::Task<std::optional<std::string>> pick(QWidget* parent, OrderedJson branches,
                                                        std::string currentBranchId, bool required,
                                                        const ServerLocalizations& texts);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showList();

    OrderedJson branches_;
    std::string current_;
    bool required_;
    const ServerLocalizations& texts_;
    std::optional<std::string> chosen_;
    QLineEdit* filter_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QPushButton* cancel_ = nullptr;
};

// The text of a key of a branch map; "" when missing or not text.
std::string branchField(const OrderedJson& branch, const char* key);
// "active" missing counts as true.
bool branchActive(const OrderedJson& branch);

}  // namespace ui
}  // namespace kelmor
