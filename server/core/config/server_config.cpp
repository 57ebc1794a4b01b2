/*
 * Builds a ServerConfig from stored preference texts. fromPreferences starts from the built-in
 * defaults and overwrites a field only when its key gives a usable value, so one bad entry does
 * not affect the others. The helpers decide what is usable: parseInt refuses malformed numbers,
 * secondsAtLeast lifts small ones, and parsePrinters turns a broken list into an empty one.
 */
#include "server/core/config/server_config.h"

#include "core/utils/json_parse.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <string_view>

#ifndef KELMOR_CLOUD_BASE_URL
#error "KELMOR_CLOUD_BASE_URL is set by the server package's build"
#endif

namespace kelmor {

namespace {

// The result points into the caller's text, which must outlive it. The cast matters because
// isspace is undefined for negative char values, as bytes beyond ASCII can be.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A decimal integer with an optional sign; none for anything else, or beyond the range of int.
std::optional<int> parseInt(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    std::string_view text = trimmed(*stored);
    // from_chars does not accept a plus sign, so it is removed here. The digit check then refuses
    // "+" alone and "+-5", which would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front())) == 0) {
            return std::nullopt;
        }
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: " 42 " gives 42, while "42s", an empty text and
    // "99999999999" give none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text is not trimmed: "TRUE" counts as true, but " true", "1" and a missing key do not.
bool isTrue(const std::optional<std::string>& stored) {
    return stored && lowered(*stored) == "true";
}

// The minimum applies to stored numbers only. With a minimum of 5 and a fallback of 30, "3" gives
// 5 s and "abc" gives 30 s.
std::chrono::seconds secondsAtLeast(const ServerPrefs& prefs, const char* key,
                                    std::chrono::seconds fallback, int minimum) {
    const auto stored = parseInt(prefs.read(key));
    return std::chrono::seconds(stored ? std::max(*stored, minimum) : fallback.count());
}

// The whole list or nothing: one bad element drops them all.
std::vector<PrinterConfig> parsePrinters(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return {};
    try {
        const OrderedJson list = parseJson(*stored);
        if (!list.is_array()) return {};
        std::vector<PrinterConfig> printers;
        for (const OrderedJson& element : list) {
            if (!element.is_object()) return {};
            printers.push_back(PrinterConfig::fromJson(element));
        }
        return printers;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

ServerConfig ServerConfig::defaults(std::string deviceId) {
    ServerConfig c;
    c.deviceId = std::move(deviceId);
    return c;
}

std::string ServerConfig::defaultCloudBaseUrl() {
    return KELMOR_CLOUD_BASE_URL;
}

ServerConfig ServerConfig::fromPreferences(const ServerPrefs& prefs, std::string deviceId) {
    namespace keys = config_keys;
    namespace limits = config_limits;
    ServerConfig c = defaults(std::move(deviceId));
    c.port = parseInt(prefs.read(keys::kPort)).value_or(c.port);
    c.host = prefs.read(keys::kHost).value_or(c.host);
    c.branchId = prefs.read(keys::kBranchId);
    if (auto url = prefs.read(keys::kCloudWsUrl); url && !url->empty()) c.cloudWsUrl = url;
    c.cloudPullInterval =
        secondsAtLeast(prefs, keys::kCloudPullSec, c.cloudPullInterval, limits::kMinCloudPullSec);
    c.outboxDrainInterval = secondsAtLeast(prefs, keys::kOutboxDrainSec, c.outboxDrainInterval,
                                           limits::kMinOutboxDrainSec);
    c.wsHeartbeatInterval = secondsAtLeast(prefs, keys::kWsHeartbeatSec, c.wsHeartbeatInterval,
                                           limits::kMinWsHeartbeatSec);
    c.lockTtl = secondsAtLeast(prefs, keys::kLockTtlSec, c.lockTtl, limits::kMinLockTtlSec);
    // Hours are stored but seconds are kept: "0" is raised to 1 hour and becomes 3600 s.
    if (const auto hours = parseInt(prefs.read(keys::kIdempotencyHr))) {
        c.idempotencyTtl = std::chrono::hours(std::max(*hours, limits::kMinIdempotencyHr));
    }
    c.printers = parsePrinters(prefs.read(keys::kPrinters));
    c.onlyPin = isTrue(prefs.read(keys::kOnlyPin));
    // A missing key keeps the default of true, but any stored text other than "true" turns it off.
    if (const auto fiscal = prefs.read(keys::kFiscalMandatory)) c.fiscalMandatory = isTrue(fiscal);
    // The opposite reading to the flag above: only "false" turns it off, so an unknown text leaves
    // it on.
    if (const auto bills = prefs.read(keys::kPreReceiptEnabled)) {
        c.preReceiptEnabled = lowered(*bills) != "false";
    }
    c.forceCloseOrders = isTrue(prefs.read(keys::kForceCloseOrders));
    if (auto phone = prefs.read(keys::kShopPhone); phone && !trimmed(*phone).empty()) {
        c.shopPhone = std::move(phone);
    }
    c.kdsActiveMaxAgeHours =
        parseInt(prefs.read(keys::kKdsActiveMaxAgeHr)).value_or(c.kdsActiveMaxAgeHours);
    return c;
}

}  // namespace kelmor
