/*
 * Reads the list of published releases over HTTP and picks the newest. The path is built in one
 * place, for both the update framework's feed address and the list request. latestVersion()
 * fetches through versions() and leaves the choice to newestOf(), so a failed request reaches the
 * caller as an exception, not as an empty result.
 */
#include "updater/release_api.h"

#include "api_client/src/cloud_http_client.h"
#include "core/utils/decoding_error.h"
#include "core/utils/logger.h"
#include "updater/version_compare.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelmor {

namespace {
const Logger kLog{"updater.release_api"};

constexpr const char* kApplication = "server";
constexpr const char* kPlatform = "macos";

std::string feedPath() {
    std::string path = "/api/v1/public/updates/";
    path.append(kApplication).append("/").append(kPlatform).append("/");
    return path;
}

CloudHttpOptions feedHttpOptions(const std::string& baseUrl) {
    CloudHttpOptions options;
    options.baseUrl = baseUrl;
    options.connectTimeout = std::chrono::seconds(8);
    options.receiveTimeout = std::chrono::seconds(8);
    return options;
}
}  // namespace

std::string serverFeedUrl(const std::string& cloudBaseUrl) {
    std::string base = cloudBaseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + feedPath();
}

ReleaseApi::ReleaseApi(const std::string& cloudBaseUrl)
    : http_(std::make_shared<CloudHttpClient>(feedHttpOptions(cloudBaseUrl))) {}

ReleaseApi::~ReleaseApi() = default;

QCoro::Task<std::vector<ReleaseVersion>> ReleaseApi::versions() {
    // Held by the task, so a client dropped by a reload meanwhile stays alive until the answer.
    auto http = http_;
    const CloudResponse response = co_await http->get(feedPath() + "versions");
    // A 200 with a null body fails as well, and its message then carries 200.
    if (response.status != 200 || response.body.is_null()) {
        throw std::runtime_error("versions request failed: " + std::to_string(response.status));
    }
    if (!response.body.is_array()) {
        throw std::runtime_error("versions answer is not a list");
    }
    std::vector<ReleaseVersion> releases;
    releases.reserve(response.body.size());
    std::size_t index = 0;
    for (const auto& element : response.body) {
        try {
            releases.push_back(ReleaseVersion::fromJson(element));
        } catch (const DecodingError& e) {
            // Only decoding errors are skipped; other exceptions end the whole call. The index
            // also counts skipped entries, so it gives the position in the feed.
            kLog.warning("release feed entry " + std::to_string(index) + " skipped", e.describe());
        }
        ++index;
    }
    co_return releases;
}

QCoro::Task<std::optional<std::string>> ReleaseApi::latestVersion() {
    co_return newestOf(co_await versions());
}

std::optional<std::string> ReleaseApi::newestOf(const std::vector<ReleaseVersion>& releases) {
    std::optional<std::string> candidate;
    for (const ReleaseVersion& release : releases) {
        if (!candidate || supersedesVersion(release.version, *candidate)) {
            candidate = release.version;
        }
    }
    return candidate;
}

}  // namespace kelmor
