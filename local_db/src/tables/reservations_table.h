// The reservations table: the branch's table reservations, from the terminals and from the
// cloud, the whole Reservation record as JSON in raw_json.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// date: the reserved day (local midnight for reservations from the cloud); time: "HH:mm" as
// the record holds it; status: the record's status text ("no-show" included).
#define KELMOR_RESERVATIONS_COLUMNS(COL)                                                           \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(customerPhone, Text, Required)                                                             \
    COL(date, DateTime, Required)                                                                  \
    COL(time, Text, Required)                                                                      \
    COL(status, Text, Required)                                                                    \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(ReservationsTable, "reservations", ReservationRow, ReservationsCompanion,
             KELMOR_RESERVATIONS_COLUMNS)

}  // namespace kelmor::db
