// Kitchen routing of order lines to printer groups: what is still unsent, where it goes, the
// ticket payload and the fire stamp.
#include "printing/src/kitchen/kitchen_dispatch_service.h"

#include "core/rules/kitchen_item_status.h"
#include "printing/tests/golden_files.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;

// The fire time is 12:30 local time and kEarlier is ten minutes before it, 12:20. A kept stamp and
// a renewed one can thus be told apart.
const DateTime kFireTime = test::localAt(2024, 5, 1, 12, 30);
const DateTime kEarlier = kFireTime.addSeconds(-600);

// The printer id doubles as the printer's name, so a failed comparison shows the short id used in
// the tables below.
PrinterGroup group(std::string id, std::string name, PrinterGroupKind kind,
                   const std::vector<std::string>& printerIds) {
    PrinterGroup g{.id = std::move(id), .name = std::move(name), .kind = kind};
    for (const std::string& printerId : printerIds)
        g.printers.push_back(PrinterConfig{.id = printerId, .name = printerId});
    return g;
}

// A: one printer, B: two, R: a receipt group, E: an items group without printers.
std::vector<PrinterGroup> stations() {
    return {group("gA", "Oshxona", PrinterGroupKind::items, {"a1"}),
            group("gB", "Bar", PrinterGroupKind::items, {"b1", "b2"}),
            group("gR", "Kassa", PrinterGroupKind::receipt, {"r1"}),
            group("gE", "Bo'sh", PrinterGroupKind::items, {})};
}

// The line starts with nothing fired and no kitchen status. Tests that need a line already sent
// set firedQuantity on a copy.
OrderItem line(std::string id, std::string productId, std::int64_t quantity) {
    return OrderItem{.id = std::move(id),
                     .productId = std::move(productId),
                     .productName = "Plov",
                     .quantity = quantity};
}

// The bindings cover each way a product can find or miss a printer: two groups, one group, a
// receipt group, a group without printers and a group id that does not exist. The product p-none
// is left out on purpose, and p-tea is known only to the kitchen display.
KitchenDispatchInput inputFor(std::vector<OrderItem> items) {
    // The counter is captured by value in the mutable lambda, because this local is gone by the
    // time the service asks for ids. Numbering starts at job-1 for each input.
    int next = 0;
    return KitchenDispatchInput{
        .bindings = {{"p-x", {"gA", "gB"}},
                     {"p-w", {"gA"}},
                     {"p-r", {"gR"}},
                     {"p-e", {"gE"}},
                     {"p-gone", {"g-unknown"}}},
        .groups = stations(),
        .displayBound = {"p-tea"},
        .nextJobId = [next]() mutable { return "job-" + std::to_string(++next); },
        .firedAt = kFireTime,
        .order = Order{.id = "o1", .items = std::move(items)},
        .orderType = "dineIn",
        .orderTypeLabel = "Zalda"};
}

// Numbers compared to a millionth: weights are differences of kilograms.
bool sameJson(const Json& a, const Json& b) {
    // Numbers are handled before the type check, because JSON keeps integers and floating-point
    // values as different types and 1 must match 1.0. The tolerance is needed for weights: 0.6 -
    // 0.45 is not exactly 0.15 in binary.
    if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-6;
    // With the sizes known to be equal, the loops below can step through both values together
    // without running past the end of b.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    // Objects are walked in stored order, so the same keys in another order count as different.
    // That is intended: Json is the ordered variant here.
    if (a.is_object()) {
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !sameJson(*ia, *ib)) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameJson(a[i], b[i])) return false;
        return true;
    }
    // Strings, booleans and nulls are left for the exact comparison.
    return a == b;
}

