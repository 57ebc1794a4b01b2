/*
 * Pulls a paged list into one RawItemList, with the same loop serving recipes and ingredients;
 * only the path and the name used in the log differ. Each page is requested after the one before
 * it has been checked and its items copied out, so the list keeps the order of the cloud. An
 * exception on any page discards what was gathered so far.
 */
#include "api_client/src/endpoints/recipes_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"
#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kRecipesLog{"RecipesEndpoint"};

constexpr std::size_t kRecipesPageSize = 200;
// Bounds a pull whose end is never signalled: 100 pages of 200 items are 20,000 items.
constexpr int kPages = 100;

// Takes the client and the strings by value, so the coroutine frame owns them and a suspended pull
// does not depend on the endpoint object staying alive.
QCoro::Task<RawItemList> fetchAll(std::shared_ptr<CloudClient> client, std::string path,
                                  std::string operation) {
    RawItemList out;
    const std::string failure = "Failed to load " + path + ": ";
    for (int page = 0; page < kPages; ++page) {
        CloudRequestOptions options;
        options.query = {{"page", std::to_string(page)},
                         {"size", std::to_string(kRecipesPageSize)}};
        QCoro::Task<CloudResponse> call = client->http().get(path, options);
        const CloudResponse r = co_await std::move(call);
        // Must come before okBody, so that 401 and 403 surface as a refusal and not as a general
        // failed call.
        endpoint::throwIfRefused(r, path);
        const OrderedJson& envelope = endpoint::asObject(endpoint::okBody(r, failure), path);
        std::size_t onPage = 0;
        // An envelope without "content" counts as an empty page, which ends the pull below.
        if (const OrderedJson* content = json::find(envelope, "content")) {
            for (const OrderedJson& item : endpoint::asArray(*content, "content")) {
                // Called only for its check; the index restarts on each page, so "content[3]" is
                // the fourth item of the current page.
                endpoint::asObject(item, "content[" + std::to_string(onPage) + "]");
                out.items.push_back(item);
                ++onPage;
            }
        }
        const OrderedJson* last = json::find(envelope, "last");
        const bool markedLast = last && last->is_boolean() && last->get<bool>();
        // A short page ends the pull even without the mark: 450 items arrive as 200, 200 and 50,
        // and the third page is the last one asked for.
        if (markedLast || onPage < kRecipesPageSize) co_return out;
    }
    out.truncated = true;
    kRecipesLog.warning("RecipesEndpoint." + operation + ": stopped after " +
                        std::to_string(kPages) + " pages (" + std::to_string(out.items.size()) +
                        " items) of " + path + " with more left; the list is truncated");
    co_return out;
}

}  // namespace

RecipesEndpoint::RecipesEndpoint(std::shared_ptr<CloudClient> client, std::string recipesPath,
                                 std::string ingredientsPath)
    : client_(std::move(client)), recipesPath_(std::move(recipesPath)),
      ingredientsPath_(std::move(ingredientsPath)) {}

QCoro::Task<RawItemList> RecipesEndpoint::fetchRecipes() const {
    return fetchAll(client_, recipesPath_, "fetchRecipes");
}

QCoro::Task<RawItemList> RecipesEndpoint::fetchIngredients() const {
    return fetchAll(client_, ingredientsPath_, "fetchIngredients");
}

}  // namespace kelmor
