// Keeps a loopback TCP port bound but not listening: connections to it are refused, and no other
// process of a parallel test run can take the port and answer what was meant for the fake that
// let it go. A fake of this same process that wants the port back (a module "coming back" on its
// old address while the stopped one still exists) takes it over with handOver().
#pragma once

#include <QtGlobal>

#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelmor::test {

class PortHold {
public:
    PortHold() = default;
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold() { release(); }

    // Best effort: a port still held by a closing connection cannot be bound again.
    void hold(quint16 port) {
        if (port == 0) return;
        const std::lock_guard lock(mutex());
        if (fd_ >= 0) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        port_ = port;
        holders()[port] = this;
    }

    void release() {
        const std::lock_guard lock(mutex());
        closeLocked();
    }

    // Called by a fake about to listen on a port it was given: a stopped fake of this process
    // that still holds that port lets it go, so the module can come back on its old address.
    static void handOver(quint16 port) {
        if (port == 0) return;
        const std::lock_guard lock(mutex());
        const auto it = holders().find(port);
        if (it != holders().end()) it->second->closeLocked();
    }

private:
    void closeLocked() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        holders().erase(port_);
        port_ = 0;
    }

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<quint16, PortHold*>& holders() {
        static std::map<quint16, PortHold*> all;
        return all;
    }

    int fd_ = -1;
    quint16 port_ = 0;
};

}  // namespace kelmor::test
