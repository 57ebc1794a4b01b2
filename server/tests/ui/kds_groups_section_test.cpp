// The KDS groups screen over a real database file: local editing, the read-only mirror of the
// cloud's stations, the colour rules, and the products no kitchen display would show, the last
// also as the composition root builds the section beside its LAN server.
#include "server/ui/kds_groups_section.h"

#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/stations_dao.h"
#include "server/tests/ui/routing_root_fixture.h"
#include "server/tests/ui/routing_screens_fixture.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QUuid>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::openDialog;
using test::spinUntil;

// The helpers write straight to the database under the section, past its dialogs, so a test can
// change the data while the section is on screen and watch it follow.
class KdsScreen : public test::RoutingScreensFixture {
public:
    void group(const db::KdsGroupValues& values) {
        run([values](db::Db& c) { db::KdsGroupsDao{}.upsert(c, values); });
    }
    // The group need not exist. One test binds a product to an id that has no group row.
    void bind(const std::string& productId, const std::string& groupId) {
        run([=](db::Db& c) { db::ProductKdsGroupsDao{}.addBinding(c, productId, groupId); });
    }
    // The name is the same for every station, since these tests vary only the id and whether the
    // station is active.
    void station(const std::string& id, bool active) {
        run([=](db::Db& c) {
            db::StationsDao{}.upsert(c, Station{.id = id, .name = "Oshxona", .active = active});
        });
    }
    // Reads the table and not the cards, so a test can tell what was saved from what is shown.
    std::vector<db::KdsGroupRow> rows() {
        return run([](db::Db& c) { return db::KdsGroupsDao{}.listAll(c); });
    }
};

// A missing row comes back as a text of its own, so the comparison fails with a readable message
// instead of a null pointer being followed.
QString kdsRow(QWidget* card, const char* row) {
    auto* kv = card->findChild<KvRow*>(row);
    return kv ? kv->valueView()->text() : QString("<no row>");
}