TEST(KitchenDispatchService, RoutesWhatIsUnsentToEveryPrinterOfTheBoundGroups) {
    struct Job {
        std::string printer;
        bool cancelled;
        Json items;
    };
    // Each case gives one order line and what must come of it. The amounts in fired are signed:
    // positive for what goes to the kitchen, negative for what is taken back. A firedWeightAfter
    // of nullopt means that the weight is not checked separately, not that it must be empty.
    struct Case {
        const char* name;
        OrderItem item;
        std::vector<Job> jobs;
        std::vector<std::pair<std::string, double>> fired;
        std::vector<std::string> unbound;
        std::int64_t firedQuantityAfter;
        std::optional<double> firedWeightAfter;
    };
    // A ticket carries the difference to what was fired before, not the line's quantity. Three new
    // pieces give 3, while a line raised from 3 to 5 gives 5 - 3 = 2.
    const Json three = Json::array({{{"productName", "Plov"}, {"quantity", 3}}});
    const Json two = Json::array({{{"productName", "Plov"}, {"quantity", 2}}});
    // For a weighed line the difference lies in the weight, 0.6 - 0.45 = 0.15 kg, and the quantity
    // stays 1.
    const Json weighedDiff =
        Json::array({{{"productName", "Plov"}, {"quantity", 1}, {"weight", 0.15}}});
    const std::vector<Case> cases = {
        {"three new pieces bound to A and B",
         line("l1", "p-x", 3),
         {{"a1", false, three}, {"b1", false, three}, {"b2", false, three}},
         {{"l1", 3.0}},
         {},
         3,
         std::nullopt},
        {"raised from 3 to 5 pieces",
         line("l1", "p-x", 5).copyWith([](OrderItem& i) { i.firedQuantity = 3; }),
         {{"a1", false, two}, {"b1", false, two}, {"b2", false, two}},
         {{"l1", 2.0}},
         {},
         5,
         std::nullopt},
        {"fired 5, now 2: three taken back",
         line("l1", "p-x", 2).copyWith([](OrderItem& i) { i.firedQuantity = 5; }),
         {{"a1", true, Json::array({{{"productName", "Plov"}, {"quantity", 3}}})},
          {"b1", true, Json::array({{{"productName", "Plov"}, {"quantity", 3}}})},
          {"b2", true, Json::array({{{"productName", "Plov"}, {"quantity", 3}}})}},
         {{"l1", -3.0}},
         {},
         2,
         std::nullopt},
        {"weighed 0.45 kg and sent, now 0.6 kg",
         line("l1", "p-w", 1).copyWith([](OrderItem& i) {
             // Quantity and firedQuantity are both 1, so a comparison by count alone would find
             // nothing to send. The extra 0.15 kg comes from weight against firedWeight.
             i.weight = 0.6;
             i.firedQuantity = 1;
             i.firedWeight = 0.45;
         }),
         {{"a1", false, weighedDiff}},
         {{"l1", 0.15}},
         {},
         1,
         0.6},
        {"sent by count while waiting for the scale, weighed since",
         line("l1", "p-w", 1).copyWith([](OrderItem& i) {
             // The piece went out by count before it had a weight, and firedWeight is still unset.
             // The weight that has come since must not send it a second time, so neither a job nor
             // a fired amount is expected.
             i.pendingWeigh = true;
             i.weight = 0.5;
             i.firedQuantity = 1;
         }),
         {},
         {},
         {},
         1,
         std::nullopt},
        {"product bound to no group", line("l1", "p-none", 2), {}, {}, {"p-none"}, 0, std::nullopt},
        {"product bound only to a receipt group",
         line("l1", "p-r", 2),
         {},
         {},
         {"p-r"},
         0,
         std::nullopt},
        {"product bound only to a group without printers",
         line("l1", "p-e", 2),
         {},
         {},
         {"p-e"},
         0,
         std::nullopt},
        {"product bound to a group that is gone",
         line("l1", "p-gone", 2),
         {},
         {},
         {"p-gone"},
         0,
         std::nullopt},
        {"fired 2 of an unbound product, now 1: dropped",
         line("l1", "p-none", 1).copyWith([](OrderItem& i) { i.firedQuantity = 2; }),
         {},
         {},
         {},
         2,
         std::nullopt},
        // The kitchen display takes it: stamped, so that the display shows it, without a ticket.
        {"product that only a kitchen display shows",
         line("l1", "p-tea", 2),
         {},
         {{"l1", 2.0}},
         {},
         2,
         std::nullopt},
        {"display-only product lowered after it was sent",
         line("l1", "p-tea", 1).copyWith([](OrderItem& i) { i.firedQuantity = 3; }),
         {},
         {{"l1", -2.0}},
         {},
         1,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is kept so that the returned order can be compared with the one that went in.
        const KitchenDispatchInput in = inputFor({c.item});
        const KitchenDispatchResult r = KitchenDispatchService{}.buildDispatch(in);
        // The count is asserted before the loop, since the loop indexes r.jobs by the expected
        // jobs.
        ASSERT_EQ(r.jobs.size(), c.jobs.size());
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const PrintJob& job = r.jobs[i];
            EXPECT_EQ(job.type, PrintJobType::kitchenTicket);
            EXPECT_EQ(job.targetPrinterId, c.jobs[i].printer);
            // A fire ticket may lack the key altogether, so a missing one reads as false.
            EXPECT_EQ(job.payload->value("cancelled", false), c.jobs[i].cancelled);
            EXPECT_TRUE(sameJson(job.payload->at("items"), c.jobs[i].items)) << job.payload->dump();
        }
        ASSERT_EQ(r.fired.size(), c.fired.size());
        for (std::size_t i = 0; i < c.fired.size(); ++i) {
            EXPECT_EQ(r.fired[i].first, c.fired[i].first);
            EXPECT_NEAR(r.fired[i].second, c.fired[i].second, 1e-9);
        }
        // A product is reported as unbound when new pieces find no printer, including when its
        // only group is a receipt group, is empty or is gone. A reduction of such a product is
        // dropped without a report.
        EXPECT_EQ(r.unbound, c.unbound);
        const OrderItem& after = r.order.items.at(0);
        // After a send firedQuantity equals the current quantity: 5 for a line raised from 3 to 5,
        // and 2 for one lowered from 5. Without a printer or display it keeps its old value, so
        // the line still counts as unsent.
        EXPECT_EQ(after.firedQuantity, c.firedQuantityAfter);
        if (c.firedWeightAfter) {
            EXPECT_EQ(after.firedWeight, c.firedWeightAfter);
        }
        if (c.fired.empty()) {
            // Nothing sent: the order is returned as it came, unstamped.
            EXPECT_EQ(r.order, in.order);
        } else {
            // These lines come in without a status or stamp, so even one that is taken back ends
            // up pending with the fire time. Lines that already have a status are covered by
            // FireStampFollowsTheKitchenStatus.
            EXPECT_EQ(after.itemStatus, std::string(kitchen_status::pending));
            EXPECT_EQ(after.createdAt, kFireTime);
            EXPECT_EQ(r.order.updatedAt, kFireTime);
        }
    }
}

