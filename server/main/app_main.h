// The program's start: what the app library's exported entry runs.
#pragma once

class QWidget;

namespace kelmor {
class PluginRegistry;

// Runs start-up, the event loop and shutdown; returns the process exit code.
int appMain(QWidget* window, PluginRegistry* registry);

}  // namespace kelmor
