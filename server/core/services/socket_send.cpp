#include "server/core/services/socket_send.h"

#include <QTcpSocket>

#include <cerrno>

#include <sys/socket.h>

namespace kelmor {

void sendOrQueue(QTcpSocket& socket, const char* data, std::size_t size) {
    const qintptr fd = socket.socketDescriptor();
    if (fd >= 0 && socket.bytesToWrite() == 0) {
        while (size > 0) {
            const ssize_t sent =
                ::send(static_cast<int>(fd), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
    }
    if (size > 0) socket.write(data, static_cast<qint64>(size));
}

}  // namespace kelmor
