// Brings the LAN server up with the process and down with it: owns the service container, gives
// it the platform's stores and discovery plugins, builds the REST server, then LAN discovery,
// and the cloud session once the event loop runs and keeps them built (a configuration change
// rebuilds them at once), and withdraws the mDNS announcement and stops the server before the
// container goes. The shell's warm-up and shutdown runner take these steps over when they exist.
#pragma once

#include <QObject>

#include <memory>

namespace kelmor {

class PluginRegistry;
class ServiceContainer;

class LanServerBoot {
public:
    // The preferences store and the secure storage are the registry's plugins.
    explicit LanServerBoot(const PluginRegistry* registry);
    ~LanServerBoot();
    LanServerBoot(const LanServerBoot&) = delete;
    LanServerBoot& operator=(const LanServerBoot&) = delete;

    ServiceContainer& container() { return *container_; }

private:
    std::unique_ptr<ServiceContainer> container_;
    QObject context_;  // ends the pending start if this goes first
};

}  // namespace kelmor
