/*
 * Runs customer lookups and registrations as callables handed to the database, which supplies the
 * db::Db they work on. find() only reads and uses run(), while registerCustomer() uses
 * transaction() so that its phone check, customer row and outbox entry belong together.
 */
#include "server/features/customers/customer_service.h"

#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

CustomerService::CustomerService(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<std::vector<Customer>> CustomerService::find(std::string phone, std::string text,
                                                         int maxCount) {
    auto find = [phone, text, maxCount](db::Db& c) {
        const db::CustomersDao customers;
        // The text and maxCount play no part once a phone is given.
        if (phone.empty()) return customers.search(c, text, maxCount);
        std::vector<Customer> found;
        if (std::optional<Customer> customer = customers.findByPhone(c, phone))
            found.push_back(std::move(*customer));
        return found;
    };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<CustomerRegistration>
CustomerService::registerCustomer(Customer customer, std::optional<std::string> idempotencyKey) {
    auto store = [customer = std::move(customer),
                  key = std::move(idempotencyKey)](db::Db& c) -> CustomerRegistration {
        const db::CustomersDao customers;
        // A missing or empty phone skips the lookup, so customers without a phone are not taken
        // for one another.
        if (customer.phone && !customer.phone->empty()) {
            // Registering a known phone again ends here with the stored customer; the new details
            // and the idempotency key are not used.
            if (std::optional<Customer> known = customers.findByPhone(c, *customer.phone))
                return {std::move(*known), true};
        }
        customers.upsert(c, customer);
        // The entry carries the customer as JSON, under the same id as the row.
        db::OutboxDao{}.enqueue(c, db::outbox::kCustomer, customer.id, db::outbox::kCreate,
                                customer.toJson().dump(), {.idempotencyKey = key});
        return {customer, false};
    };
    auto storing = database_->transaction(std::move(store));
    co_return co_await std::move(storing);
}

}  // namespace kelmor
