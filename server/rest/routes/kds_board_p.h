// The kitchen display board. Every monitor asks for it every few seconds, each answer carries
// hundreds of orders, and most of them did not change since the last one: the board keeps the
// decoded orders (a row is decoded again only when its stored text changed) and the encoded
// order wires (an order is encoded again only when something it shows changed), so that no
// board rebuilds what the last one had. It is read and assembled on the database's reader, so
// neither the writes queued on the worker nor the requests on the event loop wait for it, and
// the reader gives its processor away as it goes (local_db/src/database/processor_share.h).
#pragma once

#include "server/rest/routes/kds_wire_p.h"

#include <memory>

namespace kelmor::kds {

// What the board keeps between requests; one per router.
struct BoardCaches;
std::shared_ptr<BoardCaches> makeBoardCaches();

QCoro::Task<HttpResponse> board(ContextPtr ctx, HttpRequest request);

}  // namespace kelmor::kds
