// The KDS stop acknowledgements: per order and KDS device, the latest time the device
// acknowledged the stop notice of a cancelled order, so the notice leaves that device's board.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_KDS_STOP_ACKS_COLUMNS(COL)                                                          \
    COL(orderId, Text, Key)                                                                        \
    COL(deviceId, Text, Key)                                                                       \
    COL(ackedAt, DateTime, Required)

KELMOR_TABLE(KdsStopAcksTable, "kds_stop_acks", KdsStopAckRow, KdsStopAcksCompanion,
             KELMOR_KDS_STOP_ACKS_COLUMNS)

}  // namespace kelmor::db
