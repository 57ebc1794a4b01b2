// A fresh home folder for starting the built server program: its own REST, control and
// discovery ports (so that programs started side by side never meet), the REST port in its
// preferences file and the others in the environment, and the server's /health check.
#pragma once

#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>

namespace kelmor::test {

inline quint16 freeTcpPort(const QHostAddress& address) {
    QTcpServer probe;
    probe.listen(address, 0);
    return probe.serverPort();
}

inline quint16 freeUdpPort() {
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    return probe.localPort();
}

class ServerHome {
public:
    ServerHome() {
        QDir().mkpath(path("config/kelmor/kelmor"));
        QDir().mkpath(path("runtime"));
        QFile::setPermissions(path("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner);
        QFile ini(path("config/kelmor/kelmor/preferences.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(QString("[General]\nkelmor.server.port=%1\n").arg(restPort).toUtf8());
    }

    const quint16 restPort = freeTcpPort(QHostAddress::Any);
    const quint16 controlPort = freeTcpPort(QHostAddress::LocalHost);
    const quint16 discoveryPort = freeUdpPort();

    QString path(const QString& relative) const {
        return QString::fromStdString(dir_.path()) + "/" + relative;
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path(""));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KELMOR_CONTROL_PORT", QString::number(controlPort));
        env.insert("KELMOR_DISCOVERY_PORT", QString::number(discoveryPort));
        return env;
    }

private:
    TempDir dir_;
};

// The status of GET "/health" on the loopback port; 0 when nothing answers.
inline int healthStatus(quint16 port) {
    HttpTestClient client(port);
    if (!client.connected()) return 0;
    return client.request("GET", "/health").status;
}

}  // namespace kelmor::test