TEST(KdsGroupsSection, ColoursAsStoredAndAsTyped) {
    struct Case {
        const char* text;
        std::optional<QRgb> shown;  // the card's dot
        bool accepted;              // by the editor
    };
    // Showing is more lenient than editing. "#1E88E5" gets full alpha, while "1E88E5" is shown
    // with alpha 00 and refused by the editor. "#12345" is likewise read as the number 0x00012345.
    // Eight digits carry the alpha first, so "#801E88E5" has alpha 80. Text that is not
    // hexadecimal has no dot at all.
    const Case cases[] = {
        {"#1E88E5", 0xFF1E88E5, true},    {"#801E88E5", 0x801E88E5, true},
        {"1E88E5", 0x001E88E5, false},    {"red", std::nullopt, false},
        {"#GG0000", std::nullopt, false}, {"#1e88e5", 0xFF1E88E5, true},
        {"#12345", 0x00012345, false},    {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<QColor> shown = kdsDisplayColor(c.text);
        EXPECT_EQ(shown.has_value(), c.shown.has_value());
        // The check above does not stop the test, so both values are tested again before they are
        // read.
        if (shown && c.shown) {
            EXPECT_EQ(shown->rgba(), *c.shown);
        }
        EXPECT_EQ(isKdsColorText(c.text), c.accepted);
    }
}

TEST(KdsGroupsSection, TheEditorRefusesAColourOutsideTheTwoForms) {
    for (const char* colour : {"1E88E5", "red", "#GG0000"}) {
        SCOPED_TRACE(colour);
        KdsGroupEditorDialog editor(std::nullopt, test::uzbekTexts());
        // The name is valid, so the colour is the only reason left for save() to refuse.
        editor.nameField()->setText("Bar");
        editor.colorField()->setText(colour);
        EXPECT_FALSE(editor.save());
        // The editor is never shown, so isVisible() would be false for all its parts.
        // isVisibleTo() asks whether the label would appear along with the editor.
        EXPECT_TRUE(editor.colorError()->isVisibleTo(&editor));
        EXPECT_EQ(editor.colorError()->text(), "Noto'g'ri rang: #RRGGBB formatida kiriting");
    }
    KdsGroupEditorDialog editor(std::nullopt, test::uzbekTexts());
    editor.nameField()->setText(" Bar ");
    editor.colorField()->setText("#43A047");
    // The ring follows the text in the field: typing the seventh swatch's colour marks that
    // swatch, as the index starts at zero. Clearing removes the ring and leaves the saved colour
    // unset, while the name loses its outer spaces.
    EXPECT_EQ(editor.ringedSwatch(), editor.swatch(6));
    editor.clearSwatch()->click();
    EXPECT_EQ(editor.ringedSwatch(), nullptr);
    ASSERT_TRUE(editor.save());
    EXPECT_EQ(editor.data()->name, "Bar");
    EXPECT_FALSE(editor.data()->color);
}

TEST(KdsGroupsSection, ANewGroupIsActiveAtOrderZeroAndAnEditKeepsOrderAndInactivity) {
    KdsScreen screen;
    // Order 3 and the inactive state differ from what a new group gets, so an edit that fell back
    // to those defaults would be noticed below.
    screen.group(
        {.id = "old", .name = "Sushi", .color = "#00ACC1", .displayOrder = 3, .active = false});
    KdsGroupsSection section(kdsGroupsSourcesOver(screen.database, screen.texts));
    section.resize(900, 700);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.card("old") != nullptr; }));
    EXPECT_TRUE(section.addButton()->isVisibleTo(&section));
    EXPECT_FALSE(section.cloudBanner()->isVisibleTo(&section));
    SectionCard* old = section.card("old");
    EXPECT_EQ(old->findChild<StatusBadge*>("displayOrder")->text(), "#3");
    EXPECT_EQ(kdsRow(old, "active"), "Yo'q");
    EXPECT_EQ(kdsRow(old, "color"), "#00ACC1");
    EXPECT_TRUE(old->findChild<QLabel*>("colorDot"));

    section.addButton()->click();
    auto* editor = openDialog<KdsGroupEditorDialog>(&section, "kdsGroupEditor");
    ASSERT_TRUE(editor);
    // Spaces alone count as no name. The refused save leaves the editor open, and the same dialog
    // is then used with a valid name.
    editor->nameField()->setText("  ");
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(editor->nameError()->text(), "Nom majburiy");
    editor->nameField()->setText("Bar");
    editor->findChild<QPushButton*>("save")->click();
    ASSERT_TRUE(spinUntil([&] { return screen.rows().size() == 2; }));
    for (const db::KdsGroupRow& row : screen.rows()) {
        // The new id is random and can't be known beforehand, so the new row is found by leaving
        // out the old one.
        if (row.id == "old") continue;
        EXPECT_EQ(QUuid::fromString(QString::fromStdString(row.id)).version(), QUuid::Random);
        EXPECT_EQ(row.name, "Bar");
        EXPECT_EQ(row.displayOrder, 0);
        EXPECT_TRUE(row.active);
        EXPECT_FALSE(row.color);
        // The row is in the database before its card is on screen, so the card needs a wait of its
        // own.
        ASSERT_TRUE(spinUntil([&] { return section.card(row.id) != nullptr; }));
        EXPECT_EQ(kdsRow(section.card(row.id), "color"), "—");
        EXPECT_FALSE(section.card(row.id)->findChild<QLabel*>("colorDot"));
    }
    EXPECT_EQ(test::noticeText(&section), "Guruh \"Bar\" saqlandi");

    section.card("old")->findChild<QToolButton*>("edit")->click();
    auto* again = openDialog<KdsGroupEditorDialog>(&section, "kdsGroupEditor");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ringedSwatch(), again->swatch(5));
    again->nameField()->setText("Sushi bar");
    again->findChild<QPushButton*>("save")->click();
    // An edit leaves the number of rows at 2, so the changed name is what shows that the save has
    // arrived.
    ASSERT_TRUE(spinUntil([&] {
        for (const db::KdsGroupRow& row : screen.rows())
            if (row.id == "old" && row.name == "Sushi bar") return true;
        return false;
    }));
    for (const db::KdsGroupRow& row : screen.rows())
        if (row.id == "old") {
            // Only the name was edited. The order, the inactive state and the colour have to come
            // through the save unchanged.
            EXPECT_EQ(row.displayOrder, 3);
            EXPECT_FALSE(row.active);
            EXPECT_EQ(row.color, "#00ACC1");
        }
}

