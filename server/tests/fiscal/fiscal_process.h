// The built server program with the fiscal integration on, against the fake Rahmat module as a
// program of its own (or, where a test scripts the module's answers, the fake in this process):
// a fresh home folder whose preferences hold the LAN port and a cached profile with the tax
// integration flag, no cloud tokens, and KELMOR_RAHMAT_PORT pointing at the fake.
#pragma once

#include "tests/support/event_loop.h"
#include "tests/support/http_test_client.h"
#include "tests/support/server_home.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QSettings>

#include <optional>
#include <string>
#include <vector>

#include <signal.h>

namespace kelmor::test {

using Json = nlohmann::ordered_json;

// The fake module as a program; it outlives the server it serves.
class FakeRahmatProgram {
public:
    FakeRahmatProgram(quint16 port, std::string journal, std::vector<std::string> extra = {})
        : port_(port), journal_(std::move(journal)), extra_(std::move(extra)) {
        start();
    }
    ~FakeRahmatProgram() { stop(); }

    bool start() {
        QStringList args{"--port", QString::number(port_), "--journal",
                         QString::fromStdString(journal_)};
        for (const std::string& a : extra_)
            args << QString::fromStdString(a);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_FAKE_RAHMAT_BINARY, args);
        if (!process_.waitForStarted(5000)) return false;
        return spinUntil([&] { return process_.canReadLine() || !running(); }, 10000) && running();
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    quint16 port() const { return port_; }

    // Every journal line, in order.
    std::vector<Json> journal() const {
        std::vector<Json> lines;
        QFile file(QString::fromStdString(journal_));
        if (!file.open(QIODevice::ReadOnly)) return lines;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (!line.isEmpty()) lines.push_back(Json::parse(line.toStdString()));
        }
        return lines;
    }

private:
    quint16 port_;
    std::string journal_;
    std::vector<std::string> extra_;
    QProcess process_;
};

struct FiscalHomeOptions {
    bool taxIntegration = true;
    bool fiscalMandatory = true;
};

// A home folder as ServerHome makes it, with the fiscal settings, and the module's port.
class FiscalHome : public ServerHome {
public:
    explicit FiscalHome(FiscalHomeOptions options = {}) {
        QSettings ini(path("config/kelmor/kelmor/preferences.ini"), QSettings::IniFormat);
        ini.setValue("kelmor.server.port", QString::number(restPort));
        ini.setValue("kelmor.server.fiscalMandatory", options.fiscalMandatory ? "true" : "false");
        Json profile{{"id", "u-1"}, {"fullName", "Kassir Test"}, {"role", "ADMIN"}};
        if (options.taxIntegration) profile["taxIntegrationEnabled"] = true;
        ini.setValue("kelmor.server.cache.profile", QString::fromStdString(profile.dump()));
        ini.sync();
    }
    const quint16 rahmatPort = freeTcpPort(QHostAddress::LocalHost);
    std::string journal() const { return path("rahmat-journal.ndjson").toStdString(); }
    std::string databaseFile() const {
        return path("data/kelmor/kelmor/kelmor_pos.db").toStdString();
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = ServerHome::environment();
        env.insert("KELMOR_RAHMAT_PORT", QString::number(rahmatPort));
        return env;
    }
};

class ServerProgram {
public:
    explicit ServerProgram(const FiscalHome& home) { start(home); }
    ~ServerProgram() {
        if (running()) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    void start(const FiscalHome& home) {
        partial_.clear();
        process_.setProcessEnvironment(home.environment());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(KELMOR_SERVER_BINARY, {});
        process_.waitForStarted(5000);
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void signal(int signo) { ::kill(static_cast<pid_t>(process_.processId()), signo); }
    std::optional<int> waitForExit(int timeoutMs) {
        spinUntil([&] { return !running(); }, timeoutMs);
        collect();
        if (running()) return std::nullopt;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // The index of the first console line containing the text, or -1.
    int find(const std::string& text) {
        collect();
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    bool waitFor(const std::string& text, int timeoutMs = 15000) {
        return spinUntil([&] { return find(text) >= 0; }, timeoutMs);
    }
    std::string console() {
        collect();
        std::string all;
        for (const std::string& line : lines_)
            all += line + "\n";
        return all;
    }

private:
    void collect() {
        partial_ += process_.readAll().toStdString();
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }
    QProcess process_;
    std::string partial_;
    std::vector<std::string> lines_;
};

// One request on a fresh connection to the LAN port; from `from` (and to it) when given.
inline RawResponse call(quint16 port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const QHostAddress& from = {}) {
    HttpTestClient client(from.isNull() ? QHostAddress(QHostAddress::LocalHost) : from, port, from);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    RawResponse r = client.request(method, target, headers, body);
    return r;
}

inline Json bodyOf(const RawResponse& r) {
    return Json::parse(r.body, nullptr, false);
}

// An address of this machine other than loopback, when it has one.
inline std::optional<QHostAddress> lanAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a;
    }
    return std::nullopt;
}

inline std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

}  // namespace kelmor::test
