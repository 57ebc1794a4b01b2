// Fiscal sale and refund receipts as the LAN server asks for them: a terminal's paid cart goes
// in, the fiscal module's receipt (or the reason there is none) comes out. The fiscal wing's
// sale receipt service does the work.
#pragma once

#include "fiscal_client/rahmat/rahmat_models.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// One line of the cart as the terminal sent it; money in sum.
struct SaleCartItem {
    std::string productId;
    std::string productName;
    std::string mxik;  // product classification code
    std::string packageCode;
    std::int64_t vatPercent = 12;
    double unitPrice = 0;
    double quantity = 1;
    double discount = 0;     // on the whole line
    double loyaltyPaid = 0;  // part of the line paid with loyalty
    std::optional<std::string> barcode;
    std::optional<std::string> markCode;
    bool isBottling = false;
    bool noCheckMark = false;
    std::optional<std::int64_t> fixedPortionMl;
    bool withoutVat = false;
    std::optional<std::string> commitentTin;  // the principal of a commission sale
    std::optional<std::int64_t> soliqOwnerType;

    bool operator==(const SaleCartItem&) const = default;
};

// What the customer paid, in sum.
struct SalePayment {
    double cash = 0;
    double card = 0;

    bool operator==(const SalePayment&) const = default;
};

struct SaleResult {
    bool ok = false;
    std::optional<std::string> message;          // why not, when not ok
    std::optional<RahmatReceiptResult> receipt;  // the fiscal result, when ok

    bool operator==(const SaleResult&) const = default;
};

class FiscalSales {
public:
    virtual ~FiscalSales() = default;
    // The fees are sums, 0 when the terminal sent none.
    virtual QCoro::Task<SaleResult>
    submitSale(std::string cashierName, std::vector<SaleCartItem> items, SalePayment payment,
               std::string paymentId, std::optional<std::string> queueNumber, double deliveryFee,
               double roomCharge, double serviceCharge) = 0;
    // `refundInfo` names the receipt being reversed.
    virtual QCoro::Task<SaleResult> submitRefund(std::string cashierName,
                                                 std::vector<SaleCartItem> items,
                                                 std::optional<std::string> originalSaleId,
                                                 SalePayment payment, std::string paymentId,
                                                 RahmatRefundInfo refundInfo) = 0;
};

}  // namespace kelmor
