// The listening socket of the HTTP server. Made by us and handed to Qt's server so that bind
// errors reach us, the number of open connections is capped, and every connection gets its
// HttpConnection before Qt's parser sees a byte.
#pragma once

#include "server/rest/http_limits.h"

#include <QPointer>
#include <QTcpServer>

#include <vector>

namespace kelmor {

class HttpConnection;

class TcpListener : public QTcpServer {
    Q_OBJECT
public:
    explicit TcpListener(const HttpLimits& limits, QObject* parent = nullptr)
        : QTcpServer(parent), limits_(limits) {}
    ~TcpListener() override;

    int connectionCount() const { return static_cast<int>(connections_.size()); }
    std::vector<HttpConnection*> connections() const;

signals:
    void connectionGone();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    HttpLimits limits_;
    std::vector<QPointer<HttpConnection>> connections_;
};

}  // namespace kelmor
