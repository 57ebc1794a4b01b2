// Writing to a connected TCP socket in the turn of the loop that made the bytes.
#pragma once

#include <cstddef>

class QTcpSocket;

namespace kelmor {

// Qt's write keeps the bytes for a later turn of the loop and switches the socket's write watch
// on and off around them: two wake-ups of the loop and a poll per write, each a system call.
// While nothing waits in Qt's buffer the bytes go to the system at once; what it does not take
// (a full send buffer, an error) goes to Qt's buffer after them, so the order holds, whatever Qt
// itself writes later (a WebSocket's pings and close frames) queues behind, and Qt still reports
// the error.
void sendOrQueue(QTcpSocket& socket, const char* data, std::size_t size);

}  // namespace kelmor
