// The printing services of the container: the operator's receipt templates, the two receipt
// logos, the shop header of receipts and the print dispatcher service on the event bus.
#pragma once

#include "core/rules/shop_receipt_identity.h"
#include "server/bootstrap/service_container.h"

namespace kelmor {

class FooterLogoNotifier;
class PersistentReceiptTemplateStore;
class PrintDispatcherService;
class ReceiptLogoNotifier;

// The templates kept in the preferences store.
const ServiceDef<PersistentReceiptTemplateStore>& receiptTemplateStoreProvider();
// The header logo (from the cached POS settings' "logoUrl"); its start-up runs in the
// background from the first use.
const ServiceDef<ReceiptLogoNotifier>& receiptLogoProvider();
// The footer logo the operator picked; its stored value is read in the background from the
// first use.
const ServiceDef<FooterLogoNotifier>& footerLogoProvider();
// The shop block of receipts as the configuration and the cached cloud data give it now.
ShopReceiptIdentity currentShopReceiptIdentity(ServiceContainer& container);
// The dispatcher over the printer groups, started; its printers follow every change of the
// groups, and the bill switch the configuration of the moment. A reload of the configuration
// does not rebuild it; disposing it stops it (waiting jobs are reported failed).
const ServiceDef<PrintDispatcherService>& printDispatcherProvider();

}  // namespace kelmor
