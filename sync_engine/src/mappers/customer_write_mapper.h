// A customer on its way to the cloud.
#pragma once

#include "api_client/src/models/requests/create_customer_request.h"
#include "core/models/customer.h"

namespace kelmor {

class CustomerWriteMapper {
public:
    static CreateCustomerRequest toCreateRequest(const Customer& customer);
};

}  // namespace kelmor
