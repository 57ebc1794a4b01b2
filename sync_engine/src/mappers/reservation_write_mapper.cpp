/*
 * Carries reservations in both directions. Outgoing ones are copied into the create body with the
 * deposit rounded by wholeDeposit, and a status word is translated on its own. Incoming ones go
 * through fromDto, which splits the start into a local day and an "HH:mm" text and fills gaps from
 * the stored reservation, then from the arguments or the start itself.
 */
#include "sync_engine/src/mappers/reservation_write_mapper.h"

#include "core/utils/json_text.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/mapper_refusal.h"

#include <cmath>
#include <cstdio>

namespace kelmor {

namespace {

// Strictly inside the signed 64-bit range, so that llround's result is defined.
constexpr double kLargestDeposit = 9.2e18;

// The negated comparison also catches NaN, for which every `<` is false, along with infinities and
// amounts too large. What passes is rounded by llround: 1500.5 gives 1501 and -2.5 gives -3.
std::int64_t wholeDeposit(const Reservation& reservation) {
    const double amount = reservation.depositAmount;
    if (!(std::fabs(amount) < kLargestDeposit)) {
        throw MapperRefusal("Reservation " + reservation.id + " deposit " + formatAmount(amount) +
                            " cannot be sent as whole sum");
    }
    return std::llround(amount);
}

// Zero-padded to two digits each, so 9 hours and 5 minutes give "09:05".
std::string hourMinute(const DateTimeFields& f) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", f.hour, f.minute);
    return text;
}

}  // namespace

CreateReservationRequest ReservationWriteMapper::toCreateRequest(const Reservation& reservation) {
    return CreateReservationRequest{
        .id = reservation.id,
        .tableIds = reservation.tableIds,
        .guestName = reservation.customerName,
        .guestPhone = reservation.customerPhone,
        .guestEmail = reservation.customerEmail,
        .partySize = reservation.guestCount,
        .reservedAt = reservation.reservedAt(),
        .duration = reservation.durationMinutes,
        .notes = reservation.note,
        .deposit = wholeDeposit(reservation),
        .deviceId = reservation.deviceId,
        .createdAt = reservation.createdAt,
    };
}

UpdateReservationStatusRequest ReservationWriteMapper::toStatusRequest(std::string_view status) {
    return UpdateReservationStatusRequest{.status = std::string(reservationStatusToWire(status))};
}

Reservation ReservationWriteMapper::fromDto(const ReservationDto& dto, const std::string& deviceId,
                                            const std::optional<Reservation>& stored,
                                            const Clock& clock) {
    // Translated first, so an unknown status word throws before anything else is worked out.
    std::string status = reservationStatusFromWire(dto.status);
    const DateTime start = dto.reservedAt.toLocal();
    DateTimeFields day = fieldsOf(start);
    // The time text must be taken before the clock fields are zeroed, or it would always read
    // "00:00". At UTC+5 a start of 20:30 UTC on 10 May becomes the day 11 May at midnight and the
    // time "01:30".
    const std::string time = hourMinute(day);
    day.hour = 0;
    day.minute = 0;
    day.second = 0;
    day.microsecond = 0;

    // The cloud's device wins, then the stored one; the caller's deviceId serves only when both
    // are missing.
    std::string device = deviceId;
    if (dto.deviceId) {
        device = *dto.deviceId;
    } else if (stored) {
        device = stored->deviceId;
    }
    // Same order of choice as for the device, with the reservation's start as the last resort.
    DateTime createdAt = start;
    if (dto.createdAt) {
        createdAt = dto.createdAt->toLocal();
    } else if (stored) {
        createdAt = stored->createdAt;
    }
    // Read once, so updatedAt and syncedAt are equal when the cloud gives no change time.
    const DateTime now = clock.now();
    return Reservation{
        .id = dto.id,
        .deviceId = std::move(device),
        .customerName = dto.guestName,
        .customerPhone = dto.guestPhone.value_or(""),
        .customerEmail = dto.guestEmail,
        .date = dateTimeFromFields(day, /*utc=*/false),
        .time = time,
        .guestCount = dto.partySize,
        .tableIds = dto.tableIds,
        .durationMinutes = dto.duration,
        .note = dto.notes,
        .depositAmount = static_cast<double>(dto.deposit),
        .status = std::move(status),
        .preOrderItems = stored ? stored->preOrderItems : std::vector<OrderItem>{},
        .createdAt = createdAt,
        .updatedAt = dto.updatedAt ? dto.updatedAt->toLocal() : now,
        .syncedAt = now,
    };
}

}  // namespace kelmor