TEST(KitchenDispatchService, PendingCancellationsFollowTheFireTicketsOfTheirGroups) {
    // Product p-w goes to gA and p-x to gA and gB. Group gA thus gets one ticket with both lines,
    // and gB gets l2 on its two printers: three fire jobs in all.
    KitchenDispatchInput in = inputFor({line("l1", "p-w", 1), line("l2", "p-x", 2)});
    in.message = "Tez";
    // The first cancellation follows the binding of p-x to three printers. The second has no
    // binding and yields no ticket.
    in.cancellations = {
        {.productId = "p-x", .productName = "Lagmon", .quantity = 1, .reason = "Mijoz voz kechdi"},
        {.productId = "p-none", .productName = "Choy", .quantity = 1}};
    const KitchenDispatchResult r = KitchenDispatchService{}.buildDispatch(in);

    // Each job is reduced to its printer id, with "-x" added for a cancellation, so one comparison
    // covers both routing and order.
    std::vector<std::string> order;
    for (const PrintJob& job : r.jobs)
        order.push_back(*job.targetPrinterId + (job.payload->contains("cancelled") ? "-x" : ""));
    // Groups in the order they first received a line; fire tickets before any cancellation.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "b2", "a1-x", "b1-x", "b2-x"}));
    // The three fire jobs come first, so index 3 is the first cancellation, the one for a1.
    const Json& cancelled = r.jobs[3].payload.json();
    EXPECT_FALSE(cancelled.contains("message")) << "the fire message is not a cancellation's";
    // The product id stays out of the payload, and so do the weight, variant and note that this
    // cancellation does not have.
    EXPECT_EQ(cancelled["items"],
              Json::array(
                  {{{"productName", "Lagmon"}, {"quantity", 1}, {"reason", "Mijoz voz kechdi"}}}));
    EXPECT_EQ(r.jobs[0].payload->at("message"), "Tez");
    // Cancelled products add nothing here: the ids are those of the order lines that were sent.
    EXPECT_EQ(r.firedItemIds(), (std::vector<std::string>{"l1", "l2"}));
}

