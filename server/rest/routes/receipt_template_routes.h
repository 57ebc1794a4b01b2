// GET "/api/v1/pos/receipt-templates": the operator's layouts of the bill, the receipt and the
// kitchen ticket, for terminals that print by themselves. Read-only.
#pragma once

#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"
#include "server/rest/router.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace kelmor {

// The stored template of a document type, or none.
using ReceiptTemplateLoader =
    std::function<QCoro::Task<std::optional<ReceiptTemplate>>(PrintJobType)>;

// Absolute paths: mount at "/". Without a loader every answer is {"templates": {}}.
Router buildReceiptTemplateRouter(ReceiptTemplateLoader loader);

}  // namespace kelmor
