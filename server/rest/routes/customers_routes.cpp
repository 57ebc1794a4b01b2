#include "server/rest/routes/customers_routes.h"

#include "core/models/customer.h"
#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <cmath>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression and reuses frame slots of
// same-named locals.

namespace {

using Database = std::shared_ptr<db::AppDatabase>;

// The number under the key; none when absent or null; 400 when it holds anything else.
std::optional<double> optionalNumber(const OrderedJson& body, const std::string& key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw ApiException::badRequest(key + " must be a number");
    return it->get<double>();
}

QCoro::Task<HttpResponse> listCustomers(Database database, HttpRequest request) {
    const Pagination page = parsePagination(request);
    const std::string phone = request.queryParam("phone").value_or("");
    const std::string text = request.queryParam("q").value_or("");
    auto find = [phone, text, size = page.pageSize](db::Db& c) {
        const db::CustomersDao customers;
        if (phone.empty()) return customers.search(c, text, size);
        std::vector<Customer> found;
        if (std::optional<Customer> customer = customers.findByPhone(c, phone))
            found.push_back(std::move(*customer));
        return found;
    };
    auto finding = database->run(std::move(find));
    const std::vector<Customer> found = co_await std::move(finding);
    OrderedJson items = OrderedJson::array();
    for (const Customer& customer : found)
        items.push_back(customer.toJson());
    co_return jsonOk(
        paginatedPayload(items, page.page, page.pageSize, static_cast<std::int64_t>(found.size())));
}

Customer readCustomer(const OrderedJson& body, const DateTime& now) {
    Customer customer;
    customer.name = bodyTrimmedText(body, "name").value_or("");
    if (customer.name.empty()) throw ApiException::badRequest("name required");
    if (std::optional<std::string> id = bodyText(body, "id"); id && !trimAscii(*id).empty())
        customer.id = std::move(*id);
    else
        customer.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    customer.phone = bodyText(body, "phone");
    customer.email = bodyText(body, "email");
    customer.address = bodyText(body, "address");
    customer.notes = bodyText(body, "notes");
    customer.customerGroup = bodyText(body, "customerGroup");
    if (const std::optional<double> visits = optionalNumber(body, "visitCount")) {
        // Whole visits, cut towards zero; a count no integer holds is refused, not wrapped.
        if (!(std::fabs(*visits) < 9.0e18))
            throw ApiException::badRequest("visitCount is out of range");
        customer.visitCount = static_cast<std::int64_t>(std::trunc(*visits));
    }
    customer.totalSpent = optionalNumber(body, "totalSpent").value_or(0.0);
    customer.createdAt = bodyTime(body, "createdAt").value_or(now);
    customer.updatedAt = now;
    return customer;
}

struct Registration {
    Customer customer;
    bool existing = false;  // the phone's customer, nothing written
};

// The phone check and both writes in one transaction: a customer is never stored without its
// outbox entry, and two registrations of one new phone cannot both create one.
Registration registerCustomer(db::Db& c, const Customer& customer,
                              const std::optional<std::string>& idempotencyKey) {
    const db::CustomersDao customers;
    if (customer.phone && !customer.phone->empty()) {
        if (std::optional<Customer> known = customers.findByPhone(c, *customer.phone))
            return {std::move(*known), true};
    }
    customers.upsert(c, customer);
    db::OutboxDao{}.enqueue(c, db::outbox::kCustomer, customer.id, db::outbox::kCreate,
                            customer.toJson().dump(), {.idempotencyKey = idempotencyKey});
    return {customer, false};
}

QCoro::Task<HttpResponse> createCustomer(Database database, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    Customer customer = readCustomer(body, DateTime::now());
    auto store = [customer = std::move(customer), key = request.header("idempotency-key")](
                     db::Db& c) { return registerCustomer(c, customer, key); };
    auto storing = database->transaction(std::move(store));
    const Registration registered = co_await std::move(storing);
    if (registered.existing)
        co_return jsonResponse(200, registered.customer.toJson(),
                               HttpHeaders{{"X-Existing-Customer", "true"}});
    co_return jsonResponse(201, registered.customer.toJson());
}

}  // namespace

Router buildCustomersRouter(Database database) {
    Router router;
    router.get("/", [database](HttpRequest request) {
        return listCustomers(database, std::move(request));
    });
    router.post("/", [database](HttpRequest request) {
        return createCustomer(database, std::move(request));
    });
    return router;
}

}  // namespace kelmor
