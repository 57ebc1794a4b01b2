#include "server/rest/routes/config_routes.h"

#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
struct ConfigSources {
    std::function<bool()> forceCloseOrders, onlyPin, preReceiptEnabled;
    std::function<std::optional<std::string>()> shopPhone;
};

QCoro::Task<HttpResponse> answerConfig(std::shared_ptr<const ConfigSources> s) {
    const auto phone = s->shopPhone();
    co_return jsonOk(OrderedJson{{"onlyPin", s->onlyPin()},
                                 {"preReceiptEnabled", s->preReceiptEnabled()},
                                 {"shopPhone", phone ? OrderedJson(*phone) : OrderedJson(nullptr)},
                                 {"forceCloseOrders", s->forceCloseOrders()}});
}
}  // namespace

Router buildConfigRouter(std::function<bool()> forceCloseOrders, std::function<bool()> onlyPin,
                         std::function<bool()> preReceiptEnabled,
                         std::function<std::optional<std::string>()> shopPhone) {
    auto sources = std::make_shared<const ConfigSources>(
        ConfigSources{std::move(forceCloseOrders), std::move(onlyPin), std::move(preReceiptEnabled),
                      std::move(shopPhone)});
    Router router;
    router.get("/api/v1/pos/config", [sources](HttpRequest) { return answerConfig(sources); });
    return router;
}

}  // namespace kelmor
