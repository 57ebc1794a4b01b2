/*
 * Prepares a sectioned job in two steps: resolveDocumentSections picks the sections from the
 * payload and template, then sectionDocumentFor derives the writers' values from that list. Both
 * must be given the same job, since the flags depend on its sections.
 */
#include "printing/src/render/section_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelmor {

namespace {

bool hasSection(const std::vector<ResolvedSection>& sections, std::string_view id) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const ResolvedSection& s) { return s.id == id; });
}

}  // namespace

bool isSectionDocument(PrintJobType type) {
    return type == PrintJobType::receipt || type == PrintJobType::preReceipt ||
           type == PrintJobType::kitchenTicket;
}

std::vector<ResolvedSection> resolveDocumentSections(const PrintJob& job,
                                                     const ReceiptTemplate* receiptTemplate) {
    // A kitchen ticket skips the payload search, so fiscal data in its payload can neither add
    // sections nor throw.
    const SectionIds present = job.type == PrintJobType::kitchenTicket
                                   ? SectionIds{}
                                   : presentFiscalIdsFromPayload(job.payload.json());
    return resolveSections(present, receiptTemplate, job.type);
}

SectionDocument sectionDocumentFor(const PrintJob& job,
                                   const std::vector<ResolvedSection>& sections) {
    SectionDocument document{.job = job, .payload = job.payload.json()};
    if (job.type == PrintJobType::kitchenTicket) {
        const auto flag = document.payload.find("kitchenShowPrice");
        // Either source is enough to show prices; the payload flag counts only as the boolean
        // true, and false does not cancel the section.
        document.showPrices =
            hasSection(sections, "kitchen_item_price") ||
            (flag != document.payload.end() && flag->is_boolean() && flag->get<bool>());
    } else {
        document.labels = ReceiptLabels::fromPayload(document.payload);
        document.fiscalDetails = hasSection(sections, "item_fiscal_details");
    }
    return document;
}

}  // namespace kelmor
