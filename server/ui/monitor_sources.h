// What the monitoring window watches and acts on, gathered by the composition root
// (server/bootstrap/ui_providers): the window never holds the service container.
#pragma once

#include "server/ui/guarded_actions.h"

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

class LocaleController;

namespace ui {

struct MonitorSources {
    std::shared_ptr<LocaleController> locale;
    // The running program's version, empty when the platform cannot tell it.
    std::string appVersion;
    DangerousActions dangerous;
    // Runs once a full logout took place: the cloud session is built again from what is stored.
    std::function<void()> signedOut;
};

}  // namespace ui
}  // namespace kelmor
