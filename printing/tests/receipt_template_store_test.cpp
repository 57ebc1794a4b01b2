// The receipt template store over the preferences: keys per document type, damaged entries read
// as none and left alone, and templates that survive a restart in the real INI preferences file.
#include "core/utils/json_text.h"
#include "host/plugins/ini_preferences.h"
#include "platform/in_memory_preferences.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/receipt_template_store.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace kelmor {
namespace {

// runTask drives the asynchronous load to its end and hands back the result. It also lets the
// task's exception out, which the EXPECT_THROW checks below depend on.
std::optional<ReceiptTemplate> loaded(PersistentReceiptTemplateStore& store, PrintJobType type) {
    return test::runTask(store.load(type));
}

// Binary mode keeps line endings untranslated, so two reads compare byte for byte. A file that
// cannot be opened gives an empty string rather than an error.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The load must finish before the preferences are handed to a store, or the entries in the file
// would not be seen yet. Both callers start in a fresh directory, so a path with no file behind it
// has to load as well. A second call on the same path builds a new object and so stands for a
// restart.
std::shared_ptr<IniPreferences> iniAt(const std::string& path) {
    auto preferences = std::make_shared<IniPreferences>(path);
    test::runTask(preferences->load());
    return preferences;
}

TEST(ReceiptTemplateStore, KeysNameTheDocumentType) {
    struct Case {
        PrintJobType type;
        const char* key;
    };
    // The key is a fixed prefix plus the type's name. Changing either part would leave templates
    // already saved under the old key unfound.
    for (const Case& c : {Case{PrintJobType::receipt, "receipt_template:receipt"},
                          Case{PrintJobType::preReceipt, "receipt_template:preReceipt"},
                          Case{PrintJobType::kitchenTicket, "receipt_template:kitchenTicket"},
                          Case{PrintJobType::report, "receipt_template:report"},
                          Case{PrintJobType::custom, "receipt_template:custom"}}) {
        EXPECT_EQ(PersistentReceiptTemplateStore::templateKey(c.type), c.key);
    }
}

TEST(ReceiptTemplateStore, EntriesThatDoNotReadAsATemplateLoadAsNone) {
    // The cases run from the wrong JSON shape and cut-off or empty text to objects that break a
    // strict field: a section without an id, a numeric type. The last has the right shape but
    // carries the byte 0xFF, which cannot occur in UTF-8.
    for (const char* text :
         {"[]", "null", "{", "", "12", R"("x")", R"({"sections":[{"enabled":true}]})",
          R"({"type":3})", "{\"sections\":[{\"id\":\"a\xff\"}]}"}) {
        SCOPED_TRACE(text);
        auto preferences =
            std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
                {"receipt_template:receipt", std::string(text)}});
        PersistentReceiptTemplateStore store(preferences);
        EXPECT_EQ(loaded(store, PrintJobType::receipt), std::nullopt);
        // Reading must neither delete nor rewrite a damaged entry, so its text stays available.
        EXPECT_EQ(preferences->getString("receipt_template:receipt"), text);
    }

    // Here the stored value is not a string at all: a bool, and a list whose single element is not
    // unwrapped. The third lookup below finds no entry under its key.
    auto preferences = std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
        {"receipt_template:receipt", true},
        {"receipt_template:kitchenTicket", std::vector<std::string>{"{}"}}});
    PersistentReceiptTemplateStore store(preferences);
    EXPECT_EQ(loaded(store, PrintJobType::receipt), std::nullopt);
    EXPECT_EQ(loaded(store, PrintJobType::kitchenTicket), std::nullopt);
    EXPECT_EQ(loaded(store, PrintJobType::preReceipt), std::nullopt);
}

