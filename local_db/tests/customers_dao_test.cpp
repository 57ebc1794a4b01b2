/*
 * Checks CustomersDao: upserts, lookup by id and by phone, and the text search over customers.
 * CustomersDatabase adds DAO calls to the shared DaoDatabase fixture, which also provides row for
 * stored columns and sql for raw changes. A test seeds customers, often marks one deleted or
 * damages its JSON with raw SQL, and then looks at what the DAO returns. Search and phone lookup
 * skip deleted customers, while findById still returns them, so the choice of method matters to a
 * caller.
 */
#include "local_db/src/dao/customers_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/tables/customers_table.h"
#include "local_db/tests/support/dao_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::sortedIds;

const CustomersDao customersDao;

const DateTime kCustomerCreated = DateTime::fromEpochSeconds(1'714'550'400);

// The tweak runs last and can override any default set here. Two customers built with the same
// arguments are equal.
Customer makeCustomer(const std::string& id, const std::string& name,
                      const std::function<void(Customer&)>& tweak = {}) {
    Customer c{
        .id = id,
        .name = name,
        .createdAt = kCustomerCreated,
        .updatedAt = kCustomerCreated,
    };
    // Calling an empty std::function throws std::bad_function_call, and the default argument is
    // empty.
    if (tweak) tweak(c);
    return c;
}

class CustomersDatabase : public test::DaoDatabase<CustomersTable> {
public:
    void seed(const std::vector<Customer>& customers) {
        run([customers](Db& c) {
            for (const Customer& x : customers)
                customersDao.upsert(c, x);
        });
    }
    // Returns sorted ids, so no test here depends on the order in which search delivers its
    // matches.
    std::vector<std::string> search(const std::string& text, std::int64_t count = 50) {
        return sortedIds(run([=](Db& c) { return customersDao.search(c, text, count); }));
    }
    std::optional<Customer> byPhone(const std::string& phone) {
        return run([phone](Db& c) { return customersDao.findByPhone(c, phone); });
    }
};

TEST(CustomersDao, RowColumnsFollowTheRecord) {
    CustomersDatabase db;
    const Customer customer = makeCustomer("c1", "Alisher", [](Customer& c) {
        c.phone = "+998901112233";
        c.email = "a@example.uz";
        c.address = "Chilonzor 5";
        c.notes = "window seat";
        c.visitCount = 7;
        // The fraction .5 has an exact binary form, so the stored total can be compared with plain
        // equality.
        c.totalSpent = 1250000.5;
        c.customerGroup = "VIP";
        c.syncedAt = kCustomerCreated;
    });
    db.seed({customer});
    const CustomerRow row = db.row("c1");
    EXPECT_EQ(row.phone, "+998901112233");
    EXPECT_EQ(row.email, "a@example.uz");
    EXPECT_EQ(row.visitCount, 7);
    EXPECT_EQ(row.totalSpent, 1250000.5);
    EXPECT_EQ(row.customerGroup, "VIP");
    EXPECT_EQ(row.syncedAt, kCustomerCreated);
    // The column holds exactly what encodeRecord gives, so a change in the encoding shows here as
    // well as in the decoded record.
    EXPECT_EQ(row.rawJson, encodeRecord(customer));
    EXPECT_EQ(db.run([](Db& c) { return customersDao.findById(c, "c1"); }), customer);

    // Writing it again replaces every column, the deleted mark included.
    db.sql("UPDATE customers SET deleted = 1, visit_count = 99");
    // Undoes both changes made by the SQL above: the mark is cleared and the count goes from 99
    // back to 7.
    db.seed({customer});
    EXPECT_FALSE(db.row("c1").deleted);
    EXPECT_EQ(db.row("c1").visitCount, 7);
}

TEST(CustomersDao, FindByPhoneIsExactAndSkipsDeleted) {
    CustomersDatabase db;
    const auto withPhone = [](const std::string& id, const std::string& phone) {
        return makeCustomer(id, "Guest " + id, [&](Customer& c) { c.phone = phone; });
    };
    // Two live customers share a number on purpose: the phone is not a unique key.
    db.seed({withPhone("a", "998901234567"), withPhone("b", "998901234567"),
             withPhone("gone", "998900000000")});
    db.sql("UPDATE customers SET deleted = 1 WHERE id = 'gone'");

    struct Case {
        const char* phone;
        std::vector<std::string> anyOf;  // empty: nothing found
    };
    // The number is compared as stored: a plus sign or spaces make it a different text, and
    // nothing is normalised. The fourth number belongs to the deleted customer, and the empty one
    // finds nobody.
    const Case cases[] = {
        {"998901234567", {"a", "b"}},
        {"+998901234567", {}},
        {"998 90 123 45 67", {}},
        {"998900000000", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phone);
        const std::optional<Customer> found = db.byPhone(c.phone);
        if (c.anyOf.empty()) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            ASSERT_TRUE(found.has_value());
            // Either holder of a shared number is accepted; which of them comes back is left open.
            EXPECT_NE(std::find(c.anyOf.begin(), c.anyOf.end(), found->id), c.anyOf.end());
        }
    }
    EXPECT_TRUE(db.run([](Db& c) { return customersDao.findById(c, "gone"); }).has_value());
}

