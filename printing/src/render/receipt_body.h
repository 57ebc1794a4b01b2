// What receipts and bills print, worked out once for both renderers: the check of the payload's
// value kinds, the header and meta texts, the item block, the totals, VAT and payment rows and
// the fiscal rows, each laid out for a given line width. The renderers add their own styles,
// alignment and rules around these lines, so the paper and the plain text cannot drift apart.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_labels.h"
#include "printing/src/template/section_resolution.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

// Throws DecodingError, naming the key and where it sits, when a value the document reads as a
// number or a list holds another kind: the money keys, "header", "footer", "items" with each
// item's "totalPrice", "vatPercent" and "modifiers", and on receipts "payments" with each
// payment's "amount" and "change". Checked before anything is laid out, so a malformed payload
// fails whichever sections its template prints: a total that is not a number must never reach
// the paper as 0.
void checkReceiptPayload(const OrderedJson& payload, PrintJobType type);

// A JSON number, or none when absent or null; another kind throws DecodingError.
std::optional<double> receiptNumber(const OrderedJson& object, std::string_view key);

// How a renderer writes a date-time text.
using DateTimeText = std::function<std::optional<std::string>(std::string_view)>;

// The meta rows, in catalogue order.
inline constexpr std::array<std::string_view, 10> kReceiptMetaSectionIds = {
    "meta_order_no", "meta_type",     "meta_place", "meta_guests",  "meta_waiter",
    "meta_cashier",  "meta_customer", "meta_phone", "meta_address", "meta_date",
};

struct ReceiptMetaRow {
    std::string label;
    std::string value;
};

// The row of a meta section; none when its value is absent (or the id is no meta section).
std::optional<ReceiptMetaRow> receiptMetaRow(std::string_view sectionId, const OrderedJson& payload,
                                             const ReceiptLabels& labels,
                                             const DateTimeText& dateTime);

// "shopName", else "Kelmor".
std::string receiptShopName(const OrderedJson& payload);
// "<label>: <shopPhone>".
std::optional<std::string> receiptShopPhone(const OrderedJson& payload,
                                            const ReceiptLabels& labels);
// "<label>: <shopInn>" when there is one, then each "header" element as text.
std::vector<std::string> receiptStirLines(const OrderedJson& payload, const ReceiptLabels& labels);
// "#<queueTicket>".
std::optional<std::string> receiptQueueTicket(const OrderedJson& payload);
// The payload's "thanks", else the section's own text, else the label.
std::string receiptThanks(const OrderedJson& payload, const ResolvedSection& section,
                          const ReceiptLabels& labels);
// "v<appVersion>".
std::optional<std::string> receiptAppVersion(const OrderedJson& payload);

// Where the item block writes: a line with its bold flag (bold only on paper), and the
// section's item separator, empty when the section asks for none.
struct ReceiptLineSink {
    std::function<void(std::string_view text, bool bold)> line;
    std::function<void()> separator;
};

// The "items" section at `width` columns: a rule, the dine-in and the takeaway part (headed only
// when there are both), singles with their price row, variant, modifiers and measure or fiscal
// lines, combos with their total and members, a closing rule.
void receiptItems(const OrderedJson& payload, const ReceiptLabels& labels, bool fiscalDetails,
                  int width, const ReceiptLineSink& sink);

// The VAT contained in an item's "totalPrice" at its "vatPercent" (0 unless the rate is above
// 0), unrounded: the amount is rounded once, when it is written.
double itemVatAmount(double totalPrice, double ratePercent);

// Subtotal, discount, service charges, room charge and delivery, as rows of `width`.
std::vector<std::string> receiptTotalsBody(const OrderedJson& payload, const ReceiptLabels& labels,
                                           int width);
// The VAT row, when the VAT of the payload is above 0.
std::optional<std::string> receiptVatLine(const OrderedJson& payload, const ReceiptLabels& labels,
                                          int width);
// The money text of "total" (0 when absent) and " UZS".
std::string receiptGrandTotalAmount(const OrderedJson& payload);
// The split-bill lines of "total" over the section's range, without the closing rule.
std::vector<std::string> receiptSplitTable(const OrderedJson& payload, const ReceiptLabels& labels,
                                           const ResolvedSection& section, int width);
// The payment heading, one row per payment with its debt lines, the per-name totals when more
// than one name was used, and the change; nothing without payments. No rules.
std::vector<std::string> receiptPayments(const OrderedJson& payload, const ReceiptLabels& labels,
                                         int width);
// The rows of the fiscal block under its heading; none when "fiscal" is not an object or holds
// none of "terminalId", "receiptSeq", "sign" and "appVersion".
std::vector<std::string> receiptFiscalRows(const OrderedJson& payload, const ReceiptLabels& labels,
                                           int width, const DateTimeText& dateTime);

}  // namespace kelmor
