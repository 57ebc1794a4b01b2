/*
 * Finds the item list and the paging values in a cloud answer whose layout can vary.
 * readPageEnvelope drives the work: itemList picks the array, each object in it goes to the
 * caller's callback, then pageMeta picks one family of paging names. Missing paging values stay
 * empty until the end, where the defaults are filled in. The callback runs before the paging is
 * read, so a bad paging value throws after items were already delivered.
 */
#include "api_client/src/models/page_response.h"

#include "core/utils/json_text.h"
#include "core/utils/json_values.h"
#include "core/utils/logger.h"

#include <optional>
#include <string_view>

namespace kelmor::detail {

namespace {
const Logger kPageLog{"PageResponse"};

// A field is empty when the envelope does not name it. The defaults are left to readPageEnvelope,
// because the one for size needs the item count.
struct PageMeta {
    std::optional<std::int64_t> totalElements;
    std::optional<std::int64_t> totalPages;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> number;
};

// Guards the lookup against a value that is not an object, which simply has no members.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
    return object.is_object() ? json::find(object, key) : nullptr;
}

// A value of another kind counts as absent, which lets itemList move on to its next place.
const OrderedJson* arrayAt(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = member(object, key);
    return value && value->is_array() ? value : nullptr;
}

// The first array found wins, in the order "content", "data"."items", "data"."content", "data"
// itself, "items". An empty array also counts as found and stops the search.
const OrderedJson* itemList(const OrderedJson& envelope) {
    if (const OrderedJson* content = arrayAt(envelope, "content")) return content;
    if (const OrderedJson* data = member(envelope, "data")) {
        if (data->is_object()) {
            if (const OrderedJson* items = arrayAt(*data, "items")) return items;
            if (const OrderedJson* content = arrayAt(*data, "content")) return content;
        } else if (data->is_array()) {
            return data;
        }
    }
    return arrayAt(envelope, "items");
}

std::optional<std::int64_t> number(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    try {
        return json::readInteger(*value, key);
    } catch (DecodingError& e) {
        // Puts the key in front of the error's path, so the message tells which paging value
        // failed.
        e.prependPath(key);
        throw;
    }
}

// The first of the keys that is present.
std::optional<std::int64_t> firstOf(const OrderedJson& object,
                                    std::initializer_list<std::string_view> keys) {
    // A key that is present but unreadable throws out of the loop instead of giving way to the
    // next name.
    for (std::string_view key : keys) {
        if (auto value = number(object, key)) return value;
    }
    return std::nullopt;
}

// The object inside "data" goes before the one at the top level.
const OrderedJson* paginationObject(const OrderedJson& envelope) {
    if (const OrderedJson* data = member(envelope, "data"); data && data->is_object()) {
        if (const OrderedJson* p = member(*data, "pagination"); p && p->is_object()) return p;
    }
    const OrderedJson* p = member(envelope, "pagination");
    return p && p->is_object() ? p : nullptr;
}

PageMeta pageMeta(const OrderedJson& envelope) {
    PageMeta top{number(envelope, "totalElements"), number(envelope, "totalPages"),
                 number(envelope, "size"), number(envelope, "number")};
    // One value is enough to settle on these names, and the rest are not looked up elsewhere. With
    // "size" 20 beside a "pagination" object holding "pages" 5, totalPages stays empty here and
    // ends as 1. totalElements is not passed on, but its presence counts in this choice.
    if (top.totalElements || top.totalPages || top.size || top.number) return top;
    const OrderedJson* p = paginationObject(envelope);
    if (p == nullptr) {
        return {number(envelope, "total"), number(envelope, "pages"), number(envelope, "pageSize"),
                number(envelope, "page")};
    }
    return {number(*p, "total"), firstOf(*p, {"pages", "totalPages"}),
            firstOf(*p, {"limit", "pageSize", "size"}),
            firstOf(*p, {"page", "number"}).value_or(0)};
}

// Invalid UTF-8 is replaced, because the strict default of dump would throw while a skipped item
// is being logged and so fail the whole page.
std::string jsonText(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

PageShape readPageEnvelope(const OrderedJson& envelope,
                           const std::function<void(const OrderedJson&)>& readItem) {
    PageShape shape;
    std::int64_t raw = 0;
    if (const OrderedJson* items = itemList(envelope)) {
        for (const OrderedJson& item : *items) {
            // Counted before any test, so skipped items are included: one object and one bare
            // number give a size of 2 when the envelope names none.
            ++raw;
            if (!item.is_object()) {
                kPageLog.warning("PageResponse: skipping non-map item (" + jsonText(item) + ")");
                ++shape.skipped;
                continue;
            }
            const auto skip = [&](const std::string& error) {
                kPageLog.warning("PageResponse: skipping item due to parse error: " + error, error);
                kPageLog.fine("  offending item JSON: " + jsonText(item));
                ++shape.skipped;
            };
            try {
                readItem(item);
            } catch (const DecodingError& e) {
                // Anything derived from std::exception costs only the one item; a thrown value of
                // another type leaves the function.
                skip(e.describe());
            } catch (const std::exception& e) {
                skip(e.what());
            }
        }
    }
    const PageMeta meta = pageMeta(envelope);
    shape.totalPages = meta.totalPages.value_or(1);
    shape.size = meta.size.value_or(raw);
    shape.number = meta.number.value_or(0);
    return shape;
}

}  // namespace kelmor::detail
