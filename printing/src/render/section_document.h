// What both renderers work out once per receipt, bill or kitchen ticket before its sections are
// written: the sections to print and the document values their writers read.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_labels.h"
#include "printing/src/template/section_resolution.h"

#include <vector>

namespace kelmor {

// What the section writers of one receipt, bill or kitchen ticket read, worked out once per
// document.
struct SectionDocument {
    const PrintJob& job;
    const OrderedJson& payload;
    ReceiptLabels labels;        // receipts and bills: the payload's captions
    bool fiscalDetails = false;  // receipts and bills: "item_fiscal_details" is resolved
    bool showPrices = false;     // kitchen tickets: "kitchen_item_price" or "kitchenShowPrice"
};

// Receipts, bills and kitchen tickets are laid out by sections; reports and free text are not.
bool isSectionDocument(PrintJobType type);

// The sections of the job's document type in print order. Receipts and bills look for the
// fiscal data of their payload (and throw DecodingError as that search does); kitchen tickets
// have no fiscal sections.
std::vector<ResolvedSection> resolveDocumentSections(const PrintJob& job,
                                                     const ReceiptTemplate* receiptTemplate);

// The document values of the job, given its resolved sections. The result refers to the job.
SectionDocument sectionDocumentFor(const PrintJob& job,
                                   const std::vector<ResolvedSection>& sections);

}  // namespace kelmor
