/*
 * Runs real guards against each other, and against foreign sockets, over loopback TCP to check who
 * becomes the primary instance. The first guard on a port listens there; a later one finds the
 * port taken, sends a show request and reports whether it reached a primary or an unknown holder.
 * On the primary's side, raw client sockets check which bytes count as a show request and when the
 * connection is closed. The guard's log records are captured and compared along with its outcome,
 * and the event loop is spun so that both ends can proceed in one thread.
 */
#include "server/main/single_instance_guard.h"

#include "core/utils/logger.h"
#include "tests/support/event_loop.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// A loopback port that was free a moment ago (never the real control port).
std::uint16_t freePort() {
    QTcpServer probe;
    // 0 stands for failure, so a caller should check for it: given to a guard, 0 would mean any
    // free port.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// The guard's records, "LEVEL message", including FINE ones while it lives.
class GuardLog {
public:
    GuardLog() {
        // The level is lowered before subscribing so that FINE records get through. It is shared
        // by the whole process, and the destructor sets it to Info, so only one GuardLog should
        // live at a time.
        logging::setRootLevel(LogLevel::Fine);
        id_ = logging::subscribe([this](const LogRecord& r) {
            if (r.logger == "single_instance_guard") {
                lines.push_back(std::string(logLevelName(r.level)) + " " + r.message);
            }
        });
    }
    ~GuardLog() {
        // The subscription holds a pointer to this object and must end with it. Tests declare the
        // log before their guards, so it also catches what a guard writes while being destroyed.
        logging::unsubscribe(id_);
        logging::setRootLevel(LogLevel::Info);
    }
    bool has(const std::string& prefix) const {
        for (const auto& l : lines) {
            // rfind with position 0 matches only at the start of the line, so a check can leave
            // out a changing tail such as a system error text.
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    logging::SinkId id_ = 0;
};

// The action keeps a reference to the counter, which must outlive the guard holding the action.
SingleInstanceGuard::ShowAction counting(int& shows) {
    return [&shows]() -> QCoro::Task<void> {
        ++shows;
        co_return;
    };
}

TEST(SingleInstanceGuard, SecondStartSignalsTheFirstAndAFreedPortIsTakenAgain) {
    GuardLog log;
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    int firstShows = 0;
    int otherShows = 0;

    // Held by pointer so that it can be destroyed in the middle of the test, which frees the port.
    auto first = std::make_unique<SingleInstanceGuard>(port);
    ASSERT_TRUE(test::runTask(first->acquireOrSignal(counting(firstShows))));
    EXPECT_EQ(first->outcome(), SingleInstanceGuard::Outcome::Primary);
    EXPECT_EQ(log.lines, std::vector<std::string>{"INFO primary instance \u2014 listening on "
                                                  "control port " +
                                                  std::to_string(port)});

    SingleInstanceGuard second(port);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(test::runTask(second.acquireOrSignal(counting(otherShows))));
    EXPECT_LT(elapsed.elapsed(), 2500);
    EXPECT_EQ(second.outcome(), SingleInstanceGuard::Outcome::SignalledPrimary);
    // The second guard may be done before the primary has run its action; the pause lets that
    // happen and would also reveal a second, unwanted run.
    test::spinFor(100);
    EXPECT_EQ(firstShows, 1);
    // The primary logs nothing of its own for a show request.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines.back(), "INFO secondary instance \u2014 signaled primary, exiting");

    first.reset();
    // The second guard still exists but holds no port, so the third can become primary. Both were
    // given the same counter, which stays 0 because neither receives a request.
    SingleInstanceGuard third(port);
    EXPECT_TRUE(test::runTask(third.acquireOrSignal(counting(otherShows))));
    EXPECT_EQ(otherShows, 0);
}

TEST(SingleInstanceGuard, OnlyAShowLineRunsTheActionAndEveryConnectionIsClosed) {
    GuardLog log;
    int shows = 0;
    // Port 0 lets the system choose; guard.port() then gives the real number to connect to.
    SingleInstanceGuard guard(0);
    ASSERT_TRUE(test::runTask(guard.acquireOrSignal(counting(shows))));

    struct Case {
        const char* name;
        QByteArray bytes;
        bool endStream;  // the client closes its side after writing
        int shows;
        const char* fineError;  // expected "control connection error: …", or null
    };
    // Only the first line counts, ended by CR, LF or the end of the stream. Spaces around it are
    // dropped but case matters: " show " runs the action, "SHOW" does not, and in "\nshow\n" the
    // empty first line decides. A wrong word is ignored without a record, while bad bytes, silence
    // and an early close are logged.
    const Case cases[] = {
        {"padded show ended by CR LF", " show \r\n", false, 1, nullptr},
        {"show ended by CR", "show\rmore", false, 1, nullptr},
        {"show then end of stream", "show", true, 1, nullptr},
        {"capitals", "SHOW\n", false, 0, nullptr},
        {"more words", "show now\n", false, 0, nullptr},
        {"show on the second line", "\nshow\n", false, 0, nullptr},
        {"not UTF-8",
         "\xff\xfe"
         "show\n",
         false, 0, "FINE control connection error: "},
        {"silence", "", false, 0, "FINE control connection error: no line within 2 s"},
        {"closed before a line", "", true, 0,
         "FINE control connection error: the connection closed before a line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One guard serves all the cases, so the counter and the log are cleared before each.
        shows = 0;
        log.lines.clear();
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, guard.port());
        ASSERT_TRUE(
            test::spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        QElapsedTimer elapsed;
        elapsed.start();
        if (!c.bytes.isEmpty()) client.write(c.bytes);
        // A client that closes its own side becomes unconnected whatever the guard does, so this
        // branch waits for the expected effect and the other one for the guard to close.
        if (c.endStream) {
            client.disconnectFromHost();
            test::spinUntil(
                [&] { return shows == c.shows && (!c.fineError || log.has(c.fineError)); }, 3000);
        } else {
            // The guard closes the connection: at once after a line, after 2 s of silence.
            EXPECT_TRUE(test::spinUntil(
                [&] { return client.state() == QAbstractSocket::UnconnectedState; }, 3000));
            // With a line sent, 1000 ms is well below the 2 s silence limit, so it proves that the
            // line and not the timeout ended the connection. Silence gets 2800 ms.
            EXPECT_LT(elapsed.elapsed(), c.bytes.isEmpty() ? 2800 : 1000);
            EXPECT_EQ(client.bytesAvailable(), 0);  // nothing is ever sent back
        }
        if (c.fineError) {
            // The record may come a little after the client has seen the close, so it is waited
            // for.
            EXPECT_TRUE(test::spinUntil([&] { return log.has(c.fineError); }, 1000));
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        EXPECT_EQ(shows, c.shows);
    }
}

TEST(SingleInstanceGuard, FailingShowActionIsLoggedAndTheGuardKeepsListening) {
    GuardLog log;
    int calls = 0;
    SingleInstanceGuard guard(0);
    ASSERT_TRUE(test::runTask(guard.acquireOrSignal([&calls]() -> QCoro::Task<void> {
        ++calls;
        throw std::runtime_error("window gone");
        // Never reached, but it makes the lambda a coroutine: the exception is then stored in the
        // returned task instead of leaving the call itself.
        co_return;
    })));
    // The second round shows that the guard still listens after the first action failed. The empty
    // action is not needed, as these guards never become primary.
    for (int i = 0; i < 2; ++i) {
        SingleInstanceGuard later(guard.port());
        EXPECT_FALSE(test::runTask(later.acquireOrSignal({})));
        EXPECT_EQ(later.outcome(), SingleInstanceGuard::Outcome::SignalledPrimary);
    }
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log.has("FINE control connection error: window gone"));
}

// A port held by something that is not an instance still stops the start, but is told apart
// from a signalled primary, so the process can say so and exit with an error.
TEST(SingleInstanceGuard, PortHeldByAnUnknownHolder) {
    enum class Holder { Answers, KeepsOpen, BoundNotListening };
    struct Case {
        const char* name;
        Holder holder;
        // A holder that accepts and then stays quiet can only be given up after a wait, hence 3000
        // ms for that case against 1000 for the others.
        int withinMs;  // a refusal or an answer ends the attempt at once
    };
    const Case cases[] = {
        {"a server that answers", Holder::Answers, 1000},
        {"a server that never closes", Holder::KeepsOpen, 3000},
        {"a socket bound but not listening", Holder::BoundNotListening, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardLog log;
        QTcpServer foreign;
        // Declared after the server on purpose: the sockets are its children in Qt's ownership, so
        // they must be deleted before it, or they would be deleted twice.
        std::vector<std::unique_ptr<QTcpSocket>> accepted;
        int rawFd = -1;
        std::uint16_t port = 0;
        if (c.holder == Holder::BoundNotListening) {
            rawFd = ::socket(AF_INET, SOCK_STREAM, 0);
            // The port is left at 0 for the system to fill in and is read back with getsockname,
            // in network byte order. Bound without listening, the socket blocks another bind while
            // connections to it are refused.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(rawFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            socklen_t len = sizeof addr;
            ::getsockname(rawFd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        } else {
            ASSERT_TRUE(foreign.listen(QHostAddress::LocalHost, 0));
            port = foreign.serverPort();
            QObject::connect(&foreign, &QTcpServer::newConnection, [&] {
                // The connection is taken and kept open. Only the answering holder writes, and its
                // reply is not one an instance would give.
                accepted.emplace_back(foreign.nextPendingConnection());
                if (c.holder == Holder::Answers) accepted.back()->write("HTTP/1.1 400 Bad\r\n\r\n");
            });
        }

        int shows = 0;
        SingleInstanceGuard guard(port);
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_FALSE(test::runTask(guard.acquireOrSignal(counting(shows))));
        EXPECT_LT(elapsed.elapsed(), c.withinMs);
        EXPECT_EQ(guard.outcome(), SingleInstanceGuard::Outcome::UnknownHolder);
        // The two checks together make sure that an unknown holder is reported as a warning and
        // never as a signalled primary.
        EXPECT_TRUE(log.has("WARNING secondary instance \u2014 could not signal primary: "));
        EXPECT_FALSE(log.has("INFO secondary instance \u2014 signaled primary"));
        // Closed only after the verdict, since the port has to stay taken during the whole
        // attempt.
        if (rawFd >= 0) ::close(rawFd);
    }
}

}  // namespace
}  // namespace kelmor