TEST(CustomersDao, SearchMatchesTheTextLiterally) {
    CustomersDatabase db;
    // Names, emails and phones each hold a match for some case below. "Alibek" would match "ali"
    // too, which makes it a real check once it is marked deleted.
    db.seed({
        makeCustomer("alisher", "Alisher"),
        makeCustomer("vali", "VALI"),
        makeCustomer("mail", "Bobur", [](Customer& c) { c.email = "kalibr@example.uz"; }),
        makeCustomer("phone5", "Dilshod", [](Customer& c) { c.phone = "+998905551122"; }),
        makeCustomer("percent", "Chegirma 5% mijoz"),
        makeCustomer("underscore", "a_b"),
        makeCustomer("backslash", "C:\\kassa"),
        makeCustomer("cyrillic", "Алишер"),
        makeCustomer("gone", "Alibek"),
    });
    db.sql("UPDATE customers SET deleted = 1 WHERE id = 'gone'");

    struct Case {
        const char* text;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"ali", {"alisher", "mail", "vali"}},
        {"ALI", {"alisher", "mail", "vali"}},
        // Only a literal "5%": not every text that holds a 5.
        {"5%", {"percent"}},
        {"_", {"underscore"}},
        {"a_b", {"underscore"}},
        {"\\", {"backslash"}},
        {"%", {"percent"}},
        {"555", {"phone5"}},
        // SQLite folds ASCII letters only.
        {"Алишер", {"cyrillic"}},
        {"алишер", {}},
        {"nobody", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(db.search(c.text), c.ids);
    }
}

TEST(CustomersDao, SearchKeepsTheCap) {
    CustomersDatabase db;
    db.seed({makeCustomer("a", "Aziz"), makeCustomer("b", "Bekzod"), makeCustomer("c", "Charos")});

    struct Case {
        const char* text;
        std::int64_t count;
        std::size_t size;
    };
    // Three customers exist. "o" occurs in "Bekzod" and "Charos", so a count of 1 really cuts a
    // match off. Zero and negative counts both give nothing.
    const Case cases[] = {
        {"", 50, 3},  // the empty text matches every customer
        {"", 2, 2},  {"o", 1, 1},
        {"", 0, 0},  {"", -1, 0},  // SQLite would read a negative limit as none at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.count));
        // Only the size is checked, because which customers survive the cap is not part of the
        // rule.
        EXPECT_EQ(db.search(c.text, c.count).size(), c.size);
    }
}

TEST(CustomersDao, UnreadableJsonFailsTheSearch) {
    CustomersDatabase db;
    db.seed({makeCustomer("a", "Aziz"), makeCustomer("b", "Bekzod")});
    db.sql("UPDATE customers SET raw_json = 'not json' WHERE id = 'b'");
    // The empty text reaches both rows, and one unreadable record fails the call: the caller gets
    // no partial list with "Aziz" alone.
    EXPECT_THROW(db.search(""), DecodingError);
}

}  // namespace
}  // namespace kelmor::db
