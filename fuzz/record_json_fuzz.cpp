// The JSON readers of every record on any JSON a terminal, the database or the cloud may hand
// them: a record, or DecodingError and nothing else; and a record that was read writes JSON
// that reads back to a record writing the same JSON. The program's own reader agrees with the
// library's parser on every text it does not refuse for its nesting. The first byte chooses the
// record, the rest is the JSON.
#include "core/models/cash_movement.h"
#include "core/models/cash_movement_type.h"
#include "core/models/category.h"
#include "core/models/combo.h"
#include "core/models/combo_slot.h"
#include "core/models/combo_slot_option.h"
#include "core/models/customer.h"
#include "core/models/debt_transaction.h"
#include "core/models/modifier_group.h"
#include "core/models/modifier_option.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/payment.h"
#include "core/models/product.h"
#include "core/models/product_variant.h"
#include "core/models/reservation.h"
#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "core/models/selected_modifier.h"
#include "core/models/shift.h"
#include "core/models/station.h"
#include "core/models/user.h"
#include "core/utils/clock.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_parse.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

using namespace kelmor;

namespace {

// The readers that fill a missing time from a clock get one that never moves, so that a
// record read twice is the same record.
class StillClock final : public Clock {
public:
    DateTime now() const override { return DateTime::fromEpochSeconds(1709287200); }
};

template <class R, class... Clock> void roundTrip(const OrderedJson& json, const Clock&... clock) {
    R record;
    try {
        record = R::fromJson(json, clock...);
    } catch (const DecodingError&) {
        return;
    }
    const OrderedJson written = record.toJson();
    if (R::fromJson(written, clock...).toJson() != written) std::abort();
}

using Reader = void (*)(const OrderedJson&);

const StillClock& stillClock() {
    static const StillClock clock;
    return clock;
}

const std::array<Reader, 22> kReaders = {
    [](const OrderedJson& j) { roundTrip<CashMovement>(j, stillClock()); },
    [](const OrderedJson& j) { roundTrip<CashMovementType>(j); },
    [](const OrderedJson& j) { roundTrip<Category>(j); },
    [](const OrderedJson& j) { roundTrip<Combo>(j); },
    [](const OrderedJson& j) { roundTrip<ComboSlot>(j); },
    [](const OrderedJson& j) { roundTrip<ComboSlotOption>(j); },
    [](const OrderedJson& j) { roundTrip<Customer>(j); },
    [](const OrderedJson& j) { roundTrip<DebtTransaction>(j, stillClock()); },
    [](const OrderedJson& j) { roundTrip<ModifierGroup>(j); },
    [](const OrderedJson& j) { roundTrip<ModifierOption>(j); },
    [](const OrderedJson& j) { roundTrip<Order>(j); },
    [](const OrderedJson& j) { roundTrip<OrderItem>(j); },
    [](const OrderedJson& j) { roundTrip<Payment>(j); },
    [](const OrderedJson& j) { roundTrip<Product>(j); },
    [](const OrderedJson& j) { roundTrip<ProductVariant>(j); },
    [](const OrderedJson& j) { roundTrip<Reservation>(j); },
    [](const OrderedJson& j) { roundTrip<RestaurantTable>(j); },
    [](const OrderedJson& j) { roundTrip<Room>(j); },
    [](const OrderedJson& j) { roundTrip<SelectedModifier>(j); },
    [](const OrderedJson& j) { roundTrip<Shift>(j); },
    [](const OrderedJson& j) { roundTrip<Station>(j); },
    [](const OrderedJson& j) { roundTrip<User>(j); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Reader read = kReaders[data[0] % kReaders.size()];
    // Text that is no JSON at all (or nests deeper than any record) never reaches a record
    // reader: the records are read back through the same parse.
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const OrderedJson json = parseJsonOrDiscarded(text);
    if (!nestedDeeperThan(text)) {
        const OrderedJson library = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
        if (library.is_discarded() != json.is_discarded()) std::abort();
        if (!json.is_discarded() && library.dump() != json.dump()) std::abort();
    }
    if (json.is_discarded()) return 0;
    read(json);
    return 0;
}
