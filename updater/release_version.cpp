/*
 * Turns one JSON entry of the feed into a release, throwing a DecodingError that names the field
 * at fault.
 */
#include "updater/release_version.h"

#include "core/utils/decoding_error.h"

#include <nlohmann/json.hpp>

namespace kelmor {

ReleaseVersion ReleaseVersion::fromJson(const OrderedJson& json) {
    if (!json.is_object()) throw DecodingError("a release must be a JSON object");
    ReleaseVersion release;
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string()) {
        throw DecodingError("must be text", "version");
    }
    release.version = version->get<std::string>();
    // The notes are only checked, not stored: a number is refused, while text, null or no field
    // passes.
    if (const auto notes = json.find("notesMd");
        notes != json.end() && !notes->is_null() && !notes->is_string()) {
        throw DecodingError("must be text or null", "notesMd");
    }
    if (const auto published = json.find("publishedAt");
        published != json.end() && !published->is_null()) {
        if (!published->is_string()) throw DecodingError("must be text or null", "publishedAt");
        release.publishedAt = DateTime::tryParseIso(published->get<std::string>());
        // A missing or null date leaves publishedAt empty, but text that does not parse rejects
        // the release.
        if (!release.publishedAt) {
            throw DecodingError("is not an ISO-8601 date-time", "publishedAt");
        }
    }
    return release;
}

}  // namespace kelmor
