// Binding products to a group: the category blocks with their three-state boxes and counts, the
// writes each click makes (only what changes), a failed write, and the category order.
#include "server/ui/product_binding_dialog.h"

#include "local_db/src/dao/product_printer_groups_dao.h"
#include "server/tests/ui/routing_screens_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::spinUntil;

// Starts from one category of twelve products, three of them bound to group "g1", and clicks the
// dialog's boxes against that database. A click writes through the binding store, and the boxes
// and counts then come to show the stored state, so the tests wait for a label or box to change
// before they count rows. Two tests wrap the store's bind function, to count the writes or to make
// one fail. The order of the category blocks is tested without a dialog, by calling
// categoryBlocks() directly.
class BindingScreen : public test::RoutingScreensFixture {
public:
    BindingScreen() {
        category("hot", "Issiq taomlar", 2);
        products("hot", "h", 12, "Taom");
        for (const char* id : {"h2", "h5", "h11"})
            bind(id, "g1");
    }
    void bind(const std::string& productId, const std::string& groupId) {
        run([=](db::Db& c) { db::ProductPrinterGroupsDao{}.addBinding(c, productId, groupId); });
    }
    int boundRows() {
        return count("SELECT COUNT(*) FROM product_printer_groups WHERE group_id = 'g1'");
    }
};

TEST(ProductBindingDialog, ACategoryClickBindsOnlyTheMissingAndASecondUnbindsAll) {
    BindingScreen screen;
    int writes = 0;
    ProductBindingStore store = printerGroupBindingsOver(screen.database, "g1");
    // The original function is copied out before the member is replaced. A wrapper that called
    // store.bind itself would end up calling the wrapper.
    auto bind = store.bind;
    // Only binds are counted; unbind still goes straight to the database.
    store.bind = [&writes, bind](std::string productId) {
        ++writes;
        return bind(std::move(productId));
    };
    ProductBindingDialog dialog("Oshxona", store, catalogWatchOver(screen.database), screen.texts);
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.loaded() && dialog.categoryBox("hot"); }));
    EXPECT_EQ(dialog.windowTitle(), "Oshxona — mahsulotlar");
    EXPECT_EQ(dialog.countLabel()->text(), "3");
    EXPECT_EQ(dialog.categoryBox("hot")->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(dialog.categoryCount("hot")->text(), "3 / 12");
    EXPECT_TRUE(dialog.productBox("h5")->isChecked());
    EXPECT_FALSE(dialog.productBox("h6")->isChecked());

    dialog.categoryBox("hot")->click();
    // The label reaches "12 / 12" only after the last write, so the counter is final when it is
    // read.
    ASSERT_TRUE(spinUntil([&] { return dialog.categoryCount("hot")->text() == "12 / 12"; }));
    // 12 products less the 3 already bound leave 9 writes; binding all of them again would give
    // 12.
    EXPECT_EQ(writes, 9);
    EXPECT_EQ(screen.boundRows(), 12);
    EXPECT_EQ(dialog.categoryBox("hot")->checkState(), Qt::Checked);

    // The box is now fully checked, so the click goes the other way and also removes the three
    // bindings that were there from the start.
    dialog.categoryBox("hot")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog.categoryCount("hot")->text() == "0 / 12"; }));
    EXPECT_EQ(screen.boundRows(), 0);
    EXPECT_EQ(dialog.categoryBox("hot")->checkState(), Qt::Unchecked);
    EXPECT_EQ(dialog.countLabel()->text(), "0");
}

TEST(ProductBindingDialog, OneProductTickIsWrittenAtOnce) {
    BindingScreen screen;
    ProductBindingDialog dialog("Oshxona", printerGroupBindingsOver(screen.database, "g1"),
                                catalogWatchOver(screen.database), screen.texts);
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.loaded() && dialog.productBox("h1"); }));
    dialog.productBox("h1")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog.productBox("h1")->isChecked(); }));
    EXPECT_EQ(screen.count("SELECT COUNT(*) FROM product_printer_groups WHERE product_id = 'h1'"),
              1);
    // h1 was not bound and h2 was, so the two clicks take the rows from 3 to 4 and back to 3.
    dialog.productBox("h2")->click();
    ASSERT_TRUE(spinUntil([&] { return !dialog.productBox("h2")->isChecked(); }));
    EXPECT_EQ(screen.boundRows(), 3);
}

