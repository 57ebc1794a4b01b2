/*
 * Records a return and answers with it as JSON. The required idempotency key is looked up first,
 * so a repeated request gets the stored return with 200 before its body is even read; an unknown
 * key goes on to record(). Both paths end in returnJson, so a first answer and a repeat have one
 * shape.
 */
#include "server/rest/routes/order_returns_route.h"

#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_return_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

OrderedJson returnJson(const OrderReturn& stored) {
    OrderedJson json = OrderedJson::object();
    json["id"] = stored.id;
    json["orderId"] = stored.orderId;
    json["reason"] = orders::textOrNull(stored.reason);
    json["returnedBy"] = orders::textOrNull(stored.returnedBy);
    json["restock"] = stored.restock;
    json["refundAmount"] = stored.refundAmount;
    json["cashRefund"] = stored.cashRefund;
    json["cardRefund"] = stored.cardRefund;
    json["cashierSessionId"] = orders::textOrNull(stored.cashierSessionId);
    json["lines"] = stored.lines;
    json["createdAt"] = stored.createdAt.toIsoString();
    // A default OrderedJson is null, so the key stays in the answer even when the return has no
    // syncedAt.
    json["syncedAt"] =
        stored.syncedAt ? OrderedJson(stored.syncedAt->toIsoString()) : OrderedJson();
    return json;
}

QCoro::Task<HttpResponse> recordReturn(std::shared_ptr<OrderReturnService> returns,
                                       HttpRequest request) {
    ReturnAsk ask;
    ask.orderId = request.param("id");
    ask.key = trimAscii(request.header("idempotency-key").value_or(""));
    // The key is trimmed before this check, so a header of spaces is refused like a missing one.
    if (ask.key.empty()) throw ApiException::badRequest("Idempotency-Key sarlavhasi majburiy");

    // A retry the idempotency stage no longer answers: the stored return, whatever the order
    // has become since.
    auto finding = returns->findByKey(ask.key);
    const std::optional<OrderReturn> stored = co_await std::move(finding);
    if (stored) co_return jsonOk(returnJson(*stored));

    ask.body = readJsonBody(request);
    ask.deviceId = request.header("x-device-id");
    auto recording = returns->record(std::move(ask));
    const RecordedReturn recorded = co_await std::move(recording);
    // record() can still report a replay after the lookup above found nothing. That also answers
    // 200; 201 is kept for a return this call made.
    co_return jsonResponse(recorded.replay ? 200 : 201, returnJson(recorded.stored));
}

}  // namespace

Handler buildOrderReturnsHandler(std::shared_ptr<OrderReturnService> returns) {
    return [returns](HttpRequest request) { return recordReturn(returns, std::move(request)); };
}

}  // namespace kelmor
