/*
 * Builds the LAN HTTP server from its dependencies and runs it from start to stop. The constructor
 * fills in missing services and starts the hub's thread, then start() either takes a running
 * listener from a predecessor or binds a new one. Both paths install buildHandler(), which wraps
 * the route table in the middleware. The table is rebuilt at each call and stores its feature
 * services in features_, from which the mount helpers draw, so those run only after it is filled.
 * Teardown depends on order: the "/ws" route holds a plain pointer to the hub, so the listener
 * must go before the hub, and the hub before its thread.
 */
#include "server/rest/rest_server.h"

#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/features/employees/staff_directory.h"
#include "server/rest/epoll_event_dispatcher.h"
#include "server/rest/http_server.h"
#include "server/rest/middleware/auth_middleware.h"
#include "server/rest/middleware/cors_middleware.h"
#include "server/rest/middleware/error_envelope_middleware.h"
#include "server/rest/middleware/idempotency_middleware.h"
#include "server/rest/middleware/logging_middleware.h"
#include "server/rest/middleware/rate_limit_middleware.h"
#include "server/rest/routes/aggregator_routes.h"
#include "server/rest/routes/auth_routes.h"
#include "server/rest/routes/cash_movements_routes.h"
#include "server/rest/routes/config_routes.h"
#include "server/rest/routes/customers_routes.h"
#include "server/rest/routes/debts_routes.h"
#include "server/rest/routes/display_routes.h"
#include "server/rest/routes/employees_routes.h"
#include "server/rest/routes/health_routes.h"
#include "server/rest/routes/kds_routes.h"
#include "server/rest/routes/landing_routes.h"
#include "server/rest/routes/markings_routes.h"
#include "server/rest/routes/menu_routes.h"
#include "server/rest/routes/order_lock_routes.h"
#include "server/rest/routes/orders_routes.h"
#include "server/rest/routes/payments_routes.h"
#include "server/rest/routes/reports_routes.h"
#include "server/rest/routes/reservations_routes.h"
#include "server/rest/routes/sessions_routes.h"
#include "server/rest/routes/sync_health_routes.h"
#include "server/rest/routes/tables_routes.h"
#include "server/rest/routes/ws_routes.h"
#include "server/ws/ws_hub.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <nlohmann/json.hpp>

#include <QCoroTimer>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

