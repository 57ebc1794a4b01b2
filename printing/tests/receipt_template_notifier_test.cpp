// The editor's working copy of a template: loading repairs and stores, edits stay in memory and
// notify, fiscal sections cannot be switched, reorder renumbers, save and reset write through the
// store; and how a drop in a list with hidden sections maps to a move in the whole template.
#include "printing/src/template/receipt_template_notifier.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "platform/in_memory_preferences.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/receipt_template_store.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Members are built in the order declared: the store needs prefs and the notifier needs the store,
// so they must not be rearranged. The connected lambda holds this, so a rig has to stay where it
// was built.
struct NotifierRig {
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<PersistentReceiptTemplateStore> store =
        std::make_shared<PersistentReceiptTemplateStore>(prefs);
    ReceiptTemplateNotifier notifier{store};
    int notifications = 0;

    NotifierRig() {
        QObject::connect(&notifier, &ReceiptTemplateNotifier::changed, [this] { ++notifications; });
    }
    // Reads the raw text from the preferences, past both store and notifier, so a test sees what
    // was really written. No value means the key is absent.
    std::optional<std::string> stored(PrintJobType type) const {
        return prefs->getString(PersistentReceiptTemplateStore::templateKey(type));
    }
    // Writes past the notifier, so the working copy does not change until a load. It uses the same
    // preferences as the store and therefore has to run before failWrites.
    void storeText(PrintJobType type, const std::string& text) {
        test::runTask(prefs->setString(PersistentReceiptTemplateStore::templateKey(type), text));
    }
    // The reference points into the notifier's state, so fetch it after the last edit. An unknown
    // id throws, which fails the test instead of handing back some other section.
    const ReceiptSectionConfig& section(const std::string& id) const {
        for (const ReceiptSectionConfig& s : notifier.state().receiptTemplate.sections)
            if (s.id == id) return s;
        throw std::runtime_error("no section " + id);
    }
};

std::vector<std::string> notifierSectionIds(const ReceiptTemplate& t) {
    std::vector<std::string> ids;
    for (const auto& s : t.sections)
        ids.push_back(s.id);
    return ids;
}

