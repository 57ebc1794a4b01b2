// The event bus and what lives beside it for the whole container: the print-result buffer, the
// log buffer and the outbox counts that health and metrics read.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/ports/outbox_stats_source.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/log_buffer.h"
#include "server/core/services/print_result_buffer.h"

namespace kelmor {

// One bus per container, closed when the container disposes it.
const ServiceDef<EventBus>& eventBusProvider();
// Follows the bus from its first use; built eagerly at start-up.
const ServiceDef<PrintResultBuffer>& printResultBufferProvider();
// The last records of the root log stream, followed from its first use until the container is
// disposed; built first at start-up.
const ServiceDef<LogBuffer>& logBufferProvider();
// The logs section's lists of the log buffer's records.
const ServiceDef<LogRecordsFeed>& logRecordsProvider();
// The database's outbox counts, read afresh on every call.
const ServiceDef<OutboxStatsSource>& outboxStatsProvider();

}  // namespace kelmor
