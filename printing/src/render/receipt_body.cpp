/*
 * Turns the JSON payload of a receipt or bill into finished text lines of a given width, section
 * by section. checkReceiptPayload has to run first: it reads numbers and lists through the same
 * receiptNumber and receiptList as the section functions, so a wrong kind throws before a line is
 * laid out. The section functions keep no state between calls and read the payload afresh; an
 * empty optional or vector means there is nothing to print. The item block alone writes through a
 * sink, because its lines carry a bold flag and the renderer draws the separators.
 */
#include "printing/src/render/receipt_body.h"

#include "core/models/money_json.h"
#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "printing/src/render/receipt_section_helpers.h"
#include "printing/src/text/line_text.h"
#include "printing/src/text/receipt_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace kelmor {

namespace {

// An amount or percent that a section below reads from the payload itself with receiptNumber must
// be listed here, or a wrong kind would surface only when the template prints that section.
constexpr std::array<std::string_view, 10> kMoneyKeys = {
    "subtotal",
    "discount",
    "serviceCharge",
    "serviceChargePercent",
    "takeawayServiceCharge",
    "takeawayServicePercent",
    "roomCharge",
    "deliveryFee",
    "total",
    "tax",
};

// A JSON array, or none when absent or null; another kind throws.
const OrderedJson* receiptList(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value != nullptr && !value->is_array()) json::throwWrongType(key, "a list", *value);
    return value;
}

// Each object of a list, with its position in the list for the error path.
template <class Visit> void forEachObject(const OrderedJson* list, const Visit& visit) {
    if (list == nullptr) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Elements that are not objects are passed over but still counted: in [5, {...}] the
        // object is visited with position 1, so an error path matches the payload.
        if ((*list)[i].is_object()) visit(i, (*list)[i]);
    }
}

// Amounts are decided in tiyin, so that a stray fraction of a tiyin never adds or drops a row.
double inTiyin(double amount) {
    // 0.004 becomes 0.4 and rounds to 0, 0.006 becomes 0.6 and rounds to 1, so amounts are
    // compared as whole numbers and not as raw doubles.
    return std::round(amount * 100);
}

// Absent, zero and negative amounts give false, and so does NaN, since no comparison with it
// holds.
bool amountAboveZero(std::optional<double> amount) {
    return amount && inTiyin(*amount) > 0;
}

std::string money(double amount) {
    return receipt_text::money(amount);
}

// The money text of a value that may be absent or of any kind: "0" for anything but a number.
std::string moneyAt(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    return value != nullptr ? receipt_text::money(*value) : "0";
}

std::string row(std::string_view left, std::string_view right, int width) {
    return line_text::twoColumns(left, right, width);
}

std::optional<std::string> text(const OrderedJson& object, std::string_view key) {
    return firstNonBlank(object, {key});
}

