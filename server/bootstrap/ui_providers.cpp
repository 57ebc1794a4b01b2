#include "server/bootstrap/ui_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/bootstrap/routing_screens_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/wipe_backup.h"
#include "server/l10n/locale_controller.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kUiProvidersLog{"ui_providers"};

enum class WipeKind { fullLogout, clearLocalData };

QCoro::Task<void> runWipe(ServiceContainer* container, WipeKind wipe, bool force) {
    auto controller = co_await container->get(serverConfigControllerProvider());
    ServerConfigController::BeforeForcedWipe backup;
    if (force) backup = backupBeforeForcedWipe();
    if (wipe == WipeKind::fullLogout)
        co_await controller->fullLogout(force, std::move(backup));
    else
        co_await controller->clearLocalData(force, std::move(backup));
}

}  // namespace

std::string selectedBranchName(const ServerConfig* config, const OrderedJson* branches) {
    if (!config || !config->branchId || config->branchId->empty()) return {};
    const std::string& id = *config->branchId;
    if (branches && branches->is_array()) {
        for (const auto& branch : *branches) {
            if (!branch.is_object()) continue;
            const auto found = branch.find("id");
            if (found == branch.end()) continue;
            const std::string branchId =
                found->is_string() ? found->get<std::string>() : found->dump();
            if (branchId != id) continue;
            const auto name = branch.find("name");
            if (name != branch.end() && name->is_string() && !name->get<std::string>().empty())
                return name->get<std::string>();
        }
    }
    return id;
}

QCoro::Task<ui::MonitorSources> monitorSources(ServiceContainer& container) {
    ui::MonitorSources sources;
    sources.locale = co_await container.get(localeControllerProvider());
    try {
        sources.appVersion = *co_await container.get(currentAppVersionProvider());
    } catch (...) {
        kUiProvidersLog.warning("the running version is not known", currentExceptionText());
    }
    ServiceContainer* owner = &container;
    sources.dangerous.fullLogout = [owner](bool force) {
        return runWipe(owner, WipeKind::fullLogout, force);
    };
    sources.dangerous.clearLocalData = [owner](bool force) {
        return runWipe(owner, WipeKind::clearLocalData, force);
    };
    sources.dangerous.branchName = [owner] {
        return selectedBranchName(owner->peek(serverConfigProvider()).get(),
                                  owner->peek(cachedBranchesProvider()).get());
    };
    // The session is built again from what is stored, as after any sign-out of the window.
    sources.signedOut = [owner] { owner->invalidate(authServiceProvider()); };
    std::shared_ptr<LocaleController> locale = sources.locale;
    sources.dangerous.texts = [locale]() -> const ServerLocalizations& {
        return locale->localizations();
    };
    // The printer groups and KDS groups screens of the rail.
    try {
        auto routing = addRoutingSections(sources, container);
        co_await std::move(routing);
    } catch (...) {
        kUiProvidersLog.warning("the printer and KDS group screens are not available",
                                currentExceptionText());
    }
    co_return sources;
}

}  // namespace kelmor
