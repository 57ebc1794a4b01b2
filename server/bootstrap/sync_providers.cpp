#include "server/bootstrap/sync_providers.h"

#include "core/models/shift.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/shell_providers.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_pusher.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

std::optional<std::string> deviceOf(const db::OutboxEntryRow& entry) {
    if (entry.payload.empty()) return std::nullopt;
    const OrderedJson json = OrderedJson::parse(entry.payload, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find("deviceId");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The open shift of the entry's device when it has one open, else the first open shift; the
// signed-in user, else that shift's user.
QCoro::Task<OutboxPushContext> pushContext(ServiceContainer* c, db::OutboxEntryRow entry) {
    OutboxPushContext context;
    std::shared_ptr<db::AppDatabase> database = c->peek(databaseProvider());
    std::optional<Shift> shift;
    if (database && !database->isClosed()) {
        const std::optional<std::string> device = deviceOf(entry);
        auto read = [device](db::Db& db) -> std::optional<Shift> {
            std::vector<Shift> open = db::ShiftsDao{}.listOpen(db);
            if (open.empty()) return std::nullopt;
            for (const Shift& s : open) {
                if (device && s.deviceId == *device) return s;
            }
            return open.front();
        };
        QCoro::Task<std::optional<Shift>> reading = database->run(read);
        shift = co_await std::move(reading);
    }
    if (shift) context.cashierSessionId = shift->id;
    std::optional<ProfileDto> profile;
    if (auto auth = c->peek(authServiceProvider())) profile = auth->profile();
    if (profile && !profile->id.empty()) {
        context.employeeId = profile->id;
    } else if (shift && !shift->userId.empty()) {
        context.employeeId = shift->userId;
    }
    co_return context;
}

}  // namespace

const ServiceDef<OutboxPusher>& outboxPusherProvider() {
    static const ServiceDef<OutboxPusher> def(
        "outboxPusher", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxPusher>> {
            auto client = co_await scope.watch(cloudClientProvider());
            ServiceContainer* c = &scope.container();
            co_return std::make_shared<CloudOutboxPusher>(
                std::move(client),
                [c](const db::OutboxEntryRow& entry) { return pushContext(c, entry); });
        });
    return def;
}

const ServiceDef<OutboxDrainer>& outboxDrainerProvider() {
    static const ServiceDef<OutboxDrainer> def(
        "outboxDrainer", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxDrainer>> {
            OutboxDrainerDeps deps;
            deps.database = co_await scope.watch(databaseProvider());
            auto config = co_await scope.watch(serverConfigProvider());
            deps.interval = std::max(config->outboxDrainInterval, std::chrono::seconds(1));
            deps.pusher = co_await scope.watch(outboxPusherProvider());
            // Asked at each tick, so that signing in again resumes the drain.
            ServiceContainer* c = &scope.container();
            deps.cloudSessionHeld = [c]() -> QCoro::Task<bool> {
                std::shared_ptr<SecureTokenStorage> storage = c->peek(tokenStorageProvider());
                if (!storage) co_return false;
                QCoro::Task<std::optional<std::string>> reading = storage->readAccessToken();
                const std::optional<std::string> token = co_await std::move(reading);
                co_return token && !token->empty();
            };
            auto drainer = std::make_shared<OutboxDrainer>(std::move(deps));
            scope.onDispose([drainer] { drainer->stop(); });
            drainer->start();
            co_return drainer;
        });
    return def;
}

OutboxDrainerState currentOutboxDrainerState(ServiceContainer& container) {
    if (auto drainer = container.peek(outboxDrainerProvider())) return drainer->lastState();
    return OutboxDrainerState{};
}

}  // namespace kelmor