// A whole number of at least 1: a number's integer part, or a text of digits only.
std::optional<std::int64_t> guestCount(const OrderedJson& payload) {
    const OrderedJson* value = json::find(payload, "guestCount");
    if (value == nullptr) return std::nullopt;
    std::int64_t count = 0;
    if (value->is_number()) {
        const double number = value->get<double>();
        // Written as !(number >= 1) so that NaN is refused too. The upper bound keeps the cast
        // below within int64_t, outside which it would be undefined. 4.7 gives 4, 0.5 gives none.
        if (!(number >= 1) || number >= 1e15) return std::nullopt;
        count = static_cast<std::int64_t>(number);
    } else if (value->is_string()) {
        const std::string_view digits = trimWhitespace(value->get_ref<const std::string&>());
        // from_chars alone would take a minus sign and stop quietly at the first other character,
        // reading "4 x" as 4; this test refuses both forms. What can still fail below is a number
        // too large for int64_t.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (count < 1) return std::nullopt;
    return count;
}

bool isPieces(std::string_view unit) {
    if (unit.size() != 4) return false;
    std::string lower(unit);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "dona";
}

// Writes the groups of one order part into the sink. It keeps references to the labels and the
// sink, not copies, so it must not outlive them; receiptItems holds it as a local for one call.
class ItemWriter {
public:
    ItemWriter(const ReceiptLabels& labels, bool fiscalDetails, int width,
               const ReceiptLineSink& sink)
        : labels_(labels), fiscalDetails_(fiscalDetails), width_(width), sink_(sink) {}

    void group(const ItemRefs& part) const {
        const std::vector<ReceiptGroup> groups = groupReceiptItems(part);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // The separator goes between the groups of one part, not before the first or after the
            // last. It may be an empty std::function, and calling one throws, hence the test.
            if (i > 0 && sink_.separator) sink_.separator();
            // A set item marks a single. Otherwise the group is a combo, and combo() dereferences
            // comboName, so groupReceiptItems has to supply one of the two.
            if (groups[i].item != nullptr) {
                single(*groups[i].item);
            } else {
                combo(groups[i]);
            }
        }
    }

private:
    void line(std::string_view text, bool bold = false) const { sink_.line(text, bold); }

    void single(const OrderedJson& item) const {
        line(itemName(item), true);
        // A missing price prints as "0" instead of throwing. checkReceiptPayload refuses a
        // totalPrice of the wrong kind beforehand; unitPrice is not among the keys it reads, so a
        // text there prints "0" as well.
        line(row("  " + itemQuantityText(item) + " x " + moneyAt(item, "unitPrice"),
                 moneyAt(item, "totalPrice"), width_));
        if (const auto variant = text(item, "variant")) line("  " + *variant);
        if (const OrderedJson* modifiers = receiptList(item, "modifiers")) {
            for (const OrderedJson& modifier : *modifiers)
                line("  + " + receipt_text::textForm(modifier));
        }
        // The measure lines stand in both layouts, but with fiscal details they come between the
        // barcode and the mark code, hence the two calls.
        if (!fiscalDetails_) return measure(item);
        if (const auto mxik = text(item, "mxik")) line("  " + labels_.mxik() + ": " + *mxik);
        if (const auto barcode = text(item, "barcode"))
            line("  " + labels_.barcode() + ": " + *barcode);
        measure(item);
        if (const auto mark = text(item, "markCode"))
            line("  " + labels_.markCode() + ": " + *mark);
        if (const auto rate = receiptNumber(item, "vatPercent")) {
            // A missing totalPrice counts as 0. A rate of 0 still prints its line, with a VAT of
            // 0, because only an absent rate skips it.
            const double vat = itemVatAmount(receiptNumber(item, "totalPrice").value_or(0), *rate);
            line("  " + labels_.vat() + " " + formatPercent(*rate) + "%: " + money(vat));
        }
    }

    void measure(const OrderedJson& item) const {
        const auto unit = text(item, "measure");
        if (!unit || isPieces(*unit)) return;
        const int width = width_;
        for (const std::string& measureLine : measureLines(
                 item, *unit, width_,
                 [width](std::string_view left, std::string_view right) {
                     return row(left, right, width);
                 },
                 labels_.measure(), labels_.pieces(), labels_.weighedAt()))
            line(measureLine);
    }

    // Prices the combo as a whole: the total stands alone in the right column, and members show
    // quantity, name and variant only. Their modifiers, measure and fiscal details are not
    // written, even when fiscalDetails_ is set.
    void combo(const ReceiptGroup& group) const {
        line(*group.comboName, true);
        line(row("", money(group.total()), width_));
        for (const OrderedJson* member : group.items) {
            line("  " + itemQuantityText(*member) + " x " + itemName(*member));
            if (const auto variant = text(*member, "variant")) line("    " + *variant);
        }
    }

    const ReceiptLabels& labels_;
    bool fiscalDetails_;
    int width_;
    const ReceiptLineSink& sink_;
};

}  // namespace

void checkReceiptPayload(const OrderedJson& payload, PrintJobType type) {
    for (const std::string_view key : kMoneyKeys)
        receiptNumber(payload, key);
    receiptList(payload, "header");
    receiptList(payload, "footer");
    forEachObject(receiptList(payload, "items"), [](std::size_t i, const OrderedJson& item) {
        money_json::atKey("items[" + std::to_string(i) + "]", [&] {
            receiptNumber(item, "totalPrice");
            receiptNumber(item, "vatPercent");
            receiptList(item, "modifiers");
        });
    });
    if (type != PrintJobType::receipt) return;  // a bill prints no payments
    forEachObject(receiptList(payload, "payments"), [](std::size_t i, const OrderedJson& payment) {
        money_json::atKey("payments[" + std::to_string(i) + "]", [&] {
            receiptNumber(payment, "amount");
            receiptNumber(payment, "change");
        });
    });
}

