// The printed captions of one receipt or bill: Uzbek (Latin script) by default, replaced per job
// by the payload's "labels", since the server has no translations of its own and a terminal
// sends the captions of its operator's language with the print request.
#pragma once

#include "core/utils/json_fwd.h"

#include <map>
#include <string>
#include <string_view>

namespace kelmor {

// X(key, default text): every label key with its default, in one list so that the readers and
// the defaults cannot drift apart.
#define KELMOR_RECEIPT_LABELS(X)                                                                   \
    X(shopPhone, "Tel")                                                                            \
    X(stir, "STIR")                                                                                \
    X(preheader, "HISOB (PRE-CHEK)")                                                               \
    X(orderNo, "Chek")                                                                             \
    X(orderType, "Turi")                                                                           \
    X(place, "Joy")                                                                                \
    X(guests, "Mehmonlar")                                                                         \
    X(waiter, "Ofitsant")                                                                          \
    X(cashier, "Kassir")                                                                           \
    X(customer, "Mijoz")                                                                           \
    X(customerPhone, "Telefon")                                                                    \
    X(customerAddress, "Manzil")                                                                   \
    X(date, "Sana")                                                                                \
    X(orderNote, "Izoh")                                                                           \
    X(dineInHeader, "Joyida")                                                                      \
    X(takeawayHeader, "OLIB KETISH")                                                               \
    X(measure, "O'lchov birligi")                                                                  \
    X(pieces, "ta")                                                                                \
    X(weighedAt, "Vaqt")                                                                           \
    X(mxik, "MXIK")                                                                                \
    X(markCode, "Markirovka")                                                                      \
    X(barcode, "Shtrix kod")                                                                       \
    X(thanks, "Rahmat!")                                                                           \
    X(subtotal, "Jami")                                                                            \
    X(discount, "Chegirma")                                                                        \
    X(serviceCharge, "Xizmat haqi")                                                                \
    X(takeawayService, "Olib ketish xizmat haqi")                                                  \
    X(takeawayExcluded, "Olib ketish uchun xizmat haqi olinmadi")                                  \
    X(deliveryFee, "Yetkazib berish")                                                              \
    X(deliveryFree, "Bepul")                                                                       \
    X(roomCharge, "Xona haqi")                                                                     \
    X(vat, "QQS")                                                                                  \
    X(grandTotal, "JAMI")                                                                          \
    X(person, "kishi")                                                                             \
    X(payment, "To'lov")                                                                           \
    X(paymentTypeTotal, "jami")                                                                    \
    X(change, "Qaytim")                                                                            \
    X(unpaid, "To'lov qilinmagan")                                                                 \
    X(fiscalHeader, "FISKAL CHEK")                                                                 \
    X(fiscalReceiptKind, "Chek turi")                                                              \
    X(fiscalSaleType, "Sotuv")                                                                     \
    X(fiscalReceiptNo, "Chek raqami")                                                              \
    X(fiscalDate, "Fiskal sana")                                                                   \
    X(fiscalSign, "Fiskal belgisi")                                                                \
    X(fiscalModule, "FM raqami")                                                                   \
    X(fiscalVkSerial, "Virtual kassa S/R")                                                         \
    X(fiscalVkVersion, "Virtual kassa versiyasi")

class ReceiptLabels {
public:
    // Labels without overrides.
    ReceiptLabels() = default;

    // The overrides of the payload's "labels" when it is an object; anything else, or a payload
    // that is not an object, gives no overrides.
    static ReceiptLabels fromPayload(const OrderedJson& payload);

    // One reader per key: the override when it is a text with something besides blanks
    // (printed as sent, blanks included), else the default.
#define KELMOR_RECEIPT_LABEL_READER(key, fallback)                                                 \
    std::string key() const {                                                                      \
        return read(#key, fallback);                                                               \
    }
    KELMOR_RECEIPT_LABELS(KELMOR_RECEIPT_LABEL_READER)
#undef KELMOR_RECEIPT_LABEL_READER

private:
    std::string read(std::string_view key, std::string_view fallback) const;

    std::map<std::string, std::string, std::less<>> overrides_;
};

}  // namespace kelmor
