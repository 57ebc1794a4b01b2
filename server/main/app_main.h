// The program's start: what the app library's exported entry runs.
#pragma once

#include <functional>

class QWidget;

namespace kelmor {
class PluginRegistry;
class ServiceContainer;

// Runs start-up, the event loop and shutdown; returns the process exit code. `prepare`, when
// given, runs on the container once its platform stores are in place and before anything is
// built from it: only a program built for the tests passes one.
int appMain(QWidget* window, PluginRegistry* registry,
            std::function<void(ServiceContainer&)> prepare = {});

}  // namespace kelmor
