/*
 * Builds the text of the error a failed pre-write check throws, joining all failing columns into
 * one message while keeping the list itself in the exception.
 */
#include "local_db/src/tables/table_errors.h"

namespace kelmor::db {

namespace {
// Two failures give, say, "Invalid ShiftRow: id: a required value is missing; status: null given
// for a non-nullable column".
std::string messageFor(const std::string& typeName,
                       const std::vector<InvalidDataError::Failure>& failures) {
    std::string message = "Invalid " + typeName + ": ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) message += "; ";
        message += failures[i].field + ": " + InvalidDataError::describe(failures[i].reason);
    }
    return message;
}
}  // namespace

// The base is initialized first, so the message reads failures before the move empties it.
InvalidDataError::InvalidDataError(const std::string& typeName, std::vector<Failure> failures)
    : std::invalid_argument(messageFor(typeName, failures)), failures_(std::move(failures)) {}

const char* InvalidDataError::describe(Reason reason) {
    switch (reason) {
        case Reason::RequiredMissing: return "a required value is missing";
        case Reason::NullInNotNullColumn: return "null given for a non-nullable column";
    }
    // Reached only by a value outside the enumerators.
    return "invalid";
}

}  // namespace kelmor::db
