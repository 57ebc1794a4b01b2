/*
 * Builds the exception's message from the id first, then moves the id into the member.
 */
#include "local_db/src/dao/repayment_conflict.h"

#include <utility>

namespace kelmor::db {

RepaymentConflict::RepaymentConflict(std::string id)
    : std::runtime_error("Repayment " + id + " already exists with different content"),
      id_(std::move(id)) {}

}  // namespace kelmor::db
