// Values that an operation needs before it writes anything, beyond what an insert requires of
// the table (an idempotent insert looks its row up by id and key first).
#pragma once

#include "local_db/src/tables/table_errors.h"
#include "local_db/src/tables/value.h"

#include <utility>
#include <vector>

namespace kelmor::db {

namespace detail {
inline void collectMissing(std::vector<InvalidDataError::Failure>&) {}

template <typename T, typename... Rest>
void collectMissing(std::vector<InvalidDataError::Failure>& failures, const char* field,
                    const Value<T>& value, const Rest&... rest) {
    if (value.isAbsent()) {
        failures.push_back({field, InvalidDataError::Reason::RequiredMissing});
    } else if (value.isNull()) {
        failures.push_back({field, InvalidDataError::Reason::NullInNotNullColumn});
    }
    collectMissing(failures, rest...);
}
}  // namespace detail

// Throws InvalidDataError naming every member that holds no value (absent or null), given as
// field name and member pairs: requireValues<CashMovementsCompanion>("id", m.id, ...).
template <typename Companion, typename... Members> void requireValues(const Members&... members) {
    std::vector<InvalidDataError::Failure> failures;
    detail::collectMissing(failures, members...);
    if (!failures.empty()) throw InvalidDataError(Companion::kTypeName, std::move(failures));
}

}  // namespace kelmor::db
