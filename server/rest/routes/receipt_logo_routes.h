// GET "/api/v1/pos/receipt-logo" and "/api/v1/pos/receipt-footer-logo": the header and footer
// logos as ready-to-print raster bits, for terminals that print by themselves. Read-only.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/rest/router.h"

#include <functional>
#include <memory>

namespace kelmor {

// A logo state as the routes need it: its bits map ({"width", "height", "bits"}; null when there
// is none) and its flag (the header logo's "ready", the footer logo's "loaded").
struct LogoSnapshot {
    std::shared_ptr<const OrderedJson> bits;
    bool ready = false;
};

struct ReceiptLogoSources {
    std::function<LogoSnapshot()> footerLogo;
    std::function<LogoSnapshot()> receiptLogo;
};

// Absolute paths: mount at "/". A missing function answers a logo that is not ready.
Router buildReceiptLogoRouter(ReceiptLogoSources sources);

}  // namespace kelmor
