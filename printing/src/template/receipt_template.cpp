/*
 * Turns receipt layouts into JSON and back, and supplies the divider lines and the section hash.
 * Reading is tolerant for looks and strict for the rest: style names and spacing fall back to
 * defaults inside the small readers at the top, while a wrongly typed switch, number or text
 * throws out of the whole read. The template reader calls the section reader once for each object
 * in "sections", and the writers mirror that nesting. The functions share no state, so they can be
 * called in any order.
 */
#include "printing/src/template/receipt_template.h"

#include "core/models/money_json.h"
#include "core/utils/json_values.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

namespace kelmor {

namespace {

// Upper end of the spacing range; the notifier clamps edits to the same 0..3, so a change here has
// to be made there too.
constexpr int kMaxSpacing = 3;

// Truncates toward zero within the range: 2.9 gives 2, 7 gives 3, -1 gives 0.
int clampSpacing(double value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // as 0.
    if (!(value > 0)) return 0;
    // Tested before the cast, because converting a double that does not fit an int is undefined
    // behaviour.
    if (value >= kMaxSpacing) return kMaxSpacing;
    return static_cast<int>(value);
}

// A decimal integer with an optional sign, blanks around it allowed; none for anything else.
// Only the clamped result matters, so a value too long for an integer saturates.
std::optional<double> decimalInteger(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    bool negative = false;
    // The sign is taken here because std::from_chars does not accept a leading plus.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Blank text and a lone sign both end here.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits must reach the end of the text: "2.5" stops at the point and gives none, so as text
    // it reads as spacing 0, while the JSON number 2.5 reads as 2.
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) return negative ? -1.0 : double(kMaxSpacing);
    if (error != std::errc()) return std::nullopt;
    return negative ? -static_cast<double>(value) : static_cast<double>(value);
}

// Spacing never fails: a number is truncated, a decimal text read, anything else is 0; then
// brought into 0..3.
int readSpacing(const OrderedJson& section, std::string_view key) {
    const OrderedJson* value = json::find(section, key);
    if (value == nullptr) return 0;
    if (value->is_number()) return clampSpacing(value->get<double>());
    if (value->is_string()) {
        if (const auto parsed = decimalInteger(value->get_ref<const std::string&>()))
            return clampSpacing(*parsed);
    }
    return 0;
}

// The member named exactly by the text; the default for anything else.
template <class E> E readStyle(const OrderedJson& section, std::string_view key, E fallback) {
    // A missing key, a value that is not text and an unknown name all end in the fallback, so
    // "size": "huge" gives normal instead of an error.
    const auto it = section.find(key);
    if (it == section.end() || !it->is_string()) return fallback;
    return enumFromName<E>(it->template get_ref<const std::string&>()).value_or(fallback);
}

// Only a key that is not found takes the fallback; a value of the wrong type throws, unlike in the
// style and spacing readers.
bool readSwitch(const OrderedJson& section, std::string_view key, bool fallback) {
    const OrderedJson* value = json::find(section, key);
    if (value == nullptr) return fallback;
    return money_json::atKey(key, [&] { return json::readFlag(*value, key); });
}

// Keeps "not given" apart from 0, so each caller picks its own default or stores the absence, as
// the range bounds do.
std::optional<std::int64_t> readOptionalInteger(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    return money_json::atKey(key, [&] { return json::readInteger(*value, key); });
}

// Mixes one value into the running seed. The shifted copies of the seed make the result depend on
// the order of the calls, so two fields that swap their values usually hash differently.
template <class T> void combine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

ReceiptSectionConfig ReceiptSectionConfig::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "ReceiptSectionConfig");
    ReceiptSectionConfig s;
    s.id = money_json::readId(json, "id");
    s.enabled = readSwitch(json, "enabled", true);
    // Taken as stored, not derived from the position in the array, so repeated or gapped orders
    // are kept.
    s.order = readOptionalInteger(json, "order").value_or(0);
    s.size = readStyle(json, "size", ReceiptSectionSize::normal);
    s.align = readStyle(json, "align", ReceiptAlign::left);
    s.bold = readSwitch(json, "bold", false);
    s.locked = readSwitch(json, "locked", false);
    s.spaceAfter = readSpacing(json, "spaceAfter");
    s.dividerAfter = readStyle(json, "dividerAfter", ReceiptDivider::none);
    s.itemSpaceAfter = readSpacing(json, "itemSpaceAfter");
    s.itemDivider = readStyle(json, "itemDivider", ReceiptDivider::none);
    s.text = money_json::readOptionalText(json, "text");
    s.rangeFrom = readOptionalInteger(json, "rangeFrom");
    s.rangeTo = readOptionalInteger(json, "rangeTo");
    return s;
}

