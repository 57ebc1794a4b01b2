// Writing to connected TCP sockets in the turn of the loop that made the bytes.
#pragma once

#include <cstddef>
#include <span>

class QTcpSocket;

namespace kelmor {

// Qt's write keeps the bytes for a later turn of the loop and switches the socket's write watch
// on and off around them: two wake-ups of the loop and a poll per write, each a system call.
// While nothing waits in Qt's buffer the bytes go to the system at once; what it does not take
// (a full send buffer, an error) goes to Qt's buffer after them, so the order holds, whatever Qt
// itself writes later (a WebSocket's pings and close frames) queues behind, and Qt still reports
// the error.
void sendOrQueue(QTcpSocket& socket, const char* data, std::size_t size);

// sendOrQueue of the same bytes to every socket, on the sockets' thread. Handing bytes to the
// system costs a few microseconds per socket, nearly all of it in the kernel, so one event for
// hundreds of terminals held that thread for milliseconds: past a few dozen sockets the system
// calls are shared with a few helper threads (which touch no Qt object, only the descriptors,
// and are done before this returns), and Qt's buffers take the rest here, as sendOrQueue does.
void sendToAll(std::span<QTcpSocket* const> sockets, const char* data, std::size_t size);

}  // namespace kelmor
