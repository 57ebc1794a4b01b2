// What the monitoring window watches and acts on, gathered by the composition root
// (server/bootstrap/ui_providers): the window never holds the service container.
#pragma once

#include "server/ui/guarded_actions.h"
#include "server/ui/login_screen.h"
#include "server/ui/status_screen_sources.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class QWidget;

namespace kelmor {

class LocaleController;

namespace ui {

// The status screen's navigation rail, top to bottom.
enum class RailEntry {
    Overview,
    Organization,
    Cloud,
    Limits,
    Connections,
    Sync,
    Discovery,
    PrinterGroups,
    KdsGroups,
    Logs,
    Settings,
    ReceiptSettings,
    Updates,
};

// Builds a section's view each time its rail entry is chosen; the view finds what it watches
// through what the builder captured (the composition root fills these).
using SectionBuilder = std::function<QWidget*()>;

struct MonitorSources {
    std::shared_ptr<LocaleController> locale;
    // The running program's version, empty when the platform cannot tell it.
    std::string appVersion;
    DangerousActions dangerous;
    // Runs once a full logout took place: the cloud session is built again from what is stored.
    std::function<void()> signedOut;
    // Opens the login screen (the boot gate sets it); the LAN server keeps serving meanwhile.
    std::function<void()> signIn;
    // One builder per rail entry; an entry without one shows a placeholder.
    std::map<RailEntry, SectionBuilder> sections;

    // The status screen's pills, banners and sign-in control, and the login screen.
    StatusScreenSources status;
    LoginSources login;
};

}  // namespace ui
}  // namespace kelmor
