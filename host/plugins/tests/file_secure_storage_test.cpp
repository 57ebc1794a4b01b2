// The file-backed secure storage on real files: owner-only permissions, all-or-nothing writes,
// and an unreadable file that fails loudly without showing what it holds.
#include "host/plugins/file_secure_storage.h"

#include "host/plugins/tests/file_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

using namespace kelmor;

namespace {

// The keys the server keeps here, with values like the real ones.
const std::map<std::string, std::string>& namedItems() {
    // Built once, on the first call, and kept until the program ends, so references into it stay
    // valid for tasks that are still running. A std::map iterates in key order, which makes
    // fds_factory_id the first item written, not kelmor.server.deviceId.
    static const std::map<std::string, std::string> items{
        {"kelmor.server.deviceId", "3f2b9c4e-8a1d-4e6f-9b7a-2c5d8e1f0a3b"},
        {"kelmor.server.vkSerial", "VK-3F2B9C4E8A1D"},
        {"kelmor.cloud.accessToken", "eyJhbGciOiJSUzI1NiJ9.access-secret"},
        {"kelmor.cloud.refreshToken", "refresh-secret-7f1e"},
        {"kelmor.cloud.accessExpiry", "2026-03-01T14:05:09.120"},
        {"fds_secret_key", "9c125cbb93d04169caf9d5c0d139aac7df6f145240618a6a3c05a0ce164c2ff3"},
        {"fds_factory_id", "FM-000123"},
    };
    return items;
}

// Runs the task to its end and turns the outcome into text a test can search: the message of a
// SecureStorageError, the same behind a prefix for another std::exception, or "no failure". The
// prefix makes a wrong exception type visible in the test output. Handlers are tried in order, so
// the specific one stands first.
std::string secureStorageFailureOf(QCoro::Task<void> task) {
    try {
        test::runTask(std::move(task));
    } catch (const SecureStorageError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a SecureStorageError: ") + e.what();
    }
    return "no failure";
}

// The counterpart of secureStorageFailureOf for reads, whose task carries a value and so does not
// fit a Task<void> parameter. The value is dropped: "no failure" says only that the read
// completed, whether or not the key was there.
std::string readFailureOf(SecureStorage& storage, const std::string& key) {
    try {
        test::runTask(storage.read(key));
    } catch (const SecureStorageError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a SecureStorageError: ") + e.what();
    }
    return "no failure";
}

}  // namespace

TEST(FileSecureStorage, KeepsTheNamedItemsAcrossStores) {
    test::TempDir dir;
    const std::string path = dir.file("data/secure/secure_storage.json");
    {
        // The block ends this store's life before another opens the same path, so what the second
        // one returns comes from the file and not from memory.
        FileSecureStorage storage(path);
        // Nothing has been written yet: a store without items answers with no value instead of
        // throwing.
        EXPECT_EQ(test::runTask(storage.read("kelmor.server.deviceId")), std::nullopt);
        for (const auto& [key, value] : namedItems())
            test::runTask(storage.write(key, value));
        // Overwrites one key and removes another, so a fresh store must see the last change to a
        // key, not the first.
        test::runTask(storage.write("kelmor.cloud.accessToken", "second-access-secret"));
        test::runTask(storage.remove("kelmor.cloud.refreshToken"));
        // Removing a key that was never stored has to succeed; an exception here would leave
        // runTask and fail the test.
        test::runTask(storage.remove("never.stored"));
    }

    FileSecureStorage fresh(path);
    for (const auto& [key, value] : namedItems()) {
        SCOPED_TRACE(key);
        // Of the seven items one was removed and one overwritten, so the other five must come back
        // exactly as namedItems() has them.
        if (key == "kelmor.cloud.refreshToken") {
            EXPECT_EQ(test::runTask(fresh.read(key)), std::nullopt);
        } else if (key == "kelmor.cloud.accessToken") {
            EXPECT_EQ(test::runTask(fresh.read(key)), "second-access-secret");
        } else {
            EXPECT_EQ(test::runTask(fresh.read(key)), value);
        }
    }
}

