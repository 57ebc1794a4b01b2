// The one way to change the server settings and the selected branch, and to reset local state:
// each change is checked, stored in the preferences and then the configuration is reloaded, so
// every service built from it is rebuilt with the new value. Clearing the local data and the
// full logout first stop the LAN server and pause the outbox drainer, then check and wipe in
// one transaction. Only the operator's window holds the controller; no LAN route reaches it.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {

class AuthService;
class PausableDrainer;
class Preferences;
namespace db {
class AppDatabase;
class Db;
}  // namespace db

// Refused: the outbox holds entries written for the branch that is selected now; pushed after
// the change they would be filed under the new one.
class BranchChangeBlockedException : public std::runtime_error {
public:
    explicit BranchChangeBlockedException(std::int64_t outboxEntries);
    std::int64_t outboxEntries() const { return outboxEntries_; }

private:
    std::int64_t outboxEntries_;
};

struct ServerConfigControllerDeps {
    // Each is asked when an operation needs it, and waited for while it is being built.
    std::function<QCoro::Task<std::shared_ptr<Preferences>>()> preferences;
    std::function<QCoro::Task<std::shared_ptr<db::AppDatabase>>()> database;
    std::function<QCoro::Task<std::shared_ptr<AuthService>>()> authService;
    // Rebuilds every service built from the configuration from what is stored now.
    std::function<void()> reload;
    // Stops the LAN server, letting the requests in flight finish first; and brings it back
    // after a wipe was refused or failed (after a wipe, the reload rebuilds it).
    std::function<QCoro::Task<void>()> stopLanServer;
    std::function<QCoro::Task<void>()> restartLanServer;
    // The running outbox drainer, none while there is none.
    std::function<std::shared_ptr<PausableDrainer>()> outboxDrainer;
    // Asked on the event loop before a branch's data is wiped; the action it answers runs on
    // the database worker once the wipe is certain, right before it (it must be thread-safe):
    // a cloud pull under way writes nothing of the old branch after the wipe.
    std::function<std::function<void()>()> beforeBranchWipe;
};

class ServerConfigController {
public:
    explicit ServerConfigController(ServerConfigControllerDeps deps);

    // Each refuses a value out of range with std::invalid_argument before anything is stored;
    // then nothing is reloaded. A failure of the store reaches the caller, without a reload.
    QCoro::Task<void> updatePort(int port);
    QCoro::Task<void> updateHost(std::string host);
    // None or blank: off. Refused unless wss:// (ws:// only to this machine): it carries the token.
    QCoro::Task<void> updateCloudWsUrl(std::optional<std::string> url);
    QCoro::Task<void> updateOutboxDrainSeconds(int seconds);
    QCoro::Task<void> updateCloudPullSeconds(int seconds);
    QCoro::Task<void> updateWsHeartbeatSeconds(int seconds);
    QCoro::Task<void> updateLockTtlSeconds(int seconds);
    QCoro::Task<void> updateIdempotencyHours(int hours);
    QCoro::Task<void> updateKdsActiveMaxAgeHours(int hours);
    QCoro::Task<void> updateOnlyPin(bool on);
    QCoro::Task<void> updateFiscalMandatory(bool on);
    QCoro::Task<void> updateForceCloseOrders(bool on);
    QCoro::Task<void> updatePreReceiptEnabled(bool on);
    QCoro::Task<void> updateShopPhone(std::string phone);  // blank: no phone

    // Wipes the branch's catalogue, staff and floor plan (also when the id is the stored one),
    // then stores the id. Another branch than the stored one is refused with
    // BranchChangeBlockedException while the outbox holds entries, unless confirmed.
    QCoro::Task<void> selectBranch(std::string branchId, bool confirmed = false);
    // The settings of the settings section back to their defaults; the branch, the pre-receipt
    // and force-close switches, the locale and the caches stay.
    QCoro::Task<void> resetToDefaults();
    // The preference keys resetToDefaults removes, in its order.
    static std::vector<std::string> resetKeys();
    // Runs on the database worker right before a forced wipe, outside any transaction and with
    // the writers stopped (a backup of the file, say); what it throws stops the wipe and
    // reaches the caller.
    using BeforeForcedWipe = std::function<void(db::Db&)>;

    // Wipes every table but the printer and KDS groups and their bindings; the sign-in and the
    // branch stay. LogoutBlockedException while anything would be lost, unless forced.
    QCoro::Task<void> clearLocalData(bool force = false, BeforeForcedWipe beforeWipe = {});
    // Signs out at the cloud, wipes as clearLocalData does and forgets the branch. Forced, the
    // hook runs before the sign-out too, so a failing backup leaves the session as it was.
    QCoro::Task<void> fullLogout(bool force = false, BeforeForcedWipe beforeWipe = {});

private:
    QCoro::Task<void> store(std::string key, std::optional<std::string> value);
    // Stops what writes, runs the action, and brings the writers back when it fails.
    QCoro::Task<void> withWritersStopped(std::function<QCoro::Task<void>()> action);

    ServerConfigControllerDeps deps_;
};

}  // namespace kelmor
