// The inbound mappers: cloud words read back in any letter case, aggregator orders with their
// refusals and the kitchen state kept across a merge, staff, floor plan, menu and
// reservations, and what the branch keeps of a record the cloud sends again.
#include "api_client/src/models/employee_dto.h"
#include "api_client/src/models/modifier_group_dto.h"
#include "api_client/src/models/place_table_dto.h"
#include "api_client/src/models/pos_product_dto.h"
#include "api_client/src/models/reservation_dto.h"
#include "core/utils/decoding_error.h"
#include "sync_engine/src/mappers/aggregator_order_mapper.h"
#include "sync_engine/src/mappers/category_mapper.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/combo_mapper.h"
#include "sync_engine/src/mappers/employee_mapper.h"
#include "sync_engine/src/mappers/mapper_refusal.h"
#include "sync_engine/src/mappers/place_mapper.h"
#include "sync_engine/src/mappers/product_mapper.h"
#include "sync_engine/src/mappers/reservation_write_mapper.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {
namespace {

using test::localAt;
using test::ScopedTimeZone;

// 2025-03-01T12:00:00Z, passed in as the pull time. Tests compare it with createdAt or syncedAt to
// show that a copy was stamped with this value and not with a clock reading.
const DateTime kPulledAt = DateTime::fromEpochSeconds(1'740'830'400);

// A cloud order with the required keys and the members text given.
OrderedJson cloudOrder(const std::string& members) {
    // The separator is left out for an empty text, since a comma before the closing brace would
    // make the JSON unparsable. Callers pass bare members without braces: "status":"NEW" gives an
    // object of three keys.
    const std::string sep = members.empty() ? "" : ",";
    return OrderedJson::parse(R"({"id":"agg-1","createdAt":"2025-03-01T05:30:00Z")" + sep +
                              members + "}");
}

// The device id and order number are fixed here, so a test can tell these two locally supplied
// values from what the cloud JSON carried.
Order mapOrder(const std::string& members) {
    return AggregatorOrderMapper::fromCloudJson(cloudOrder(members), "dev-srv", "A-12");
}

// Runs a mapping and hands back its refusal text. A DecodingError is not caught, so it fails the
// test instead of passing as a refusal, and a mapping that succeeds yields a marker that matches
// no expected message.
std::string refusalOf(const std::function<void()>& map) {
    try {
        map();
    } catch (const MapperRefusal& e) {
        return e.what();
    }
    return "<not refused>";
}

TEST(InboundMappers, AggregatorStatusesInAnyCaseAndRefusedOutsideTheFive) {
    const std::pair<const char*, OrderStatus> accepted[] = {
        {R"("status":"ready")", OrderStatus::ready},
        {R"("status":"New")", OrderStatus::confirmed},
        {R"("status":"IN_PROGRESS")", OrderStatus::preparing},
        {R"("status":"completed")", OrderStatus::completed},
        {R"("status":"CANCELLED")", OrderStatus::cancelled}};
    for (const auto& [members, status] : accepted)
        EXPECT_EQ(mapOrder(members).status, status) << members;

    // Shared tail of the four messages below. It lists the accepted words, so extending that list
    // in the mapper means updating it here.
    const std::string expected = " (kutilgan: NEW, IN_PROGRESS, READY, COMPLETED, CANCELLED)";
    EXPECT_EQ(refusalOf([] { mapOrder(R"("status":"DELIVERED")"); }),
              "bulut noma'lum status yubordi: DELIVERED" + expected);
    // The word is reported in capitals: delivered in the JSON comes back as DELIVERED in the
    // message.
    EXPECT_EQ(refusalOf([] { mapOrder(R"("status":"delivered")"); }),
              "bulut noma'lum status yubordi: DELIVERED" + expected);
    // A missing key and an explicit null are refused alike, both shown as null.
    EXPECT_EQ(refusalOf([] { mapOrder(""); }), "bulut noma'lum status yubordi: null" + expected);
    EXPECT_EQ(refusalOf([] { mapOrder(R"("status":null)"); }),
              "bulut noma'lum status yubordi: null" + expected);
}

TEST(InboundMappers, AggregatorSourceTypeAndPhone) {
    // The phone is dropped for this source and for yandex_eats but kept for TELEGRAM, so the
    // result depends on the source and not on whether the cloud sent a number.
    const Order uzum = mapOrder(R"("status":"NEW","source":"UZUM_TEZKOR","customerPhone":"+998")");
    EXPECT_EQ(uzum.source, OrderSource::uzumTezkor);
    EXPECT_FALSE(uzum.customerPhone);
    EXPECT_FALSE(
        mapOrder(R"("status":"NEW","source":"yandex_eats","customerPhone":"+998")").customerPhone);
    EXPECT_EQ(
        mapOrder(R"("status":"NEW","source":"TELEGRAM","customerPhone":"+998")").customerPhone,
        "+998");

    // With nothing but a status given, the defaults show: own source, delivery type, and updatedAt
    // taken from createdAt.
    const Order bare = mapOrder(R"("status":"NEW")");
    EXPECT_EQ(bare.source, OrderSource::own);
    EXPECT_EQ(bare.orderType, OrderType::delivery);
    EXPECT_EQ(bare.updatedAt, bare.createdAt);
    EXPECT_EQ(bare.orderNumber, "A-12");
    EXPECT_EQ(bare.deviceId, "dev-srv");
    EXPECT_FALSE(bare.createdAt.isUtc()) << "times are kept as local time";
    // The instants are compared in microseconds because the mapped value is local while the text
    // it came from is UTC.
    EXPECT_EQ(bare.createdAt.micros, DateTime::tryParseIso("2025-03-01T05:30:00Z")->micros);

    // KIOSK comes in as takeaway although the core enumeration has a kiosk member. The outbound
    // side matches this by sending kiosk as TAKEAWAY.
    EXPECT_EQ(mapOrder(R"("status":"NEW","orderType":"KIOSK")").orderType, OrderType::takeaway);
    EXPECT_EQ(mapOrder(R"("status":"NEW","orderType":"dine_in")").orderType, OrderType::dineIn);
    // An unknown source is refused too, but quoted in the letter case it arrived in, unlike the
    // status.
    EXPECT_EQ(refusalOf([] { mapOrder(R"("status":"NEW","source":"Wolt")"); }),
              "noma'lum OrderSource: Wolt");
}

TEST(InboundMappers, AggregatorMoneyLinesAndSequence) {
    // One order that exercises the number rules: a sequence of 17.9 is cut to 17 and a quantity of
    // 2.9 to 2, so fractions are dropped and not rounded. The three lines cover a missing
    // quantity, a zero weight, and a real weight still marked as pending.
    const Order o =
        mapOrder(R"("status":"READY","subtotal":20000,"discountAmount":1000.5,"serviceCharge":0,)"
                 R"("total":19000,"lsn":17.9,"guestCount":2,"notes":"tez","label":"B7",)"
                 R"("updatedAt":"2025-03-01T06:00:00+05:00","items":[)"
                 R"({"id":"l1","productId":"p1","unitPrice":10000,"totalPrice":20000},)"
                 R"({"id":"l2","productId":"p2","productName":"Non","quantity":2.9,"weight":0},)"
                 R"({"id":"l3","productId":"p3","weight":0.4,"weighPending":true}])");
    EXPECT_EQ(o.subtotal, 20000.0);
    EXPECT_EQ(o.discount, 1000.5);
    EXPECT_EQ(o.total, 19000.0);
    // Tax and delivery fee are not in the JSON and read as zero.
    EXPECT_EQ(o.tax, 0.0);
    EXPECT_EQ(o.deliveryFee, 0.0);
    EXPECT_EQ(o.cloudLsn, 17);
    EXPECT_EQ(o.guestCount, 2);
    EXPECT_EQ(o.note, "tez");
    // 06:00 at offset +05:00 is 01:00Z; ignoring the offset would put the time five hours off.
    EXPECT_EQ(o.updatedAt.micros, DateTime::tryParseIso("2025-03-01T01:00:00Z")->micros);
    // No table or session was sent, so both stay absent. The merge test covers a session that the
    // branch has assigned since.
    EXPECT_FALSE(o.tableId);
    EXPECT_FALSE(o.cashierSessionId);
    ASSERT_EQ(o.items.size(), 3u);
    EXPECT_EQ(o.items[0].quantity, 1) << "a line without quantity is one";
    EXPECT_EQ(o.items[0].productName, "");
    EXPECT_EQ(o.items[1].quantity, 2);
    EXPECT_FALSE(o.items[1].isWeighted) << "weight 0 is not weighed, and the flag stays absent";
    // Compared with true because the flag is optional: testing the optional alone would also pass
    // for a present false.
    EXPECT_EQ(o.items[2].isWeighted, true);
    EXPECT_TRUE(o.items[2].pendingWeigh);
    EXPECT_EQ(o.items[2].firedQuantity, 0);
    EXPECT_TRUE(o.items[2].modifiers.empty());
}

// A missing id, createdAt or product id, an unreadable time and values of the wrong kind must all
// surface as DecodingError. A status of 7 belongs here, while the unknown word DELIVERED is a
// refusal.
TEST(InboundMappers, AggregatorReadFailuresAreNotRefusals) {
    const char* bad[] = {
        R"({"id":"a","status":"NEW"})",                                 // no createdAt
        R"({"id":"a","status":"NEW","createdAt":"kecha"})",             // unreadable time
        R"({"id":"a","status":7,"createdAt":"2025-03-01T05:30:00Z"})",  // status of a wrong kind
        R"({"id":"a","status":"NEW","createdAt":"2025-03-01T05:30:00Z","guestCount":2.5})",
        R"({"id":"a","status":"NEW","createdAt":"2025-03-01T05:30:00Z","items":[1]})",
        R"({"id":"a","status":"NEW","createdAt":"2025-03-01T05:30:00Z","items":[{"id":"l"}]})",
        R"({"status":"NEW","createdAt":"2025-03-01T05:30:00Z"})",  // no id
    };
    // guestCount 2.5 fails here, whereas the previous test has a quantity of 2.9 cut to 2: the two
    // numbers are read by different rules.
    for (const char* json : bad) {
        SCOPED_TRACE(json);
        EXPECT_THROW(AggregatorOrderMapper::fromCloudJson(OrderedJson::parse(json), "d", "1"),
                     DecodingError);
    }
}

TEST(InboundMappers, MergeKeepsTheKitchenStateOfLinesStillListed) {
    // The stored order lists l1 first, while the fresh one puts a new line ahead of it. This shows
    // that lines are matched by id: matched by position, the kitchen counts of l1 would land on
    // the new line.
    Order stored = mapOrder(R"("status":"IN_PROGRESS","items":[{"id":"l1","productId":"p1"},)"
                            R"({"id":"gone","productId":"p9"}])");
    stored.cashierSessionId = "s-local";
    // Kitchen progress is set by hand because the cloud JSON does not carry it. The values differ
    // from one another, so a mix-up between fields shows.
    stored.items[0].firedQuantity = 2;
    stored.items[0].readyQuantity = 1;
    stored.items[0].itemStatus = "READY";
    stored.items[0].firedWeight = 0.5;
    stored.items[0].orderedQuantity = 3;
    stored.items[0].createdAt = kPulledAt;

    const Order fresh = mapOrder(R"("status":"READY","items":[{"id":"new","productId":"p2"},)"
                                 R"({"id":"l1","productId":"p1","quantity":4}])");
    // The fresh order decides the status, the list of lines, their sequence and quantity; the
    // stored one gives back the session and the kitchen fields of lines found in both. The line
    // "gone" does not return, hence two lines.
    const Order merged = AggregatorOrderMapper::mergeIntoExisting(fresh, stored);
    EXPECT_EQ(merged.status, OrderStatus::ready);
    EXPECT_EQ(merged.cashierSessionId, "s-local");
    ASSERT_EQ(merged.items.size(), 2u);
    EXPECT_EQ(merged.items[0].id, "new");
    // No stored line shares this id, so it starts with nothing fired or ready.
    EXPECT_EQ(merged.items[0].firedQuantity, 0);
    EXPECT_EQ(merged.items[0].readyQuantity, 0);
    const OrderItem& kept = merged.items[1];
    EXPECT_EQ(kept.quantity, 4) << "the cloud's count wins";
    EXPECT_EQ(kept.firedQuantity, 2);
    EXPECT_EQ(kept.readyQuantity, 1);
    EXPECT_EQ(kept.itemStatus, "READY");
    EXPECT_EQ(kept.firedWeight, 0.5);
    EXPECT_EQ(kept.orderedQuantity, 3);
    EXPECT_EQ(kept.createdAt, kPulledAt);

    // A merge that filled gaps from the fresh order would give cloud-s here. The stored value
    // replaces the fresh one even when it is empty.
    Order withoutSession = stored;
    withoutSession.cashierSessionId.reset();
    Order freshWithSession = fresh;
    freshWithSession.cashierSessionId = "cloud-s";
    EXPECT_FALSE(
        AggregatorOrderMapper::mergeIntoExisting(freshWithSession, withoutSession).cashierSessionId)
        << "the stored session is taken also when there is none";
}

TEST(InboundMappers, WireWordsReadBack) {
    // Several words lead to one status, so reading is not the inverse of writing: CLEANING becomes
    // free, and UNAVAILABLE and Occupied both become occupied.
    const std::pair<const char*, TableStatus> tables[] = {
        {"AVAILABLE", TableStatus::free},       {"available", TableStatus::free},
        {"UNAVAILABLE", TableStatus::occupied}, {"Occupied", TableStatus::occupied},
        {"reserved", TableStatus::reserved},    {"CLEANING", TableStatus::free}};
    for (const auto& [word, status] : tables)
        EXPECT_EQ(tableStatusFromWire(word), status) << word;

    // Job titles collapse into roles: cook and kitchen share one, manager counts as admin, and
    // both BARMEN and an empty title end as waiter.
    const std::pair<const char*, UserRole> positions[] = {
        {"CASHIER", UserRole::cashier}, {"cook", UserRole::kitchen},
        {"Kitchen", UserRole::kitchen}, {"manager", UserRole::admin},
        {"ADMIN", UserRole::admin},     {"delivery", UserRole::delivery},
        {"BARMEN", UserRole::waiter},   {"", UserRole::waiter}};
    for (const auto& [word, role] : positions)
        EXPECT_EQ(userRoleFromPosition(word), role) << word;

    EXPECT_EQ(orderStatusFromWire("in_progress"), OrderStatus::preparing);
    // This reader answers draft for DELIVERED, while the aggregator mapper refuses an order with
    // the same word. Swapping one for the other would change what happens to unknown statuses.
    EXPECT_EQ(orderStatusFromWire("DELIVERED"), OrderStatus::draft);
    EXPECT_EQ(reservationStatusFromWire("no_show"), "no-show");
    // The hyphenated form is the branch's own spelling. The cloud writes an underscore, so the
    // local form is refused when it comes in.
    EXPECT_EQ(refusalOf([] { reservationStatusFromWire("no-show"); }),
              "noma'lum bulut bron statusi: no-show");
    // The cloud's variant_group is the core's variant, so a lookup by member name would not find
    // it.
    EXPECT_EQ(productTypeFromWire("variant_group"), ProductType::variant);
    EXPECT_EQ(productTypeFromWire("Weighted"), ProductType::weighted);
    EXPECT_EQ(productTypeFromWire("SIMPLE_ITEM"), ProductType::simple);
}

// The status text and the boolean must agree: ACTIVE with false and SUSPENDED with true both give
// an inactive user, and so does an empty status with true.
TEST(InboundMappers, EmployeesAreActiveOnlyWhenBothSaySo) {
    struct Case {
        const char* status;
        bool active;
        bool expected;
    };
    for (const Case& c : {Case{"active", true, true}, Case{"ACTIVE", false, false},
                          Case{"SUSPENDED", true, false}, Case{"", true, false}}) {
        SCOPED_TRACE(c.status);
        // The first name carries blanks on both sides, which must be gone from the joined name
        // checked below.
        EmployeeDto dto{.id = "e1",
                        .firstName = " Aziz ",
                        .lastName = "Karimov",
                        .position = "cook",
                        .status = c.status,
                        .active = c.active};
        dto.pinHash = "$2b$10$hash";
        dto.permissions = {"orders.orders.edit"};
        const User user = EmployeeMapper::fromDto(dto, "dev-srv", kPulledAt);
        EXPECT_EQ(user.isActive, c.expected);
        EXPECT_EQ(user.role, UserRole::kitchen);
        // The clear pin stays empty, and the hash is copied unchanged.
        EXPECT_EQ(user.pin, "");
        EXPECT_EQ(user.pinHash, "$2b$10$hash");
        EXPECT_EQ(user.name, "Aziz Karimov");
        EXPECT_EQ(user.syncedAt, kPulledAt);
    }
}

TEST(InboundMappers, TablesOfTheFloorPlan) {
    const PlaceTableDto withRoom{
        .id = "t1", .roomId = "hall", .number = 7, .seats = 4, .status = "UNAVAILABLE"};
    // An occupied table comes out without a current order, because the status word alone does not
    // name one. Its createdAt is the pull time passed in.
    const RestaurantTable t = PlaceMapper::tableFromDto(withRoom, "dev-srv", kPulledAt);
    EXPECT_EQ(t.status, TableStatus::occupied);
    EXPECT_EQ(t.section, "hall");
    EXPECT_EQ(t.capacity, 4);
    EXPECT_EQ(t.createdAt, kPulledAt);
    EXPECT_FALSE(t.currentOrderId);

    // Without a room the section becomes an empty string, not an absent value.
    const PlaceTableDto bare{.id = "t2", .number = 8, .status = "available"};
    const RestaurantTable b = PlaceMapper::tableFromDto(bare, "dev-srv", kPulledAt);
    EXPECT_EQ(b.section, "");
    EXPECT_EQ(b.status, TableStatus::free);
}

TEST(InboundMappers, ProductsWithVariantsAndModifierGroups) {
    // A variant product that also carries a unit price and the weigh-later flag, so the test can
    // show both being dropped for a type that is not weighed.
    PosProductDto dto{.id = "p1",
                      .name = "Somsa",
                      .categoryId = "c1",
                      .basePrice = 10000.0,
                      .productType = "variant_group",
                      .pricePerUnit = 50000.0};
    dto.weighLater = true;
    dto.variants = {
        ProductVariantDto{.id = "v1", .variantName = "Kichik", .priceAdjustment = -500.0}};
    // maxSelection decides the group's type: 0 gives single and 3 gives multiple. The option is
    // inactive although it is the default, and must stay listed as unavailable rather than vanish.
    const ModifierGroupDto single{.id = "g1",
                                  .name = "Sous",
                                  .maxSelection = 0,
                                  .modifiers = {ModifierDto{.id = "m1",
                                                            .name = "Achchiq",
                                                            .priceAdjustment = 1000.0,
                                                            .isDefault = true,
                                                            .active = false}}};
    const ModifierGroupDto multiple{.id = "g2", .name = "Qo'shimcha", .maxSelection = 3};
    const Product p = ProductMapper::fromDto(dto, "dev-srv", {single, multiple}, kPulledAt);
    EXPECT_EQ(p.productType, ProductType::variant);
    EXPECT_FALSE(p.pricePerKg) << "only a weighted product has a price per kg";
    EXPECT_FALSE(p.weighLater);
    ASSERT_TRUE(p.variants);
    // Variant prices are absolute: the base 10000 plus the adjustment -500 gives 9500. A modifier
    // option, in contrast, keeps its adjustment of 1000 as its price.
    EXPECT_EQ((*p.variants)[0].price, 9500.0);
    ASSERT_TRUE(p.modifiers);
    EXPECT_EQ((*p.modifiers)[0].type, "single");
    EXPECT_EQ((*p.modifiers)[1].type, "multiple");
    EXPECT_EQ((*p.modifiers)[0].options[0].price, 1000.0);
    EXPECT_FALSE((*p.modifiers)[0].options[0].isAvailable);

    // The same record retyped as weighted: the unit price now becomes the price per kg and the
    // flag is kept. The variants are cleared so that their absence can be checked as well.
    dto.productType = "WEIGHTED";
    dto.variants.clear();
    const Product weighed = ProductMapper::fromDto(dto, "dev-srv", {}, kPulledAt);
    EXPECT_EQ(weighed.pricePerKg, 50000.0);
    EXPECT_TRUE(weighed.weighLater);
    EXPECT_FALSE(weighed.variants);
    EXPECT_FALSE(weighed.modifiers) << "no groups: absent, not an empty list";
}

TEST(InboundMappers, CategoryAndComboCopies) {
    const Category c = CategoryMapper::fromDto(
        CategoryDto{.id = "c1", .name = "Ichimliklar", .parentId = "root", .displayOrder = 3},
        "dev-srv", kPulledAt);
    EXPECT_EQ(c.sortOrder, 3);
    EXPECT_EQ(c.createdAt, kPulledAt);
    EXPECT_FALSE(c.nameEn);

    PosComboDto dto{.id = "k1", .name = "Tushlik", .categoryId = "c1", .comboPrice = 45000.0};
    // The options are given with sort orders 2 and then 1, so a mapper that sorted them would put
    // o1 first and fail.
    dto.slots = {PosComboSlotDto{
        .id = "s1",
        .name = "Asosiy",
        .options = {PosComboOptionDto{.id = "o2", .productId = "p2", .sortOrder = 2},
                    PosComboOptionDto{.id = "o1", .productId = "p1", .sortOrder = 1}}}};
    const Combo combo = ComboMapper::fromDto(dto);
    ASSERT_EQ(combo.slots.size(), 1u);
    EXPECT_EQ(combo.slots[0].options[0].id, "o2") << "options stay in the cloud's order";
}

TEST(InboundMappers, ReservationsTakeTheLocalDayAndKeepWhatOnlyTheBranchKnows) {
    // The zone is set before the clock is built and the record mapped, because both localAt and
    // the mapped day and time depend on it.
    ScopedTimeZone zone("Asia/Tashkent");
    test::FixedClock clock(localAt(2025, 3, 1, 11));
    ReservationDto dto{.id = "r1",
                       .tableIds = {"t1"},
                       .guestName = "Aziz",
                       .partySize = 4,
                       .reservedAt = *DateTime::tryParseIso("2025-03-01T05:30:00Z"),
                       .status = "no_show",
                       .deposit = 50000};
    const Reservation fresh = ReservationWriteMapper::fromDto(dto, "dev-srv", std::nullopt, clock);
    // 05:30Z is 10:30 in Tashkent, five hours ahead. The day is kept apart from this text, as
    // local midnight.
    EXPECT_EQ(fresh.time, "10:30");
    EXPECT_EQ(fresh.date, localAt(2025, 3, 1));
    EXPECT_EQ(fresh.status, "no-show");
    EXPECT_EQ(fresh.deviceId, "dev-srv");
    EXPECT_EQ(fresh.customerPhone, "");
    EXPECT_EQ(fresh.depositAmount, 50000.0);
    EXPECT_EQ(fresh.createdAt.micros, dto.reservedAt.micros) << "no creation time: the start";
    // Update and sync times come from the clock passed in, which stands still at 11:00 local, so
    // exact equality holds.
    EXPECT_EQ(fresh.updatedAt, clock.now());
    EXPECT_EQ(fresh.syncedAt, clock.now());

    // The stored copy gets its own device, creation time and pre-ordered dish, none of which the
    // cloud record fills. They must survive the second mapping.
    Reservation stored = fresh;
    stored.deviceId = "pos-7";
    stored.createdAt = localAt(2025, 2, 27, 9);
    stored.preOrderItems = {OrderItem{.id = "pre1", .productId = "p1", .productName = "Osh"}};
    dto.status = "SEATED";
    const Reservation again = ReservationWriteMapper::fromDto(dto, "dev-srv", stored, clock);
    EXPECT_EQ(again.deviceId, "pos-7");
    EXPECT_EQ(again.createdAt, localAt(2025, 2, 27, 9));
    ASSERT_EQ(again.preOrderItems.size(), 1u);
    EXPECT_EQ(again.preOrderItems[0].id, "pre1");

    // Shows the precedence for the device id: the cloud's value wins over the stored pos-7, which
    // itself won over the dev-srv fallback above.
    dto.deviceId = "cloud-pos";
    EXPECT_EQ(ReservationWriteMapper::fromDto(dto, "dev-srv", stored, clock).deviceId, "cloud-pos");
    // A stored copy is no fallback for an unknown status: the mapping is refused instead of
    // keeping the old one.
    dto.status = "WALKED_IN";
    EXPECT_EQ(refusalOf([&] { ReservationWriteMapper::fromDto(dto, "dev-srv", stored, clock); }),
              "noma'lum bulut bron statusi: WALKED_IN");
}

}  // namespace
}  // namespace kelmor

#pragma pop_macro("slots")
