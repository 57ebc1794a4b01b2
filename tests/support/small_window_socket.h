// A raw loopback client whose receive window is a few kilobytes: to the server, a peer that
// reads slowly or not at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace kelmor::test {

class SmallWindowSocket {
public:
    explicit SmallWindowSocket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SmallWindowSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SmallWindowSocket(const SmallWindowSocket&) = delete;
    SmallWindowSocket& operator=(const SmallWindowSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Whole or not at all: the bytes are few and the socket's send buffer empty.
    bool send(std::string_view bytes) const {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_ = -1;
};

}  // namespace kelmor::test