TEST(ReceiptTemplateStore, SaveWritesUnderTheTemplatesOwnTypeAndResetRemoves) {
    auto preferences = std::make_shared<InMemoryPreferences>();
    PersistentReceiptTemplateStore store(preferences);
    ReceiptTemplate bill{.type = PrintJobType::preReceipt};
    ReceiptSectionConfig thanks;
    thanks.id = "unpaid_note";
    thanks.text = "To'lov kassada";
    bill.sections = {thanks};

    // No type is passed: save takes the key from the template itself. The size check that follows
    // shows nothing was written under a second key.
    test::runTask(store.save(bill));
    EXPECT_EQ(preferences->values().size(), 1u);
    // Defaults are written out in full, while the unset rangeFrom and rangeTo are left out.
    EXPECT_EQ(preferences->getString("receipt_template:preReceipt"),
              R"({"version":1,"type":"preReceipt","sections":[{"id":"unpaid_note",)"
              R"("enabled":true,"order":0,"size":"normal","align":"left","bold":false,)"
              R"("locked":false,"spaceAfter":0,"dividerAfter":"none","itemSpaceAfter":0,)"
              R"("itemDivider":"none","text":"To'lov kassada"}]})");
    EXPECT_EQ(loaded(store, PrintJobType::preReceipt), bill);
    EXPECT_EQ(loaded(store, PrintJobType::receipt), std::nullopt);

    // No copy is kept: what the editor saves next is what the next print job gets.
    bill.sections[0].bold = true;
    test::runTask(store.save(bill));
    EXPECT_EQ(loaded(store, PrintJobType::preReceipt), bill);

    test::runTask(store.reset(PrintJobType::preReceipt));
    EXPECT_EQ(loaded(store, PrintJobType::preReceipt), std::nullopt);
    EXPECT_FALSE(preferences->contains("receipt_template:preReceipt"));
    // Resetting a type that has no entry must finish quietly; an exception here would fail the
    // test.
    test::runTask(store.reset(PrintJobType::kitchenTicket));
}

TEST(ReceiptTemplateStore, FailuresOfThePreferencesReachTheCaller) {
    auto preferences = std::make_shared<InMemoryPreferences>();
    PersistentReceiptTemplateStore store(preferences);
    const ReceiptTemplate receipt = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    test::runTask(store.save(receipt));

    // The good save has to come first, because from here on writes fail and the last check needs a
    // stored template.
    preferences->failWrites("disk full");
    EXPECT_THROW(test::runTask(store.save(ReceiptTemplate{})), PreferencesError);
    EXPECT_THROW(test::runTask(store.reset(PrintJobType::receipt)), PreferencesError);
    // Reads still work, and neither the failed save nor the failed reset has altered the stored
    // template.
    EXPECT_EQ(loaded(store, PrintJobType::receipt), receipt);
}

TEST(ReceiptTemplateStore, LoadingLeavesAnUnreconciledEntryByteForByte) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    auto preferences = iniAt(path);
    // Writing this entry back would change its bytes: "Large" is no exact size name, spaceAfter is
    // a string, and most keys are absent. Any repair on load would therefore show in the file.
    const std::string entry =
        R"({"version":3,"type":"receipt","sections":[{"id":"totals","order":5},)"
        R"({"id":"promo","size":"Large","spaceAfter":"2"},{"id":"items","order":1}]})";
    test::runTask(preferences->setString("receipt_template:receipt", entry));
    const std::string before = fileBytes(path);
    // Guards the later comparison, since two unreadable files would both give an empty string and
    // compare equal.
    ASSERT_FALSE(before.empty());

    PersistentReceiptTemplateStore store(preferences);
    const auto stored = loaded(store, PrintJobType::receipt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 3);
    ASSERT_EQ(stored->sections.size(), 3u);
    EXPECT_EQ(stored->sections[1].id, "promo");
    EXPECT_EQ(stored->sections[1].spaceAfter, 2);
    EXPECT_FALSE(ReceiptTemplateCatalog::matchesCatalog(*stored, PrintJobType::receipt));

    // Keeps the event loop running for a while, so that a write queued by the load would reach the
    // file before it is compared.
    test::spinFor(50);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(preferences->getString("receipt_template:receipt"), entry);
}

TEST(ReceiptTemplateStore, SavedTemplatesSurviveARestart) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    ReceiptTemplate receipt = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    for (ReceiptSectionConfig& s : receipt.sections) {
        // The semicolon, quotes, equals sign and comma can carry meaning in INI syntax, so the
        // text only comes back equal if it is escaped on writing and restored on reading.
        if (s.id == "thanks") s.text = "Yana kutib qolamiz; \"Bahor\" = oila, 100%";
        if (s.id == "split_table") s.rangeTo = 8;
    }
    const ReceiptTemplate kitchen =
        ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    {
        // The store and its preferences live only in this block, so the restarted store below has
        // to get its data from the file.
        PersistentReceiptTemplateStore store(iniAt(path));
        test::runTask(store.save(receipt));
        test::runTask(store.save(kitchen));
        // Saving first and then resetting checks that a removal reaches the file too; otherwise
        // the kitchen template would come back after the restart.
        test::runTask(store.reset(PrintJobType::kitchenTicket));
    }

    PersistentReceiptTemplateStore restarted(iniAt(path));
    EXPECT_EQ(loaded(restarted, PrintJobType::receipt), receipt);
    EXPECT_EQ(loaded(restarted, PrintJobType::kitchenTicket), std::nullopt);
}

}  // namespace
}  // namespace kelmor
