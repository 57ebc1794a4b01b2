#include "server/rest/routes/config_routes.h"

#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
HttpResponse configAnswer(const ConfigSwitches& s) {
    return jsonOk(
        OrderedJson{{"onlyPin", s.onlyPin},
                    {"preReceiptEnabled", s.preReceiptEnabled},
                    {"shopPhone", s.shopPhone ? OrderedJson(*s.shopPhone) : OrderedJson(nullptr)},
                    {"forceCloseOrders", s.forceCloseOrders}});
}

QCoro::Task<HttpResponse> answerConfig(std::shared_ptr<const HttpResponse> answer) {
    HttpResponse copy = *answer;  // the shared answer stays whole for the next request
    co_return copy;
}
}  // namespace

// The switches only change with a new server, so the answer is made once: terminals ask for it
// often, and each of them used to pay for encoding the same document again.
Router buildConfigRouter(ConfigSwitches switches) {
    auto answer = std::make_shared<const HttpResponse>(configAnswer(switches));
    Router router;
    router.get("/api/v1/pos/config", [answer](HttpRequest) { return answerConfig(answer); });
    return router;
}

}  // namespace kelmor
