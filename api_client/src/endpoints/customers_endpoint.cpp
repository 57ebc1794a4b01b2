/*
 * Fetches a single page of customers, fills in missing update times so that the items can be
 * decoded, and judges from the envelope whether the cloud holds more. The order matters: status
 * and body are checked before anything is read, and the number of customers decoded is what the
 * paging fields are then compared with.
 */
#include "api_client/src/endpoints/customers_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"
#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kCustomersLog{"CustomersEndpoint"};

// Both the size asked for and the mark of a full page in moreThanRead; the fallback there holds
// only while the two are the same.
constexpr std::int64_t kPageSize = 200;

// More customers than the one page read: the envelope says so ("last", the totals), or, when
// it says nothing, the page came back full.
bool moreThanRead(const OrderedJson& envelope, std::int64_t read) {
    const OrderedJson* last = json::find(envelope, "last");
    // A boolean "last" decides alone, even against the totals; a value of another kind is passed
    // over.
    if (last && last->is_boolean()) return !last->get<bool>();
    bool told = false;
    if (const OrderedJson* total = json::find(envelope, "totalElements");
        total && total->is_number()) {
        told = true;
        if (total->get<double>() > static_cast<double>(read)) return true;
    }
    if (const OrderedJson* pages = json::find(envelope, "totalPages");
        pages && pages->is_number()) {
        told = true;
        if (pages->get<double>() > 1) return true;
    }
    // With 200 read, a totalElements of 200 sets told and the list counts as complete; with
    // neither total given, the same 200 count as cut.
    return !told && read >= kPageSize;
}

}  // namespace

CustomersEndpoint::CustomersEndpoint(std::shared_ptr<CloudClient> client, std::string basePath,
                                     const Clock& clock)
    : client_(std::move(client)), basePath_(std::move(basePath)), clock_(&clock) {}

QCoro::Task<CustomerList> CustomersEndpoint::list() const {
    CloudRequestOptions options;
    options.query = {{"size", std::to_string(kPageSize)}};
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_, options);
    const CloudResponse r = co_await std::move(call);
    const OrderedJson& envelope =
        endpoint::asObject(endpoint::okBody(r, "Failed to load customers: "), "customers");
    CustomerList out;
    const OrderedJson* content = json::find(envelope, "content");
    // Leaves before the totals are looked at, so truncated stays false.
    if (content == nullptr) co_return out;
    // Read once, so customers lacking both times on this page share one value.
    const std::string now = clock_->now().toIsoString();
    out.customers = dto::readObjects<Customer>(
        endpoint::asArray(*content, "content"), "content", [&now](const OrderedJson& item) {
            // Tests for the key alone: an "updatedAt" that is present but null goes to fromJson
            // unchanged.
            if (!item.contains("updatedAt")) {
                OrderedJson copy = item;
                const OrderedJson* created = json::find(item, "createdAt");
                copy["updatedAt"] = created ? *created : OrderedJson(now);
                return Customer::fromJson(copy);
            }
            return Customer::fromJson(item);
        });
    out.truncated = moreThanRead(envelope, static_cast<std::int64_t>(out.customers.size()));
    if (out.truncated) {
        kCustomersLog.warning("CustomersEndpoint.list: only the first " +
                              std::to_string(out.customers.size()) +
                              " customers were read; the list is truncated");
    }
    co_return out;
}

}  // namespace kelmor
