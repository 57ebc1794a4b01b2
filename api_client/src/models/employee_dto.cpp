/*
 * Fills an EmployeeDto from one JSON object, key by key, and joins its two name parts on request.
 * The first key that fails ends the read with an exception, so no half-filled employee gets out.
 */
#include "api_client/src/models/employee_dto.h"

#include "api_client/src/models/dto_fields_p.h"
#include "core/utils/text.h"

namespace kelmor {

EmployeeDto EmployeeDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "EmployeeDto");
    EmployeeDto e;
    e.id = f.text("id");
    f.check("branchId", dto::Kind::text);
    f.check("roleId", dto::Kind::text);
    e.firstName = f.textOr("firstName", "");
    e.lastName = f.textOr("lastName", "");
    f.check("phone", dto::Kind::text);
    f.check("email", dto::Kind::text);
    // This default and the ones for status and active repeat the member initialisers in the
    // header; change both together.
    e.position = f.textOr("position", "WAITER");
    e.status = f.textOr("status", "ACTIVE");
    f.check("hireDate", dto::Kind::text);
    e.active = f.flagOr("active", true);
    f.check("branchIds", dto::Kind::array);
    e.pinHash = f.optionalText("pinHash");
    e.pinLookup = f.optionalText("pinLookup");
    e.pinUpdatedAt = f.textTime("pinUpdatedAt");
    e.permissions = f.texts("permissions");
    return e;
}

std::string EmployeeDto::fullName() const {
    const std::string first(trimWhitespace(firstName));
    const std::string last(trimWhitespace(lastName));
    // With both parts empty this returns the empty last name, so no lone space comes out.
    if (first.empty()) return last;
    if (last.empty()) return first;
    return first + " " + last;
}

}  // namespace kelmor
