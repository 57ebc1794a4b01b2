// The organisation's customers as the cloud lists them: one page of at most 200.
#pragma once

#include "core/models/customer.h"
#include "core/utils/clock.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

struct CustomerList {
    std::vector<Customer> customers;
    // The cloud holds more than this one page: not the whole list, so nothing may be pruned
    // by it.
    bool truncated = false;
};

class CustomersEndpoint {
public:
    // The clock must outlive the endpoint (systemClock() does).
    explicit CustomersEndpoint(std::shared_ptr<CloudClient> client,
                               std::string basePath = "/api/v1/pos/customers",
                               const Clock& clock = systemClock());

    // The envelope's "content"; a customer without "updatedAt" takes its "createdAt", else
    // the time of the call. CloudCallFailed "Failed to load customers: " + status unless 200
    // with a body; one unreadable customer fails the list. A cut list logs a WARNING.
    QCoro::Task<CustomerList> list() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
    const Clock* clock_;
};

}  // namespace kelmor
