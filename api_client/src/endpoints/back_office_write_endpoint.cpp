/*
 * Creates a back-office room with a single POST through the client's mutate call and turns the
 * answer into the new room's id. A refusal may come back as a plain response or inside a
 * CloudClientError; both are brought to the same status check, so callers see one kind of failure
 * for either.
 */
#include "api_client/src/endpoints/back_office_write_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

namespace {

std::string idText(const OrderedJson& id) {
    return id.is_string() ? id.get<std::string>() : endpoint::bodyText(id);
}

}  // namespace

BackOfficeWriteEndpoint::BackOfficeWriteEndpoint(std::shared_ptr<CloudClient> client)
    : client_(std::move(client)) {}

QCoro::Task<std::string> BackOfficeWriteEndpoint::createRoom(OrderedJson request,
                                                             std::string idempotencyKey) const {
    const std::string path = kRoomsPath;
    // The body and the key are moved out of the parameters here and must not be read afterwards;
    // path is not moved, because the messages below still use it.
    CloudWrite write{.method = "POST",
                     .path = path,
                     .idempotencyKey = std::move(idempotencyKey),
                     .data = std::move(request),
                     .disableRetry = true};
    CloudResponse r;
    try {
        QCoro::Task<CloudResponse> call = client_->mutate(std::move(write));
        r = co_await std::move(call);
    } catch (const CloudClientError& e) {
        // A server error is a failed write like any other refusal; without an answer the
        // client's own error says more.
        if (!e.response()) throw;
        // Copied, because the exception ends with this handler while r is read after it.
        r = *e.response();
    }
    if (r.status < 200 || r.status > 299) {
        throw CloudCallFailed("POST " + path + " failed: " + std::to_string(r.status) + " " +
                                  endpoint::bodyText(r.body),
                              r.status);
    }
    // A body that is not an object, null included, counts as having no id.
    const OrderedJson* id = r.body.is_object() ? json::find(r.body, "id") : nullptr;
    if (id == nullptr) {
        throw CloudCallFailed(
            "POST " + path + ": response has no id (" + endpoint::bodyText(r.body) + ")", r.status);
    }
    co_return idText(*id);
}

}  // namespace kelmor
