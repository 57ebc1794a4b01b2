// The monitoring window's composition root: gathers from the container what the window watches
// and acts on, as RestServerController does for the LAN server, so that server/ui never sees
// the container.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/bootstrap/service_container.h"
#include "server/core/config/server_config.h"
#include "server/ui/monitor_sources.h"
#include "server/ui/print_stress_test_dialog.h"

#include <QCoroTask>

namespace kelmor {

// The locale controller, the running version and the two dangerous actions bound to the
// configuration controller (a forced wipe backs the database up beside itself first).
QCoro::Task<ui::MonitorSources> monitorSources(ServiceContainer& container);

// The selected branch's name from the cached branch list; the id when the list lacks it, empty
// when no branch is selected.
std::string selectedBranchName(const ServerConfig* config, const OrderedJson* branches);

// ---- The status screen, its overview and organisation sections and the login screen ----

// Fills the status screen's and the login screen's sources and registers the overview and
// organisation builders, over the container's services. Each watched state starts following
// its service when a screen first watches it.
void addStatusScreenSources(ServiceContainer& container, ui::MonitorSources& sources);
// Receipt settings: the template editor with its preview and cards, and the printer stress test.
// Registers the rail builder of RailEntry::ReceiptSettings over the container's services.
void addReceiptSettingsSection(ServiceContainer& container, ui::MonitorSources& sources);
// The stress test's port over the running print dispatcher and the event bus; its tickets give
// way to real jobs in the print queues. Open it with ui::openPrintStressTest.
ui::PrintStressTestPortSource printStressTestPortSource(ServiceContainer& container);

}  // namespace kelmor