OrderedJson ReceiptSectionConfig::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["enabled"] = enabled;
    out["order"] = order;
    out["size"] = std::string(enumName(size));
    out["align"] = std::string(enumName(align));
    out["bold"] = bold;
    out["locked"] = locked;
    out["spaceAfter"] = spaceAfter;
    out["dividerAfter"] = std::string(enumName(dividerAfter));
    out["itemSpaceAfter"] = itemSpaceAfter;
    out["itemDivider"] = std::string(enumName(itemDivider));
    // Optional keys are left out when unset, so they read back as unset; an empty text that is set
    // is still written.
    if (text) out["text"] = *text;
    if (rangeFrom) out["rangeFrom"] = *rangeFrom;
    if (rangeTo) out["rangeTo"] = *rangeTo;
    return out;
}

ReceiptTemplate ReceiptTemplate::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "ReceiptTemplate");
    ReceiptTemplate t;
    t.version = readOptionalInteger(json, "version").value_or(1);
    if (const auto type = money_json::readOptionalText(json, "type"))
        t.type = enumFromName<PrintJobType>(*type).value_or(PrintJobType::receipt);
    // Without "sections" the list stays empty, and reconciling with a catalogue that has entries
    // then fills in their defaults.
    if (const OrderedJson* sections = json::find(json, "sections")) {
        if (!sections->is_array()) json::throwWrongType("sections", "an array", *sections);
        std::size_t index = 0;
        for (const OrderedJson& entry : *sections) {
            if (entry.is_object()) {
                money_json::atKey("sections[" + std::to_string(index) + "]", [&] {
                    t.sections.push_back(ReceiptSectionConfig::fromJson(entry));
                });
            }
            // Skipped entries are counted too, so in [5, {...}] the object is read under
            // "sections[1]", its real place in the array.
            ++index;
        }
    }
    return t;
}

OrderedJson ReceiptTemplate::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["version"] = version;
    out["type"] = std::string(enumName(type));
    OrderedJson list = OrderedJson::array();
    for (const ReceiptSectionConfig& section : sections)
        list.push_back(section.toJson());
    out["sections"] = std::move(list);
    return out;
}

std::optional<std::string> dividerText(ReceiptDivider divider, int width) {
    // A negative width counts as 0 and gives an empty line, which is not the same as no line at
    // all.
    const auto count = static_cast<std::size_t>(std::max(width, 0));
    switch (divider) {
        case ReceiptDivider::none: return std::nullopt;
        case ReceiptDivider::dashed: return std::string(count, '-');
        case ReceiptDivider::solid: return std::string(count, '=');
        case ReceiptDivider::dotted: return std::string(count, '.');
    }
    // Reached only by a value outside the enum's members.
    return std::nullopt;
}

}  // namespace kelmor

// Covers the same fields as the defaulted equality, so equal sections hash equally. A field that
// equality ignored must not be added here, or equal sections could hash apart.
std::size_t std::hash<kelmor::ReceiptSectionConfig>::operator()(
    const kelmor::ReceiptSectionConfig& s) const noexcept {
    std::size_t seed = 0;
    kelmor::combine(seed, s.id);
    kelmor::combine(seed, s.enabled);
    kelmor::combine(seed, s.order);
    kelmor::combine(seed, static_cast<int>(s.size));
    kelmor::combine(seed, static_cast<int>(s.align));
    kelmor::combine(seed, s.bold);
    kelmor::combine(seed, s.locked);
    kelmor::combine(seed, s.spaceAfter);
    kelmor::combine(seed, static_cast<int>(s.dividerAfter));
    kelmor::combine(seed, s.itemSpaceAfter);
    kelmor::combine(seed, static_cast<int>(s.itemDivider));
    kelmor::combine(seed, s.text);
    kelmor::combine(seed, s.rangeFrom);
    kelmor::combine(seed, s.rangeTo);
    return seed;
}
