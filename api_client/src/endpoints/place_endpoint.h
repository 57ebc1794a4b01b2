// The cloud's floor plan and reservations: rooms, tables and reservation pages.
#pragma once

#include "api_client/src/models/page_response.h"
#include "api_client/src/models/place_table_dto.h"
#include "api_client/src/models/reservation_dto.h"
#include "api_client/src/models/room_dto.h"
#include "core/utils/date_time.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class PlaceEndpoint {
public:
    explicit PlaceEndpoint(std::shared_ptr<CloudClient> client,
                           std::string basePath = "/api/v1/pos");

    // CloudCallFailed "Failed to load rooms: " + status unless 200 with a body; one unreadable
    // room fails the list.
    QCoro::Task<std::vector<RoomDto>> rooms() const;
    // Every table, or those of one room. "Failed to load tables: " likewise.
    QCoro::Task<std::vector<PlaceTableDto>> tables(std::optional<std::string> roomId = {}) const;
    // One page of 200 reservations between the two instants (sent in UTC); unreadable ones are
    // skipped and counted. "Failed to load reservations: " likewise. Callers page on the count
    // of `content` against `size`.
    QCoro::Task<PageResponse<ReservationDto>> reservations(DateTime from, DateTime to,
                                                           int page) const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
