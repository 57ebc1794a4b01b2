// The start-up check of the data folder: a database that does not open or commit, or a folder
// in which no file can be made, is refused naming the folder; a usable one passes and keeps
// nothing of the check behind.
#include "server/main/data_folder_check.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {
namespace {

struct Outcome {
    bool refused = false;
    std::string folder;
    std::string reason;
};

Outcome check(const std::string& databasePath, const std::string& folder) {
    auto database = std::make_shared<db::AppDatabase>([databasePath] { return databasePath; },
                                                      db::appSchemaHooks());
    Outcome outcome;
    try {
        runTask(checkDataFolder(database, folder));
    } catch (const DataFolderUnusable& e) {
        outcome = {true, e.folder(), e.what()};
    }
    if (!database->isClosed()) runTask(database->close());
    return outcome;
}

TEST(DataFolderCheck, RefusesAFolderTheServerCannotStoreIn) {
    struct Case {
        const char* name;
        // Prepares the folder; answers the folder handed to the check (the database's own
        // unless a case names another).
        std::function<std::string(const std::string& folder)> prepare;
        const char* reason;  // a part of the refusal's text; none: accepted
    };
    const Case cases[] = {
        {"a usable folder",
         [](const std::string& folder) {
             QDir().mkpath(QString::fromStdString(folder));
             return folder;
         },
         nullptr},
        {"a file where the folder should be",
         [](const std::string& folder) {
             std::ofstream(folder) << "not a folder";
             return folder;
         },
         ""},
        {"a database file of random bytes",
         [](const std::string& folder) {
             QDir().mkpath(QString::fromStdString(folder));
             std::ofstream noise(folder + "/kelmor_pos.db", std::ios::binary);
             for (int i = 0; i < 65536; ++i)
                 noise.put(static_cast<char>((i * 7919 + 13) % 251));
             return folder;
         },
         ""},
        // The database opens, but the folder its log and the program's logs go to takes no file.
        {"a folder that takes no file",
         [](const std::string& folder) {
             QDir().mkpath(QString::fromStdString(folder));
             return folder + "/gone";
         },
         "cannot make a file in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const std::string folder = home.file("data");
        const std::string checked = c.prepare(folder);
        const Outcome outcome = check(folder + "/kelmor_pos.db", checked);
        if (!c.reason) {
            EXPECT_FALSE(outcome.refused) << outcome.reason;
            // The probe file is gone again: nothing but the database is left in the folder.
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().rfind("kelmor_pos.db", 0), 0u)
                    << entry.path();
            continue;
        }
        ASSERT_TRUE(outcome.refused);
        EXPECT_EQ(outcome.folder, checked);
        EXPECT_FALSE(outcome.reason.empty());
        EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
    }
}

}  // namespace
}  // namespace kelmor
