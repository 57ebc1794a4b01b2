/*
 * Runs the release feed client against a scripted local cloud: decoding a single element, building
 * the feed URL, picking the latest release and turning bad answers into errors. The feed tests
 * script one answer for the versions path, build a ReleaseApi on the fake's base URL and drive its
 * coroutine to the end with runTask. Decoding is strict for a single element but lenient for the
 * list, where an unreadable entry is dropped and the rest still count.
 */
#include "updater/release_api.h"

#include "api_client/src/cloud_client_error.h"
#include "core/utils/decoding_error.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::FakeCloud;
using test::runTask;

constexpr const char* kVersionsPath = "/api/v1/public/updates/server/macos/versions";

TEST(ReleaseVersion, FromJson) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"version":"1.4.2","notesMd":"**new**","publishedAt":"2024-03-01T10:00:00Z"})",
         nullptr},
        {R"({"version":"1.4.2","notesMd":null,"publishedAt":null})", nullptr},
        {R"({"version":"latest"})", nullptr},
        {R"({"notesMd":"x"})", "version: must be text"},
        {R"({"version":142})", "version: must be text"},
        {R"({"version":"1","notesMd":5})", "notesMd: must be text or null"},
        {R"({"version":"1","publishedAt":17})", "publishedAt: must be text or null"},
        {R"({"version":"1","publishedAt":"yesterday"})",
         "publishedAt: is not an ISO-8601 date-time"},
        {R"("1.4.2")", "a release must be a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto json = OrderedJson::parse(c.json);
        // Cases that must read check only that nothing is thrown; the values themselves are
        // checked once, after the loop.
        if (!c.error) {
            EXPECT_NO_THROW(ReleaseVersion::fromJson(json));
            continue;
        }
        try {
            ReleaseVersion::fromJson(json);
            // ADD_FAILURE records the failure without throwing, so the handler below sees nothing
            // but what fromJson threw.
            ADD_FAILURE() << "read";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.describe(), c.error);
        }
    }
    // The time goes in without a fraction and comes back with milliseconds, so 10:00:00Z is
    // expected as 10:00:00.000Z.
    const auto read = ReleaseVersion::fromJson(
        OrderedJson::parse(R"({"version":"1.4.2","publishedAt":"2024-03-01T10:00:00Z"})"));
    EXPECT_EQ(read.version, "1.4.2");
    // An ASSERT, because the next check dereferences the optional.
    ASSERT_TRUE(read.publishedAt);
    EXPECT_EQ(read.publishedAt->toIsoString(), "2024-03-01T10:00:00.000Z");
}

// A base URL with or without a trailing slash must give the same feed URL, with no doubled slash.
// The result ends in a slash itself.
TEST(ReleaseApi, FeedUrl) {
    EXPECT_EQ(serverFeedUrl("https://api.example.uz"),
              "https://api.example.uz/api/v1/public/updates/server/macos/");
    EXPECT_EQ(serverFeedUrl("https://api.example.uz/"),
              "https://api.example.uz/api/v1/public/updates/server/macos/");
}

TEST(ReleaseApi, LatestVersionFromTheFeed) {
    struct Case {
        const char* body;
        std::optional<std::string> latest;
    };
    const Case cases[] = {
        {R"([{"version":"1.2.0"},{"version":"1.10.0"},{"version":"1.9.9"}])", "1.10.0"},
        {"[]", std::nullopt},
        // Nothing is newer than an unreadable first entry, so it stays.
        {R"([{"version":"latest"},{"version":"2.0.0"}])", "latest"},
        // Among equal versions the earliest entry wins.
        {R"([{"version":"1.2"},{"version":"1.2.0"}])", "1.2"},
        // A release replaces its own pre-release.
        {R"([{"version":"1.4.0-rc1"},{"version":"1.4.0"}])", "1.4.0"},
        // An entry that cannot be read is left out; the releases around it still count.
        {R"([{"version":"1.2.0"},{"version":3},"junk",{"version":"1.3.0","notesMd":null}])",
         "1.3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeCloud cloud;
        cloud.script("GET", kVersionsPath, {FakeAnswer::json(200, c.body)});
        ReleaseApi api(cloud.baseUrl());
        EXPECT_EQ(runTask(api.latestVersion()), c.latest);
        // One call makes exactly one request; the ASSERT also guards the index below. The feed is
        // public, so no credentials may be sent with it.
        ASSERT_EQ(cloud.requests().size(), 1u);
        EXPECT_FALSE(cloud.requests()[0].header("Authorization"));
    }
}

// The index in the warning counts from zero: the entry whose notesMd is a number is the second
// one, hence "entry 1". Comparing the whole list also proves that the good entry logged no
// warning.
TEST(ReleaseApi, SkippedEntryIsLogged) {
    FakeCloud cloud;
    cloud.script("GET", kVersionsPath,
                 {FakeAnswer::json(200, R"([{"version":"1.0"},{"version":"1","notesMd":7}])")});
    test::LogCapture log("updater.release_api");
    ReleaseApi api(cloud.baseUrl());
    const auto releases = runTask(api.versions());
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].version, "1.0");
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"release feed entry 1 skipped"});
}

// A success status is not enough: an empty body fails with its status in the text even at 200, and
// a JSON object in place of the array has its own message.
TEST(ReleaseApi, FailedAnswers) {
    struct Case {
        FakeAnswer answer;
        const char* error;
    };
    const Case cases[] = {
        {FakeAnswer::json(204, ""), "versions request failed: 204"},
        {FakeAnswer::json(404, R"({"title":"Not Found"})"), "versions request failed: 404"},
        {FakeAnswer::json(200, ""), "versions request failed: 200"},
        {FakeAnswer::json(200, R"({"version":"1.0"})"), "versions answer is not a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakeCloud cloud;
        cloud.script("GET", kVersionsPath, {c.answer});
        ReleaseApi api(cloud.baseUrl());
        try {
            runTask(api.versions());
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// A 503 reaches the caller as CloudClientError, through latestVersion as well, and not as a
// "versions request failed" text like the 404 above.
TEST(ReleaseApi, HttpFailuresPropagateUnchanged) {
    FakeCloud cloud;
    cloud.script("GET", kVersionsPath, {FakeAnswer::json(503, "{}")});
    ReleaseApi api(cloud.baseUrl());
    EXPECT_THROW(runTask(api.latestVersion()), CloudClientError);
    EXPECT_EQ(cloud.requests().size(), 1u);  // the feed is not retried
}

}  // namespace
}  // namespace kelmor
