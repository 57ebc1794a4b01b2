// The client of the cloud's public release feed of the server: which versions are published,
// and the newest of them. Unauthenticated, on its own HTTP client.
#pragma once

#include "updater/release_version.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class CloudHttpClient;

// The feed the platform's update framework reads: the cloud API endpoint followed by
// "/api/v1/public/updates/server/macos/" (with the trailing slash).
std::string serverFeedUrl(const std::string& cloudBaseUrl);

class ReleaseApi {
public:
    // Throws std::invalid_argument when the endpoint is not an absolute http(s) URL.
    explicit ReleaseApi(const std::string& cloudBaseUrl);
    ~ReleaseApi();
    ReleaseApi(const ReleaseApi&) = delete;
    ReleaseApi& operator=(const ReleaseApi&) = delete;

    // The published releases in the feed's order. Fails with "versions request failed: <status>"
    // on any answer but 200 with a body, and with the HTTP client's error when there is no
    // answer. An element that cannot be read is left out (and logged): one bad entry must not
    // hide every release after it.
    QCoro::Task<std::vector<ReleaseVersion>> versions();

    // The version text of the newest release: the first entry, replaced by each later one that
    // supersedes it (so the earliest of equal versions wins); none for an empty feed.
    QCoro::Task<std::optional<std::string>> latestVersion();

    // The newest of the listed releases by the rule above, without fetching.
    static std::optional<std::string> newestOf(const std::vector<ReleaseVersion>& releases);

private:
    std::shared_ptr<CloudHttpClient> http_;
};

}  // namespace kelmor
