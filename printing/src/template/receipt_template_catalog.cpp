/*
 * Defines which sections each printed document type has and how they look by default, and fits
 * stored templates to those definitions. Three constant tables are the single source: the default
 * template, the id comparison, the repair and the fiscal lookup all reach them through one switch
 * over the type. A table's order is also the default print order, since an entry's index becomes
 * its section's order. The tables live as long as the program, so spans and entry pointers handed
 * out stay valid.
 */
#include "printing/src/template/receipt_template_catalog.h"

#include <array>
#include <map>
#include <set>
#include <string>

namespace kelmor {

namespace {

using Size = ReceiptSectionSize;
using Align = ReceiptAlign;

// These helpers fill the entry by position: id, fiscal, size, align, bold, enabled. Three of those
// are booleans, so a swapped pair would still compile.
constexpr CatalogSection plain(std::string_view id, bool enabled = true) {
    return {id, false, Size::normal, Align::left, false, enabled};
}
constexpr CatalogSection centred(std::string_view id, bool enabled = true) {
    return {id, false, Size::normal, Align::center, false, enabled};
}
constexpr CatalogSection headline(std::string_view id, bool enabled = true) {
    return {id, false, Size::large, Align::center, true, enabled};
}
// Wraps another helper's result and changes only the flag, so the style stays that of the inner
// call.
constexpr CatalogSection fiscal(CatalogSection section) {
    section.fiscal = true;
    return section;
}

// Ids must be unique within a table and match the stored ones. Adding, removing or renaming one
// makes every stored template of the type mismatch, so its next reconcile rebuilds it in this
// order, and the settings under an old name are dropped. The notifier also addresses "thanks" and
// "split_table" by these names.
constexpr std::array kReceipt = {
    centred("logo"),
    headline("shop_name"),
    centred("shop_address"),
    centred("shop_phone"),
    fiscal(centred("stir")),
    plain("meta_order_no"),
    plain("meta_type"),
    plain("meta_place"),
    plain("meta_guests"),
    plain("meta_waiter"),
    plain("meta_cashier"),
    plain("meta_customer"),
    plain("meta_phone"),
    plain("meta_address"),
    plain("meta_date"),
    plain("order_note"),
    plain("items"),
    fiscal(plain("item_fiscal_details")),
    plain("totals"),
    fiscal(plain("totals_vat")),
    CatalogSection{"grand_total", false, Size::large, Align::left, true, true},
    plain("split_table", false),
    plain("payments"),
    CatalogSection{"queue_ticket", false, Size::tripleSize, Align::center, true, true},
    fiscal(centred("fiscal_footer")),
    fiscal(centred("qr")),
    centred("thanks"),
    centred("footer_logo"),
    centred("app_version"),
};

// No entry here is fiscal: "stir" and "qr", fiscal on the receipt, are ordinary sections that the
// operator can switch off. There is no "thanks" section.
constexpr std::array kPreReceipt = {
    centred("logo"),
    headline("shop_name"),
    centred("shop_address"),
    centred("shop_phone"),
    centred("stir"),
    headline("preheader"),
    plain("meta_order_no"),
    plain("meta_type"),
    plain("meta_place"),
    plain("meta_guests"),
    plain("meta_waiter"),
    plain("meta_cashier"),
    plain("meta_customer"),
    plain("meta_phone"),
    plain("meta_address"),
    plain("meta_date"),
    plain("order_note"),
    plain("items"),
    plain("totals"),
    CatalogSection{"grand_total", false, Size::large, Align::left, true, true},
    plain("split_table", false),
    centred("unpaid_note"),
    centred("qr"),
};

// The shop's heading and the item prices are listed but start switched off, so the operator can
// turn them on without the template ceasing to match.
constexpr std::array kKitchenTicket = {
    centred("logo", false),     headline("shop_name", false),  centred("shop_address", false),
    headline("station_title"),  headline("order_type_banner"), headline("source_banner"),
    headline("cancelled_flag"), plain("kitchen_items"),        plain("kitchen_item_price", false),
    plain("kmeta_waiter"),      plain("kmeta_order"),          plain("kmeta_type"),
    plain("kmeta_place"),       plain("kmeta_time"),
};

// Spacing, dividers, text and range are not set here and keep the defaults of the section type.
ReceiptSectionConfig defaultSection(const CatalogSection& entry, std::size_t position) {
    ReceiptSectionConfig section;
    section.id = std::string(entry.id);
    section.enabled = entry.enabled;
    section.order = static_cast<std::int64_t>(position);
    section.size = entry.size;
    section.align = entry.align;
    section.bold = entry.bold;
    // Locked always comes from the catalogue, also when a stored section is repaired.
    section.locked = entry.fiscal;
    return section;
}

}  // namespace

std::span<const CatalogSection> ReceiptTemplateCatalog::sections(PrintJobType type) {
    switch (type) {
        case PrintJobType::receipt: return kReceipt;
        case PrintJobType::preReceipt: return kPreReceipt;
        case PrintJobType::kitchenTicket: return kKitchenTicket;
        case PrintJobType::report:
        // Types without a table get an empty span, so their default template has no sections, and
        // reconciling a stored one that has sections drops them all.
        case PrintJobType::custom: return {};
    }
    return {};
}

ReceiptTemplate ReceiptTemplateCatalog::defaultTemplate(PrintJobType type) {
    ReceiptTemplate t;
    t.version = 1;
    t.type = type;
    const auto entries = sections(type);
    t.sections.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        t.sections.push_back(defaultSection(entries[i], i));
    return t;
}

// Compares ids only; version, type, order and style play no part.
bool ReceiptTemplateCatalog::matchesCatalog(const ReceiptTemplate& stored, PrintJobType type) {
    const auto entries = sections(type);
    // The views point into the stored template, which outlives the set. Repeated ids collapse
    // here, so the sizes compare distinct ids.
    std::set<std::string_view> storedIds;
    for (const ReceiptSectionConfig& section : stored.sections)
        storedIds.insert(section.id);
    // With equal sizes, finding each catalogue id also proves that no foreign id is stored. This
    // relies on the catalogue's ids being unique; a repeated one would make every template
    // mismatch.
    if (storedIds.size() != entries.size()) return false;
    for (const CatalogSection& entry : entries) {
        if (!storedIds.contains(entry.id)) return false;
    }
    return true;
}

ReceiptTemplate ReceiptTemplateCatalog::reconcile(const ReceiptTemplate& stored,
                                                  PrintJobType type) {
    // A match returns before any renumbering, so the operator's own order survives.
    if (matchesCatalog(stored, type)) return stored;

    std::map<std::string_view, const ReceiptSectionConfig*> byId;
    for (const ReceiptSectionConfig& section : stored.sections)
        byId[section.id] = &section;  // a repeated id: the later section wins

    ReceiptTemplate rebuilt;
    rebuilt.version = 1;
    rebuilt.type = type;
    const auto entries = sections(type);
    rebuilt.sections.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Order and locked stay as set here and are not copied from the stored section. With
        // stored ids b, a and a catalogue of a, b, c, the result is a, b, c with orders 0, 1, 2,
        // and the operator's arrangement is lost.
        ReceiptSectionConfig section = defaultSection(entries[i], i);
        if (const auto it = byId.find(entries[i].id); it != byId.end()) {
            const ReceiptSectionConfig& kept = *it->second;
            section.enabled = kept.enabled;
            section.size = kept.size;
            section.align = kept.align;
            section.bold = kept.bold;
            section.spaceAfter = kept.spaceAfter;
            section.dividerAfter = kept.dividerAfter;
            section.itemSpaceAfter = kept.itemSpaceAfter;
            section.itemDivider = kept.itemDivider;
            section.text = kept.text;
            section.rangeFrom = kept.rangeFrom;
            section.rangeTo = kept.rangeTo;
        }
        rebuilt.sections.push_back(std::move(section));
    }
    return rebuilt;
}

const CatalogSection* ReceiptTemplateCatalog::find(PrintJobType type, std::string_view id) {
    // Bound by reference, so the returned address is that of the table's entry and not of a loop
    // copy.
    for (const CatalogSection& entry : sections(type)) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// The answer depends on the type: "qr" is fiscal on a receipt and not on a pre-receipt.
bool ReceiptTemplateCatalog::isFiscal(PrintJobType type, std::string_view id) {
    const CatalogSection* entry = find(type, id);
    return entry != nullptr && entry->fiscal;
}

}  // namespace kelmor
