// A repayment whose id (its idempotency key) is stored already with other content: another
// debtor, amount, method, employee or note. Not a retry of the same request, so it is not
// answered with the stored entry; the repayment route answers 409. Nothing was written. Light on
// purpose: routes include it without the data-access classes.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor::db {

class RepaymentConflict : public std::runtime_error {
public:
    // what(): "Repayment r1 already exists with different content".
    explicit RepaymentConflict(std::string id);

    const std::string& id() const { return id_; }

private:
    std::string id_;
};

}  // namespace kelmor::db