TEST(ProductBindingDialog, AFailedWriteIsReportedAndTheStoredStateShown) {
    BindingScreen screen;
    ProductBindingStore store = printerGroupBindingsOver(screen.database, "g1");
    auto bind = store.bind;
    int writes = 0;
    // The fourth write fails: three of the nine are stored.
    store.bind = [&writes, bind](std::string productId) -> QCoro::Task<void> {
        // The lambda contains no co_await or co_return, so it is a plain function: the exception
        // leaves the call itself, not the task that it would have returned.
        if (++writes == 4) throw std::runtime_error("disk I/O error");
        return bind(std::move(productId));
    };
    ProductBindingDialog dialog("Oshxona", store, catalogWatchOver(screen.database), screen.texts);
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.loaded() && dialog.categoryBox("hot"); }));
    dialog.categoryBox("hot")->click();
    // Three bindings from the start and three stored before the failure make 6. Going on after the
    // failed write would have given 11, so this also shows that the run stops there.
    ASSERT_TRUE(spinUntil([&] { return dialog.categoryCount("hot")->text() == "6 / 12"; }));
    EXPECT_EQ(screen.boundRows(), 6);
    EXPECT_EQ(dialog.categoryBox("hot")->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(test::noticeText(&dialog), "Xato: disk I/O error");
}

TEST(ProductBindingDialog, CategoriesBySortOrderWithTheUnknownLast) {
    auto product = [](const char* id, const char* category) {
        return Product{.id = id, .name = id, .categoryId = category};
    };
    // The two drinks are apart in the list, with "c" between them, and must end up in one block in
    // their original order, "b" before "d". Category "gone" is not among the categories below.
    const std::vector<Product> products = {product("a", "gone"), product("b", "drinks"),
                                           product("c", "hot"), product("d", "drinks"),
                                           product("e", "plain")};
    // The categories are given out of order, 5 before 1, so the blocks can't come out right by
    // keeping the input's order. "plain" has no sort order at all.
    const std::vector<Category> categories = {
        Category{.id = "drinks", .name = "Ichimliklar", .sortOrder = 5},
        Category{.id = "hot", .name = "Issiq", .sortOrder = 1},
        Category{.id = "plain", .name = "Boshqa"}};
    const std::vector<CategoryBlock> blocks = categoryBlocks(products, categories);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].title, "Issiq");
    EXPECT_EQ(blocks[1].title, "Ichimliklar");
    ASSERT_EQ(blocks[1].products.size(), 2u);
    EXPECT_EQ(blocks[1].products[0].id, "b");
    EXPECT_EQ(blocks[1].products[1].id, "d");
    // No sort order and no category sort together, after every sorted one.
    EXPECT_EQ(blocks[2].title, "—");
    EXPECT_EQ(blocks[3].title, "Boshqa");
}

TEST(ProductBindingDialog, AnEmptyCatalogueSaysSo) {
    // The bare fixture is used because BindingScreen would add a category and products.
    test::RoutingScreensFixture screen;
    ProductBindingDialog dialog("Bar", printerGroupBindingsOver(screen.database, "g1"),
                                catalogWatchOver(screen.database), screen.texts);
    dialog.show();
    // The label is looked up again at each poll, since it appears only once the catalogue has been
    // read and found empty.
    ASSERT_TRUE(spinUntil([&] { return dialog.findChild<QLabel*>("emptyCatalogue") != nullptr; }));
    EXPECT_EQ(dialog.findChild<QLabel*>("emptyCatalogue")->text(),
              "Mahsulotlar yo'q (menyu hali sinxronlanmagan).");
}

}  // namespace
}  // namespace kelmor::ui
