// The printer groups screen over a real database file: a group made in the editor is stored
// with a fresh UUID and shows up as a card through the store's stream; an edit replaces it;
// a delete takes the group and its bindings together, or neither.
#include "server/ui/printer_groups_section.h"

#include "local_db/src/dao/product_printer_groups_dao.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/tests/ui/routing_screens_fixture.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QToolButton>
#include <QUuid>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::openDialog;
using test::runTask;
using test::spinUntil;

// Drives the groups section and its editor and picker dialogs by clicks, over the database of the
// fixture. What a click stores is checked twice: in the section, which learns of it through the
// stream and so has to be waited for, and in the database, read by a new store or by SQL. The
// helpers that save and bind write to the database without going through the section, so a test
// can set up its rows before the section is made.
class PrinterGroupsScreen : public test::RoutingScreensFixture {
public:
    PrinterGroupsSources sources() {
        PrinterGroupsSources s = printerGroupsSourcesOver(database, texts, {});
        // A fixed answer replaces the queue listing, so the tests don't depend on the printers
        // installed on the machine.
        s.listQueues = []() -> QCoro::Task<std::vector<std::string>> {
            co_return std::vector<std::string>{"Office_HP"};
        };
        return s;
    }
    void save(const PrinterGroup& group) {
        runTask(DatabasePrinterGroupStore(database).save(group));
    }
    std::vector<PrinterGroup> stored() {
        // A store made for this one call reads the database, so the result can't come from what
        // the section holds in memory.
        return runTask(DatabasePrinterGroupStore(database).all());
    }
    void bind(const std::string& productId, const std::string& groupId) {
        run([=](db::Db& c) { db::ProductPrinterGroupsDao{}.addBinding(c, productId, groupId); });
    }
};

// A row that isn't there gives "<no row>", so the comparison fails with a readable text instead of
// reading through null. The card itself must not be null.
QString groupCardRow(QWidget* card, const char* row) {
    auto* kv = card->findChild<KvRow*>(row);
    return kv ? kv->valueView()->text() : QString("<no row>");
}

PrinterConfig groupTcpPrinter(const std::string& id, const std::string& host) {
    // The name has the form the picker gives a TCP printer, "TCP " and the host, so a changed host
    // can be seen in the name. The port is left at the transport's default.
    return PrinterConfig{.id = id,
                         .name = "TCP " + host,
                         .role = PrinterRole::kitchen,
                         .transport = {TcpPrinterTransport{.host = host}}};
}

TEST(PrinterGroupsSection, ANewGroupGetsAUuidAppearsAsACardAndAnEditKeepsIt) {
    PrinterGroupsScreen screen;
    PrinterGroupsSection section(screen.sources());
    section.resize(900, 700);
    section.show();
    // groups() has no value until the first read arrives. Before that, no groups and not yet
    // loaded would be mixed up.
    ASSERT_TRUE(spinUntil([&] { return section.groups().has_value(); }));
    SectionCard* empty = nullptr;
    // The card for the empty state belongs to no group and so has no id to look it up by. A card
    // without the property gives an invalid QVariant, which toBool() reads as false.
    for (SectionCard* card : section.findChildren<SectionCard*>())
        if (card->property("emptyGroups").toBool()) empty = card;
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->title(), "Bo'sh");

    section.addButton()->click();
    auto* editor = openDialog<GroupEditorDialog>(&section, "groupEditor");
    ASSERT_TRUE(editor);
    // Three spaces count as no name. The error label is tested with isVisibleTo(), which asks
    // about the label within the editor and doesn't need the editor's own window to be on screen.
    editor->nameField()->setText("   ");
    EXPECT_FALSE(editor->save());
    EXPECT_TRUE(editor->nameError()->isVisibleTo(editor));
    EXPECT_EQ(editor->nameError()->text(), "Nom majburiy");
    editor->nameField()->setText("  Oshxona ");
    editor->findChild<QPushButton*>("addPrinter")->click();
    auto* picker = openDialog<PrinterPickerDialog>(editor, "printerPicker");
    ASSERT_TRUE(picker);
    picker->tcpMode()->click();
    picker->hostField()->setText("10.0.0.7");
    // An empty port field must not stop the save.
    picker->portField()->clear();
    ASSERT_TRUE(picker->save());
    // The picked printer has to be in the editor's list before the group is saved, as the group is
    // expected to be stored with it.
    ASSERT_TRUE(spinUntil([&] { return editor->printers().size() == 1; }));
    editor->saveButton()->click();

    ASSERT_TRUE(spinUntil([&] { return section.groups() && section.groups()->size() == 1; }));
    // A copy, because the edit further down replaces the section's groups, while the old id and
    // printers are still needed for comparison.
    const PrinterGroup made = section.groups()->front();
    EXPECT_EQ(made.name, "Oshxona");
    EXPECT_EQ(made.kind, PrinterGroupKind::items);
    // QUuid::Random is version 4. A malformed id parses to the null UUID, which has no such
    // version, so this also checks the format.
    EXPECT_EQ(QUuid::fromString(QString::fromStdString(made.id)).version(), QUuid::Random);
    SectionCard* card = section.card(made.id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title(), "Oshxona");
    EXPECT_EQ(groupCardRow(card, "kind"), "Taom cheki");
    EXPECT_EQ(groupCardRow(card, "printers"), "TCP 10.0.0.7");
    EXPECT_EQ(groupCardRow(card, "id"), QString::fromStdString(made.id));
    EXPECT_EQ(test::noticeText(&section), "Guruh \"Oshxona\" saqlandi");

    card->findChild<QToolButton*>("edit")->click();
    auto* again = openDialog<GroupEditorDialog>(&section, "groupEditor");
    ASSERT_TRUE(again);
    again->nameField()->setText("Issiq oshxona");
    again->receiptKind()->click();
    again->saveButton()->click();
    // The size is part of the condition: an edit stored under a new id would leave two groups, and
    // the wait would time out.
    ASSERT_TRUE(spinUntil([&] {
        return section.groups() && section.groups()->size() == 1 &&
               section.groups()->front().name == "Issiq oshxona";
    }));
    const std::vector<PrinterGroup> stored = screen.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, made.id);
    EXPECT_EQ(stored[0].kind, PrinterGroupKind::receipt);
    // Comparing the whole printers shows that changing the name and kind left them as they were,
    // ids included.
    EXPECT_EQ(stored[0].printers, made.printers);
}

