/*
 * Checks that the adapter asks the framework for the right things in the right order, and that
 * framework errors pass through it unchanged. RecordingFramework stands in for the platform: the
 * test sets what it offers or how it fails, and compares its list of calls afterwards. The last
 * test uses the real UnsupportedUpdateFramework instead.
 */
#include "updater/update_framework_adapter.h"

#include "platform/unsupported_update_framework.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelmor {
namespace {

using test::runTask;

// A framework that offers what the test says and records what it was asked.
class RecordingFramework final : public UpdateFramework {
public:
    // Empty means that the framework has nothing to offer.
    std::optional<UpdateInfo> offer;
    // When set, the download reports its progress first and then throws with this text.
    std::optional<std::string> downloadFailure;
    // One line for each call in the order they ran, so a single comparison checks order, arguments
    // and the absence of extra calls.
    std::vector<std::string> calls;

    QCoro::Task<void> initialize(std::string feedUrl) override {
        calls.push_back("initialize " + feedUrl);
        // The co_return is what makes this body a coroutine; without it there would be no Task to
        // hand back.
        co_return;
    }
    QCoro::Task<std::optional<UpdateInfo>> latestUpdate(std::optional<std::string> channel,
                                                        bool allowDowngrade) override {
        calls.push_back("latest " + describe(channel, allowDowngrade));
        co_return std::optional<UpdateInfo>(offer);
    }
    QCoro::Task<void> checkAndDownload(std::optional<std::string> channel, bool allowDowngrade,
                                       Progress onProgress) override {
        calls.push_back("download " + describe(channel, allowDowngrade));
        // The callback is called without a check, so the adapter has to pass a callable one: an
        // empty std::function would throw std::bad_function_call here.
        onProgress(10);
        onProgress(100);
        if (downloadFailure) throw UpdateFrameworkError(*downloadFailure);
        co_return;
    }
    QCoro::Task<void> updateAndRestart(std::optional<std::string> channel,
                                       bool allowDowngrade) override {
        calls.push_back("apply " + describe(channel, allowDowngrade));
        co_return;
    }

private:
    // Writes the arguments as short text: channel osx-v1.3.0 with downgrade gives "osx-v1.3.0
    // downgrade", and no channel without downgrade gives "-".
    static std::string describe(const std::optional<std::string>& channel, bool downgrade) {
        return channel.value_or("-") + (downgrade ? " downgrade" : "");
    }
};

TEST(UpdateFrameworkAdapter, RollbackChannel) {
    EXPECT_EQ(rollbackChannel("1.3.0"), "osx-v1.3.0");
}

// The offer is asked for before the download, both with the same channel and downgrade flag. The
// second apply uses the default arguments and so is recorded as "apply -".
TEST(UpdateFrameworkAdapter, SwitchToAVersionDownloadsThenApplies) {
    auto framework = std::make_shared<RecordingFramework>();
    framework->offer = UpdateInfo{"1.3.0"};
    UpdateFrameworkAdapter adapter(framework);
    const auto channel = rollbackChannel("1.3.0");
    EXPECT_EQ(runTask(adapter.checkAndDownload(true, channel)), "1.3.0");
    runTask(adapter.applyAndRestart(true, channel));
    runTask(adapter.applyAndRestart());
    EXPECT_EQ(framework->calls, (std::vector<std::string>{
                                    "latest osx-v1.3.0 downgrade", "download osx-v1.3.0 downgrade",
                                    "apply osx-v1.3.0 downgrade", "apply -"}));
}

// With no offer the adapter stops after the query: the result is none and no download call is
// recorded.
TEST(UpdateFrameworkAdapter, NothingOfferedDownloadsNothing) {
    auto framework = std::make_shared<RecordingFramework>();
    UpdateFrameworkAdapter adapter(framework);
    EXPECT_EQ(runTask(adapter.checkAndDownload(false, std::nullopt)), std::nullopt);
    EXPECT_EQ(framework->calls, std::vector<std::string>{"latest -"});
}

// The download fails after an offer was found, so the caller must get the exception and not the
// version text.
TEST(UpdateFrameworkAdapter, DownloadFailurePropagates) {
    auto framework = std::make_shared<RecordingFramework>();
    framework->offer = UpdateInfo{"2.0.0"};
    framework->downloadFailure = "signature does not verify";
    UpdateFrameworkAdapter adapter(framework);
    try {
        runTask(adapter.checkAndDownload(false, std::nullopt));
        ADD_FAILURE() << "no failure";
    } catch (const UpdateFrameworkError& e) {
        EXPECT_STREQ(e.what(), "signature does not verify");
    }
}

// The platform without an update framework downloads and applies nothing, and says so.
TEST(UpdateFrameworkAdapter, UnsupportedPlatformRefusesClearly) {
    auto framework = std::make_shared<UnsupportedUpdateFramework>();
    UpdateFrameworkAdapter adapter(framework);
    // Initializing does not throw even here, and the framework keeps the URL it was given.
    runTask(adapter.initialize("https://api.example.uz/api/v1/public/updates/server/macos/"));
    EXPECT_EQ(framework->feedUrl(), "https://api.example.uz/api/v1/public/updates/server/macos/");
    // Two rounds, one for each operation: the first applies, the second downloads. Both must end
    // in the same error text.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "apply" : "download");
        try {
            if (attempt == 0) {
                runTask(adapter.applyAndRestart());
            } else {
                runTask(adapter.checkAndDownload(true, rollbackChannel("1.0.0")));
            }
            ADD_FAILURE() << "no failure";
        } catch (const UpdateFrameworkError& e) {
            EXPECT_STREQ(e.what(), UnsupportedUpdateFramework::kNotSupported);
        }
    }
}

}  // namespace
}  // namespace kelmor
