/*
 * Describes Customer as a table of JSON keys and members that drives its record functions.
 */
#include "core/models/customer.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Customer> {
    using R = Customer;
    static constexpr std::string_view name = "Customer";
    // The contact fields are optional, which keeps an absent phone distinct from an empty one. The
    // two statistics are defaulted and start from zero, so a customer without any history needs
    // neither key.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::optional("phone", &R::phone),
        record::optional("email", &R::email),
        record::optional("address", &R::address),
        record::optional("notes", &R::notes),
        record::defaulted("visitCount", &R::visitCount),
        record::defaulted("totalSpent", &R::totalSpent),
        record::optional("customerGroup", &R::customerGroup),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Customer)

}  // namespace kelmor
