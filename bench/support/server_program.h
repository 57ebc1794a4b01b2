// The built server program as a benchmark starts it: a home folder of its own (test::ServerHome:
// ports, preferences, data folder), the whole program as a branch runs it (its composition root
// with the log files, the outbox drainer and reconnect service, the window offscreen), its
// console sent to /dev/null. From outside, the benchmark reads what the process's threads spent
// on the processor, by thread name, from /proc.
//
// KELMOR_BENCH_SERVER names another build of the program to start instead, so that a change can
// be measured beside the build before it in the same minutes.
#pragma once

#include "tests/support/event_loop.h"
#include "tests/support/server_home.h"

#include <QProcess>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kelmor::bench {

// The program to start: KELMOR_BENCH_SERVER when it is set, else the one this build made.
inline QString benchServerBinary(const char* built) {
    const QByteArray given = qgetenv("KELMOR_BENCH_SERVER");
    return given.isEmpty() ? QString::fromUtf8(built) : QString::fromLocal8Bit(given);
}

// Where the program keeps its database file in the home folder.
inline std::string programDatabaseFile(const test::ServerHome& home) {
    return home.path("data/kelmor/kelmor/kelmor_pos.db").toStdString();
}

// Processor seconds of a process's threads, by role: "loop" for the main thread (the event loop),
// else the thread's name; "all" for the whole process, threads that ended included.
using CpuByThread = std::map<std::string, double>;

inline CpuByThread processCpu(qint64 pid) {
    CpuByThread cpu;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (task.path().filename() == std::to_string(pid)) name = "loop";
        std::ifstream schedstat(task.path() / "schedstat");
        double onCpuNs = 0.0;
        schedstat >> onCpuNs;
        cpu[name] += onCpuNs / 1e9;
    }
    // utime and stime are the 14th and 15th fields, after the name in parentheses.
    std::ifstream statFile(proc / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i)
            fields >> skip;
        double user = 0.0;
        double system = 0.0;
        fields >> user >> system;
        cpu["all"] = (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return cpu;
}

inline CpuByThread cpuSince(const CpuByThread& before, const CpuByThread& after) {
    CpuByThread spent;
    for (const auto& [name, seconds] : after) {
        const auto was = before.find(name);
        spent[name] = seconds - (was == before.end() ? 0.0 : was->second);
    }
    return spent;
}

class ServerProgram {
public:
    ServerProgram(const QString& binary, const QProcessEnvironment& environment) {
        process_.setProcessEnvironment(environment);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(binary, {});
        process_.waitForStarted(10000);
    }
    ~ServerProgram() { stop(); }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }

    // Until GET /health answers 200 on the port.
    bool waitHealthy(quint16 port, int timeoutMs = 30000) {
        return test::spinUntil([&] { return !running() || test::healthStatus(port) == 200; },
                               timeoutMs) &&
               running();
    }

    // SIGTERM, the graceful stop; SIGKILL when it takes longer than 30 s.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    QProcess process_;
};

}  // namespace kelmor::bench
