/*
 * Loads the menu along two routes. Variants and modifier groups use the shared list helper, which
 * wants a bare array and fails on an element it cannot read. The other lists accept several body
 * shapes: products are put into a page envelope for PageResponse, while combos, categories and
 * stations pass through coerceList, which finds the array, and then objectItems, which decodes it.
 * A body of unknown shape is logged with a preview instead of being rejected here.
 */
#include "api_client/src/endpoints/menu_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"
#include "api_client/src/path_segment.h"
#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kLog{"MenuEndpoint"};

// Null for a missing key and for a value that is not an array alike, so coerceList simply tries
// the next place.
const OrderedJson* arrayMember(const OrderedJson& object, const char* key) {
    const OrderedJson* value = json::find(object, key);
    return value && value->is_array() ? value : nullptr;
}

// The cloud has answered these lists bare, under "data", "items" or "content", and inside a
// "data" object; anything else reads as no items.
OrderedJson coerceList(const OrderedJson& body) {
    // The first array found wins, even an empty one, and returns without a warning. For {"data":
    // {"items": [1]}, "content": [2]} that is the inner [1].
    if (body.is_array()) return body;
    if (body.is_object()) {
        if (const OrderedJson* data = json::find(body, "data")) {
            if (data->is_array()) return *data;
            // A "data" object that holds no list does not end the search; the outer "items" and
            // "content" are still tried.
            if (data->is_object()) {
                if (const OrderedJson* items = arrayMember(*data, "items")) return *items;
                if (const OrderedJson* content = arrayMember(*data, "content")) return *content;
            }
        }
        if (const OrderedJson* items = arrayMember(body, "items")) return *items;
        if (const OrderedJson* content = arrayMember(body, "content")) return *content;
    }
    // The line names categories for every list: log readers search for this one text.
    kLog.warning("categories: unable to coerce body to list, type=" +
                 std::string(json::typeName(body)) + ", preview=" + endpoint::preview(body));
    return OrderedJson::array();
}

// Expects an array, which coerceList guarantees. Elements that are not objects are dropped without
// a count or a log line, so [7, {...}] gives one item; an exception from read passes through and
// loses the whole list.
template <class T, class Read> std::vector<T> objectItems(const OrderedJson& list, Read read) {
    std::vector<T> out;
    for (const OrderedJson& item : list) {
        if (item.is_object()) out.push_back(read(item));
    }
    return out;
}

}  // namespace

MenuEndpoint::MenuEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<PageResponse<PosProductDto>> MenuEndpoint::products(int page) const {
    CloudRequestOptions options;
    options.query = {{"page", std::to_string(page)}, {"size", "100"}};
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/products", options);
    const CloudResponse r = co_await std::move(call);
    const OrderedJson& body = endpoint::okBody(r, "Failed to load products: ");
    // Starts as an empty object, so a body of unexpected kind still reaches fromJson as an
    // envelope without members.
    OrderedJson envelope = OrderedJson::object();
    if (body.is_array()) {
        // A bare array carries no paging values, so its own length stands as the total: 30
        // products give a totalElements of 30.
        envelope["content"] = body;
        envelope["totalElements"] = body.size();
    } else if (body.is_object()) {
        envelope = body;
    } else {
        kLog.warning("products: unexpected response type " + std::string(json::typeName(body)) +
                     ", preview=" + endpoint::preview(body));
    }
    auto result = PageResponse<PosProductDto>::fromJson(envelope, &PosProductDto::fromJson);
    // The skipped count separates a page that had nothing to read from one whose items all failed
    // to parse; the latter gets the second warning.
    if (result.content.empty() && result.skipped == 0) {
        kLog.warning("products page " + std::to_string(page) +
                     " returned no items — raw body preview: " + endpoint::preview(body));
    } else if (result.skipped > 0) {
        kLog.warning("products page " + std::to_string(page) + ": " +
                     std::to_string(result.skipped) + " item(s) skipped due to parse errors");
    }
    co_return result;
}

QCoro::Task<std::vector<ProductVariantDto>>
MenuEndpoint::productVariants(std::string productId) const {
    return endpoint::getObjectList<ProductVariantDto>(
        client_->http(), basePath_ + "/products/" + pathSegment(productId) + "/variants",
        "Failed to load variants: ", &ProductVariantDto::fromJson);
}

QCoro::Task<std::vector<ModifierGroupDto>>
MenuEndpoint::productModifierGroups(std::string productId) const {
    return endpoint::getObjectList<ModifierGroupDto>(
        client_->http(), basePath_ + "/products/" + pathSegment(productId) + "/modifier-groups",
        "Failed to load modifier groups: ", &ModifierGroupDto::fromJson);
}

QCoro::Task<std::vector<PosComboDto>> MenuEndpoint::combos() const {
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/combos");
    const CloudResponse r = co_await std::move(call);
    // The status is not checked here, unlike in the two methods below: a 404 with a null body
    // reaches coerceList, which logs it and gives an empty list.
    co_return objectItems<PosComboDto>(coerceList(r.body), &PosComboDto::fromJson);
}

QCoro::Task<std::vector<CategoryDto>> MenuEndpoint::categories() const {
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/categories");
    const CloudResponse r = co_await std::move(call);
    // A reference into r, which therefore has to stay in scope until coerceList has copied the
    // list out.
    const OrderedJson& body = endpoint::okBody(r, "Failed to load categories: ");
    co_return objectItems<CategoryDto>(coerceList(body), &CategoryDto::fromJson);
}

QCoro::Task<std::vector<StationDto>> MenuEndpoint::stations() const {
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/stations");
    const CloudResponse r = co_await std::move(call);
    // Checked before coerceList, which would otherwise turn a failed call into an empty list that
    // looks like a branch without stations.
    const OrderedJson& body = endpoint::okBody(r, "Failed to load stations: ");
    co_return objectItems<StationDto>(coerceList(body), &StationDto::fromJson);
}

}  // namespace kelmor