TEST(ReceiptTemplateNotifier, EditsChangeTheWorkingCopyAndNotifyWithoutStoring) {
    struct Case {
        const char* name;
        std::function<void(ReceiptTemplateNotifier&)> edit;
        std::function<bool(const NotifierRig&)> holds;
        int notifications;
    };
    // Spacing is held within 0 to 3, but a split bound is kept even when negative. Blank thanks
    // text is cleared, while other text keeps its outer blanks. A notification means that an edit
    // was accepted, not that something changed: an equal value or an unknown id still counts one,
    // and just the refused fiscal toggle counts none. The style case calls three setters and so
    // expects three.
    const std::vector<Case> cases = {
        {"space above 3 is 3", [](auto& n) { n.setSpaceAfter("items", 7); },
         [](const auto& r) { return r.section("items").spaceAfter == 3; }, 1},
        {"item space below 0 is 0", [](auto& n) { n.setItemSpaceAfter("items", -1); },
         [](const auto& r) { return r.section("items").itemSpaceAfter == 0; }, 1},
        {"fiscal qr cannot be switched off", [](auto& n) { n.toggle("qr", false); },
         [](const auto& r) { return r.section("qr").enabled; }, 0},
        {"non-fiscal toggle notifies even unchanged", [](auto& n) { n.toggle("thanks", true); },
         [](const auto& r) { return r.section("thanks").enabled; }, 1},
        {"blank thanks text is none", [](auto& n) { n.setThanksText("   "); },
         [](const auto& r) { return !r.section("thanks").text.has_value(); }, 1},
        {"thanks text keeps its blanks", [](auto& n) { n.setThanksText(" Rahmat! "); },
         [](const auto& r) { return r.section("thanks").text == " Rahmat! "; }, 1},
        {"negative range is kept", [](auto& n) { n.setSplitRangeFrom(-2); },
         [](const auto& r) { return r.section("split_table").rangeFrom == -2; }, 1},
        {"unknown id changes nothing but notifies", [](auto& n) { n.setBold("nope", true); },
         [](const auto& r) {
             return r.notifier.state().receiptTemplate ==
                    ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
         },
         1},
        {"style",
         [](auto& n) {
             n.setSize("shop_name", ReceiptSectionSize::tripleSize);
             n.setAlign("shop_name", ReceiptAlign::right);
             n.setDividerAfter("shop_name", ReceiptDivider::dotted);
         },
         [](const auto& r) {
             const auto& s = r.section("shop_name");
             return s.size == ReceiptSectionSize::tripleSize && s.align == ReceiptAlign::right &&
                    s.dividerAfter == ReceiptDivider::dotted;
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps one edit from showing in the next.
        NotifierRig rig;
        test::runTask(rig.notifier.loadFor(PrintJobType::receipt, true));
        // Loading notifies as well, so the count restarts here to cover the edit alone.
        rig.notifications = 0;
        c.edit(rig.notifier);
        EXPECT_TRUE(c.holds(rig));
        EXPECT_EQ(rig.notifications, c.notifications);
        // Neither loading a missing template nor editing it may write to the preferences.
        EXPECT_FALSE(rig.stored(PrintJobType::receipt).has_value());
    }
}

TEST(ReceiptTemplateNotifier, ClearingTheRangeBoundKeepsEveryOtherField) {
    NotifierRig rig;
    test::runTask(rig.notifier.loadFor(PrintJobType::receipt, true));
    rig.notifier.setSpaceAfter("split_table", 2);
    rig.notifier.setSplitRangeFrom(3);
    rig.notifier.setSplitRangeTo(9);
    // An empty optional has to clear the bound, not mean "leave unchanged". The other two values
    // were set beforehand to show that they survive.
    rig.notifier.setSplitRangeFrom(std::nullopt);
    const ReceiptSectionConfig& s = rig.section("split_table");
    EXPECT_FALSE(s.rangeFrom.has_value());
    EXPECT_EQ(s.rangeTo, 9);
    EXPECT_EQ(s.spaceAfter, 2);
}

TEST(ReceiptTemplateNotifier, ReorderMovesAndRenumbers) {
    NotifierRig rig;
    test::runTask(rig.notifier.loadFor(PrintJobType::receipt, true));
    const std::vector<std::string> before =
        notifierSectionIds(rig.notifier.state().receiptTemplate);
    rig.notifier.reorder(2, 0);  // logo, shop_name, shop_address, …
    const auto& sections = rig.notifier.state().receiptTemplate.sections;
    std::vector<std::string> expected = before;
    // The rotation brings the third element to the front and shifts the first two back, as moving
    // index 2 to 0 should: a, b, c becomes c, a, b.
    std::rotate(expected.begin(), expected.begin() + 2, expected.begin() + 3);
    EXPECT_EQ(notifierSectionIds(rig.notifier.state().receiptTemplate), expected);
    EXPECT_EQ(expected[0], "shop_address");
    // After a move each order value equals the position in the list, also for sections that were
    // only shifted.
    for (std::size_t i = 0; i < sections.size(); ++i)
        EXPECT_EQ(sections[i].order, static_cast<std::int64_t>(i));
    rig.notifications = 0;
    // Valid indexes end at size - 1. A source past the end and a negative target are both ignored,
    // without a notification.
    rig.notifier.reorder(static_cast<int>(sections.size()), 0);
    rig.notifier.reorder(0, -1);
    EXPECT_EQ(rig.notifications, 0);
    EXPECT_EQ(notifierSectionIds(rig.notifier.state().receiptTemplate), expected);
}

TEST(ReceiptTemplateNotifier, LoadingRepairsAStoredTemplateAndStoresItBeforeTheStateChanges) {
    NotifierRig rig;
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // An id the catalogue does not know makes the stored template differ from its reconciled form,
    // which is what triggers the write-back.
    stored.sections.push_back(ReceiptSectionConfig{.id = "retired_section"});
    stored.sections[1].spaceAfter = 2;  // shop_name
    rig.storeText(PrintJobType::receipt, encodeJson(stored.toJson()));
    // The slot copies the stored text at the moment of the signal. If the state changed before the
    // write finished, the copy would still hold the unrepaired template and the last comparison
    // would fail.
    std::optional<std::string> storedWhenNotified;
    QObject::connect(&rig.notifier, &ReceiptTemplateNotifier::changed,
                     [&] { storedWhenNotified = rig.stored(PrintJobType::receipt); });

    test::runTask(rig.notifier.loadFor(PrintJobType::receipt, false));

    const ReceiptTemplate repaired =
        ReceiptTemplateCatalog::reconcile(stored, PrintJobType::receipt);
    EXPECT_EQ(rig.notifier.state().receiptTemplate, repaired);
    // Repair must keep what the user had set on sections that remain.
    EXPECT_EQ(rig.section("shop_name").spaceAfter, 2);
    EXPECT_FALSE(rig.notifier.state().taxIntegrationEnabled);
    ASSERT_TRUE(storedWhenNotified.has_value());
    // Compares parsed templates, so the check does not depend on how the JSON text is laid out.
    EXPECT_EQ(ReceiptTemplate::fromJson(parseJson(*storedWhenNotified)), repaired);
}

TEST(ReceiptTemplateNotifier, MatchingStoredTemplateIsUsedInItsOrderAndNotWritten) {
    NotifierRig rig;
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    // Swapping the ends keeps the set of sections complete, so there is nothing to repair. A
    // different order alone must neither be undone nor cause a write.
    std::swap(stored.sections.front(), stored.sections.back());
    const std::string text = encodeJson(stored.toJson());
    rig.storeText(PrintJobType::kitchenTicket, text);
    rig.prefs->failWrites("disk full");  // any write would fail the load
    test::runTask(rig.notifier.loadFor(PrintJobType::kitchenTicket, true));
    EXPECT_EQ(rig.notifier.state().receiptTemplate, stored);
    EXPECT_EQ(rig.stored(PrintJobType::kitchenTicket), text);
}

TEST(ReceiptTemplateNotifier, UnreadableOrMissingTemplateGivesTheDefaultAndWritesNothing) {
    // The first case has no stored text, the second has text that is not JSON. Both load the
    // default, and the broken text stays in place instead of being overwritten.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>("{broken")}) {
        NotifierRig rig;
        if (text) rig.storeText(PrintJobType::preReceipt, *text);
        test::runTask(rig.notifier.loadFor(PrintJobType::preReceipt, true));
        EXPECT_EQ(rig.notifier.state().receiptTemplate,
                  ReceiptTemplateCatalog::defaultTemplate(PrintJobType::preReceipt));
        EXPECT_EQ(rig.stored(PrintJobType::preReceipt), text);
    }
}

TEST(ReceiptTemplateNotifier, FailedWriteBackLeavesTheStateAsItWas) {
    NotifierRig rig;
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // Dropping a section forces a repair, and so the write that is made to fail below.
    stored.sections.pop_back();
    rig.storeText(PrintJobType::receipt, encodeJson(stored.toJson()));
    // Edits the state before any load, so the final comparison also shows that a failed load does
    // not discard the working copy.
    rig.notifier.toggle("thanks", false);
    const ReceiptTemplateState before = rig.notifier.state();
    rig.prefs->failWrites("disk full");
    // The repaired template is written first and adopted afterwards, so a failed write leaves
    // template, type and tax flag untouched.
    EXPECT_THROW(test::runTask(rig.notifier.loadFor(PrintJobType::receipt, false)), std::exception);
    EXPECT_EQ(rig.notifier.state(), before);
}

TEST(ReceiptTemplateNotifier, SaveAfterResetStoresTheCatalogueDefaultUnderTheTypeKey) {
    NotifierRig rig;
    test::runTask(rig.notifier.loadFor(PrintJobType::preReceipt, true));
    rig.notifier.toggle("shop_phone", false);
    // Something must be stored first; otherwise the check after the reset would pass even if
    // nothing had been removed.
    test::runTask(rig.notifier.saveChanges());
    ASSERT_TRUE(rig.stored(PrintJobType::preReceipt).has_value());

    test::runTask(rig.notifier.resetToDefault());
    // The default is not stored by the reset itself.
    EXPECT_FALSE(rig.stored(PrintJobType::preReceipt).has_value());
    // The reset keeps the type being edited, so the next save goes to the same key.
    EXPECT_EQ(rig.notifier.state().type, PrintJobType::preReceipt);
    test::runTask(rig.notifier.saveChanges());
    const auto text = rig.stored(PrintJobType::preReceipt);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(ReceiptTemplate::fromJson(parseJson(*text)),
              ReceiptTemplateCatalog::defaultTemplate(PrintJobType::preReceipt));
    // Saving one type must not create an entry for another.
    EXPECT_FALSE(rig.stored(PrintJobType::receipt).has_value());
}

TEST(ReceiptTemplateNotifier, FailedSaveReachesTheCallerAndKeepsTheWorkingCopy) {
    NotifierRig rig;
    test::runTask(rig.notifier.loadFor(PrintJobType::receipt, true));
    rig.notifier.setSpaceAfter("thanks", 1);
    const ReceiptTemplateState before = rig.notifier.state();
    rig.prefs->failWrites("disk full");
    // The error has to reach the caller, because the unsaved edit is still in memory and the save
    // can be tried again.
    EXPECT_THROW(test::runTask(rig.notifier.saveChanges()), std::exception);
    EXPECT_EQ(rig.notifier.state(), before);
    // A reset whose removal failed does not load.
    EXPECT_THROW(test::runTask(rig.notifier.resetToDefault()), std::exception);
    EXPECT_EQ(rig.notifier.state(), before);
}

// The coroutine's frame copies only the pointers, so the notifier and the flag must outlive it.
// The flag is set after the load has finished; if the load throws, it stays false.
QCoro::Task<void> loadAndMark(ReceiptTemplateNotifier* notifier, PrintJobType type, bool* done) {
    QCoro::Task<void> loading = notifier->loadFor(type, true);
    co_await std::move(loading);
    *done = true;
}

TEST(ReceiptTemplateNotifier, OverlappingLoadsEndOnTheOneStartedLast) {
    NotifierRig rig;
    bool firstDone = false;
    bool secondDone = false;
    // QCoro tasks start running when called, so both loads are under way before either is waited
    // for. The two task objects stay in scope until the wait below is over.
    auto first = loadAndMark(&rig.notifier, PrintJobType::receipt, &firstDone);
    auto second = loadAndMark(&rig.notifier, PrintJobType::kitchenTicket, &secondDone);
    ASSERT_TRUE(test::spinUntil([&] { return firstDone && secondDone; }));
    // The load started last decides the state, whichever of the two finishes first.
    EXPECT_EQ(rig.notifier.state().type, PrintJobType::kitchenTicket);
}

// The receipt without tax integration: "stir", "item_fiscal_details", "totals_vat",
// "fiscal_footer" and "qr" are not listed.
TEST(ReceiptTemplateNotifier, DropsInTheFilteredListLandBeforeTheLowerRowOrAtTheEnd) {
    const ReceiptTemplate full = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // Each list row maps to its index in the whole template: row k shows
    // full.sections[visible[k]]. The two vectors are filled together and must stay parallel.
    std::vector<int> visible;
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < full.sections.size(); ++i) {
        if (ReceiptTemplateCatalog::isFiscal(PrintJobType::receipt, full.sections[i].id)) continue;
        visible.push_back(static_cast<int>(i));
        listed.push_back(full.sections[i].id);
    }
    // For an id that is not listed this returns the list's size, which is also the index for a
    // drop below the last row.
    const auto listIndex = [&](const std::string& id) {
        return static_cast<int>(std::find(listed.begin(), listed.end(), id) - listed.begin());
    };
    struct Case {
        const char* moved;
        // Counted while the moved row is still in the list, so a downward move gives the row to
        // land before and needs no correction for the removal.
        int newIndex;
        const char* before;  // the section that must follow the moved one; null: it is last
        const char* after;   // the section that must precede it
    };
    for (const Case& c : {
             // Between shop_phone and meta_order_no: before meta_order_no, so after the hidden
             // stir.
             Case{"totals", listIndex("meta_order_no"), "meta_order_no", "stir"},
             // Between totals and grand_total: the hidden totals_vat stays ahead of it.
             Case{"items", listIndex("grand_total"), "grand_total", "totals_vat"},
             // Below the last row: the very end, after every hidden section.
             Case{"shop_phone", static_cast<int>(listed.size()), nullptr, "app_version"},
         }) {
        SCOPED_TRACE(c.moved);
        // Takes list positions and returns a source and target for the whole template, in the form
        // reorder() expects.
        const auto move = reorderForVisibleDrop(visible, listIndex(c.moved), c.newIndex,
                                                static_cast<int>(full.sections.size()));
        ASSERT_TRUE(move.has_value());
        NotifierRig rig;
        // Nothing is stored, so the notifier loads the same default from which the visible indexes
        // were built; with another template the move would hit the wrong sections.
        test::runTask(rig.notifier.loadFor(PrintJobType::receipt, false));
        rig.notifier.reorder(move->first, move->second);
        const std::vector<std::string> ids =
            notifierSectionIds(rig.notifier.state().receiptTemplate);
        const auto at = std::find(ids.begin(), ids.end(), c.moved) - ids.begin();
        if (c.before) {
            // Checked with ASSERT, because the next line would otherwise read past the end of the
            // vector.
            ASSERT_LT(at + 1, static_cast<long>(ids.size()));
            EXPECT_EQ(ids[static_cast<std::size_t>(at + 1)], c.before);
        } else {
            EXPECT_EQ(at + 1, static_cast<long>(ids.size()));
        }
        ASSERT_GT(at, 0);
        EXPECT_EQ(ids[static_cast<std::size_t>(at - 1)], c.after);
        // The hidden sections keep their relative order.
        std::vector<std::string> hidden;
        for (const std::string& id : ids)
            if (ReceiptTemplateCatalog::isFiscal(PrintJobType::receipt, id)) hidden.push_back(id);
        EXPECT_EQ(hidden, (std::vector<std::string>{"stir", "item_fiscal_details", "totals_vat",
                                                    "fiscal_footer", "qr"}));
    }
    // Indexes outside the list move nothing.
    EXPECT_FALSE(reorderForVisibleDrop(visible, static_cast<int>(visible.size()), 0, 29));
    EXPECT_FALSE(reorderForVisibleDrop(visible, 0, static_cast<int>(visible.size()) + 1, 29));
}

}  // namespace
}  // namespace kelmor
