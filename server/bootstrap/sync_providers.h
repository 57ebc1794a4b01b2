// The push side of the cloud synchronisation in the container: the outbox pusher over the cloud
// client, and the drainer that empties the outbox through it.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/ports/outbox_drainer_state.h"

namespace kelmor {

class OutboxDrainer;
class OutboxPusher;

// Over the cloud client; each push takes as fallbacks the open shift of the moment (the entry's
// device's first) and the signed-in user. Rebuilt with the cloud client.
const ServiceDef<OutboxPusher>& outboxPusherProvider();
// Started on its build; rebuilt with the database, the configuration (its interval) or the
// pusher, and stopped when disposed. It pushes only while the server holds a cloud session.
const ServiceDef<OutboxDrainer>& outboxDrainerProvider();
// The built drainer's last state, zeros while none is built; never builds it.
OutboxDrainerState currentOutboxDrainerState(ServiceContainer& container);

}  // namespace kelmor
