/*
 * Checks, stores and resets the server settings, and carries out the operations that wipe local
 * data. A setter validates first, then store() writes or removes the key and calls reload, so a
 * refused value changes nothing. The wiping operations do their checks inside the database
 * transaction that deletes. clearLocalData and fullLogout also stop the LAN server and pause the
 * outbox drainer first, and bring them back through resumeWriters if anything fails. The
 * coroutines use deps_ after suspending, so the controller must outlive every task it has started.
 */
#include "server/core/config/server_config_controller.h"

#include "core/utils/logger.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/data_wipe.h"
#include "server/auth/auth_service.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"
#include "server/core/ports/pausable_drainer.h"
#include "server/core/services/logout_safety.h"

#include <QHostAddress>
#include <QUrl>

#include <cctype>
#include <exception>

namespace kelmor {

namespace keys = config_keys;
namespace limits = config_limits;

namespace {

const Logger kServerConfigControllerLog{"server_config_controller"};

constexpr const char* kCloudWsUrlRefusal =
    "Cloud WS URL wss:// bilan boshlanishi kerak (ws:// faqat shu kompyuter uchun: 127.0.0.1, "
    "localhost)";

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

// The trimmed text, none when nothing is left: a blank value deletes its key.
std::optional<std::string> unlessBlank(std::string text) {
    text = trimmed(std::move(text));
    if (text.empty()) return std::nullopt;
    return text;
}

// The cloud WebSocket carries the access token: only over TLS, unless it never leaves the
// machine (a local relay or a test cloud).
bool isAcceptedCloudWsUrl(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "wss") return true;
    if (scheme != "ws") return false;
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The setters are coroutines, so the exception reaches the caller when the task is awaited. It has
// to come before store(), which writes without checking.
void require(bool valid, const char* message) {
    if (!valid) throw std::invalid_argument(message);
}

// These are the exact words that loading compares with; another spelling, such as "1", would be
// read back as false for most flags.
std::string flag(bool on) {
    return on ? "true" : "false";
}

// On the database worker, in one transaction: nothing can be written between the count and
// the wipe it allows.
void checkAndWipeAll(db::Db& connection, bool force) {
    // An exception thrown here leaves before the wipe and aborts the surrounding transaction, so a
    // refusal leaves the data untouched. With `force` nothing is counted.
    if (!force) {
        const LogoutSafetyReport report = countLogoutBlockers(connection);
        if (report.blocks()) throw LogoutBlockedException(report);
    }
    db::wipeAllData(connection);
}

// Keys of the settings section, in the order they are deleted.
constexpr const char* kResetKeys[] = {
    keys::kPort,
    keys::kHost,
    keys::kCloudWsUrl,
    keys::kOutboxDrainSec,
    keys::kCloudPullSec,
    keys::kWsHeartbeatSec,
    keys::kLockTtlSec,
    keys::kIdempotencyHr,
    keys::kPrinters,
    keys::kOnlyPin,
    keys::kFiscalMandatory,
    keys::kShopPhone,
    keys::kKdsActiveMaxAgeHr,
};

// Remembers how the drainer was found. A default value, with no drainer, is valid and tells
// resumeWriters that there is nothing to unpause.
struct StoppedWriters {
    std::shared_ptr<PausableDrainer> drainer;
    bool drainerWasPaused = false;
};

}  // namespace

BranchChangeBlockedException::BranchChangeBlockedException(std::int64_t outboxEntries)
    : std::runtime_error("Filialni almashtirib bo'lmaydi — sync kutayotgan yozuv: " +
                         std::to_string(outboxEntries) +
                         ". Avval ular cloudga yetkazilsin yoki almashtirishni tasdiqlang"),
      outboxEntries_(outboxEntries) {}

ServerConfigController::ServerConfigController(ServerConfigControllerDeps deps)
    : deps_(std::move(deps)) {}

// Key and value are taken by value because they are used after the first wait. A value of none
// removes the key, so the next load falls back to the default. Reload comes after the awaited
// write; any earlier and the configuration could be read with the old value.
QCoro::Task<void> ServerConfigController::store(std::string key, std::optional<std::string> value) {
    ServerPrefs prefs(co_await deps_.preferences());
    if (value) {
        co_await prefs.write(std::move(key), std::move(*value));
    } else {
        co_await prefs.remove(std::move(key));
    }
    deps_.reload();
}

QCoro::Task<void> ServerConfigController::updatePort(int port) {
    require(port >= limits::kMinPort && port <= limits::kMaxPort,
            "Port 1..65535 oralig'ida bo'lishi kerak");
    co_await store(keys::kPort, std::to_string(port));
}

QCoro::Task<void> ServerConfigController::updateHost(std::string host) {
    host = trimmed(std::move(host));
    require(!host.empty(), "Host bo'sh bo'lmasligi kerak");
    co_await store(keys::kHost, std::move(host));
}

QCoro::Task<void> ServerConfigController::updateCloudWsUrl(std::optional<std::string> url) {
    // No address and a blank one are treated alike: both skip the check and remove the key, which
    // leaves the server without a cloud WebSocket.
    std::optional<std::string> address = unlessBlank(url.value_or(""));
    if (address) require(isAcceptedCloudWsUrl(*address), kCloudWsUrlRefusal);
    co_await store(keys::kCloudWsUrl, std::move(address));
}

// A 0 is refused here, while loading raises a stored 0 to 1: the operator gets an answer, and
// startup does not fail on an old entry.
QCoro::Task<void> ServerConfigController::updateOutboxDrainSeconds(int seconds) {
    require(seconds >= limits::kMinOutboxDrainSec, "Drain interval kamida 1 sek");
    co_await store(keys::kOutboxDrainSec, std::to_string(seconds));
}

QCoro::Task<void> ServerConfigController::updateCloudPullSeconds(int seconds) {
    require(seconds >= limits::kMinCloudPullSec, "Pull interval kamida 1 soniya");
    co_await store(keys::kCloudPullSec, std::to_string(seconds));
}

QCoro::Task<void> ServerConfigController::updateWsHeartbeatSeconds(int seconds) {
    require(seconds >= limits::kMinWsHeartbeatSec, "Heartbeat kamida 1 sek");
    co_await store(keys::kWsHeartbeatSec, std::to_string(seconds));
}

QCoro::Task<void> ServerConfigController::updateLockTtlSeconds(int seconds) {
    require(seconds >= limits::kMinLockTtlSec, "Lock TTL kamida 5 sek");
    co_await store(keys::kLockTtlSec, std::to_string(seconds));
}

QCoro::Task<void> ServerConfigController::updateIdempotencyHours(int hours) {
    require(hours >= limits::kMinIdempotencyHr, "Idempotency TTL kamida 1 soat");
    co_await store(keys::kIdempotencyHr, std::to_string(hours));
}

QCoro::Task<void> ServerConfigController::updateKdsActiveMaxAgeHours(int hours) {
    // Both ends are allowed: 1 and 168 are stored, 0 and 169 are refused.
    require(hours >= limits::kMinKdsActiveMaxAgeHr && hours <= limits::kMaxKdsActiveMaxAgeHr,
            "KDS yosh chegarasi 1..168 soat oralig'ida bo'lishi kerak");
    co_await store(keys::kKdsActiveMaxAgeHr, std::to_string(hours));
}

QCoro::Task<void> ServerConfigController::updateOnlyPin(bool on) {
    co_await store(keys::kOnlyPin, flag(on));
}

QCoro::Task<void> ServerConfigController::updateFiscalMandatory(bool on) {
    co_await store(keys::kFiscalMandatory, flag(on));
}

QCoro::Task<void> ServerConfigController::updateForceCloseOrders(bool on) {
    co_await store(keys::kForceCloseOrders, flag(on));
}

QCoro::Task<void> ServerConfigController::updatePreReceiptEnabled(bool on) {
    co_await store(keys::kPreReceiptEnabled, flag(on));
}

// A blank phone is not an error, unlike a blank host: it removes the key, and the configuration
// then has no phone.
QCoro::Task<void> ServerConfigController::updateShopPhone(std::string phone) {
    co_await store(keys::kShopPhone, unlessBlank(std::move(phone)));
}

// The database comes first and the preference second: the branch id is written only after the wipe
// has been committed, so a refused or failed wipe leaves the old branch selected with its data.
QCoro::Task<void> ServerConfigController::selectBranch(std::string branchId, bool confirmed) {
    branchId = trimmed(std::move(branchId));
    require(!branchId.empty(), "branchId bo'sh bo'lmasligi kerak");
    ServerPrefs prefs(co_await deps_.preferences());
    const std::optional<std::string> current = prefs.read(keys::kBranchId);
    // Entries written under no branch are filed under the first one chosen, as intended.
    const bool guard = !confirmed && current && !current->empty() && *current != branchId;
    auto database = co_await deps_.database();
    // The hook is fetched before the transaction and the function it returns is called inside it;
    // either may be missing, in which case nothing is stopped.
    std::function<void()> stopPulls = deps_.beforeBranchWipe ? deps_.beforeBranchWipe() : nullptr;
    auto wipe = [guard, stopPulls](db::Db& c) {
        if (guard) {
            const db::OutboxDao outbox;
            // Dead letters count as well as waiting entries, since the wipe threatens both: 3
            // waiting and 1 dead letter refuse the change with a count of 4. Counting in the
            // wiping transaction means no entry can slip in between.
            const std::int64_t entries = outbox.count(c) + outbox.deadLetterCount(c);
            if (entries > 0) throw BranchChangeBlockedException(entries);
        }
        // Placed after the check, so a refused change leaves the pulls running, and before the
        // wipe, so that it precedes the deletion.
        if (stopPulls) stopPulls();
        db::wipeBranchScopedData(c);
    };
    co_await database->transaction(wipe);
    co_await prefs.write(keys::kBranchId, branchId);
    deps_.reload();
}

std::vector<std::string> ServerConfigController::resetKeys() {
    return {std::begin(kResetKeys), std::end(kResetKeys)};
}

// Reload is called once, after the last key is gone, so the services are not rebuilt from a
// half-reset configuration. The selected branch is not among the keys and stays.
QCoro::Task<void> ServerConfigController::resetToDefaults() {
    ServerPrefs prefs(co_await deps_.preferences());
    for (const char* key : kResetKeys)
        co_await prefs.remove(key);
    deps_.reload();
}

namespace {

// The server is stopped before the drainer is touched: if stopping throws, the caller's
// StoppedWriters is still the default one and the drainer keeps its state.
QCoro::Task<StoppedWriters> stopWriters(const ServerConfigControllerDeps& deps) {
    if (deps.stopLanServer) co_await deps.stopLanServer();
    StoppedWriters stopped;
    if (deps.outboxDrainer) stopped.drainer = deps.outboxDrainer();
    if (stopped.drainer) {
        stopped.drainerWasPaused = stopped.drainer->paused();
        stopped.drainer->setPaused(true);
    }
    co_return stopped;
}

// After a refused or failed wipe the LAN server comes back as it was; a restart that fails is
// logged so that it does not hide why the wipe did not happen.
QCoro::Task<void> resumeWriters(const ServerConfigControllerDeps& deps, StoppedWriters stopped,
                                bool restartLanServer) {
    // Restores the earlier state instead of simply unpausing, so a drainer that was already paused
    // before the wipe stays paused.
    if (stopped.drainer) stopped.drainer->setPaused(stopped.drainerWasPaused);
    if (!restartLanServer || !deps.restartLanServer) co_return;
    try {
        co_await deps.restartLanServer();
    } catch (const std::exception& e) {
        kServerConfigControllerLog.severe("the LAN server could not be started again", e.what());
    }
}

}  // namespace

QCoro::Task<void> ServerConfigController::clearLocalData(bool force, BeforeForcedWipe beforeWipe) {
    auto database = co_await deps_.database();
    // Declared outside the try block because resumeWriters needs it on both paths.
    StoppedWriters stopped;
    std::exception_ptr failure;
    try {
        stopped = co_await stopWriters(deps_);
        // The copy is taken in the same hop as the wipe, just before its transaction: no write
        // comes between them (the worker runs one closure at a time), and SQLite cannot back up
        // from a connection that is inside its own write transaction.
        auto wipe = [force, beforeWipe](db::Db& c) {
            if (force && beforeWipe) beforeWipe(c);
            c.transaction([force](db::Db& t) { checkAndWipeAll(t, force); });
        };
        co_await database->run(wipe);
    } catch (...) {
        // The failure is kept and handled below because C++ does not allow co_await inside a catch
        // handler, and resuming the writers has to wait.
        failure = std::current_exception();
    }
    co_await resumeWriters(deps_, stopped, failure != nullptr);
    // Rethrown only after the writers are back, and before reload, so a refused wipe does not
    // rebuild the services.
    if (failure) std::rethrow_exception(failure);
    if (force) kServerConfigControllerLog.warning("local data cleared without the safety check");
    deps_.reload();
}

// The order is stop the writers, check or copy, sign out, wipe, forget the branch. Each step runs
// only if the one before succeeded, and any failure goes to the common ending that resumes the
// writers and rethrows.
QCoro::Task<void> ServerConfigController::fullLogout(bool force, BeforeForcedWipe beforeWipe) {
    auto database = co_await deps_.database();
    StoppedWriters stopped;
    std::exception_ptr failure;
    try {
        stopped = co_await stopWriters(deps_);
        // Refused before the sign-out, so that a refusal leaves the session as it was; the
        // wipe counts again in its own transaction for what arrived meanwhile.
        if (!force) {
            const LogoutSafetyReport report = co_await checkLogoutSafety(*database);
            if (report.blocks()) throw LogoutBlockedException(report);
        } else if (beforeWipe) {
            // The hook runs through run() and not transaction(), since a backup cannot be taken
            // from a connection inside its own write transaction. It also precedes the sign-out,
            // so a hook that throws leaves the session in place.
            auto hook = [beforeWipe](db::Db& c) { beforeWipe(c); };
            co_await database->run(hook);
        }
        auto auth = co_await deps_.authService();
        co_await auth->logout();
        auto wipe = [force](db::Db& c) { checkAndWipeAll(c, force); };
        // checkAndWipeAll opens no transaction itself, so it has to be passed to transaction();
        // through run(), its count and its wipe would not be one unit.
        co_await database->transaction(wipe);
        ServerPrefs prefs(co_await deps_.preferences());
        // resetToDefaults keeps the branch, but a full logout forgets it, and the reload then
        // yields a configuration with no branch selected.
        co_await prefs.remove(keys::kBranchId);
    } catch (...) {
        failure = std::current_exception();
    }
    // The last argument is true only after a failure; on success the LAN server is not restarted
    // from here, and only the drainer's pause state is restored.
    co_await resumeWriters(deps_, stopped, failure != nullptr);
    if (failure) std::rethrow_exception(failure);
    if (force)
        kServerConfigControllerLog.warning(
            "logged out and local data cleared without the safety check");
    deps_.reload();
}

}  // namespace kelmor
