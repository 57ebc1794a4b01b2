// Brings the LAN server up with the process and down with it: owns the service container,
// builds the REST server once the event loop runs, and stops it before the container goes.
// The shell's warm-up and shutdown runner take these two steps over when they exist.
#pragma once

#include <QObject>

#include <memory>

namespace kelmor {

class ServiceContainer;

class LanServerBoot {
public:
    LanServerBoot();
    ~LanServerBoot();
    LanServerBoot(const LanServerBoot&) = delete;
    LanServerBoot& operator=(const LanServerBoot&) = delete;

    ServiceContainer& container() { return *container_; }

private:
    std::unique_ptr<ServiceContainer> container_;
    QObject context_;  // ends the pending start if this goes first
};

}  // namespace kelmor
