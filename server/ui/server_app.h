// The window's root: its title, the language followed by every screen, the version pill over
// every screen and dialog, and the boot gate as the first and only route.
#pragma once

#include "server/ui/boot_gate.h"
#include "server/ui/monitor_sources.h"

#include <functional>

namespace kelmor::ui {

// The same in every language.
inline constexpr const char* kServerAppTitle = "Kelmor POS Server";

// Puts the boot gate into the program's main window (as its central widget when it is a
// QMainWindow). The status screen and the login screen are made over `sources`; `migration`
// makes the import screen (none: an empty page).
// Whoever follows the boot mode, the session and the import offer feeds them to the gate.
BootGate* installServerApp(QWidget* hostWindow, MonitorSources sources,
                           std::function<QWidget*(std::function<void()> done)> migration = {});

}  // namespace kelmor::ui
