// The branch's customers as the till uses them: looked up by phone or a search text, and
// registered with their outbox entry in one transaction. Registration is keyed by phone: a known
// phone gives its customer instead of a second one. The steps every write follows:
// server/features/write_path.h.
#pragma once

#include "core/models/customer.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct CustomerRegistration {
    Customer customer;
    bool existing = false;  // the phone's customer: nothing written
};

class CustomerService {
public:
    explicit CustomerService(std::shared_ptr<db::AppDatabase> database);

    // The customer of the phone when one is given (none or one), else the search's first
    // `maxCount` matches of the text.
    QCoro::Task<std::vector<Customer>> find(std::string phone, std::string text, int maxCount);
    // The phone check and both writes in one transaction: a customer is never stored without
    // its outbox entry, and two registrations of one new phone cannot both create one.
    QCoro::Task<CustomerRegistration> registerCustomer(Customer customer,
                                                       std::optional<std::string> idempotencyKey);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
