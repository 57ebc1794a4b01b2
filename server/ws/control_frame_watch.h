// Tells of the control frames (ping, pong, close) a WebSocket receives. Qt answers them on its
// own, a pong for every ping, and its public API says nothing of the pings it answered; its
// frame reader, a child of the WebSocket, does signal each one.
#pragma once

#include <QObject>

#include <functional>

class QWebSocket;

namespace kelmor {

class ControlFrameWatch : public QObject {
    Q_OBJECT
public:
    // Watches `socket` (the watch lives as its child); `onFrame` runs on the socket's thread
    // once per control frame, after Qt has handled it. False when the frame reader is not
    // there as expected: nothing is watched then.
    static bool watch(QWebSocket* socket, std::function<void()> onFrame);

private slots:
    void frameReceived();

private:
    ControlFrameWatch(QObject* parent, std::function<void()> onFrame);

    std::function<void()> onFrame_;
};

}  // namespace kelmor
