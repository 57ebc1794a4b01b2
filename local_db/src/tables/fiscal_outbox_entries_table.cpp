/*
 * Builds the error texts stored with fiscal jobs and recognises the in-doubt ones again by their
 * opening words alone.
 */
#include "local_db/src/tables/fiscal_outbox_entries_table.h"

namespace kelmor::db::fiscal_outbox {

bool isShiftOperation(std::int64_t operationType) {
    return operationType == 1 || operationType == 2 || operationType == 7;
}

std::string permanentErrorText(std::string_view error) {
    return "Tuzatib bo'lmaydigan xato: " + std::string(error);
}

std::string maxRetryErrorText(int attemptLimit, std::string_view error) {
    return "Max retry (" + std::to_string(attemptLimit) + ") tugadi: " + std::string(error);
}

std::string inDoubtErrorText(std::string_view known) {
    return std::string(kInDoubtErrorPrefix) + std::string(known);
}

// Rows written under an earlier wording of the prefix would no longer match, so changing it
// affects stored jobs.
bool isInDoubtError(std::string_view error) {
    return error.starts_with(kInDoubtErrorPrefix);
}

}  // namespace kelmor::db::fiscal_outbox
