/*
 * Works out the boot mode as a container service and passes it, the import offer and the sign-in
 * state to the window's boot gate. Each of the three is fetched once and handed over as a ready
 * value or as a failure text. The session also gets a listener, because it is built again later.
 * The gate belongs to the window and may die first, so it is held through a QPointer and checked
 * before every call.
 */
#include "server/bootstrap/boot_gate_providers.h"

#include "core/utils/clock.h"
#include "core/utils/guarded_call.h"
#include "local_db/src/database/app_database.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/migration_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/ui/boot_gate.h"

#include <QPointer>

namespace kelmor {

namespace {

// Started without being awaited, so it catches everything itself and turns an error into a failed
// state for the gate. The arguments are taken by value because the caller returns while the fetch
// is pending; def points to a function-local static, which stays valid.
template <typename T, typename V>
QCoro::Task<void> feedOnce(ServiceContainer* container, const ServiceDef<T>* def,
                           QPointer<ui::BootGate> gate, void (ui::BootGate::*set)(ui::Followed<V>),
                           std::function<V(const T&)> valueOf) {
    ui::Followed<V> followed;
    try {
        std::shared_ptr<T> value = co_await container->get(*def);
        followed = ui::Followed<V>::ready(valueOf(*value));
    } catch (...) {
        followed = ui::Followed<V>::failed(currentExceptionText());
    }
    // Checked after the await: the window may have been closed while the service was being built.
    if (gate) (gate.data()->*set)(std::move(followed));
}

}  // namespace

const ServiceDef<BootMode>& bootModeProvider() {
    static const ServiceDef<BootMode> def(
        "bootMode", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<BootMode>> {
            auto database = co_await scope.watch(databaseProvider());
            auto tokens = co_await scope.watch(tokenStorageProvider());
            BootModeDetector detector(std::move(tokens), std::move(database), systemClock());
            // The detector lives in this coroutine's frame and is used for this one answer; only
            // the resulting mode is kept by the container.
            const BootMode mode = co_await detector.detect();
            co_return std::make_shared<BootMode>(mode);
        });
    return def;
}

void followBootGate(ServiceContainer& container, ui::BootGate* gate) {
    QPointer<ui::BootGate> target(gate);
    std::function<BootMode(const BootMode&)> mode = [](const BootMode& m) { return m; };
    feedOnce<BootMode, BootMode>(&container, &bootModeProvider(), target,
                                 &ui::BootGate::setBootMode, mode);
    std::function<bool(const bool&)> offered = [](const bool& b) { return b; };
    feedOnce<bool, bool>(&container, &migrationOfferProvider(), target,
                         &ui::BootGate::setMigrationOffer, offered);
    // Called after every build of the session; the gate reads the profile only then. The
    // container may go before the window does, so the listener is never removed: it finds the
    // gate gone.
    container.listen<AuthService>(authServiceProvider(), [target](std::shared_ptr<AuthService> auth,
                                                                  std::exception_ptr error) {
        if (!target) return;
        if (error) {
            std::string text;
            try {
                std::rethrow_exception(error);
            } catch (...) {
                text = currentExceptionText();
            }
            target->setSignedIn(ui::Followed<bool>::failed(text));
            return;
        }
        // A build that ends without an error but with no service counts as signed out, not as
        // failed.
        target->setSignedIn(ui::Followed<bool>::ready(auth && auth->signedIn()));
    });
    // A session built before the gate came reaches no listener: its present state is read once.
    std::function<bool(const AuthService&)> held = [](const AuthService& auth) {
        return auth.signedIn();
    };
    // Asked for after the listener is in place, so a build that completes between the two steps is
    // not missed.
    feedOnce<AuthService, bool>(&container, &authServiceProvider(), target,
                                &ui::BootGate::setSignedIn, held);
}

}  // namespace kelmor
