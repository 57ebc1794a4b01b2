// The durable fiscal queue: one row per fiscal receipt job (the sale or the refund of one
// payment), written before the fiscal module is called and updated with its answer or error.
// Beside the table: the words, codes and error texts its writers store.
#pragma once

#include "local_db/src/tables/table.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmor::db {

// A job is named by payment_id and operation_type together: a refund of a fiscalised sale is a
// job of its own and must not be answered from the sale's row. The schema makes neither column
// unique; the queue finds an existing job before it inserts.
//
// provider: the kind of provider that must process the job, written as the caller gives it
// (the default marks rows stored before the column existed). payload_format: every row the queue
// inserts says "CANONICAL_V1"; the default "RAHMAT_V1" marks older rows whose request_json is
// the Rahmat module's own request. receipt_seq is the module's text, never a number.
//
// commit_started_at: set (and committed) right before the receipt is handed to the module for
// registration, cleared by the write that records what came of it. A PENDING job that still
// carries it after its process ended may already be a receipt in the module: nobody saw the
// answer, so it must not be sent again blindly.
//
// terminal_id: the fiscal terminal a SUCCESS job's receipt was registered under, when the
// provider named it; a refund of the receipt must name the same terminal.
#define KELMOR_FISCAL_OUTBOX_ENTRIES_COLUMNS(COL)                                                  \
    COL(id, Integer, AutoKey)                                                                      \
    COL(paymentId, Text, Required)                                                                 \
    COL(shiftId, Text, Nullable)                                                                   \
    COL(operationType, Integer, Required)                                                          \
    COL(requestJson, Text, Required)                                                               \
    COL(provider, Text, Default, "RAHMAT")                                                         \
    COL(payloadFormat, Text, Default, "RAHMAT_V1")                                                 \
    COL(submissionToken, Text, Nullable)                                                           \
    COL(status, Text, Default, "PENDING")                                                          \
    COL(attemptCount, Integer, Default, 0)                                                         \
    COL(lastAttemptAt, DateTime, Nullable)                                                         \
    COL(fiscalSign, Text, Nullable)                                                                \
    COL(receiptSeq, Text, Nullable)                                                                \
    COL(qrUrl, Text, Nullable)                                                                     \
    COL(error, Text, Nullable)                                                                     \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(commitStartedAt, DateTime, Nullable)                                                       \
    COL(terminalId, Text, Nullable)

KELMOR_TABLE(FiscalOutboxEntriesTable, "fiscal_outbox_entries", FiscalOutboxRow,
             FiscalOutboxEntriesCompanion, KELMOR_FISCAL_OUTBOX_ENTRIES_COLUMNS)

namespace fiscal_outbox {

// Job statuses, always in capitals. A FAILED job is never picked by the retry timer, but a new
// submission for the same payment and operation still attempts it.
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kFailed = "FAILED";

// Provider kinds; any other kind is served by the Rahmat provider.
inline constexpr std::string_view kProviderRahmat = "RAHMAT";
inline constexpr std::string_view kProviderFds = "FDS";

// Payload formats of request_json.
inline constexpr std::string_view kFormatCanonicalV1 = "CANONICAL_V1";
inline constexpr std::string_view kFormatRahmatV1 = "RAHMAT_V1";

// The fiscal module's operation codes the queue writes.
inline constexpr std::int64_t kSaleOperation = 3;
inline constexpr std::int64_t kRefundOperation = 4;

// The module's shift operations (1, 2 and 7): a pending job with one of them is never sent.
bool isShiftOperation(std::int64_t operationType);

// Attempts the queue allows a job before giving it up.
inline constexpr int kMaxAttempts = 50;

// Errors of a FAILED job.
inline constexpr std::string_view kShiftOperationNotRetried =
    "Smena operatsiyalari retry qilinmaydi";
// "Tuzatib bo'lmaydigan xato: " and the error text (a permanent error).
std::string permanentErrorText(std::string_view error);
// "Max retry (50) tugadi: " and the error text (the last allowed attempt failed).
std::string maxRetryErrorText(int attemptLimit, std::string_view error);
// "Noaniq natija — modulga qayta yuborilmadi: " and what is known: the receipt was handed to
// the module and no answer came back, so it may be registered already and is never sent again
// (unless the operator, having checked the module's journal, queues it again).
inline constexpr std::string_view kInDoubtErrorPrefix =
    "Noaniq natija — modulga qayta yuborilmadi: ";
std::string inDoubtErrorText(std::string_view known);
// Whether a FAILED job's error says it was given up in doubt (never to be sent again).
bool isInDoubtError(std::string_view error);

}  // namespace fiscal_outbox

}  // namespace kelmor::db
