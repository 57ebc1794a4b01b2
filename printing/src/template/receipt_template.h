// The layout of one printed document type as the operator edits and stores it: an ordered list
// of named sections, each with its text style, spacing and dividers. Pure values; storage and
// the merge with a job's payload live elsewhere.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// Each is written in JSON by its member name.
KELMOR_ENUM(ReceiptSectionSize, normal, large, doubleSize, tripleSize);
KELMOR_ENUM(ReceiptAlign, left, center, right);
KELMOR_ENUM(ReceiptDivider, none, dashed, solid, dotted);

// One section's stored settings.
struct ReceiptSectionConfig {
    std::string id;
    bool enabled = true;
    std::int64_t order = 0;  // sections print in ascending order
    ReceiptSectionSize size = ReceiptSectionSize::normal;
    ReceiptAlign align = ReceiptAlign::left;
    bool bold = false;
    bool locked = false;  // a fiscal section of its catalogue, copied whenever a template is built
    int spaceAfter = 0;   // 0..3 blank lines after the section
    ReceiptDivider dividerAfter = ReceiptDivider::none;
    int itemSpaceAfter = 0;  // 0..3 blank lines after each item of a list section
    ReceiptDivider itemDivider = ReceiptDivider::none;
    std::optional<std::string> text;        // the operator's own text (the thanks line)
    std::optional<std::int64_t> rangeFrom;  // split table: fewest persons, 2 when absent
    std::optional<std::int64_t> rangeTo;    // split table: most persons, 16 when absent

    bool operator==(const ReceiptSectionConfig&) const = default;

    // Throws DecodingError when the section cannot be read: a missing or non-text "id", a
    // non-boolean switch, a non-number "order" or range, a non-text "text". Style names that
    // match no member and unreadable spacing take their defaults: an operator's old or foreign
    // layout should lose a style, never the whole template.
    static ReceiptSectionConfig fromJson(const OrderedJson& json);
    // The eleven keys from "id" to "itemDivider", then "text", "rangeFrom", "rangeTo" when set.
    OrderedJson toJson() const;
};

struct ReceiptTemplate {
    std::int64_t version = 1;
    PrintJobType type = PrintJobType::receipt;
    std::vector<ReceiptSectionConfig> sections;  // as stored: not necessarily sorted by order

    bool operator==(const ReceiptTemplate&) const = default;

    // Throws DecodingError for a value that is not an object, a non-text "type", a non-array
    // "sections", a non-number "version" or an unreadable section; callers that read stored or
    // received text treat the template as absent then. A "type" naming no job type reads as
    // receipt; section entries that are not objects are skipped.
    static ReceiptTemplate fromJson(const OrderedJson& json);
    // "version", "type", "sections".
    OrderedJson toJson() const;
};

// The line printed after a section or between items: "-", "=" or "." repeated `width` times;
// none for ReceiptDivider::none.
std::optional<std::string> dividerText(ReceiptDivider divider, int width);

}  // namespace kelmor

template <> struct std::hash<kelmor::ReceiptSectionConfig> {
    std::size_t operator()(const kelmor::ReceiptSectionConfig& section) const noexcept;
};
