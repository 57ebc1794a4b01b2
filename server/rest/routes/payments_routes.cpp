/*
 * Turns a terminal's HTTP requests into calls on the payment service and the results back into
 * JSON. For a POST, the body and two headers are gathered into one PaymentAsk, the service records
 * it, and the answer joins the payment's own keys with the state of its order. A GET answers one
 * order's payments as an array. The handlers share one immutable context, which is built with the
 * router and kept alive by the route closures.
 */
#include "server/rest/routes/payments_routes.h"

#include "server/features/payments/payment_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

struct PaymentsContext {
    bool forceCloseOrders = false;
    std::shared_ptr<PaymentService> payments;
};
using PaymentsCtxPtr = std::shared_ptr<const PaymentsContext>;

PaymentAsk readAsk(const HttpRequest& request, const OrderedJson& body, bool forceClose) {
    PaymentAsk ask;
    ask.orderId = bodyText(body, "orderId");
    ask.employeeId = bodyTrimmedText(body, "employeeId");
    ask.amount = bodyNumber(body, "amount");
    // Assigned straight from the JSON value, without one of the body readers; an absent key leaves
    // the field's default.
    if (const auto it = body.find("method"); it != body.end()) ask.method = *it;
    // A header that is absent or holds only blanks leaves deviceId as constructed.
    if (std::string device = trimAscii(request.header("x-device-id").value_or(""));
        !device.empty()) {
        ask.deviceId = std::move(device);
    }
    ask.id = bodyRecordId(body);
    ask.receivedAmount = bodyMoney(body, "receivedAmount");
    ask.changeAmount = bodyMoney(body, "changeAmount");
    ask.cardType = bodyText(body, "cardType");
    ask.referenceNumber = bodyText(body, "referenceNumber");
    ask.personName = bodyText(body, "personName");
    ask.debtorId = bodyTrimmedText(body, "debtorId");
    ask.debtorType = bodyText(body, "debtorType");
    ask.debtDueDate = bodyText(body, "debtDueDate");
    ask.debtNote = bodyText(body, "debtNote");
    ask.createdAt = bodyTime(body, "createdAt");
    // Passed on exactly as received, without the trimming the device id gets.
    ask.idempotencyKey = request.header("idempotency-key");
    // Comes from the server's own setup and not from the body, so a terminal cannot ask for it.
    ask.forceClose = forceClose;
    return ask;
}

// The payment's keys, then whether the order is closed and, when it is, the order as it is now.
OrderedJson paymentAnswer(const RecordedPayment& recorded) {
    OrderedJson answer = recorded.payment.toJson();
    answer["orderClosed"] = recorded.orderClosed;
    // For an open order both keys are left out. For a closed one both are present, as null when
    // the service gave no order or version.
    if (recorded.orderClosed) {
        answer["order"] = recorded.order ? recorded.order->toJson() : OrderedJson(nullptr);
        answer["version"] =
            recorded.version ? OrderedJson(*recorded.version) : OrderedJson(nullptr);
    }
    return answer;
}

QCoro::Task<HttpResponse> recordPayment(PaymentsCtxPtr ctx, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    // readAsk runs before record is called, so a body it refuses never reaches the service.
    auto recording = ctx->payments->record(readAsk(request, body, ctx->forceCloseOrders));
    const RecordedPayment recorded = co_await std::move(recording);
    // A replay is the stored payment as the first answer gave it.
    co_return jsonResponse(recorded.replay ? 200 : 201, paymentAnswer(recorded));
}

QCoro::Task<HttpResponse> listOrderPayments(PaymentsCtxPtr ctx, HttpRequest request) {
    auto listing = ctx->payments->listByOrder(request.param("orderId"));
    const std::vector<Payment> payments = co_await std::move(listing);
    // Starts as an array, so an order without payments answers [] and not null.
    OrderedJson answer = OrderedJson::array();
    for (const Payment& payment : payments)
        answer.push_back(payment.toJson());
    co_return jsonOk(answer);
}

}  // namespace

Router buildPaymentsRouter(PaymentsRoutesDeps deps) {
    const PaymentsCtxPtr c = std::make_shared<const PaymentsContext>(PaymentsContext{
        .forceCloseOrders = deps.forceCloseOrders, .payments = std::move(deps.payments)});
    // The context and the request go to the handler by value, so the coroutine owns both while it
    // is suspended. References would dangle as soon as this closure returned.
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(PaymentsCtxPtr, HttpRequest)) -> Handler {
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };
    Router router;
    router.post("/", route(&recordPayment));
    router.get("/order/<orderId>", route(&listOrderPayments));
    return router;
}

}  // namespace kelmor
