// A program started under an Xvfb display of its own (xvfb-run -a), for the process tests of the
// real window: its console read line by line, the display it got, its process id, and the
// window tool (kelmor_x11_window) run on that display. With a window manager named, it runs on
// that display before the program starts, so that the window is framed and closed by it.
#pragma once

#include "tests/support/event_loop.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace kelmor::test {

inline bool hasProgram(const QString& name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

inline bool hasXvfbRun() {
    return hasProgram("xvfb-run");
}

class XvfbProgram {
public:
    XvfbProgram(QProcessEnvironment env, const QString& binary,
                const QString& windowManager = QString()) {
        env.insert("QT_QPA_PLATFORM", "xcb");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // The shell starts the window manager and waits until it has taken the display, then
        // prints the display, its key file and its own id before it becomes the program.
        process_.start("xvfb-run", {"-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
                                    "if [ -n \"$1\" ]; then \"$1\" >/dev/null 2>&1 & "
                                    "\"$2\" manager 20000 >/dev/null || exit 3; fi; "
                                    "echo \"KELMOR_X11 $$ $DISPLAY $XAUTHORITY\"; exec \"$0\"",
                                    binary, windowManager, KELMOR_X11_WINDOW_BINARY});
        started_ = process_.waitForStarted(5000);
        spinUntil([&] { return hasDisplay() || !running(); }, 20000);
    }
    ~XvfbProgram() {
        if (process_.state() != QProcess::NotRunning) {
            // xvfb-run ends its Xvfb when the program it runs ends; a signal to xvfb-run
            // itself would end it before that and leave the Xvfb behind, so it only comes
            // when the program's end is not enough.
            if (pid_ > 0) ::kill(pid_, SIGKILL);
            if (pid_ <= 0 || !process_.waitForFinished(10000)) process_.terminate();
            if (!process_.waitForFinished(10000)) process_.kill();
            process_.waitForFinished(5000);
        }
    }
    XvfbProgram(const XvfbProgram&) = delete;
    XvfbProgram& operator=(const XvfbProgram&) = delete;

    bool started() const { return started_; }
    bool hasDisplay() {
        collect();
        return display_.has_value();
    }
    bool running() const { return process_.state() == QProcess::Running; }
    // Sends the signal to the program itself (not to xvfb-run around it).
    void signal(int signo) {
        collect();
        if (pid_ > 0) ::kill(pid_, signo);
    }
    int count(const std::string& text) {
        collect();
        int n = 0;
        for (const std::string& line : lines_)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool waitForLine(const std::string& text, int timeoutMs) {
        return spinUntil([&] { return count(text) > 0; }, timeoutMs);
    }
    // What follows the prefix on the first console line that starts with it.
    std::optional<std::string> lineAfter(const std::string& prefix) {
        collect();
        for (const std::string& line : lines_)
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return std::nullopt;
    }
    std::optional<int> waitForExit(int timeoutMs) {
        spinUntil([&] { return !running(); }, timeoutMs);
        collect();
        if (running()) return std::nullopt;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    std::string console() {
        collect();
        std::string all;
        for (const std::string& line : lines_)
            all += line + "\n";
        return all;
    }

    // Runs the window tool on the program's display; its exit code and what it printed.
    std::pair<int, std::string> drive(const QStringList& arguments) {
        QProcess driver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display_->first));
        env.insert("XAUTHORITY", QString::fromStdString(display_->second));
        driver.setProcessEnvironment(env);
        driver.start(KELMOR_X11_WINDOW_BINARY, arguments);
        driver.waitForFinished(30000);
        return {driver.exitCode(), driver.readAllStandardOutput().trimmed().toStdString()};
    }

private:
    void collect() {
        partial_ += process_.readAll().toStdString();
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, end);
            partial_.erase(0, end + 1);
            if (!display_ && line.rfind("KELMOR_X11 ", 0) == 0) {
                // "KELMOR_X11 <pid> <display> <key file>"
                const std::string rest = line.substr(11);
                const std::size_t first = rest.find(' ');
                const std::size_t second =
                    first == std::string::npos ? std::string::npos : rest.find(' ', first + 1);
                pid_ = static_cast<pid_t>(QString::fromStdString(rest.substr(0, first)).toLong());
                const std::string display =
                    first == std::string::npos ? "" : rest.substr(first + 1, second - first - 1);
                display_ = std::make_pair(
                    display, second == std::string::npos ? "" : rest.substr(second + 1));
                continue;
            }
            lines_.push_back(std::move(line));
        }
    }

    QProcess process_;
    bool started_ = false;
    pid_t pid_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
    std::optional<std::pair<std::string, std::string>> display_;
};

}  // namespace kelmor::test