// A group that is switched off shows so at a glance: a grey badge in its header, its icon in
// grey; an active one has neither.
TEST(KdsGroupsSection, AnInactiveGroupIsMarkedAsSuch) {
    KdsScreen screen;
    screen.group({.id = "hot", .name = "Issiq sex", .displayOrder = 1, .active = true});
    screen.group({.id = "bar", .name = "Bar", .displayOrder = 2, .active = false});
    KdsGroupsSection section(kdsGroupsSourcesOver(screen.database, screen.texts));
    section.resize(900, 700);
    section.show();
    // A card put into a shown list is shown by a queued call, so wait for that as well.
    ASSERT_TRUE(spinUntil([&] {
        SectionCard* bar = section.card("bar");
        auto* badge = bar ? bar->findChild<StatusBadge*>("inactiveBadge") : nullptr;
        return badge && badge->isVisibleTo(&section);
    }));
    // An active card has no badge object at all, since findChild would also find a hidden one.
    EXPECT_EQ(section.card("hot")->findChild<StatusBadge*>("inactiveBadge"), nullptr);
    auto* off = section.card("bar")->findChild<StatusBadge*>("inactiveBadge");
    EXPECT_EQ(off->text(), "NOFAOL");
    EXPECT_EQ(off->colour(), palette::inactive());
    // Takes the first fully opaque pixel of the icon. Pixels on smoothed edges are partly
    // transparent and are passed over. The colour starts out invalid, and both loops stop as soon
    // as it is set, so an icon without an opaque pixel gives an invalid colour.
    const auto iconColour = [&](const char* id) {
        const QImage icon = section.card(id)->findChild<QLabel*>("cardIcon")->pixmap().toImage();
        QColor seen;
        for (int y = 0; y < icon.height() && !seen.isValid(); ++y)
            for (int x = 0; x < icon.width() && !seen.isValid(); ++x)
                if (icon.pixelColor(x, y).alpha() == 255) seen = icon.pixelColor(x, y);
        return seen;
    };
    EXPECT_EQ(iconColour("hot").rgb(), palette::primary().rgb());
    EXPECT_EQ(iconColour("bar").rgb(), palette::inactive().rgb());
}

TEST(KdsGroupsSection, AnActiveCloudStationMakesTheListReadOnly) {
    KdsScreen screen;
    // The group has the same id as the station that is switched on later, while the station
    // present at first is another one and inactive.
    screen.group({.id = "st-1", .name = "Oshxona", .color = "#1E88E5"});
    screen.station("st-0", false);
    KdsGroupsSection section(kdsGroupsSourcesOver(screen.database, screen.texts));
    section.resize(900, 700);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.card("st-1") != nullptr; }));
    // Nothing is expected to change here, so there is no condition to wait for. The pause gives a
    // late station read the time to show up before the section is found editable.
    test::spinFor(50);
    // An inactive station leaves the section editable.
    EXPECT_FALSE(section.cloudManaged());
    EXPECT_TRUE(section.card("st-1")->findChild<QToolButton*>("edit"));

    // The write happens while the section is open, and the section has to turn read-only without
    // being built again.
    screen.station("st-1", true);
    ASSERT_TRUE(spinUntil([&] { return section.cloudManaged(); }));
    EXPECT_FALSE(section.addButton()->isVisibleTo(&section));
    EXPECT_TRUE(section.cloudBanner()->isVisibleTo(&section));
    // The card is looked up anew after the switch, so the check does not depend on a pointer from
    // before it.
    SectionCard* card = section.card("st-1");
    ASSERT_TRUE(card);
    // The buttons must be absent and not just hidden or disabled, because findChild finds those as
    // well.
    for (const char* action : {"bind", "edit", "delete"})
        EXPECT_FALSE(card->findChild<QToolButton*>(action)) << action;
}

TEST(KdsGroupsSection, UnboundProductsAreNamedAndABindingToAGoneGroupCountsAsUnbound) {
    KdsScreen screen;
    screen.category("hot", "Issiq", 1);
    // This makes p1 to p4, named "Taom 1" to "Taom 4".
    screen.products("hot", "p", 4, "Taom");
    screen.group({.id = "hot", .name = "Issiq"});
    screen.group({.id = "night", .name = "Tungi", .active = false});
    screen.bind("p1", "hot");
    screen.bind("p2", "deleted-elsewhere");
    // No display lists an inactive group, so this binding shows the product nowhere.
    screen.bind("p4", "night");
    KdsGroupsSection section(kdsGroupsSourcesOver(screen.database, screen.texts));
    section.resize(900, 700);
    section.show();
    ASSERT_TRUE(spinUntil([&] { return section.unboundBanner()->isVisibleTo(&section); }));
    // Only p1 is bound to a group that exists and is active. p2 points to a missing group, p3 has
    // no binding and p4 is bound to an inactive group, so these three are named.
    EXPECT_EQ(section.unbound(), (std::vector<std::string>{"Taom 2", "Taom 3", "Taom 4"}));
    EXPECT_EQ(section.unboundText()->text(), "Taom 2, Taom 3, Taom 4");

    // Deleting the group takes its binding: the banner names every product.
    ASSERT_TRUE(spinUntil([&] { return section.card("hot") != nullptr; }));
    // Deleting asks first, and the answer below is yes. p1 then loses its only usable group, which
    // takes the list from three names to four.
    section.card("hot")->findChild<QToolButton*>("delete")->click();
    ASSERT_TRUE(test::answerQuestion(&section, true));
    ASSERT_TRUE(spinUntil([&] { return section.unbound().size() == 4; }));
    EXPECT_EQ(screen.count("SELECT COUNT(*) FROM product_kds_groups WHERE group_id = 'hot'"), 0);
    EXPECT_EQ(test::noticeText(&section), "Guruh \"Issiq\" o'chirildi");
}