TEST(PrinterGroupsSection, CancellingTheEditorAfterAddingPrintersStoresNothing) {
    PrinterGroupsScreen screen;
    PrinterGroupsSection section(screen.sources());
    section.show();
    section.addButton()->click();
    auto* editor = openDialog<GroupEditorDialog>(&section, "groupEditor");
    ASSERT_TRUE(editor);
    editor->nameField()->setText("Bar");
    editor->findChild<QPushButton*>("addPrinter")->click();
    auto* picker = openDialog<PrinterPickerDialog>(editor, "printerPicker");
    ASSERT_TRUE(picker);
    picker->tcpMode()->click();
    picker->hostField()->setText("10.0.0.9");
    ASSERT_TRUE(picker->save());
    ASSERT_TRUE(spinUntil([&] { return editor->printers().size() == 1; }));
    editor->reject();
    // There is no event to wait for when nothing should happen, so the loop runs for 100 ms to let
    // a mistaken write reach the database before the check.
    test::spinFor(100);
    EXPECT_TRUE(screen.stored().empty());
}

TEST(PrinterGroupsSection, TheEditorReplacesAnEditedPrinterInPlaceAndRemovesByButton) {
    PrinterGroupsScreen screen;
    // Three printers let the order be checked: "b" is edited in the middle and must stay at index
    // 1, then "a" is removed and "b", "c" must move up to 0 and 1.
    const PrinterGroup group{.id = "g1",
                             .name = "Oshxona",
                             .printers = {groupTcpPrinter("a", "10.0.0.1"),
                                          groupTcpPrinter("b", "10.0.0.2"),
                                          groupTcpPrinter("c", "10.0.0.3")}};
    // The parent is declared first so that it is destroyed last. In the other order it would
    // delete the editor, which lives on the stack, as its child.
    QWidget host;
    GroupEditorDialog editor(group, screen.sources().listQueues, screen.texts, &host);
    editor.show();
    auto* row = editor.findChild<QWidget*>("printer-b");
    ASSERT_TRUE(row);
    row->findChild<QPushButton*>("open")->click();
    auto* picker = openDialog<PrinterPickerDialog>(&editor, "printerPicker");
    ASSERT_TRUE(picker);
    picker->hostField()->setText("10.0.0.22");
    ASSERT_TRUE(picker->save());
    // The wait looks at index 1, so a printer removed and appended at the end would not satisfy
    // it. The id "b" must survive, as only the host was changed.
    ASSERT_TRUE(spinUntil([&] { return editor.printers()[1].name == "TCP 10.0.0.22"; }));
    EXPECT_EQ(editor.printers()[1].id, "b");
    editor.findChild<QWidget*>("printer-a")->findChild<QToolButton*>("remove")->click();
    // The list and the row widget are separate: the widget may outlive the click for a while, so
    // its disappearance is waited for before the list is read.
    ASSERT_TRUE(spinUntil([&] { return editor.findChild<QWidget*>("printer-a") == nullptr; }));
    ASSERT_EQ(editor.printers().size(), 2u);
    EXPECT_EQ(editor.printers()[0].id, "b");
    EXPECT_EQ(editor.printers()[1].id, "c");
}

