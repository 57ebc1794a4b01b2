/*
 * Copies a customer field by field into the create body, keeping the branch's id and creation
 * time; nothing is checked or filled in.
 */
#include "sync_engine/src/mappers/customer_write_mapper.h"

namespace kelmor {

CreateCustomerRequest CustomerWriteMapper::toCreateRequest(const Customer& customer) {
    return CreateCustomerRequest{
        .id = customer.id,
        .name = customer.name,
        .phone = customer.phone,
        .email = customer.email,
        .address = customer.address,
        .notes = customer.notes,
        .customerGroup = customer.customerGroup,
        .createdAt = customer.createdAt,
    };
}

}  // namespace kelmor
