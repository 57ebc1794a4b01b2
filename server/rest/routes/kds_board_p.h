// The kitchen display board. Every monitor asks for it every few seconds, each answer carries
// hundreds of orders, and most of them did not change since the last one: the board keeps the
// decoded orders on the database reader (a row is decoded again only when its stored text
// changed) and the encoded order wires on the event loop (an order is encoded again only when
// something it shows changed), so that neither the other boards nor the event loop wait for a
// board that rebuilds what it already had. Its reads run on the database's reader, so the
// writes queued on the worker do not wait for them at all.
#pragma once

#include "server/rest/routes/kds_wire_p.h"

#include <memory>

namespace kelmor::kds {

// What the board keeps between requests; one per router.
struct BoardCaches;
std::shared_ptr<BoardCaches> makeBoardCaches();

QCoro::Task<HttpResponse> board(ContextPtr ctx, HttpRequest request);

}  // namespace kelmor::kds
