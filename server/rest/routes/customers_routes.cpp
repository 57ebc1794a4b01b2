/*
 * Looks customers up by phone or search text and registers new ones through CustomerService. A
 * registration is built completely from the body, with defaults filled in, before the service sees
 * it; the service then says whether it matched an existing customer, which decides the status and
 * an extra header. The handlers keep no state of their own.
 */
#include "server/rest/routes/customers_routes.h"

#include "core/utils/uuid.h"
#include "server/features/customers/customer_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace kelmor {

namespace {

using Customers = std::shared_ptr<CustomerService>;

// The number under the key; none when absent or null; 400 when it holds anything else.
std::optional<double> optionalNumber(const OrderedJson& body, const std::string& key) {
    // Integers and reals both count as numbers here; a numeric string such as "5" is refused.
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw ApiException::badRequest(key + " must be a number");
    return it->get<double>();
}

QCoro::Task<HttpResponse> listCustomers(Customers customers, HttpRequest request) {
    const Pagination page = parsePagination(request);
    // Absent "phone" and "q" reach the service as empty strings, so it cannot tell them from
    // parameters sent empty.
    auto finding = customers->find(request.queryParam("phone").value_or(""),
                                   request.queryParam("q").value_or(""), page.pageSize);
    const std::vector<Customer> found = co_await std::move(finding);
    OrderedJson items = OrderedJson::array();
    for (const Customer& customer : found)
        items.push_back(customer.toJson());
    co_return jsonOk(
        paginatedPayload(items, page.page, page.pageSize, static_cast<std::int64_t>(found.size())));
}

Customer readCustomer(const OrderedJson& body, const DateTime& now) {
    // The name is the one field a customer must have; a blank one counts as missing because it is
    // trimmed first.
    Customer customer;
    customer.name = bodyTrimmedText(body, "name").value_or("");
    if (customer.name.empty()) throw ApiException::badRequest("name required");
    // The till may choose the record id itself; a fresh UUID is made only when the body has none.
    customer.id = bodyRecordId(body).value_or(newUuid());
    customer.phone = bodyText(body, "phone");
    customer.email = bodyText(body, "email");
    customer.address = bodyText(body, "address");
    customer.notes = bodyText(body, "notes");
    customer.customerGroup = bodyText(body, "customerGroup");
    if (const std::optional<double> visits = optionalNumber(body, "visitCount")) {
        // Whole visits, cut towards zero; a count no integer holds is refused, not wrapped.
        if (!(std::fabs(*visits) < 9.0e18))
            throw ApiException::badRequest("visitCount is out of range");
        // The bound above lies below 2^63 (about 9.22e18), which keeps this cast defined. 3.9
        // visits become 3.
        customer.visitCount = static_cast<std::int64_t>(std::trunc(*visits));
    }
    customer.totalSpent = optionalNumber(body, "totalSpent").value_or(0.0);
    // A body may carry its own creation time, but updatedAt is the server's time. Without one,
    // both fields get the same instant, since the clock is read once by the caller.
    customer.createdAt = bodyTime(body, "createdAt").value_or(now);
    customer.updatedAt = now;
    return customer;
}

QCoro::Task<HttpResponse> createCustomer(Customers customers, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    auto registering = customers->registerCustomer(readCustomer(body, DateTime::now()),
                                                   request.header("idempotency-key"));
    const CustomerRegistration registered = co_await std::move(registering);
    // An existing customer is answered with 200 and the marker header, so a till can tell that the
    // record returned may differ from what it sent.
    if (registered.existing)
        co_return jsonResponse(200, registered.customer.toJson(),
                               HttpHeaders{{"X-Existing-Customer", "true"}});
    co_return jsonResponse(201, registered.customer.toJson());
}

}  // namespace

Router buildCustomersRouter(Customers customers) {
    Router router;
    router.get("/", [customers](HttpRequest request) {
        return listCustomers(customers, std::move(request));
    });
    router.post("/", [customers](HttpRequest request) {
        return createCustomer(customers, std::move(request));
    });
    return router;
}

}  // namespace kelmor
