#include "server/rest/routes/config_routes.h"

#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
QCoro::Task<HttpResponse> answerConfig(std::shared_ptr<const ConfigSwitches> s) {
    co_return jsonOk(
        OrderedJson{{"onlyPin", s->onlyPin},
                    {"preReceiptEnabled", s->preReceiptEnabled},
                    {"shopPhone", s->shopPhone ? OrderedJson(*s->shopPhone) : OrderedJson(nullptr)},
                    {"forceCloseOrders", s->forceCloseOrders}});
}
}  // namespace

Router buildConfigRouter(ConfigSwitches switches) {
    auto shared = std::make_shared<const ConfigSwitches>(std::move(switches));
    Router router;
    router.get("/api/v1/pos/config", [shared](HttpRequest) { return answerConfig(shared); });
    return router;
}

}  // namespace kelmor
