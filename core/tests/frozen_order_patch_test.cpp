/*
 * Checks which edits to an order's lines frozenPatchKeepsItems accepts: raised fired amounts and a
 * new order of lines pass, while a change to the note, quantity, ready quantity, kitchen status,
 * stamp or modifiers fails. A table compares variants of a two-line order with the original, and a
 * second test covers current lines that share an id, where lines must pair off one to one.
 */
#include "core/rules/frozen_order_patch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Everything but the id and product id is fixed, so two calls with the same id give equal lines.
// The note and stamp are filled in so that a case can clear them.
OrderItem line(std::string id) {
    return OrderItem{.id = id,
                     .productId = "p-" + id,
                     .productName = "Lagman",
                     .unitPrice = 30000.0,
                     .quantity = 2,
                     .totalPrice = 60000.0,
                     .note = "spicy",
                     .modifiers = {SelectedModifier{"g", "Extras", "o", "Egg", 2000.0}},
                     .firedQuantity = 1,
                     .readyQuantity = 1,
                     .itemStatus = "COOKING",
                     .createdAt = DateTime::fromEpochSeconds(1'709'280'000)};
}

TEST(FrozenOrderPatch, OnlyFiredAmountsMayChange) {
    const std::vector<OrderItem> current{line("A"), line("B")};
    // Edits a copy of the current list, and in it line A alone, so the one changed field decides
    // the result.
    const auto changed = [&](std::function<void(OrderItem&)> change) {
        std::vector<OrderItem> lines = current;
        change(lines[0]);
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<OrderItem> incoming;
        bool keeps;
    };
    const Case cases[] = {
        {"unchanged", current, true},
        {"reordered", {line("B"), line("A")}, true},
        {"fired quantity raised", changed([](OrderItem& i) { i.firedQuantity = 2; }), true},
        {"fired weight set", changed([](OrderItem& i) { i.firedWeight = 0.3; }), true},
        {"note changed", changed([](OrderItem& i) { i.note = "mild"; }), false},
        {"note cleared", changed([](OrderItem& i) { i.note.reset(); }), false},
        {"quantity changed", changed([](OrderItem& i) { i.quantity = 3; }), false},
        {"ready quantity changed", changed([](OrderItem& i) { i.readyQuantity = 2; }), false},
        {"kitchen status changed", changed([](OrderItem& i) { i.itemStatus = "READY"; }), false},
        {"fire stamp changed", changed([](OrderItem& i) { i.createdAt.reset(); }), false},
        {"modifier dropped", changed([](OrderItem& i) { i.modifiers.clear(); }), false},
        {"line added", {line("A"), line("B"), line("C")}, false},
        {"line dropped", {line("A")}, false},
        {"line replaced by a new id", {line("A"), line("C")}, false},
        // The duplicate would silently stand in for line B of the printed bill.
        {"duplicate id in place of another line", {line("A"), line("A")}, false},
        {"no lines at all", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frozenPatchKeepsItems(current, c.incoming), c.keeps);
    }
    // Nothing is missing between two empty lists, unlike the "no lines at all" case, where two
    // current lines are lost.
    EXPECT_TRUE(frozenPatchKeepsItems({}, {}));
}

// Two current lines that share an id (a fault elsewhere) still need one incoming line each.
TEST(FrozenOrderPatch, SharedCurrentIdsAreMatchedOneToOne) {
    OrderItem first = line("A");
    OrderItem second = line("A");
    // The note is now the only difference, so an id alone can't tell which incoming line belongs
    // to which current one.
    second.note = "no onion";
    EXPECT_TRUE(frozenPatchKeepsItems({first, second}, {second, first}));
    // One copy of the second line finds its partner; the other is left facing the "spicy" line and
    // fails. Looking up each incoming line without using up its match would wrongly accept this.
    EXPECT_FALSE(frozenPatchKeepsItems({first, second}, {second, second}));
    EXPECT_FALSE(frozenPatchKeepsItems({first, second}, {first, first}));
}

}  // namespace
}  // namespace kelmor
