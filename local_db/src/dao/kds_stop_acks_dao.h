// Per order and KDS device: that the device acknowledged the stop notice of a cancelled order,
// so the notice leaves that device's board (and only that device's).
#pragma once

#include "core/utils/date_time.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class KdsStopAcksDao {
public:
    // Records the acknowledgement; the same device acknowledging again moves acked_at to at.
    void ack(Db& db, std::string_view orderId, std::string_view deviceId, const DateTime& at) const;
    // Those of the listed orders that the device has acknowledged. An empty list runs no query.
    std::set<std::string> ackedOrderIds(Db& db, std::string_view deviceId,
                                        const std::vector<std::string>& orderIds) const;
};

}  // namespace kelmor::db
