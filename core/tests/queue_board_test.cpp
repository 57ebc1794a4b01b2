/*
 * Checks how orders are sorted into the preparing and ready columns of a board, and how the short
 * ticket text of an order is formed. The board test builds one mixed list and asks for each kind
 * in turn, comparing ids so that both membership and order count. The ticket test goes through a
 * table of order numbers and ids.
 */
#include "core/rules/queue_board.h"

#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor {
namespace {

// createdAt has to be valid ISO text, since the parse result is dereferenced without a check.
Order order(std::string id, OrderType type, OrderStatus status, const char* createdAt) {
    return Order{.id = std::move(id),
                 .deviceId = "d1",
                 .orderType = type,
                 .status = status,
                 .createdAt = *DateTime::tryParseIso(createdAt)};
}

std::vector<std::string> ids(const std::vector<Order>& orders) {
    std::vector<std::string> out;
    for (const Order& o : orders)
        out.push_back(o.id);
    return out;
}

TEST(QueueBoard, EachKindShowsItsTypesOldestFirst) {
    test::ScopedTimeZone zone{"UZT-5"};
    // 10:00 local is 05:00 UTC: "utc-0455" is older than "local-1000" and "kiosk-1001".
    const std::vector<Order> orders{
        order("local-1000", OrderType::takeaway, OrderStatus::preparing, "2024-03-01T10:00:00"),
        order("kiosk-1001", OrderType::kiosk, OrderStatus::preparing, "2024-03-01T10:01:00"),
        order("utc-0455", OrderType::takeaway, OrderStatus::preparing, "2024-03-01T04:55:00Z"),
        order("kiosk-ready", OrderType::kiosk, OrderStatus::ready, "2024-03-01T09:00:00"),
        order("confirmed", OrderType::takeaway, OrderStatus::confirmed, "2024-03-01T08:00:00"),
        order("waiting", OrderType::takeaway, OrderStatus::paymentWaiting, "2024-03-01T08:00:00"),
        order("hall", OrderType::dineIn, OrderStatus::ready, "2024-03-01T08:00:00"),
        order("courier", OrderType::delivery, OrderStatus::preparing, "2024-03-01T08:00:00"),
    };
    struct Case {
        QueueKind kind;
        std::vector<std::string> preparing;
        std::vector<std::string> ready;
    };
    // Kiosk orders appear on the takeaway board, and confirmed or paymentWaiting orders appear on
    // none. Sorting goes by instant and not by the written hour: 04:55Z is 09:55 local, ahead of
    // 10:00 and 10:01.
    const Case cases[] = {
        {QueueKind::takeaway, {"utc-0455", "local-1000", "kiosk-1001"}, {"kiosk-ready"}},
        {QueueKind::dineIn, {}, {"hall"}},
        {QueueKind::delivery, {"courier"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(enumText(c.kind));
        const QueueBoard board = buildQueueBoard(orders, c.kind);
        EXPECT_EQ(ids(board.preparing), c.preparing);
        EXPECT_EQ(ids(board.ready), c.ready);
    }
}

TEST(QueueTicket, FromNumberOrId) {
    struct Case {
        std::optional<std::string> number;
        const char* id;
        const char* ticket;
    };
    // The number is trimmed, and the part after its last dash is used if it consists of digits:
    // "K-1-0003" gives "0003", but "A5-X" and "15-" stay whole. With an absent or blank number the
    // id is used without dashes, cut to four characters and upper-cased, so "3f-2a9b" gives
    // "3F2A". The Cyrillic case shows that characters are counted, not bytes.
    const Case cases[] = {
        {"T-007", "x", "007"},
        {"A5-X", "x", "A5-X"},
        {"15-", "x", "15-"},
        {"42", "x", "42"},
        {"  T-12  ", "x", "12"},
        {"K-1-0003", "x", "0003"},
        {std::nullopt, "3f2a-9b1c-4d", "3F2A"},
        {"   ", "3f-2a9b", "3F2A"},
        {std::nullopt, "a-b", "AB"},
        {std::nullopt, "ёж-к1ab", "ЁЖК1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number.value_or("<absent>") + " / " + c.id);
        const Order o{.id = c.id, .orderNumber = c.number, .deviceId = "d1"};
        EXPECT_EQ(queueTicketOf(o), c.ticket);
    }
}

}  // namespace
}  // namespace kelmor