// A sample order as the kitchen gets it; the payload's keys and their order are fixed by the
// renderers and the terminals that read "print.requested".
TEST(KitchenDispatchService, KitchenPayloadMatchesTheCheckedInSnapshot) {
    // The three lines together cover the optional parts of an item: variant, note, modifiers and
    // takeaway on the first, a pending weighing on the second, a known weight on the third.
    OrderItem counted = line("l1", "p-x", 2);
    counted.productName = "Lagmon";
    counted.variantName = "Katta";
    counted.note = "Achchiq emas";
    counted.modifiers = {
        {.groupId = "m", .groupName = "Qo'shimcha", .optionId = "o1", .optionName = "Tuxum"},
        {.groupId = "m", .groupName = "Qo'shimcha", .optionId = "o2", .optionName = "Pishloq"}};
    counted.takeaway = true;
    OrderItem waiting = line("l2", "p-x", 1);
    waiting.productName = "Baliq";
    waiting.pendingWeigh = true;
    OrderItem weighed = line("l3", "p-x", 1);
    weighed.productName = "Shashlik";
    weighed.weight = 0.45;

    KitchenDispatchInput in = inputFor({counted, waiting, weighed});
    // With a single group of two printers the result is easy to index: jobs 0 and 1 are the fire
    // tickets for b1 and b2, jobs 2 and 3 the cancellations.
    in.groups = {group("gB", "Bar", PrinterGroupKind::items, {"b1", "b2"})};
    in.bindings = {{"p-x", {"gB"}}};
    in.order.orderType = OrderType::dineIn;
    in.order.source = OrderSource::telegram;
    in.order.label = "Oila";
    in.orderNumber = "007";
    in.placeName = "Zal 1 -> Stol 4";
    in.waiterName = "Aziz";
    in.requestedBy = "u-waiter";
    in.message = "Tez";
    // Weight 0.0 and the empty variant name are set but carry nothing, unlike fields that are left
    // unset. The snapshot fixes how such values appear in the payload.
    in.cancellations = {{.productId = "p-x",
                         .productName = "Choy",
                         .quantity = 1,
                         .weight = 0.0,
                         .variantName = "",
                         .note = "Limonli",
                         .reason = "Xato"}};
    const KitchenDispatchResult r = KitchenDispatchService{}.buildDispatch(in);
    ASSERT_EQ(r.jobs.size(), 4u);

    const Json snapshot = Json::parse(
        test::readSource("printing/tests/golden/kitchen_dispatch_payload.json").toStdString());
    // The dumps are compared as text, so key order and number format count too, which sameJson
    // would partly let through. The indent of 2 spreads a mismatch over readable lines.
    EXPECT_EQ(r.jobs[0].payload->dump(2), snapshot.at("fire").dump(2));
    EXPECT_EQ(r.jobs[2].payload->dump(2), snapshot.at("cancel").dump(2));
    // The bytes C2 B7 are the UTF-8 form of the middle dot that joins place and label.
    EXPECT_EQ(r.jobs[0].payload->at("placeName"), "Zal 1 -> Stol 4 \xC2\xB7 Oila");

    // Two printers of one group: one payload, two jobs.
    EXPECT_EQ(r.jobs[1].payload, r.jobs[0].payload);
    // The payload is shared but the ids are not: nextJobId is asked once more for the second
    // printer.
    EXPECT_NE(r.jobs[1].id, r.jobs[0].id);
    EXPECT_EQ(r.jobs[0].targetPrinterId, "b1");
    EXPECT_EQ(r.jobs[1].targetPrinterId, "b2");
    EXPECT_EQ(r.jobs[0].requestedBy, "u-waiter");
    EXPECT_FALSE(r.jobs[0].targetStationId);
    EXPECT_FALSE(r.jobs[0].openCashDrawer);
}

