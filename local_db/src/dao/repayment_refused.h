// A repayment that the debtor's balance, read in the same transaction as the write, does not
// allow: the debtor owes nothing, or the amount exceeds the debt by more than 0.01. what() is
// the text the repayment route answers with 400. Nothing was written. Light on purpose: routes
// include it without the data-access classes.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor::db {

class RepaymentRefused : public std::runtime_error {
public:
    enum class Reason { noDebt, exceedsDebt };

    // "Bu qarzdorning qarzi yo'q".
    static RepaymentRefused noDebt(double amount, double balance);
    // "Qaytarish summasi qarzdan ko'p: 100.02 > 100.0".
    static RepaymentRefused exceedsDebt(double amount, double balance);

    Reason reason() const { return reason_; }
    double amount() const { return amount_; }
    double balance() const { return balance_; }

private:
    RepaymentRefused(Reason reason, const std::string& message, double amount, double balance);

    Reason reason_;
    double amount_;
    double balance_;
};

}  // namespace kelmor::db
