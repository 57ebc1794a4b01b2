/*
 * Turns stored group rows into printer groups, and printer groups into the flat printer list that
 * the dispatcher works from. Decoding treats each row on its own, so a row that throws costs only
 * its own group. Flattening works on copies and leaves the groups as they were.
 */
#include "printing/src/groups/printer_group_store.h"

#include "core/utils/decoding_error.h"
#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {
const Logger kGroupStoreLog{"printer_group_store"};
}  // namespace

std::vector<PrinterConfig>
PrinterGroupStore::derivePrinters(const std::vector<PrinterGroup>& groups) {
    std::vector<PrinterConfig> out;
    for (const PrinterGroup& group : groups) {
        const bool receipt = group.kind == PrinterGroupKind::receipt;
        for (const PrinterConfig& printer : group.printers) {
            PrinterConfig derived = printer;
            derived.role = receipt ? PrinterRole::receipt : PrinterRole::kitchen;
            if (!receipt) derived.stationId = group.name;
            out.push_back(std::move(derived));
        }
    }
    return out;
}

std::vector<PrinterGroup> decodeStoredPrinterGroups(const std::vector<StoredPrinterGroup>& rows) {
    std::vector<PrinterGroup> groups;
    groups.reserve(rows.size());
    for (const StoredPrinterGroup& row : rows) {
        std::string reason;
        try {
            groups.push_back(PrinterGroup::fromJson(parseJson(row.rawJson)));
            // Reached only when the row was decoded; the warning after the catch blocks is for
            // failed rows alone.
            continue;
        } catch (const DecodingError& e) {
            reason = e.describe();
        } catch (...) {
            // Takes whatever is not a DecodingError, so that no exception from one row ends the
            // loop.
            reason = currentExceptionText();
        }
        kGroupStoreLog.warning("printer group " + escapeForLog(row.id) +
                               " skipped, it does not read: " + escapeForLog(reason));
    }
    return groups;
}

}  // namespace kelmor
