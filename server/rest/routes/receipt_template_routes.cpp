/*
 * Collects the stored templates of three print job types into one JSON object keyed by type name.
 * The loader is awaited for one type after another, and what it finds is reconciled with the
 * catalogue before it is serialised. A type with nothing stored, or one that throws on the way,
 * simply has no key, and the answer still succeeds.
 */
#include "server/rest/routes/receipt_template_routes.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace kelmor {

namespace {
const Logger kReceiptTemplateRoutesLog{"receipt_template_routes"};

constexpr PrintJobType kAnsweredTypes[] = {PrintJobType::preReceipt, PrintJobType::receipt,
                                           PrintJobType::kitchenTicket};

QCoro::Task<HttpResponse> answerTemplates(std::shared_ptr<const ReceiptTemplateLoader> loader) {
    OrderedJson templates = OrderedJson::object();
    for (const PrintJobType type : kAnsweredTypes) {
        // This tests the function, not the pointer. Calling an empty one would throw for each type
        // and log three failures.
        if (!*loader) break;
        // One unreadable type must not cost the terminal the others.
        try {
            const std::optional<ReceiptTemplate> stored = co_await (*loader)(type);
            if (!stored) continue;
            // Answered in catalogue order; the stored copy is left for the editor to replace.
            templates[std::string(enumName(type))] =
                ReceiptTemplateCatalog::reconcile(*stored, type).toJson();
        } catch (...) {
            kReceiptTemplateRoutesLog.fine("receipt template " + std::string(enumName(type)) +
                                           " left out: " + currentExceptionText());
        }
    }
    co_return jsonOk(OrderedJson{{"templates", std::move(templates)}});
}

}  // namespace

Router buildReceiptTemplateRouter(ReceiptTemplateLoader loader) {
    // Each request's coroutine holds its own pointer to the loader, which keeps the function alive
    // across the awaits.
    auto shared = std::make_shared<const ReceiptTemplateLoader>(std::move(loader));
    Router router;
    router.get("/api/v1/pos/receipt-templates",
               [shared](HttpRequest) { return answerTemplates(shared); });
    return router;
}

}  // namespace kelmor
