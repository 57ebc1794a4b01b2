/*
 * Builds the list of sections to print by walking the catalogue in the order the stored template
 * asks for, and works out from a payload which fiscal sections have data. The two halves meet only
 * in the id set: presentFiscalIdsFromPayload makes it, resolveSections takes it and never sees the
 * payload. "totals_vat" and payloadVatAmount both go through vatOf, so the id is present exactly
 * when that amount is above 0. The shop header merge is separate and works on the job alone.
 */
#include "printing/src/template/section_resolution.h"

#include "core/models/money_json.h"
#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/text/receipt_text.h"

#include <algorithm>

namespace kelmor {

namespace {

// Searches in the template's own list order, not by `order`. When an id is repeated, its settings
// come from the first one in the list, while printOrder places it by the lowest `order`. The
// pointer is valid only as long as the template.
const ReceiptSectionConfig* firstStored(const ReceiptTemplate* stored, std::string_view id) {
    if (stored == nullptr) return nullptr;
    for (const ReceiptSectionConfig& section : stored->sections) {
        if (section.id == id) return &section;
    }
    return nullptr;
}

// The catalogue entries in the order the template asks for, each exactly once.
std::vector<const CatalogSection*> printOrder(const ReceiptTemplate* stored, PrintJobType type) {
    // The returned pointers are used after this function ends, so `entries` has to be a view of
    // storage that outlives the call.
    const auto entries = ReceiptTemplateCatalog::sections(type);
    std::vector<const CatalogSection*> order;
    order.reserve(entries.size());
    std::vector<bool> taken(entries.size(), false);
    // `taken` turns a second request for an id into a no-op. That drops repeated stored ids and
    // lets the last loop offer the whole catalogue yet add just the missing entries; an id the
    // catalogue lacks matches nothing.
    const auto take = [&](std::string_view id) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].id == id && !taken[i]) {
                taken[i] = true;
                order.push_back(&entries[i]);
            }
        }
    };
    // With A stored at order 20 and B at order 10, and a catalogue of A, B, C, the sort gives B, A
    // and the loop after this block adds C.
    if (stored != nullptr) {
        std::vector<const ReceiptSectionConfig*> sorted;
        sorted.reserve(stored->sections.size());
        for (const ReceiptSectionConfig& section : stored->sections)
            sorted.push_back(&section);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto* a, const auto* b) { return a->order < b->order; });
        for (const ReceiptSectionConfig* section : sorted)
            take(section->id);
    }
    for (const CatalogSection& entry : entries)
        take(entry.id);
    return order;
}

// A number or absent (null counts as absent); anything else is a malformed payload.
std::optional<double> optionalNumber(const OrderedJson& object, std::string_view key) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) json::throwWrongType(key, "a number", *value);
    return value->get<double>();
}

struct VatItem {
    bool ratePresent = false;
    std::optional<double> rate;
    std::optional<double> price;
};

// The VAT-relevant values of every item object, each checked for its kind.
std::vector<VatItem> vatItems(const OrderedJson& payload) {
    std::vector<VatItem> out;
    const OrderedJson* items = json::find(payload, "items");
    if (items == nullptr) return out;
    if (!items->is_array()) json::throwWrongType("items", "a list", *items);
    for (std::size_t i = 0; i < items->size(); ++i) {
        const OrderedJson& item = (*items)[i];
        // An entry that is not an object is passed over without an error but still counts in `i`,
        // so the label below names the item's real position in the payload.
        if (!item.is_object()) continue;
        money_json::atKey("items[" + std::to_string(i) + "]", [&] {
            VatItem v;
            v.rate = optionalNumber(item, "vatPercent");
            // A rate of 0 is present too: it brings in "item_fiscal_details" although vatOf adds
            // nothing for it.
            v.ratePresent = v.rate.has_value();
            v.price = optionalNumber(item, "totalPrice");
            out.push_back(v);
        });
    }
    return out;
}