std::optional<double> receiptNumber(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) json::throwWrongType(key, "a number", *value);
    return value->get<double>();
}

std::optional<ReceiptMetaRow> receiptMetaRow(std::string_view sectionId, const OrderedJson& payload,
                                             const ReceiptLabels& labels,
                                             const DateTimeText& dateTime) {
    const auto rowOf = [](std::string label,
                          std::optional<std::string> value) -> std::optional<ReceiptMetaRow> {
        if (!value) return std::nullopt;
        return ReceiptMetaRow{std::move(label), std::move(*value)};
    };
    if (sectionId == "meta_order_no") {
        const auto number = firstNonBlank(payload, {"orderNo", "orderNumber"});
        return rowOf(labels.orderNo(), number ? std::optional("#" + *number) : std::nullopt);
    }
    if (sectionId == "meta_type") return rowOf(labels.orderType(), text(payload, "orderTypeLabel"));
    if (sectionId == "meta_place")
        return rowOf(labels.place(), firstNonBlank(payload, {"placeName", "tableName"}));
    if (sectionId == "meta_guests") {
        const auto count = guestCount(payload);
        return rowOf(labels.guests(), count ? std::optional(std::to_string(*count)) : std::nullopt);
    }
    if (sectionId == "meta_waiter") return rowOf(labels.waiter(), text(payload, "waiterName"));
    if (sectionId == "meta_cashier") return rowOf(labels.cashier(), text(payload, "cashierName"));
    if (sectionId == "meta_customer")
        return rowOf(labels.customer(), text(payload, "customerName"));
    if (sectionId == "meta_phone")
        return rowOf(labels.customerPhone(), text(payload, "customerPhone"));
    if (sectionId == "meta_address")
        return rowOf(labels.customerAddress(), text(payload, "customerAddress"));
    if (sectionId == "meta_date") {
        // The print time wins over the creation time. dateTime may itself return none, and then
        // the row is left out like one without a value.
        const auto at = firstNonBlank(payload, {"printedAt", "createdAt"});
        return rowOf(labels.date(), at ? dateTime(*at) : std::nullopt);
    }
    // A new id in kReceiptMetaSectionIds needs its own branch above, otherwise its row would
    // silently stay away.
    return std::nullopt;
}

std::string receiptShopName(const OrderedJson& payload) {
    return text(payload, "shopName").value_or("Kelmor");
}

std::optional<std::string> receiptShopPhone(const OrderedJson& payload,
                                            const ReceiptLabels& labels) {
    const auto phone = text(payload, "shopPhone");
    if (!phone) return std::nullopt;
    return labels.shopPhone() + ": " + *phone;
}

std::vector<std::string> receiptStirLines(const OrderedJson& payload, const ReceiptLabels& labels) {
    std::vector<std::string> lines;
    if (const auto inn = text(payload, "shopInn")) lines.push_back(labels.stir() + ": " + *inn);
    if (const OrderedJson* header = receiptList(payload, "header")) {
        for (const OrderedJson& line : *header)
            lines.push_back(receipt_text::textForm(line));
    }
    return lines;
}

std::optional<std::string> receiptQueueTicket(const OrderedJson& payload) {
    const auto ticket = text(payload, "queueTicket");
    if (!ticket) return std::nullopt;
    return "#" + *ticket;
}

std::string receiptThanks(const OrderedJson& payload, const ResolvedSection& section,
                          const ReceiptLabels& labels) {
    if (const auto thanks = text(payload, "thanks")) return *thanks;
    // A section text of blanks only counts as unset and falls through to the label; a real one is
    // returned untrimmed, with its own spaces.
    if (section.text && !trimWhitespace(*section.text).empty()) return *section.text;
    return labels.thanks();
}

std::optional<std::string> receiptAppVersion(const OrderedJson& payload) {
    const auto version = text(payload, "appVersion");
    if (!version) return std::nullopt;
    return "v" + *version;
}

