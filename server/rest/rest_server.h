// The branch's LAN HTTP server: one listener on the configured host and port serving the
// terminals' JSON API behind the request pipeline. RestServerController builds it from the
// services of the container and rebuilds it when one of them changes.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "server/auth/token_storage.h"
#include "server/core/config/server_config.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/services/connection_registry.h"
#include "server/core/services/idempotency_store.h"
#include "server/core/services/pin_rate_limiter.h"
#include "server/core/services/profile_cache.h"
#include "server/core/services/rate_limiter.h"
#include "server/features/feature_services.h"
#include "server/features/kitchen/kitchen_fire.h"
#include "server/rest/http_limits.h"
#include "server/rest/router.h"
#include "server/rest/routes/fiscal_routes.h"
#include "server/rest/routes/health_routes.h"
#include "server/rest/routes/profile_routes.h"
#include "server/rest/routes/receipt_logo_routes.h"
#include "server/rest/routes/receipt_template_routes.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class QHostAddress;
class QThread;

namespace kelmor {

namespace db {
class AppDatabase;
}
class AuthService;
class EventBus;
class HttpServer;
class MenuEndpoint;
class OutboxStatsSource;
class PinCheckPool;
class WsHub;

// Everything the routes and the pipeline are built from.
struct RestServerDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<const ServerConfig> config;
    std::shared_ptr<TokenStorage> tokenStorage;
    std::shared_ptr<ProfileCache> profileCache;
    // The signed-in cloud profile, read at each request; empty: nobody is signed in.
    std::function<std::optional<ProfileDto>()> currentProfile;
    std::shared_ptr<ConnectionRegistry> connectionRegistry;
    std::shared_ptr<PinRateLimiter> pinRateLimiter;
    std::shared_ptr<RateLimiter> rateLimiter;
    std::shared_ptr<IdempotencyStore> idempotencyStore;
    DateTime startTime;
    HttpLimits limits;
    std::shared_ptr<EventBus> eventBus;  // the server makes a private one when none is given
    std::shared_ptr<OutboxStatsSource> outboxStats;  // the database's outbox counts
    // Cloud WS state, drainer counters, printers and queue depths for "/metrics"; the server
    // adds the registry, the outbox counts and the start time.
    MetricsReaders metrics;
    // The cloud menu for variant lookups; none while there is no cloud client.
    std::shared_ptr<MenuEndpoint> menuEndpoint;
    // The kitchen side of the order routes; without it "/fire" answers 503.
    KitchenFireFactory kitchenFire;
    // For "/api/v1/pos/sync/health": the drainer's last state (empty: no drainer, zeros) and
    // the reconciliation sweeper of the moment (none, or null: every figure 0, and a session
    // close runs no reconciliation).
    std::function<OutboxDrainerState()> outboxDrainerState;
    ReconciliationPassesReader reconciliationSweeper;
    // The drainer's clock, on which "/api/v1/pos/sync/health" ages overdue entries; it must
    // outlive the server.
    const Clock* syncClock = &systemClock();
    // The shell's cloud sign-in behind "/auth"; without it those routes answer 500.
    std::function<QCoro::Task<std::shared_ptr<AuthService>>()> authService;
    // Run after a sign-in through "/auth/login", before it is answered: the session takes effect
    // everywhere at once, as a sign-in at the window does. May be empty.
    std::function<QCoro::Task<void>()> signedIn;
    // Sign-in attempts per TCP peer; the server makes its own when none is given.
    std::shared_ptr<RateLimiter> loginRateLimiter;
    // The threads of the PIN hash checks; the server makes its own when none is given.
    std::shared_ptr<PinCheckPool> pinChecks;
    // The deployment's PIN lookup prefix (a secret); none: the sign-in checks hashes only.
    std::optional<std::string> pinLookupPrefix;
    // The operator's stored receipt templates (none: no template is answered) and the two
    // receipt logos as they are at each request.
    ReceiptTemplateLoader receiptTemplateLoader;
    ReceiptLogoSources receiptLogos;
    // The fiscal routes' services; the routes exist only when every one of them does.
    FiscalRouteSources fiscal;
};

class RestServer {
public:
    explicit RestServer(RestServerDeps deps);
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Binds (three attempts, 200 ms apart), starts the hub and serves. A second start while
    // running logs a warning and keeps the running listener. Throws HttpBindError after the
    // third failure. With a predecessor (the server this one replaces) that listens on the same
    // host and port, its listener is taken over instead: the port never goes unanswered while
    // the server is rebuilt. The predecessor is kept until this server ends, so that what it
    // still serves finishes; stopping it then stops its hub only.
    QCoro::Task<void> start(std::shared_ptr<RestServer> predecessor = nullptr);
    // Stops accepting, lets open connections receive what they are owed, closes the listener.
    QCoro::Task<void> stop();

    // Mounts a router at the prefix, after the table's own routers and before the favicon
    // and the catch-all. For routers whose builders live elsewhere; call before start().
    void addRoutes(std::string prefix, Router router);

    // The route table wrapped in the request pipeline; building it starts nothing.
    Handler buildHandler();

    bool isRunning() const;
    // The bound port (the configured one, or the one picked for port 0); 0 while stopped.
    quint16 port() const;
    const RestServerDeps& deps() const { return deps_; }
    // The WebSocket hub of "/ws"; created with the server, started by start(), stopped by stop().
    // It lives on a thread of its own (see WsHub).
    WsHub& hub() { return *hub_; }

private:
    Router routeTable();
    void mountOrderRoutes(Router& routes);
    void mountMoneyRoutes(Router& routes);
    void mountFloorRoutes(Router& routes);
    QCoro::Task<void> bindWithRetry(QHostAddress address, quint16 port);

    RestServerDeps deps_;
    // The hub's thread: its loop waits with epoll, like the LAN thread's, and hands every event
    // to the terminals' sockets off the event loop.
    std::unique_ptr<QThread> hubThread_;
    std::unique_ptr<WsHub> hub_;  // declared before server_: it outlives the listener
    std::vector<std::pair<std::string, Router>> extraRoutes_;
    // One of each unit of work per route table, shared by every router.
    FeatureServices features_;
    std::unique_ptr<HttpServer> server_;
    // The server whose listener this one took over; its handler may still run for requests
    // that came before.
    std::shared_ptr<RestServer> predecessor_;
};

}  // namespace kelmor