// The items are read and checked before this runs, so a malformed item throws even when "tax"
// settles the result. Prices contain their VAT: 112 at 12 percent gives 112 × 12 / (12 + 100) =
// 12.
double vatOf(const OrderedJson& payload, const std::vector<VatItem>& items) {
    const double tax = optionalNumber(payload, "tax").value_or(0);
    if (tax > 0) return tax;
    double sum = 0;
    for (const VatItem& item : items) {
        if (item.rate && item.price && *item.rate > 0 && *item.price > 0)
            sum += *item.price * *item.rate / (*item.rate + 100);
    }
    return sum;
}

}  // namespace

std::vector<ResolvedSection> resolveSections(const SectionIds& presentFiscalIds,
                                             const ReceiptTemplate* receiptTemplate,
                                             PrintJobType type) {
    std::vector<ResolvedSection> resolved;
    for (const CatalogSection* entry : printOrder(receiptTemplate, type)) {
        const ReceiptSectionConfig* stored = firstStored(receiptTemplate, entry->id);
        // A fiscal section ignores the stored `enabled`, so switching it off in the template does
        // not hide it while its data is there. Its stored style still applies.
        const bool visible = entry->fiscal ? presentFiscalIds.contains(entry->id)
                                           : (stored != nullptr ? stored->enabled : entry->enabled);
        if (!visible) continue;
        ResolvedSection section;
        section.id = std::string(entry->id);
        if (stored != nullptr) {
            section.size = stored->size;
            section.align = stored->align;
            section.bold = stored->bold;
            section.spaceAfter = stored->spaceAfter;
            section.dividerAfter = stored->dividerAfter;
            section.itemSpaceAfter = stored->itemSpaceAfter;
            section.itemDivider = stored->itemDivider;
            section.text = stored->text;
            section.rangeFrom = stored->rangeFrom.value_or(2);
            section.rangeTo = stored->rangeTo.value_or(16);
        } else {
            // The catalogue supplies just these three; spacing, dividers, text and range stay at
            // the defaults of ResolvedSection. Its 2 and 16 equal the fallbacks in the branch
            // above, so change them together.
            section.size = entry->size;
            section.align = entry->align;
            section.bold = entry->bold;
        }
        resolved.push_back(std::move(section));
    }
    return resolved;
}

SectionIds presentFiscalIdsFromPayload(const OrderedJson& payload) {
    SectionIds ids;
    if (const OrderedJson* inn = json::find(payload, "shopInn")) {
        // textForm takes a value of any kind, so the number 123456789 counts as well as a text
        // does.
        if (!trimWhitespace(receipt_text::textForm(*inn)).empty()) ids.insert("stir");
    }
    const std::vector<VatItem> items = vatItems(payload);
    if (std::any_of(items.begin(), items.end(), [](const VatItem& i) { return i.ratePresent; }))
        ids.insert("item_fiscal_details");
    if (vatOf(payload, items) > 0) ids.insert("totals_vat");
    if (const auto fiscal = payload.find("fiscal"); fiscal != payload.end() && fiscal->is_object())
        ids.insert("fiscal_footer");
    ids.insert("qr");
    return ids;
}

double payloadVatAmount(const OrderedJson& payload) {
    return vatOf(payload, vatItems(payload));
}

PrintJob withShopHeader(const PrintJob& job, const std::function<OrderedJson()>& header) {
    if (job.type == PrintJobType::report || job.type == PrintJobType::custom) return job;
    // The header goes in first and the job's values are assigned over it: {name: A, phone: 1}
    // under a job with {name: B} gives {name: B, phone: 1}. A null carried by the job replaces the
    // header's value as well.
    OrderedJson merged = header();
    if (!merged.is_object() || merged.empty()) return job;
    for (const auto& [key, value] : job.payload->items())
        merged[key] = value;
    return job.withPayload(PrintPayload(std::move(merged)));
}

}  // namespace kelmor
