// A WebSocket client for hub tests: records every text frame it receives as JSON, and can
// answer the hub's heartbeat pings so that it stays attached.
#pragma once

#include "tests/support/event_loop.h"

#include <nlohmann/json.hpp>

#include <QUrl>
#include <QWebSocket>

#include <memory>
#include <string>
#include <vector>

namespace kelmor::test {

class WsTestClient {
public:
    explicit WsTestClient(bool answerPings = true)
        : socket_(std::make_unique<QWebSocket>()), answerPings_(answerPings) {
        QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, socket_.get(),
                         [this](const QString& text) {
                             raw_.push_back(text.toStdString());
                             auto json = nlohmann::ordered_json::parse(text.toStdString());
                             if (answerPings_ && json.value("type", "") == "ping") {
                                 socket_->sendTextMessage(R"({"type":"pong"})");
                                 return;  // heartbeat traffic is not what tests look at
                             }
                             frames_.push_back(std::move(json));
                         });
    }

    // Opens the connection and waits for the handshake; false when it did not open.
    bool open(const QUrl& url) {
        socket_->open(url);
        return spinUntil([&] { return socket_->state() == QAbstractSocket::ConnectedState; });
    }

    void send(const std::string& text) { socket_->sendTextMessage(QString::fromStdString(text)); }
    void close() { socket_->close(); }
    bool isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }
    void setAnswerPings(bool answer) { answerPings_ = answer; }

    // Waits until at least n frames (pings excluded when answered) have arrived.
    bool waitFor(std::size_t n, int timeoutMs = 3000) {
        return spinUntil([&] { return frames_.size() >= n; }, timeoutMs);
    }
    bool waitClosed(int timeoutMs = 3000) {
        return spinUntil([&] { return socket_->state() == QAbstractSocket::UnconnectedState; },
                         timeoutMs);
    }

    std::vector<nlohmann::ordered_json>& frames() { return frames_; }
    const std::vector<std::string>& raw() const { return raw_; }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& f : frames_)
            out.push_back(f.value("type", ""));
        return out;
    }
    QWebSocket& socket() { return *socket_; }

private:
    std::unique_ptr<QWebSocket> socket_;
    std::vector<nlohmann::ordered_json> frames_;
    std::vector<std::string> raw_;
    bool answerPings_ = true;
};

}  // namespace kelmor::test
