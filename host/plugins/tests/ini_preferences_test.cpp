// The INI preferences store on real files: what one store writes a fresh one reads back, a
// failed write changes nothing, and an unreadable file is never written over.
#include "host/plugins/ini_preferences.h"

#include "host/plugins/tests/file_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace kelmor;

namespace {

// Returns a store whose load has already finished, so a test can use the getters at once. A hook
// in the options may refer to the test's local variables, which then have to outlive the store.
std::unique_ptr<IniPreferences> loadedStore(const std::string& path,
                                            AtomicWriteOptions options = {}) {
    auto store = std::make_unique<IniPreferences>(path, std::move(options));
    test::runTask(store->load());
    return store;
}

// Runs the task to its end and returns the message of what it threw, or "no failure". The
// exception type is not part of the result, so the tests judge by the text alone.
std::string failureOf(QCoro::Task<void> task) {
    try {
        test::runTask(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(IniPreferences, WhatOneStoreWritesAFreshStoreReads) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    {
        // This store is gone before the fresh one loads, so each value below has made the whole
        // trip through the file.
        auto store = loadedStore(path);
        test::runTask(store->setString("kelmor.server.port", "1234"));
        // Blanks around a value are easily trimmed when an INI file is read, and here the whole
        // value is blanks. The next one, an empty text, must stay different from a missing key.
        test::runTask(store->setString("kelmor.server.shopPhone", "   "));
        test::runTask(store->setString("kelmor.server.cloudWsUrl", ""));
        // Quotes, semicolon, equals sign, comma and at sign can all have a meaning of their own in
        // INI text, and the key holds a colon. None of them may cut or change the value.
        test::runTask(store->setString("receipt_template:receipt",
                                       R"({"sections":[{"id":"shop_name","a=b;c":"@x, y"}]})"));
        test::runTask(store->setString("kelmor.server.shopName", "Choyxona \"Bahor\"\nToshkent ü"));
        // QSettings writes an invalid value as exactly this text, so a user's text of the same
        // form must come back as text and not as a missing value.
        test::runTask(store->setString("kelmor.server.note", "@Invalid()"));
        test::runTask(store->setBool("kelmor.server.migratedToPrefs", true));
        test::runTask(store->setBool("migration.completed", false));
        // The second element holds a comma: the list must come back with two elements, not split
        // into three. The lists of one and of no elements are the other risky sizes, as they can
        // turn into a plain text or vanish.
        test::runTask(store->setStringList("migration.doneKeys", {"room:1", "table:1, 2"}));
        test::runTask(store->setStringList("one.key", {"room:1"}));
        test::runTask(store->setStringList("no.keys", {}));
        test::runTask(store->setString("gone", "x"));
        test::runTask(store->remove("gone"));
    }

    auto fresh = loadedStore(path);
    struct Text {
        const char* key;
        const char* value;
    };
    for (const Text& t :
         {Text{"kelmor.server.port", "1234"}, Text{"kelmor.server.shopPhone", "   "},
          Text{"kelmor.server.cloudWsUrl", ""},
          Text{"receipt_template:receipt", R"({"sections":[{"id":"shop_name","a=b;c":"@x, y"}]})"},
          Text{"kelmor.server.shopName", "Choyxona \"Bahor\"\nToshkent ü"},
          Text{"kelmor.server.note", "@Invalid()"}}) {
        SCOPED_TRACE(t.key);
        // Comparing against an optional makes a missing key fail even where the expected text is
        // empty.
        EXPECT_EQ(fresh->getString(t.key), std::optional<std::string>(t.value));
    }
    EXPECT_EQ(fresh->getBool("kelmor.server.migratedToPrefs"), true);
    EXPECT_EQ(fresh->getBool("migration.completed"), false);
    using List = std::vector<std::string>;
    EXPECT_EQ(fresh->getStringList("migration.doneKeys"), (List{"room:1", "table:1, 2"}));
    EXPECT_EQ(fresh->getStringList("one.key"), (List{"room:1"}));
    EXPECT_EQ(fresh->getStringList("no.keys"), List{});
    EXPECT_FALSE(fresh->contains("gone"));
    EXPECT_EQ(fresh->getString("absent"), std::nullopt);
}

TEST(IniPreferences, RemovingTheLastKeyLeavesAnEmptyStore) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    {
        auto store = loadedStore(path);
        test::runTask(store->setString("only", "x"));
        // Leaves a store without any key, a state that still has to be written out so that "only"
        // does not return on the next load.
        test::runTask(store->remove("only"));
        EXPECT_FALSE(store->contains("only"));
    }
    auto fresh = loadedStore(path);
    EXPECT_FALSE(fresh->contains("only"));
    // A store that was loaded empty has to accept new keys as usual.
    test::runTask(fresh->setString("next", "y"));
    EXPECT_EQ(loadedStore(path)->getString("next"), "y");
}

TEST(IniPreferences, WritesStartedTogetherAllReachTheFile) {
    test::TempDir dir;
    const std::string path = dir.file("preferences.ini");
    auto store = loadedStore(path);
    std::vector<QCoro::Task<void>> writes;
    for (int i = 0; i < 40; ++i)
        writes.push_back(store->setString("key." + std::to_string(i), std::to_string(i)));
    for (auto& write : writes)
        test::runTask(std::move(write));

    auto fresh = loadedStore(path);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(fresh->getString("key." + std::to_string(i)), std::to_string(i)) << i;
}

TEST(IniPreferences, AWriteBeforeTheLoadKeepsWhatTheFileHeld) {
    test::TempDir dir;
    const std::string path = dir.file("preferences.ini");
    // The temporary store lasts until the end of the statement, so the write is finished before it
    // goes.
    test::runTask(loadedStore(path)->setString("kelmor.server.host", "10.0.0.5"));

    // Never loaded, so it does not know the host in the file. Its write has to take in the file's
    // content first, or the port would be the only key left.
    IniPreferences unloaded(path);
    test::runTask(unloaded.setString("kelmor.server.port", "1234"));

    auto fresh = loadedStore(path);
    EXPECT_EQ(fresh->getString("kelmor.server.host"), "10.0.0.5");
    EXPECT_EQ(fresh->getString("kelmor.server.port"), "1234");
}

TEST(IniPreferences, AFailedWriteLeavesTheFileAndTheValuesAsTheyWere) {
    for (const AtomicWriteStep failAt :
         {AtomicWriteStep::CreateTemporary, AtomicWriteStep::WriteTemporary,
          AtomicWriteStep::SyncTemporary, AtomicWriteStep::Replace}) {
        SCOPED_TRACE(static_cast<int>(failAt));
        test::TempDir dir;
        const std::string path = dir.file("preferences.ini");
        bool failing = false;
        AtomicWriteOptions options;
        // Throws only while failing is set, so the setup write passes through the same hook
        // unharmed. The store gets a copy of the options, but the copy still refers to this one
        // flag.
        options.beforeStep = [&](AtomicWriteStep step) {
            if (failing && step == failAt) throw std::runtime_error("disk full (simulated)");
        };
        auto store = loadedStore(path, options);
        test::runTask(store->setString("kelmor.server.port", "1234"));
        const auto before = test::fileText(path);

        failing = true;
        // The message must name the cause without quoting the value that was being written.
        const std::string failure = failureOf(store->setString("kelmor.server.port", "4321"));
        EXPECT_NE(failure.find("disk full (simulated)"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("4321"), std::string::npos) << failure;
        // The value in memory must not run ahead of the file: after a failed write the getter
        // still answers "1234", as a restart would.
        EXPECT_EQ(store->getString("kelmor.server.port"), "1234");
        EXPECT_EQ(test::fileText(path), before);
        EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"preferences.ini"});
        // A removal goes through the same steps, so it fails as well and the key keeps its value.
        EXPECT_NE(failureOf(store->remove("kelmor.server.port")), "no failure");
        EXPECT_EQ(store->getString("kelmor.server.port"), "1234");

        failing = false;
        // Once the cause is gone, the same store must write again; an earlier failure is not
        // remembered.
        test::runTask(store->setString("kelmor.server.port", "4321"));
        EXPECT_EQ(loadedStore(path)->getString("kelmor.server.port"), "4321");
    }
}

TEST(IniPreferences, AnUnreadableFileIsNeverWrittenOver) {
    test::TempDir dir;
    // A folder where the file should be: reading it fails for every user, root included.
    const std::string path = dir.file("preferences.ini");
    // Makes the path itself a folder with another folder in it, which gives the last check
    // something that would disappear if the path were replaced.
    std::filesystem::create_directories(path + "/inside");

    IniPreferences store(path);
    // The load reports the failure, with the path, instead of passing the file off as an empty
    // store.
    EXPECT_NE(failureOf(store.load()).find(path), std::string::npos);
    // After a failed load the getters still work and find nothing; it is the write that has to
    // refuse, since it would replace content nobody has read.
    EXPECT_EQ(store.getString("anything"), std::nullopt);
    EXPECT_NE(failureOf(store.setString("kelmor.server.port", "1234")), "no failure");
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

TEST(IniPreferences, KeysThatWouldNotComeBackAreRefused) {
    test::TempDir dir;
    auto store = loadedStore(dir.file("preferences.ini"));
    // The empty key and keys with a slash of either kind have no plain place in an INI file, so
    // they are turned away instead of being stored under another name.
    for (const char* key : {"", "kelmor/server", "kelmor\\server"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(failureOf(store->setString(key, "x")), "no failure");
    }
    // The refusal comes before any file work, and loading a store that has no file yet does not
    // create one.
    EXPECT_FALSE(std::filesystem::exists(dir.file("preferences.ini")));
}

TEST(IniPreferences, FileWorkRunsOffTheEventLoop) {
    test::TempDir dir;
    QThread* writer = nullptr;
    AtomicWriteOptions options;
    // Notes the thread on which the write steps run. The test reads the pointer only after runTask
    // has returned, when no step is running any more.
    options.beforeStep = [&](AtomicWriteStep) { writer = QThread::currentThread(); };
    auto store = loadedStore(dir.file("preferences.ini"), options);
    test::runTask(store->setString("kelmor.server.port", "1234"));
    // A null pointer would also differ from the current thread, so the next check means something
    // only if the hook has run.
    ASSERT_NE(writer, nullptr);
    EXPECT_NE(writer, QThread::currentThread());
}
