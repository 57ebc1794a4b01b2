// The daily order-number counters: one row per local calendar day on which a number was taken,
// holding the last number handed out that day.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/table.h"

#include <cstdint>
#include <string>

namespace kelmor::db {

#define KELMOR_ORDER_NUMBER_SEQUENCES_COLUMNS(COL)                                                 \
    COL(seqDate, Text, Key)                                                                        \
    COL(lastNumber, Integer, Default, 0)

KELMOR_TABLE(OrderNumberSequencesTable, "order_number_sequences", OrderNumberSequenceRow,
             OrderNumberSequencesCompanion, KELMOR_ORDER_NUMBER_SEQUENCES_COLUMNS)

// The day key of an instant: its local calendar date as year-MM-DD, the year without leading
// zeros (2025-03-07, 987-01-05).
std::string sequenceDateKey(const DateTime& at);

// An order's number text: the day's number with leading zeros up to three digits (7 is "007",
// 1234 stays "1234").
std::string orderNumberText(std::int64_t number);

}  // namespace kelmor::db
