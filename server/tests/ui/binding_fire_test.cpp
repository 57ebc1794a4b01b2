// A product bound to a printer group in the binding dialog is printed on that group's printer
// when a terminal fires an order with it over the LAN, and a product left unbound is not: the
// dialog's write is what the kitchen routing reads. Everything between the operator's tick and
// the paper is the program's own: the printer groups screen the rail builds over the service
// container, the group stored through it, the container's LAN server and print dispatcher.
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "server/tests/ui/routing_root_fixture.h"
#include "server/tests/ui/routing_screens_fixture.h"
#include "server/ui/printer_groups_section.h"
#include "server/ui/printer_picker_dialog.h"
#include "tests/support/fake_tcp_printer.h"
#include "ui_kit/section_views.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::openDialog;
using test::runTask;
using test::spinUntil;

const Product kBoundPlov{.id = "p-plov", .name = "Plov Choyxona"};
const Product kUnboundSomsa{.id = "p-somsa", .name = "Somsa Tandir"};

TEST(ProductBindingFire, ATickInTheRootsDialogPrintsTheFiredItemAndOnlyIt) {
    test::FakeTcpPrinter printer;
    test::RoutingRootFixture root;
    root.catalogue("c-hot", {kBoundPlov, kUnboundSomsa});
    std::unique_ptr<QWidget> view = root.section(RailEntry::PrinterGroups);
    auto* section = qobject_cast<PrinterGroupsSection*>(view.get());
    ASSERT_NE(section, nullptr);
    section->resize(900, 700);
    section->show();
    ASSERT_TRUE(spinUntil([&] { return section->groups().has_value(); }));

    // The group and its loopback printer, made in the editor and stored through the screen.
    section->addButton()->click();
    auto* editor = openDialog<GroupEditorDialog>(section, "groupEditor");
    ASSERT_TRUE(editor);
    editor->nameField()->setText("Issiq oshxona");
    editor->findChild<QPushButton*>("addPrinter")->click();
    auto* picker = openDialog<PrinterPickerDialog>(editor, "printerPicker");
    ASSERT_TRUE(picker);
    picker->tcpMode()->click();
    picker->hostField()->setText("127.0.0.1");
    picker->portField()->setText(QString::number(printer.port()));
    ASSERT_TRUE(picker->save());
    ASSERT_TRUE(spinUntil([&] { return editor->printers().size() == 1; }));
    editor->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return section->groups() && section->groups()->size() == 1; }));
    const PrinterGroup group = section->groups()->front();
    ASSERT_EQ(group.kind, PrinterGroupKind::items);
    auto printing = runTask(root.container.get(printDispatcherProvider()));
    ASSERT_TRUE(spinUntil([&] { return printing->printers().size() == 1; }));

    SectionCard* card = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (card = section->card(group.id)) != nullptr; }));
    card->findChild<QToolButton*>("bind")->click();
    auto* binding = openDialog<ProductBindingDialog>(section, "productBindingDialog");
    ASSERT_TRUE(binding);
    ASSERT_TRUE(spinUntil([&] {
        return binding->loaded() && binding->productBox(kBoundPlov.id) &&
               binding->productBox(kUnboundSomsa.id);
    }));
    binding->productBox(kBoundPlov.id)->click();
    ASSERT_TRUE(spinUntil([&] { return binding->bound().contains(kBoundPlov.id); }));
    EXPECT_FALSE(binding->productBox(kUnboundSomsa.id)->isChecked());
    binding->findChild<QToolButton*>("close")->click();
    const auto stored = root.run([id = group.id](db::Db& c) {
        return db::ProductPrinterGroupsDao{}.productIdsForGroup(c, id);
    });
    EXPECT_EQ(stored, std::vector<std::string>{kBoundPlov.id});

    const std::string orderId = root.createOrder({kBoundPlov, kUnboundSomsa});
    ASSERT_FALSE(orderId.empty());
    const test::RootAnswer fired =
        root.call("POST", "/api/v1/pos/orders/" + orderId + "/fire", "{}");
    ASSERT_EQ(fired.status, 200) << fired.body;
    EXPECT_EQ(fired.json["jobs"], 1);
    EXPECT_EQ(fired.json["unbound"], nlohmann::ordered_json::array({kUnboundSomsa.id}));
    ASSERT_TRUE(spinUntil([&] { return !printer.received().empty(); }, 10000));
    const QByteArray& ticket = printer.received().front();
    EXPECT_TRUE(ticket.contains("Issiq oshxona"));
    EXPECT_TRUE(ticket.contains("Plov Choyxona"));
    EXPECT_FALSE(ticket.contains("Somsa"));
    // Nothing else comes after it.
    test::spinFor(200);
    EXPECT_EQ(printer.received().size(), 1u);
    EXPECT_EQ(printer.acceptedCount(), 1);
}

}  // namespace
}  // namespace kelmor::ui