// The banner of the section the composition root builds, over the catalogue a pull left and an
// order a terminal sent over the LAN. The banner follows the catalogue (what a kitchen display
// could never show if it were ordered), not the orders: a product no order holds is named too.
TEST(KdsGroupsSection, TheRootsBannerNamesAnOrderedProductNoKdsGroupShows) {
    const Product laghman{.id = "p-laghman", .name = "Lag'mon"};
    const Product manti{.id = "p-manti", .name = "Manti"};
    const Product shashlik{.id = "p-shashlik", .name = "Shashlik"};
    const Product tea{.id = "p-tea", .name = "Ko'k choy"};
    test::RoutingRootFixture root;
    // The banner keeps the order of this list: "Ko'k choy" comes last below, although it would be
    // first by alphabet.
    root.catalogue("c-hot", {laghman, manti, shashlik, tea});
    root.run([](db::Db& c) {
        db::KdsGroupsDao{}.upsert(c, {.id = "kds-hot", .name = "Issiq oshxona"});
        db::KdsGroupsDao{}.upsert(c, {.id = "kds-grill", .name = "Mangal"});
        // Shashlik is the only product with a group at the start, so the other three are the ones
        // the banner must name.
        db::ProductKdsGroupsDao{}.addBinding(c, "p-shashlik", "kds-grill");
    });
    // The tea is left out of the order on purpose. The banner still has to name it, which shows
    // that orders play no part.
    ASSERT_FALSE(root.createOrder({laghman, manti, shashlik}).empty());

    std::unique_ptr<QWidget> view = root.section(RailEntry::KdsGroups);
    // The root hands out a plain widget, and the cast gives null for another type, so it is
    // checked before use. The section stays owned by the view.
    auto* section = qobject_cast<KdsGroupsSection*>(view.get());
    ASSERT_NE(section, nullptr);
    section->resize(900, 700);
    section->show();
    ASSERT_TRUE(spinUntil([&] { return section->unboundBanner()->isVisibleTo(section); }));
    EXPECT_EQ(section->unbound(), (std::vector<std::string>{"Lag'mon", "Manti", "Ko'k choy"}));

    // The operator binds the first product to the hot kitchen in the section's own dialog.
    ASSERT_TRUE(spinUntil([&] { return section->card("kds-hot") != nullptr; }));
    section->card("kds-hot")->findChild<QToolButton*>("bind")->click();
    auto* binding = openDialog<ProductBindingDialog>(section, "productBindingDialog");
    ASSERT_TRUE(binding);
    // The dialog loads its products after it opens, so the box can be clicked only once it exists.
    ASSERT_TRUE(spinUntil([&] { return binding->loaded() && binding->productBox("p-laghman"); }));
    binding->productBox("p-laghman")->click();
    // Waits until the dialog counts the product as bound before closing it. The banner then
    // shrinks from three names to two.
    ASSERT_TRUE(spinUntil([&] { return binding->bound().contains("p-laghman"); }));
    binding->findChild<QToolButton*>("close")->click();
    ASSERT_TRUE(spinUntil([&] { return section->unbound().size() == 2; }));
    EXPECT_EQ(section->unbound(), (std::vector<std::string>{"Manti", "Ko'k choy"}));
    EXPECT_TRUE(section->unboundBanner()->isVisibleTo(section));
    EXPECT_TRUE(section->unboundText()->text().contains("Manti"));
    EXPECT_FALSE(section->unboundText()->text().contains("Lag'mon"));

    // A pull that no longer lists the grill drops the group and leaves its bindings behind: no
    // display can show the product any more, so the banner names it.
    root.run([](db::Db& c) { db::KdsGroupsDao{}.deleteMissing(c, {"kds-hot"}); });
    ASSERT_TRUE(spinUntil([&] { return section->unbound().size() == 3; }));
    // Shashlik comes back at its place in the catalogue, between the two others, and not at the
    // end.
    EXPECT_EQ(section->unbound(), (std::vector<std::string>{"Manti", "Shashlik", "Ko'k choy"}));
    EXPECT_EQ(section->unboundText()->text(), "Manti, Shashlik, Ko'k choy");
    // One binding row is still there, so the banner named the product because its group is gone
    // and not because the binding was removed. Deleting a group in the section itself is
    // different: that takes the bindings along, as the test above checks.
    const auto leftBehind = root.run([](db::Db& c) {
        return db::ProductKdsGroupsDao{}.groupIdsForProducts(c, {"p-shashlik"}).size();
    });
    EXPECT_EQ(leftBehind, 1u);
}

}  // namespace
}  // namespace kelmor::ui