TEST(KitchenDispatchService, PlaceTextJoinsPlaceAndLabel) {
    struct Case {
        std::optional<std::string> place;
        std::optional<std::string> label;
        std::optional<std::string> expected;
    };
    // An empty text counts as missing on either side, so the dot appears only between two real
    // parts. With neither part the result is nullopt and not an empty string.
    const std::vector<Case> cases = {
        {"Zal -> Stol 4", "Oila", "Zal -> Stol 4 \xC2\xB7 Oila"},
        {"Zal -> Stol 4", std::nullopt, "Zal -> Stol 4"},
        {"Zal -> Stol 4", "", "Zal -> Stol 4"},
        {std::nullopt, "Oila", "Oila"},
        {"", "Oila", "Oila"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KitchenDispatchService::placeText(c.place, c.label), c.expected)
            << c.place.value_or("-") << " / " << c.label.value_or("-");
}

TEST(KitchenDispatchService, FireStampFollowsTheKitchenStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> status;
        std::optional<DateTime> stamp;
        std::optional<double> amount;
        std::string statusAfter;
        std::optional<DateTime> stampAfter;
    };
    // More food for a ready line starts it over as pending with a new stamp, whereas a cooking or
    // pending line keeps its stamp and so its waiting time. Taking food back leaves a ready line
    // ready. Status text is read without regard to case, and an unknown one becomes PENDING but
    // keeps its stamp.
    const std::vector<Case> cases = {
        {"first fire", std::nullopt, std::nullopt, 2.0, "PENDING", kFireTime},
        {"ready line gets more", "READY", kEarlier, 1.0, "PENDING", kFireTime},
        {"cooking line gets more", "cooking", kEarlier, 1.0, "COOKING", kEarlier},
        {"pending line gets more", "PENDING", kEarlier, 1.0, "PENDING", kEarlier},
        {"ready line taken back", "READY", kEarlier, -1.0, "READY", kEarlier},
        {"unknown status text reads as pending", "served", kEarlier, 1.0, "PENDING", kEarlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The line has 4 pieces of which 2 were fired. In most cases the amount does not equal
        // that difference, which shows that it steers the status but is not added up:
        // firedQuantity becomes the full 4, not 2 + 1 = 3.
        OrderItem item = line("l1", "p-x", 4);
        item.firedQuantity = 2;
        item.itemStatus = c.status;
        item.createdAt = c.stamp;
        // The note stands for the fields that a stamp must leave alone.
        item.note = "kept";
        const OrderItem after = KitchenDispatchService::applyFireStamp(item, c.amount, kFireTime);
        EXPECT_EQ(after.itemStatus, c.statusAfter);
        EXPECT_EQ(after.createdAt, c.stampAfter);
        EXPECT_EQ(after.firedQuantity, 4);
        EXPECT_EQ(after.note, "kept");
    }
    const OrderItem untouched = line("l1", "p-x", 4);
    // No amount means that nothing was sent, so the line comes back equal in full, with
    // firedQuantity not raised to 4.
    EXPECT_EQ(KitchenDispatchService::applyFireStamp(untouched, std::nullopt, kFireTime),
              untouched);
}

}  // namespace
}  // namespace kelmor
