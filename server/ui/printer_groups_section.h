// The printer groups screen: one card per group with its test print, product binding, edit and
// delete, the group editor, and the entry to the print stress test. Where the branch prints
// follows from these groups as soon as the store reports a change.
#pragma once

#include "printing/src/model/printer_group.h"
#include "server/ui/print_test_dialog.h"
#include "server/ui/printer_picker_dialog.h"
#include "server/ui/product_binding_dialog.h"
#include "server/ui/section.h"

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;

struct PrinterGroupsSources {
    std::function<const ServerLocalizations&()> texts;
    // Every group now and after each change of the stored groups, until the context dies.
    std::function<void(const QObject*, std::function<void(std::vector<PrinterGroup>)>)> watchGroups;
    // Stores the group whole, replacing the one with its id.
    std::function<QCoro::Task<void>(PrinterGroup)> saveGroup;
    // Removes the group and its product bindings together.
    std::function<QCoro::Task<void>(std::string groupId)> removeGroup;
    QueueLister listQueues;
    GroupTester testGroup;
    CatalogWatch catalog;
    std::function<ProductBindingStore(std::string groupId)> bindings;
    // Opens the print stress test over the running dispatcher.
    std::function<void(QWidget* parent)> openStressTest;
};

// The group editor: name, kind and the printer list; returns the new group value, which its
// caller stores.
class GroupEditorDialog : public QDialog {
    Q_OBJECT
public:
    GroupEditorDialog(std::optional<PrinterGroup> existing, QueueLister listQueues,
                      std::function<const ServerLocalizations&()> texts, QWidget* parent = nullptr);

    // The group the dialog closed with; none while open or after a cancel.
    const std::optional<PrinterGroup>& group() const { return group_; }
    const std::vector<PrinterConfig>& printers() const { return printers_; }

    // Opens the printer picker (a new printer when none is given) and puts its result in the
    // list: in place of the printer with its id, else at the end.
    QCoro::Task<void> addOrEditPrinter(std::optional<PrinterConfig> printer);
    void removePrinter(const std::string& printerId);
    // Checks the name and closes with the group; false (open, error shown) for a blank name.
    bool save();

    QLineEdit* nameField() const { return name_; }
    QLabel* nameError() const { return nameError_; }
    QAbstractButton* itemsKind() const { return items_; }
    QAbstractButton* receiptKind() const { return receipt_; }
    QPushButton* saveButton() const { return save_; }

private:
    void showPrinters();

    std::optional<PrinterGroup> existing_;
    QueueLister listQueues_;
    std::function<const ServerLocalizations&()> texts_;
    std::vector<PrinterConfig> printers_;
    std::optional<PrinterGroup> group_;
    QLineEdit* name_;
    QLabel* nameError_;
    QAbstractButton* items_;
    QAbstractButton* receipt_;
    QVBoxLayout* printerList_;
    QPushButton* save_;
};

// "TCP host:port", the queue name, or "Test"; then the paper and the code page.
QString printerSubtitle(const PrinterConfig& printer);

class PrinterGroupsSection : public Section {
    Q_OBJECT
public:
    explicit PrinterGroupsSection(PrinterGroupsSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    // The groups last reported by the store; none before the first report.
    const std::optional<std::vector<PrinterGroup>>& groups() const { return groups_; }
    SectionCard* card(const std::string& groupId) const;
    QPushButton* addButton() const { return add_; }
    QPushButton* stressButton() const { return stress_; }

    QCoro::Task<void> showEditor(std::optional<PrinterGroup> existing);
    QCoro::Task<void> confirmDelete(PrinterGroup group);
    QCoro::Task<void> testPrint(PrinterGroup group);
    QCoro::Task<void> bindProducts(PrinterGroup group);

private:
    void showGroups();
    QWidget* groupCard(const PrinterGroup& group);
    void notice(const QString& text);

    PrinterGroupsSources sources_;
    std::optional<std::vector<PrinterGroup>> groups_;
    QLabel* title_;
    QPushButton* stress_;
    QPushButton* add_;
    QVBoxLayout* list_;
};

}  // namespace kelmor::ui