TEST(PrinterGroupsSection, CardsFollowTheGroupsKindAndPrinters) {
    PrinterGroupsScreen screen;
    // No kind is given here, and the default must give the card with the "bind" button. The
    // receipt group below names its kind and has no printers, so the two cards differ in both
    // respects.
    screen.save({.id = "items", .name = "Oshxona", .printers = {groupTcpPrinter("k", "10.0.0.7")}});
    screen.save({.id = "receipt", .name = "Kassa", .kind = PrinterGroupKind::receipt});
    PrinterGroupsSection section(screen.sources());
    section.resize(900, 700);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.card("items") && section.card("receipt"); }));
    SectionCard* items = section.card("items");
    SectionCard* receipt = section.card("receipt");
    EXPECT_TRUE(items->findChild<QToolButton*>("bind"));
    EXPECT_FALSE(receipt->findChild<QToolButton*>("bind"));
    EXPECT_EQ(groupCardRow(receipt, "kind"), "Kassa cheki (chek/hisob)");
    EXPECT_EQ(groupCardRow(receipt, "printers"), "—");
    // The badge's colour follows the count: 0 printers takes the attention colour, 1 the running
    // one.
    auto* none = receipt->findChild<StatusBadge*>("printerCount");
    EXPECT_EQ(none->text(), "0");
    EXPECT_EQ(none->colour(), palette::attention());
    auto* one = items->findChild<StatusBadge*>("printerCount");
    EXPECT_EQ(one->text(), "1");
    EXPECT_EQ(one->colour(), palette::running());

    // No printer: a notice instead of the test dialog.
    receipt->findChild<QToolButton*>("testPrint")->click();
    test::spinFor(50);
    EXPECT_EQ(test::noticeText(&section), "Guruhda printer yo'q");
    EXPECT_FALSE(section.findChild<QDialog*>("printTestDialog"));
}

TEST(PrinterGroupsSection, DeleteTakesTheGroupAndItsBindingsTogetherOrNeither) {
    PrinterGroupsScreen screen;
    screen.save({.id = "hot", .name = "Issiq", .printers = {groupTcpPrinter("k", "10.0.0.7")}});
    screen.save({.id = "bar", .name = "Bar"});
    // "p1" is bound to both groups. Deleting "hot" must therefore remove two of the three rows and
    // leave the one that ties "p1" to "bar".
    screen.bind("p1", "hot");
    screen.bind("p2", "hot");
    screen.bind("p1", "bar");
    PrinterGroupsSection section(screen.sources());
    section.resize(900, 700);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.card("hot") != nullptr; }));
    // The counts are lambdas so that each call queries the database again after every step.
    const auto groupRows = [&] {
        return screen.count("SELECT COUNT(*) FROM printer_groups WHERE id = 'hot'");
    };
    const auto bindingRows = [&] {
        return screen.count("SELECT COUNT(*) FROM product_printer_groups WHERE group_id = 'hot'");
    };

    // "No" changes nothing.
    section.card("hot")->findChild<QToolButton*>("delete")->click();
    ASSERT_TRUE(test::answerQuestion(&section, false));
    // Time for a delete started in spite of the "No" to show up in the count.
    test::spinFor(50);
    EXPECT_EQ(groupRows(), 1);

    // The bindings' delete fails: the group's delete is undone with it.
    screen.run([](db::Db& c) {
        // RAISE(ABORT) undoes only the statement that failed and leaves earlier ones of the
        // transaction in place. A group row already deleted comes back only if both deletes share
        // one transaction and that is rolled back.
        c.executeScript("CREATE TRIGGER refuse_unbind BEFORE DELETE ON product_printer_groups "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    });
    section.card("hot")->findChild<QToolButton*>("delete")->click();
    ASSERT_TRUE(test::answerQuestion(&section, true));
    ASSERT_TRUE(spinUntil([&] { return test::noticeText(&section).startsWith("Xato: "); }));
    EXPECT_TRUE(test::noticeText(&section).contains("injected failure"));
    EXPECT_EQ(groupRows(), 1);
    EXPECT_EQ(bindingRows(), 2);
    EXPECT_TRUE(section.card("hot"));

    // With the trigger gone the same click must succeed, which also shows that the failed attempt
    // left the section usable.
    screen.run([](db::Db& c) { c.executeScript("DROP TRIGGER refuse_unbind;"); });
    section.card("hot")->findChild<QToolButton*>("delete")->click();
    ASSERT_TRUE(test::answerQuestion(&section, true));
    // The card goes only when the stream brings the new list, so the rows are counted after that.
    ASSERT_TRUE(spinUntil([&] { return section.card("hot") == nullptr; }));
    EXPECT_EQ(groupRows(), 0);
    EXPECT_EQ(bindingRows(), 0);
    EXPECT_EQ(screen.count("SELECT COUNT(*) FROM product_printer_groups"), 1);
    EXPECT_EQ(test::noticeText(&section), "Guruh \"Issiq\" o'chirildi");
}

}  // namespace
}  // namespace kelmor::ui
