/*
 * Sorts a list of orders into the two columns of the customer display and derives the short ticket
 * shown for an order. The board is built by filtering on kind and status in one pass, then sorting
 * each column. The ticket needs just the one order and not the board, so the two can be called in
 * either order.
 */
#include "core/rules/queue_board.h"

#include "core/utils/text.h"

#include <QString>

#include <algorithm>

namespace kelmor {

namespace {

// There is no default case; a kind that matches none of the cases takes no orders.
bool belongsTo(OrderType type, QueueKind kind) {
    switch (kind) {
        case QueueKind::takeaway: return type == OrderType::takeaway || type == OrderType::kiosk;
        case QueueKind::dineIn: return type == OrderType::dineIn;
        case QueueKind::delivery: return type == OrderType::delivery;
    }
    return false;
}

// The sort is stable, so orders created at the same microsecond keep their input order and do not
// swap places between refreshes.
void oldestFirst(std::vector<Order>& orders) {
    std::stable_sort(orders.begin(), orders.end(), [](const Order& a, const Order& b) {
        return a.createdAt.micros < b.createdAt.micros;
    });
}

// Empty text also passes, so the caller has to rule that out first.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte).
std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

QueueBoard buildQueueBoard(const std::vector<Order>& orders, QueueKind kind) {
    QueueBoard board;
    for (const Order& order : orders) {
        if (!belongsTo(order.orderType, kind)) continue;
        // Orders in another status go into neither column.
        if (order.status == OrderStatus::preparing) {
            board.preparing.push_back(order);
        } else if (order.status == OrderStatus::ready) {
            board.ready.push_back(order);
        }
    }
    oldestFirst(board.preparing);
    oldestFirst(board.ready);
    return board;
}

std::string queueTicketOf(const Order& order) {
    const std::string raw = order.orderNumber.value_or(std::string());
    const std::string_view number = trimWhitespace(raw);
    if (!number.empty()) {
        const std::size_t dash = number.rfind('-');
        const std::string_view tail =
            dash == std::string_view::npos ? number : number.substr(dash + 1);
        // "A-12B" has the tail "12B" and "T-" has an empty one; both are shown whole.
        if (!tail.empty() && allDigits(tail)) return std::string(tail);
        return std::string(number);
    }

    std::string compact;
    for (const char c : order.id) {
        if (c != '-') compact += c;
    }
    // Four characters, not four bytes: an id is not always ASCII.
    std::size_t end = 0;
    for (int taken = 0; taken < 4 && end < compact.size(); ++taken) {
        // The clamp covers an id that ends in the middle of a sequence: with 4 bytes and a
        // three-byte lead at index 3, end would be 6 and is held at 4.
        end = std::min(compact.size(), end + utf8Length(static_cast<unsigned char>(compact[end])));
    }
    return QString::fromUtf8(compact.data(), static_cast<qsizetype>(end)).toUpper().toStdString();
}

}  // namespace kelmor
