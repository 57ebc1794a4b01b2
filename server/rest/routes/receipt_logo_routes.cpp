/*
 * Serves two logos through one handler that differs only in the callback it is given. The
 * snapshot's bits are encoded for the wire and sent with its flag; absent bits and bits that fail
 * to encode both give a null logo in a successful answer.
 */
#include "server/rest/routes/receipt_logo_routes.h"

#include "core/utils/logger.h"
#include "printing/src/logo/logo_raster.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace kelmor {

namespace {
const Logger kReceiptLogoRoutesLog{"rest.receipt_logo"};

QCoro::Task<HttpResponse> answerLogo(std::function<LogoSnapshot()> source) {
    const LogoSnapshot logo = source ? source() : LogoSnapshot{};
    std::optional<OrderedJson> wire;
    if (logo.bits) wire = encodeLogoBitsForWire(*logo.bits);
    // Only bits that were there and failed are logged; having no logo is not.
    if (!wire && logo.bits)
        kReceiptLogoRoutesLog.fine("a logo raster that does not encode is sent as none");
    // The flag is passed on independently of the encoding, so "ready" can be true beside a null
    // logo.
    co_return jsonOk(OrderedJson{{"ready", logo.ready},
                                 {"logo", wire ? std::move(*wire) : OrderedJson(nullptr)}});
}

}  // namespace

Router buildReceiptLogoRouter(ReceiptLogoSources sources) {
    auto shared = std::make_shared<const ReceiptLogoSources>(std::move(sources));
    Router router;
    router.get("/api/v1/pos/receipt-logo",
               [shared](HttpRequest) { return answerLogo(shared->receiptLogo); });
    router.get("/api/v1/pos/receipt-footer-logo",
               [shared](HttpRequest) { return answerLogo(shared->footerLogo); });
    return router;
}

}  // namespace kelmor