namespace kelmor {

namespace {
const Logger kRestServerLog{"rest.server"};

// Three attempts have two pauses between them, so a port that stays taken fails at about 0, 200
// and 400 ms, and start() then throws.
constexpr int kBindAttempts = 3;
constexpr std::chrono::milliseconds kBindRetryDelay{200};
}  // namespace

// Fills the gaps so that later code can use these services without null checks. The config has no
// default and is dereferenced here already, so the caller must supply it.
RestServer::RestServer(RestServerDeps deps) : deps_(std::move(deps)) {
    if (!deps_.eventBus) deps_.eventBus = std::make_shared<EventBus>();
    if (!deps_.connectionRegistry)
        deps_.connectionRegistry = std::make_shared<ConnectionRegistry>();
    // A limiter handed in can carry its counts from one server to the next; one made here starts
    // empty with this server.
    if (!deps_.pinRateLimiter) deps_.pinRateLimiter = std::make_shared<PinRateLimiter>();
    if (!deps_.loginRateLimiter) deps_.loginRateLimiter = makeLoginRateLimiter();
    if (!deps_.pinChecks) deps_.pinChecks = std::make_shared<PinCheckPool>();
    // The dispatcher must be set before start(), because a running thread already has one. The
    // QThread takes ownership of it.
    hubThread_ = std::make_unique<QThread>();
    hubThread_->setObjectName("kelmor-ws");
    // An event published before a terminal's frame arrived goes out before the answer to it.
    hubThread_->setEventDispatcher(
        new EpollEventDispatcher(EpollEventDispatcher::WakeOrder::postedFirst));
    // The bus and the registry are passed by reference; deps_ is declared before hub_, so both are
    // still there while the hub is destroyed.
    hub_ = std::make_unique<WsHub>(*deps_.eventBus, *deps_.connectionRegistry,
                                   deps_.config->wsHeartbeatInterval);
    // From here on, calls queued to the hub run on its thread. The move has to be made from the
    // thread the hub was created on.
    hub_->moveToThread(hubThread_.get());
    // The loop runs from construction, not from start(), so the destructor's blocking call finds a
    // loop to serve it even if the server was never started.
    hubThread_->start();
}

RestServer::~RestServer() {
    // The listener goes first because its "/ws" handler points at the hub. The blocking call below
    // waits for the hub's thread, so this destructor must run on another one or it would deadlock.
    server_.reset();
    // The hub and its sockets end on their own thread, which ends after them.
    QMetaObject::invokeMethod(
        hub_.get(), [this] { hub_.reset(); }, Qt::BlockingQueuedConnection);
    hubThread_->quit();
    // Destroying a QThread that is still running aborts the process, so the loop's end is awaited
    // before the members go.
    hubThread_->wait();
}

namespace {

// Some answers are a megabyte (each kitchen board, several times a second), and so is the copy
// the socket keeps of them. By default the allocator maps such blocks afresh and returns freed
// ones to the system, so every answer paid for its pages to be faulted in again on the event
// loop, twice. Freed memory up to a few tens of megabytes now stays with the process. (Linked
// with tcmalloc, as the server is where it is installed, the call does nothing: that allocator
// keeps freed pages for a while of its own accord.)
void keepLargeAnswerPages() {
#if defined(__GLIBC__)
    // The settings are process-wide, so the static initializer applies them once, however many
    // servers are started.
    static const bool once = [] {
        // Blocks below 8 MiB come from the heap, a one-megabyte answer among them; larger ones can
        // still be mapped singly. Setting a threshold also turns off glibc's own adjustment of it.
        mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
        // The free top of the heap is returned only above 32 MiB: 20 MiB free stays with the
        // process.
        mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
        return true;
    }();
    (void)once;
#endif
}

}  // namespace

// Also false once a successor has taken the listener: the move leaves server_ null, and port()
// then gives 0.
bool RestServer::isRunning() const {
    return server_ && server_->isListening();
}

quint16 RestServer::port() const {
    return server_ ? server_->port() : 0;
}

QCoro::Task<void> RestServer::start(std::shared_ptr<RestServer> predecessor) {
    const ServerConfig& config = *deps_.config;
    if (server_) {
        kRestServerLog.warning("REST server already running on port " +
                               std::to_string(config.port));
        co_return;
    }
    if (predecessor && predecessor->server_ && predecessor->server_->isListening() &&
        predecessor->deps_.config->host == config.host &&
        predecessor->deps_.config->port == config.port) {
        keepLargeAnswerPages();
        server_ = std::move(predecessor->server_);
        // No co_await stands between the move and this call, so the event loop cannot deliver a
        // request in between.
        server_->setHandler(buildHandler());
        // One step back is enough: what the one before served is long done.
        predecessor->predecessor_.reset();
        // The old handler points at the predecessor's hub, so that server must stay alive. If A, B
        // and C follow one another, C holds B, and B has let go of A.
        predecessor_ = std::move(predecessor);
        hub_->start();
        kRestServerLog.info("REST server listening on http://" + config.host + ":" +
                            std::to_string(port()) + " (the listener kept)");
        co_return;
    }
    // "0.0.0.0" means every interface: the dual-stack wildcard, so IPv6 clients get in too.
    const QHostAddress address = config.host == "0.0.0.0"
                                     ? QHostAddress(QHostAddress::Any)
                                     : QHostAddress(QString::fromStdString(config.host));
    keepLargeAnswerPages();
    co_await bindWithRetry(address, static_cast<quint16>(config.port));
    // Reached only after a successful bind: when the last attempt throws, start() ends above and
    // the hub is not started.
    hub_->start();
    kRestServerLog.info("REST server listening on http://" + config.host + ":" +
                        std::to_string(port()));
}

QCoro::Task<void> RestServer::bindWithRetry(QHostAddress address, quint16 port) {
    const std::string where = deps_.config->host + ":" + std::to_string(deps_.config->port);
    // The loop has no end condition of its own: it leaves by co_return on success or by the
    // rethrow on the last attempt.
    for (int attempt = 1;; ++attempt) {
        auto server = std::make_unique<HttpServer>(deps_.limits);
        try {
            // QHostAddress parses addresses and resolves no names, so a host such as "localhost"
            // is null here and is handled like a failed bind.
            if (address.isNull()) throw HttpBindError("invalid host address");
            server->listen(address, port);
        } catch (const HttpBindError& e) {
            kRestServerLog.warning("REST bind attempt " + std::to_string(attempt) + "/" +
                                   std::to_string(kBindAttempts) + " failed on " + where + ": " +
                                   e.what());
            if (attempt == kBindAttempts) throw;
        }
        if (server->isListening()) {
            // The handler is in place before server_ is set, so isRunning() turns true only for a
            // server that can answer.
            server->setHandler(buildHandler());
            server_ = std::move(server);
            co_return;
        }
        // The pause stands outside the catch block because C++ forbids co_await in a handler.
        // Awaiting a timer, unlike sleeping, keeps the event loop running.
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(kBindRetryDelay);
        co_await wait;
    }
}

QCoro::Task<void> RestServer::stop() {
    co_await hub_->stop();
    if (!server_) co_return;
    // Moving the listener out first makes isRunning() false at once, and a second stop() during
    // the close returns without closing it again.
    std::unique_ptr<HttpServer> server = std::move(server_);
    co_await server->close();
    server.reset();
    kRestServerLog.info("REST server stopped");
}

// The route table, tried in this order; a mounted router without a route for a request lets
// the next entry try. The catch-all must stay last.
Router RestServer::routeTable() {
    const auto config = deps_.config;
    // Without a database features_ stays empty, and the routers that need it are not mounted
    // below.
    if (deps_.database) {
        features_ = makeFeatureServices({.database = deps_.database,
                                         .bus = deps_.eventBus,
                                         .profiles = deps_.profileCache,
                                         .reconciliationSweeper = deps_.reconciliationSweeper,
                                         .menuEndpoint = deps_.menuEndpoint,
                                         .deviceId = config->deviceId,
                                         .lockTtl = config->lockTtl});
    }
    Router routes;
    StorageFaultReader storageFault;
    if (deps_.database) {
        // The weak pointer keeps the health route from holding the database open; once the
        // database is gone, no fault is reported.
        storageFault = [database = std::weak_ptr<db::AppDatabase>(deps_.database)] {
            const auto db = database.lock();
            return db ? db->storageFault() : std::nullopt;
        };
    }
    routes.mount("/", buildHealthRouter(config->deviceId, deps_.outboxStats, storageFault));
    // Works on a copy, so deps_ stays as given and the table can be built again. A drainer reader
    // already set in the metrics wins over the one in deps_.
    MetricsReaders metrics = deps_.metrics;
    metrics.connectionRegistry = deps_.connectionRegistry;
    metrics.database = deps_.outboxStats;
    metrics.startTime = deps_.startTime;
    if (!metrics.outboxDrainerState) metrics.outboxDrainerState = deps_.outboxDrainerState;
    routes.mount("/", buildMetricsRouter(std::move(metrics)));
    routes.mount("/", buildConfigRouter({.forceCloseOrders = config->forceCloseOrders,
                                         .onlyPin = config->onlyPin,
                                         .preReceiptEnabled = config->preReceiptEnabled,
                                         .shopPhone = config->shopPhone}));
    routes.mount("/", buildReceiptTemplateRouter(deps_.receiptTemplateLoader));
    routes.mount("/", buildReceiptLogoRouter(deps_.receiptLogos));
    WsHandlerOptions ws;
    ws.tokenStorage = deps_.tokenStorage;
    if (auto staff = features_.staff) {
        ws.employeeName = [staff](std::string employeeId) {
            return staff->nameOf(std::move(employeeId));
        };
    }
    // This pattern has no parameters, so it matches exactly "/ws".
    routes.get("/ws", buildWsHandler(hub_.get(), std::move(ws)));
    if (deps_.database) {
        // A prefix is stripped before the inner router sees the path: "/api/v1/pos/menu/5" arrives
        // as "/5" and the bare prefix as "/". "/api/v1/pos/menus" does not match, as a prefix ends
        // at a segment border.
        routes.mount("/api/v1/pos/menu", buildMenuRouter(features_.menu));
        mountOrderRoutes(routes);
        mountMoneyRoutes(routes);
        mountFloorRoutes(routes);
        routes.mount("/api/v1/pos/sync",
                     buildSyncHealthRouter({deps_.database, deps_.outboxDrainerState,
                                            deps_.reconciliationSweeper, deps_.syncClock}));
        // Both mounts share the lock-out and the check threads.
        const EmployeesRouteSources employees{features_.staff, deps_.pinRateLimiter,
                                              deps_.pinChecks, deps_.pinLookupPrefix};
        routes.mount("/api/v1/pos/employees", buildEmployeesRouter(employees));
        routes.mount("/api/v1/kds/employees", buildEmployeesRouter(employees));
    }
    // Outside the database branch, so sign-in is routed without one. Both mounts share one
    // limiter, so attempts through either count together.
    const AuthRouteSources auth{deps_.authService, deps_.loginRateLimiter, deps_.signedIn};
    routes.mount("/api/v1/pos/auth", buildAuthRouter(auth));
    routes.mount("/api/v1/kds/auth", buildAuthRouter(auth));
    // The routers are copied, not moved, so a later buildHandler() finds them again.
    for (const auto& [prefix, router] : extraRoutes_)
        routes.mount(prefix, router);
    // After every router mounted under a longer "/api/v1/pos/…" prefix.
    routes.mount("/api/v1/pos", buildProfileRouter({deps_.profileCache, deps_.currentProfile}));
    routes.mount("/", buildLandingRouter());
    return routes;
}

void RestServer::mountOrderRoutes(Router& routes) {
    const auto config = deps_.config;
    // The lock routes first: what they do not route goes on to the orders router.
    routes.mount("/api/v1/pos/orders",
                 buildLocksRouter({.forceCloseOrders = config->forceCloseOrders,
                                   .locks = features_.orderLocks}));
    // The kitchenFire factory runs once per route table, while the table is built, not per
    // request.
    routes.mount(
        "/api/v1/pos/orders",
        buildOrdersRouter({.forceCloseOrders = config->forceCloseOrders,
                           .orderWrites = features_.orderWrites,
                           .orderReads = features_.orderReads,
                           .orderReturns = features_.orderReturns,
                           .kitchenFire = deps_.kitchenFire ? deps_.kitchenFire() : nullptr}));
    // This prefix also covers "/api/v1/kds/employees" and "/api/v1/kds/auth", which are mounted
    // later; a route here matching "/employees" or "/auth" would take their requests.
    routes.mount("/api/v1/kds",
                 buildKdsRouter({.kdsActiveMaxAgeHours = config->kdsActiveMaxAgeHours,
                                 .board = features_.kdsBoard,
                                 .kitchen = features_.kitchen}));
}

void RestServer::mountMoneyRoutes(Router& routes) {
    routes.mount("/api/v1/pos/payments",
                 buildPaymentsRouter({.forceCloseOrders = deps_.config->forceCloseOrders,
                                      .payments = features_.payments}));
    routes.mount("/api/v1/pos/customers", buildCustomersRouter(features_.customers));
    routes.mount("/api/v1/pos/debts", buildDebtsRouter(features_.debts));
    routes.mount("/api/v1/pos/sessions", buildSessionsRouter(features_.sessions));
    // Mounted at "/", so the fiscal router sees the full path.
    if (deps_.fiscal.complete()) routes.mount("/", buildFiscalRouter(deps_.fiscal));
    routes.mount("/api/v1/pos/cash-movements", buildCashMovementsRouter(features_.cashMovements));
    routes.mount("/api/v1/pos/cash-movement-types",
                 buildCashMovementTypesRouter(features_.cashMovements));
    routes.mount("/api/v1/pos/reports", buildReportsRouter(deps_.database));
}

void RestServer::mountFloorRoutes(Router& routes) {
    routes.mount("/api/v1/pos/tables", buildTablesRouter(features_.tables));
    // Tables and rooms are two prefixes over the same service object.
    routes.mount("/api/v1/pos/rooms", buildRoomsRouter(features_.tables));
    routes.mount("/", buildDisplayRouter(features_.orderReads));
    routes.mount("/api/v1/pos/reservations", buildReservationsRouter(features_.reservations));
    routes.mount("/api/v1/pos/markings", buildMarkingsRouter(features_.markings));
    routes.mount("/api/v1/pos/aggregator", buildAggregatorRouter(features_.orderReads));
}

// Only routeTable() reads this list, so a router added after the handler was built is not served
// by that handler. Routers are tried in the order they were added.
void RestServer::addRoutes(std::string prefix, Router router) {
    extraRoutes_.emplace_back(std::move(prefix), std::move(router));
}

// The handler must not outlive this server, since its "/ws" route points at the hub. Each call
// also replaces features_.
Handler RestServer::buildHandler() {
    const auto config = deps_.config;
    const auto tokens = deps_.tokenStorage;
    // toHandler() keeps its own shared copy of the router, so the temporary table may go. The
    // fallback runs only if no entry matches, the catch-all included.
    Handler routes = routeTable().toHandler([](HttpRequest request) -> QCoro::Task<HttpResponse> {
        throw std::logic_error("no catch-all route for " + request.path);
    });
    AuthOptions auth;
    auth.branchId = [config] { return config->branchId.value_or(""); };
    auth.tokenStorage = [tokens] { return tokens; };
    // The limiter and the idempotency store come from deps_, so a rebuilt server given the same
    // objects carries on with their state.
    return applyPipeline(std::move(routes),
                         {loggingMiddleware(), corsMiddleware(),
                          rateLimitMiddleware(deps_.rateLimiter),
                          idempotencyMiddleware(deps_.idempotencyStore, config->idempotencyTtl),
                          errorEnvelopeMiddleware(), authMiddleware(std::move(auth))});
}

}  // namespace kelmor