void receiptItems(const OrderedJson& payload, const ReceiptLabels& labels, bool fiscalDetails,
                  int width, const ReceiptLineSink& sink) {
    const OrderedJson* items = receiptList(payload, "items");
    const ItemParts parts = items != nullptr ? splitReceiptItems(*items) : ItemParts{};
    const std::string rule = line_text::repeat("-", width);
    const bool both = !parts.dineIn.empty() && !parts.takeaway.empty();
    const ItemWriter writer(labels, fiscalDetails, width, sink);
    sink.line(rule, false);
    if (both) sink.line(labels.dineInHeader(), true);
    writer.group(parts.dineIn);
    // group() runs once for each part, so the item separator does not appear at the border between
    // them; this rule marks it instead.
    if (both) {
        sink.line(rule, false);
        sink.line(labels.takeawayHeader(), true);
    }
    writer.group(parts.takeaway);
    sink.line(rule, false);
}

double itemVatAmount(double totalPrice, double ratePercent) {
    if (!(ratePercent > 0)) return 0;
    // The price already contains the VAT, so the rate is taken out of 100 plus the rate: 70000 at
    // 12 percent holds 70000 * 12 / 112 = 7500. The test above keeps the divisor over 100.
    return totalPrice * ratePercent / (ratePercent + 100);
}

std::vector<std::string> receiptTotalsBody(const OrderedJson& payload, const ReceiptLabels& labels,
                                           int width) {
    std::vector<std::string> rows;
    const auto add = [&](std::string_view label, double amount) {
        rows.push_back(row(label, money(amount), width));
    };
    const double total = receiptNumber(payload, "total").value_or(0);
    // A subtotal equal to the total would print the same sum twice, so it is left out. Comparing
    // in tiyin keeps a tiny remainder in the doubles from bringing the row back.
    if (const auto subtotal = receiptNumber(payload, "subtotal");
        amountAboveZero(subtotal) && inTiyin(*subtotal) != inTiyin(total)) {
        add(labels.subtotal(), *subtotal);
    }
    if (const auto discount = receiptNumber(payload, "discount"); amountAboveZero(discount))
        add(labels.discount(), -*discount);

    // serviceCharge covers both parts of the order, and the takeaway share is taken off to get the
    // dine-in one: 8000 with a takeaway charge of 3000 gives rows of 5000 and 3000. Without a
    // takeaway charge the whole 8000 is the hall row.
    const double takeawayCharge = receiptNumber(payload, "takeawayServiceCharge").value_or(0);
    const double hallCharge = receiptNumber(payload, "serviceCharge").value_or(0) - takeawayCharge;
    if (amountAboveZero(hallCharge)) {
        add(serviceChargeLabel(receiptNumber(payload, "serviceChargePercent"),
                               labels.serviceCharge()),
            hallCharge);
        // A hall charge with no takeaway charge beside it means the takeaway items bore none, so
        // the note built from their names goes under the row.
        if (!amountAboveZero(takeawayCharge)) {
            const OrderedJson* items = receiptList(payload, "items");
            const ItemParts parts = items != nullptr ? splitReceiptItems(*items) : ItemParts{};
            if (const auto note = takeawayExcludedNote(takeawayItemNames(parts.takeaway),
                                                       labels.takeawayExcluded()))
                rows.push_back("  " + *note);
        }
    }
    if (amountAboveZero(takeawayCharge)) {
        add(serviceChargeLabel(receiptNumber(payload, "takeawayServicePercent"),
                               labels.takeawayService()),
            takeawayCharge);
    }
    if (const auto room = receiptNumber(payload, "roomCharge"); amountAboveZero(room))
        add(labels.roomCharge(), *room);
    // Delivery rows belong to delivery orders only: the terminal sends the key for those.
    if (payload.contains("deliveryFee")) {
        const auto fee = receiptNumber(payload, "deliveryFee");
        // The free-delivery row needs deliveryFree to be JSON true; a text or a 1 does not count.
        // A fee above 0 takes precedence, and a zero fee without the flag prints nothing.
        const auto free = payload.find("deliveryFree");
        if (amountAboveZero(fee)) {
            add(labels.deliveryFee(), *fee);
        } else if (free != payload.end() && free->is_boolean() && free->get<bool>()) {
            rows.push_back(row(labels.deliveryFee(), labels.deliveryFree(), width));
        }
    }
    return rows;
}

std::optional<std::string> receiptVatLine(const OrderedJson& payload, const ReceiptLabels& labels,
                                          int width) {
    const double vat = payloadVatAmount(payload);
    if (!amountAboveZero(vat)) return std::nullopt;
    return row(labels.vat(), money(vat), width);
}

