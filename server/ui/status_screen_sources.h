// What the status screen watches and acts on besides the dangerous actions: the LAN server, the
// cloud's reachability and WebSocket, the cloud session, the fiscal module, the updater.
#pragma once

#include "api_client/src/models/profile_dto.h"
#include "server/core/ports/cloud_ws_state.h"
#include "server/core/services/connectivity_service.h"
#include "server/ui/boot_gate.h"
#include "server/ui/value_feed.h"
#include "updater/updater_state.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

namespace kelmor::ui {

struct LanServerState {
    enum class Phase { starting, listening, failed };
    Phase phase = Phase::starting;
    std::string host;  // the bound host, listening only
    int port = 0;      // the bound port, listening only
    std::string error;
    bool operator==(const LanServerState&) const = default;
};

// The cloud session: being built, failed, or built with its profile (none: nobody signed in).
using SessionState = Followed<std::optional<ProfileDto>>;

struct StatusScreenSources {
    Watch<LanServerState> lanServer;
    // Pending until the first probe has ended.
    Watch<Followed<ConnectivityState>> connectivity;
    Watch<Followed<CloudWsState>> cloudWs;
    Watch<SessionState> session;
    Watch<bool> taxIntegration;
    // Whether the fiscal module answers; pending until its first answer.
    Watch<Followed<bool>> fiscalOnline;
    Watch<Followed<UpdaterState>> updater;
    // Downloads the ready update and installs it; the program restarts when it succeeds.
    std::function<QCoro::Task<void>()> installUpdate;
    // False where the platform cannot install a release: the window then offers no install
    // and says how the new version is got.
    bool updatesInstallable = true;
};

}  // namespace kelmor::ui