TEST(FileSecureStorage, TheFileIsOwnerOnlyInAnOwnerOnlyFolder) {
    test::TempDir dir;
    const std::string folder = dir.file("secure");
    // A folder left open by hand, and a umask that would leave a new file readable by all.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // The mask belongs to the whole process, so it also applies to a write done on another thread.
    // It is put back before the checks because later tests share it.
    const mode_t oldMask = ::umask(0);
    FileSecureStorage storage(folder + "/secure_storage.json");
    test::runTask(storage.write("kelmor.cloud.accessToken", "access-secret"));
    // The second write meets a file that already exists, so the permissions below are those after
    // a rewrite, not only after the first creation.
    test::runTask(storage.write("kelmor.cloud.refreshToken", "refresh-secret"));
    ::umask(oldMask);

    // modeText gives octal digits, so 0600 reads as "600". The folder began as 0755, so "700"
    // shows that the store narrows a folder it did not create.
    EXPECT_EQ(test::modeText(folder + "/secure_storage.json"), "600");
    EXPECT_EQ(test::modeText(folder), "700");
}

TEST(FileSecureStorage, AnInterruptedWriteLeavesTheOldItemsReadable) {
    // Each step gets its own folder and store, so a failure at one step cannot affect the run for
    // the next.
    for (const AtomicWriteStep failAt :
         {AtomicWriteStep::CreateTemporary, AtomicWriteStep::WriteTemporary,
          AtomicWriteStep::SyncTemporary, AtomicWriteStep::Replace}) {
        SCOPED_TRACE(static_cast<int>(failAt));
        test::TempDir dir;
        const std::string path = dir.file("secure/secure_storage.json");
        // Switches the hook on and off, so one store can do its setup, fail and then work again.
        // It is declared before the store because the hook refers to it, and it changes only
        // between tasks that have finished.
        bool failing = false;
        FileSecureStorage storage(path, [&](AtomicWriteStep step) {
            if (failing && step == failAt) throw std::runtime_error("power lost (simulated)");
        });
        test::runTask(storage.write("kelmor.cloud.accessToken", "old-access-secret"));
        // The exact bytes, so that the later comparison also notices a rewrite that holds the same
        // items in another form.
        const auto before = test::fileText(path);

        failing = true;
        // The message has to carry the cause, so that the failure can be understood, but not the
        // value that was being written, since messages may end up in logs.
        const std::string failure =
            secureStorageFailureOf(storage.write("kelmor.cloud.accessToken", "new-access-secret"));
        EXPECT_NE(failure.find("power lost (simulated)"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("new-access-secret"), std::string::npos) << failure;
        // A removal rewrites the file through the same steps, so it must fail at the same point
        // instead of reporting success.
        EXPECT_NE(secureStorageFailureOf(storage.remove("kelmor.cloud.accessToken")), "no failure");

        failing = false;
        EXPECT_EQ(test::fileText(path), before);
        // The temporary store lives until the end of the full expression, which is after runTask
        // has returned, so the read never outlives its store.
        EXPECT_EQ(test::runTask(FileSecureStorage(path).read("kelmor.cloud.accessToken")),
                  "old-access-secret");
        // The listing must hold the one file and nothing else: whatever the failed write and the
        // failed removal had created has to be gone again.
        EXPECT_EQ(test::namesIn(dir.file("secure")),
                  std::vector<std::string>{"secure_storage.json"});
    }
}

// Tokens that only make sense together: a write of the three stopped at any step leaves the old
// three, never a new access token beside an old refresh token.
TEST(FileSecureStorage, AnInterruptedWriteOfSeveralItemsLeavesAllOfThemAsTheyWere) {
    const std::vector<std::pair<std::string, std::string>> oldItems{
        {"kelmor.cloud.accessToken", "old-access-secret"},
        {"kelmor.cloud.refreshToken", "old-refresh-secret"},
        {"kelmor.cloud.accessExpiry", "2026-03-01T09:05:09.120Z"}};
    // Both new tokens start with "new-", so a single search of the failure text covers the two of
    // them.
    const std::vector<std::pair<std::string, std::string>> newItems{
        {"kelmor.cloud.accessToken", "new-access-secret"},
        {"kelmor.cloud.refreshToken", "new-refresh-secret"},
        {"kelmor.cloud.accessExpiry", "2026-03-01T10:05:09.120Z"}};
    for (const AtomicWriteStep failAt :
         {AtomicWriteStep::CreateTemporary, AtomicWriteStep::WriteTemporary,
          AtomicWriteStep::SyncTemporary, AtomicWriteStep::Replace}) {
        SCOPED_TRACE(static_cast<int>(failAt));
        test::TempDir dir;
        const std::string path = dir.file("secure/secure_storage.json");
        bool failing = false;
        FileSecureStorage storage(path, [&](AtomicWriteStep step) {
            if (failing && step == failAt) throw std::runtime_error("power lost (simulated)");
        });
        // An item outside the group of three. It must survive both the failed and the successful
        // writeAll, which shows that writeAll merges its items into the store and does not replace
        // the whole content.
        test::runTask(storage.write("kelmor.server.deviceId", "device-1"));
        test::runTask(storage.writeAll(oldItems));

        failing = true;
        const std::string failure = secureStorageFailureOf(storage.writeAll(newItems));
        EXPECT_NE(failure.find("power lost (simulated)"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("new-"), std::string::npos) << failure;

        failing = false;
        // A fresh store reads the file itself, so values the first store might hold in memory
        // cannot hide a half-done change.
        FileSecureStorage reread(path);
        for (const auto& [key, value] : oldItems)
            EXPECT_EQ(test::runTask(reread.read(key)), value) << key;
        EXPECT_EQ(test::runTask(reread.read("kelmor.server.deviceId")), "device-1");

        // The same store is used again after its failure: an interrupted write must not leave it
        // refusing later ones.
        test::runTask(storage.writeAll(newItems));
        for (const auto& [key, value] : newItems)
            EXPECT_EQ(test::runTask(FileSecureStorage(path).read(key)), value) << key;
        EXPECT_EQ(test::runTask(FileSecureStorage(path).read("kelmor.server.deviceId")),
                  "device-1");
    }
}

TEST(FileSecureStorage, ATemporaryFileLeftByACrashIsIgnoredAndReplaced) {
    test::TempDir dir;
    const std::string path = dir.file("secure/secure_storage.json");
    FileSecureStorage storage(path);
    test::runTask(storage.write("kelmor.server.deviceId", "3f2b9c4e-8a1d-4e6f-9b7a-2c5d8e1f0a3b"));
    // The text stops inside a value, as a crash in mid-write would leave it. It names the same key
    // as the real file, so a store that read it by mistake would fail or return the wrong id.
    test::writeText(path + ".tmp", R"({"kelmor.server.deviceId": "half-writ)");
    ::chmod((path + ".tmp").c_str(), 0644);

    EXPECT_EQ(test::runTask(storage.read("kelmor.server.deviceId")),
              "3f2b9c4e-8a1d-4e6f-9b7a-2c5d8e1f0a3b");
    // The write has to get past the leftover, whatever its content and permissions, instead of
    // failing because the name is taken.
    test::runTask(storage.write("kelmor.server.vkSerial", "VK-3F2B9C4E8A1D"));
    // The device id must still be there after another key was written: the new content is built
    // from the real file, not from the leftover.
    EXPECT_EQ(test::runTask(storage.read("kelmor.server.deviceId")),
              "3f2b9c4e-8a1d-4e6f-9b7a-2c5d8e1f0a3b");
    // The leftover was 0644; those permissions must not reach the store's file when the temporary
    // takes its place.
    EXPECT_EQ(test::modeText(path), "600");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(FileSecureStorage, AnUnreadableFileFailsWithoutShowingItsContent) {
    struct Case {
        const char* name;
        const char* content;  // null: a folder stands where the file should be
    };
    // The cases fail at different depths: text that is no complete JSON, JSON of the wrong outer
    // type, and an object with a value of the wrong type. An empty file counts as damaged too,
    // unlike a store that has never been written, which simply has no values.
    for (const Case& c :
         {Case{"cut short", R"({"kelmor.cloud.refreshToken": "refresh-secret)"},
          Case{"not JSON", "refresh-secret"}, Case{"not an object", R"(["refresh-secret"])"},
          Case{"not a text", R"({"kelmor.cloud.refreshToken": ["refresh-secret"]})"},
          Case{"empty", ""}, Case{"a folder", nullptr}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("secure/secure_storage.json");
        // Tests the pointer, not the length: "" is not null, so the empty case still creates a
        // file of zero bytes.
        if (c.content) {
            test::writeText(path, c.content);
        } else {
            std::filesystem::create_directories(path);
        }
        FileSecureStorage storage(path);

        const std::string failure = readFailureOf(storage, "kelmor.cloud.refreshToken");
        // The path tells the user which file to look at; the content must stay out because even a
        // damaged file can hold a whole token.
        EXPECT_NE(failure.find(path), std::string::npos) << failure;
        EXPECT_EQ(failure.find("refresh-secret"), std::string::npos) << failure;

        // Writing over it would lose the device id and the fiscal key it may still hold.
        EXPECT_NE(secureStorageFailureOf(storage.write("kelmor.cloud.accessToken", "x")),
                  "no failure");
        EXPECT_NE(secureStorageFailureOf(storage.remove("kelmor.cloud.refreshToken")),
                  "no failure");
        // The folder case has no text to compare. For the others the bytes must be untouched after
        // both refused changes.
        if (c.content) {
            EXPECT_EQ(test::fileText(path), std::string(c.content));
        }
    }
}

TEST(FileSecureStorage, ATextThatIsNotUtf8IsRefusedWithoutBeingQuoted) {
    test::TempDir dir;
    const std::string path = dir.file("secure/secure_storage.json");
    FileSecureStorage storage(path);
    test::runTask(storage.write("fds_factory_id", "FM-000123"));
    const auto before = test::fileText(path);

    // The bytes 0xff and 0xfe never occur in UTF-8, so this value cannot be stored as JSON text
    // unchanged. Refusing it is better than keeping a key that reads back differently.
    const std::string failure =
        secureStorageFailureOf(storage.write("fds_secret_key", "secret\xff\xfe"));
    EXPECT_NE(failure, "no failure");
    EXPECT_EQ(failure.find("secret\xff"), std::string::npos) << failure;
    // The refusal must come before the file changes, so the item stored earlier is still there
    // byte for byte.
    EXPECT_EQ(test::fileText(path), before);
}

TEST(FileSecureStorage, OperationsStartedTogetherRunInOrder) {
    test::TempDir dir;
    FileSecureStorage storage(dir.file("secure/secure_storage.json"));
    // A QCoro::Task starts when it is created, so seven writes, one removal and one read are all
    // under way before the first is awaited.
    std::vector<QCoro::Task<void>> writes;
    for (const auto& [key, value] : namedItems())
        writes.push_back(storage.write(key, value));
    writes.push_back(storage.remove("fds_factory_id"));
    // Asked for after the write of this key but before any task was awaited. Getting the value
    // shows that the read took its turn behind that write.
    auto read = storage.read("fds_secret_key");
    for (auto& write : writes)
        test::runTask(std::move(write));

    EXPECT_EQ(test::runTask(std::move(read)), namedItems().at("fds_secret_key"));
    for (const auto& [key, value] : namedItems()) {
        SCOPED_TRACE(key);
        // The removal was asked for after all the writes, so fds_factory_id must be absent. The
        // explicit optional gives both arms of the conditional a common type.
        EXPECT_EQ(test::runTask(storage.read(key)),
                  key == "fds_factory_id" ? std::nullopt : std::optional<std::string>(value));
    }
}
