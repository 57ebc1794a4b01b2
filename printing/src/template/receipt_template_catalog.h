// The built-in sections of each document type with their default style, in default print
// order: what a new template starts from and what an old or foreign template is repaired to.
#pragma once

#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"

#include <span>
#include <string_view>

namespace kelmor {

struct CatalogSection {
    std::string_view id;
    bool fiscal = false;  // printed only when the job carries its data, whatever `enabled` says
    ReceiptSectionSize size = ReceiptSectionSize::normal;
    ReceiptAlign align = ReceiptAlign::left;
    bool bold = false;
    bool enabled = true;  // shown by default
};

class ReceiptTemplateCatalog {
public:
    ReceiptTemplateCatalog() = delete;

    // The sections of the type in default print order; empty for report and custom.
    static std::span<const CatalogSection> sections(PrintJobType type);

    // Version 1 with one section per catalogue entry in catalogue order: the entry's style and
    // visibility, `locked` as the entry is fiscal, `order` its position, no spacing or dividers.
    static ReceiptTemplate defaultTemplate(PrintJobType type);

    // True when the template's distinct section ids are exactly the catalogue's ids of the type
    // (in any order, duplicates allowed): reconcile then leaves it as it is, and nothing needs
    // storing again.
    static bool matchesCatalog(const ReceiptTemplate& stored, PrintJobType type);

    // The stored template itself when it matches the catalogue; otherwise a version-1 template
    // of the given type with one section per catalogue entry in catalogue order (order 0..n-1,
    // locked as the entry is fiscal), keeping the style, spacing, dividers, text and range of the
    // stored section of that id (the last one when an id repeats). Ids the catalogue does not
    // know are dropped; entries the template lacks take their defaults.
    static ReceiptTemplate reconcile(const ReceiptTemplate& stored, PrintJobType type);

    // The fiscal flag of the type's entry with that id; false when the type has no such entry.
    static bool isFiscal(PrintJobType type, std::string_view id);

    // The type's entry with that id, or null.
    static const CatalogSection* find(PrintJobType type, std::string_view id);
};

}  // namespace kelmor
