/*
 * Routes three signals of the WebSocket's internal frame reader into one slot and on to a single
 * callback, with either all three connected or none.
 */
#include "server/ws/control_frame_watch.h"

#include <QWebSocket>

namespace kelmor {

ControlFrameWatch::ControlFrameWatch(QObject* parent, std::function<void()> onFrame)
    : QObject(parent), onFrame_(std::move(onFrame)) {}

bool ControlFrameWatch::watch(QWebSocket* socket, std::function<void()> onFrame) {
    QObject* reader = nullptr;
    // Found by class name at run time; if several children matched, the last would be used.
    for (QObject* child : socket->children()) {
        if (child->inherits("QWebSocketDataProcessor")) reader = child;
    }
    if (!reader) return false;
    auto* watch = new ControlFrameWatch(socket, std::move(onFrame));
    // By name: the reader's class is Qt's own, its signals are there only in its meta-object.
    const bool pings =
        QObject::connect(reader, SIGNAL(pingReceived(QByteArray)), watch, SLOT(frameReceived()));
    const bool pongs =
        QObject::connect(reader, SIGNAL(pongReceived(QByteArray)), watch, SLOT(frameReceived()));
    const bool closes =
        QObject::connect(reader, SIGNAL(closeReceived(QWebSocketProtocol::CloseCode, QString)),
                         watch, SLOT(frameReceived()));
    if (pings && pongs && closes) return true;
    // A signature that is not found makes its connect return false; deleting the receiver also
    // drops the connections that did succeed.
    delete watch;
    return false;
}

void ControlFrameWatch::frameReceived() {
    onFrame_();
}

}  // namespace kelmor
