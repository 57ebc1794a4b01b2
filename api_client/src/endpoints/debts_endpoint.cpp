/*
 * Walks the transaction pages in order from page 0 and gathers them into one manifest. Each page
 * passes the status and body checks before its items are appended, and an exception on a later
 * page discards what the earlier ones gave. Of the ways the loop can end, only the size limit
 * marks the result truncated.
 */
#include "api_client/src/endpoints/debts_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"
#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kDebtsLog{"DebtsEndpoint"};

constexpr int kDebtsPageSize = 500;
// Compared after a whole page is added, so the manifest can exceed it: pages of 499 give 4990
// after ten and stop at 5489 after eleven.
constexpr std::size_t kLimit = 5000;

}  // namespace

DebtsEndpoint::DebtsEndpoint(std::shared_ptr<CloudClient> client, std::string basePath,
                             const Clock& clock)
    : client_(std::move(client)), basePath_(std::move(basePath)), clock_(&clock) {}

QCoro::Task<DebtManifest> DebtsEndpoint::manifest() const {
    const std::string path = basePath_ + "/transactions";
    const Clock& clock = *clock_;
    const auto read = [&clock](const OrderedJson& item) {
        return DebtTransaction::fromJson(item, clock);
    };
    DebtManifest out;
    for (int page = 0;; ++page) {
        CloudRequestOptions options;
        options.query = {{"page", std::to_string(page)}, {"size", std::to_string(kDebtsPageSize)}};
        QCoro::Task<CloudResponse> call = client_->http().get(path, options);
        const CloudResponse r = co_await std::move(call);
        const OrderedJson& envelope = endpoint::asObject(
            endpoint::okBody(r, "Failed to load debt manifest: "), "debt manifest");
        // Stays 0 when the page has no "content", which ends the loop below.
        std::size_t onPage = 0;
        if (const OrderedJson* content = json::find(envelope, "content")) {
            std::vector<DebtTransaction> items = dto::readObjects<DebtTransaction>(
                endpoint::asArray(*content, "content"), "content", read);
            onPage = items.size();
            for (DebtTransaction& t : items)
                out.transactions.push_back(std::move(t));
        }
        const OrderedJson* last = json::find(envelope, "last");
        // A "last" of the wrong kind is an error rather than a silent end of the pull.
        if (last && !last->is_boolean()) json::throwWrongType("last", "true or false", *last);
        // Tested before the limit, so exactly 5000 transactions whose tenth page is marked last
        // are complete. The check for an empty page keeps a cloud that always answers "last":
        // false from being asked forever.
        if (last == nullptr || last->get<bool>() || onPage == 0) co_return out;
        if (out.transactions.size() >= kLimit) {
            out.truncated = true;
            kDebtsLog.warning("DebtsEndpoint.manifest: stopped after " +
                              std::to_string(out.transactions.size()) +
                              " transactions with more pages left; the manifest "
                              "is truncated");
            co_return out;
        }
    }
}

}  // namespace kelmor