std::string receiptGrandTotalAmount(const OrderedJson& payload) {
    return money(receiptNumber(payload, "total").value_or(0)) + " UZS";
}

std::vector<std::string> receiptSplitTable(const OrderedJson& payload, const ReceiptLabels& labels,
                                           const ResolvedSection& section, int width) {
    return splitTableLines([](double amount) { return money(amount); }, width, section.rangeTo,
                           section.rangeFrom, labels.person(),
                           receiptNumber(payload, "total").value_or(0));
}

std::vector<std::string> receiptPayments(const OrderedJson& payload, const ReceiptLabels& labels,
                                         int width) {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, double>> byName;  // in order of first use
    double change = 0;
    forEachObject(receiptList(payload, "payments"), [&](std::size_t, const OrderedJson& payment) {
        // The heading is added with the first payment object, not before the loop, so an empty
        // list, or one without objects, returns no lines at all.
        if (lines.empty()) lines.push_back(labels.payment());
        std::string name =
            firstNonBlank(payment, {"methodLabel", "method"}).value_or(labels.payment());
        const std::optional<double> amount = receiptNumber(payment, "amount");
        lines.push_back(row("  " + name, money(amount.value_or(0)), width));
        if (const auto debtor = text(payment, "debtorName"))
            lines.push_back("    Qarzdor: " + *debtor);
        if (const auto due = text(payment, "debtDueDate")) lines.push_back("    Muddat: " + *due);
        if (const auto person = text(payment, "personName"))
            lines.push_back("    Kishi: " + *person);
        // Change is summed over the payments and printed once at the end; the payment rows and the
        // totals by name keep the full amount, without taking the change off.
        change += receiptNumber(payment, "change").value_or(0);
        auto used = std::find_if(byName.begin(), byName.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        // Grouping goes by the printed name, so two methods with one label share a total. insert
        // may move the vector's storage, so the iterator it returns is used; name can be moved
        // from because its row is already written.
        if (used == byName.end()) used = byName.insert(byName.end(), {std::move(name), 0.0});
        used->second += amount.value_or(0);
    });
    // 50000 cash, 30000 card and 20000 cash give two totals, 70000 and 30000, while two cash
    // payments give none, however many rows they take.
    if (byName.size() >= 2) {
        // "- " takes two columns, so width / 2 repeats fill the line: 16 of them at 32 columns.
        lines.push_back(line_text::repeat("- ", width / 2));
        for (const auto& [name, amount] : byName)
            lines.push_back(
                row("  " + name + " " + labels.paymentTypeTotal(), money(amount), width));
    }
    if (amountAboveZero(change)) lines.push_back(row(labels.change(), money(change), width));
    return lines;
}

std::vector<std::string> receiptFiscalRows(const OrderedJson& payload, const ReceiptLabels& labels,
                                           int width, const DateTimeText& dateTime) {
    // Unlike a list of the wrong kind, a "fiscal" that is no object does not throw; it counts as
    // absent.
    const auto fiscal = payload.find("fiscal");
    if (fiscal == payload.end() || !fiscal->is_object()) return {};
    const auto terminal = text(*fiscal, "terminalId");
    const auto receiptNo = text(*fiscal, "receiptSeq");
    const auto sign = text(*fiscal, "sign");
    const auto version = text(*fiscal, "appVersion");
    // A register serial or a date alone is no fiscal receipt to show.
    if (!terminal && !receiptNo && !sign && !version) return {};
    std::vector<std::string> rows;
    const auto add = [&](std::string_view label, const std::optional<std::string>& value) {
        if (value) rows.push_back(row(label, *value, width));
    };
    add(labels.fiscalModule(), terminal);
    const auto serial = text(*fiscal, "vkSerial");
    // Without a serial of its own the row repeats the terminal id; with neither, add skips it.
    add(labels.fiscalVkSerial(), serial ? serial : terminal);
    add(labels.fiscalVkVersion(), version ? std::optional("v" + *version) : std::nullopt);
    add(labels.fiscalReceiptNo(), receiptNo);
    add(labels.fiscalSign(), sign);
    const auto at = text(*fiscal, "dateTime");
    add(labels.fiscalDate(), at ? dateTime(*at) : std::nullopt);
    add(labels.fiscalReceiptKind(), text(*fiscal, "receiptType").value_or(labels.fiscalSaleType()));
    return rows;
}

}  // namespace kelmor
