/*
 * Raises real SIGTERM and SIGINT in the test process and checks what becomes of them: a live
 * watcher hands the number to its callback from the event loop, a destroyed one leaves the
 * handlers it found. Signal handlers belong to the whole process, so a test that installs its own,
 * or has the signals ignored, saves the old ones first and puts them back at its end for the tests
 * that follow.
 */
#include "server/main/unix_signal_watcher.h"

#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelmor {
namespace {

struct Received {
    int signo;
    QThread* thread;
};

TEST(UnixSignalWatcher, SignalsReachTheCallbackOnTheLoopThread) {
    std::vector<Received> received;
    UnixSignalWatcher watcher([&](int signo) {
        received.push_back({signo, QThread::currentThread()});
    });

    struct Case {
        const char* name;
        int signo;
        bool fromWorker;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGTERM sent while a worker thread runs", SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        // raise() delivers to the calling thread, while kill() addresses the process and the
        // kernel may pick either thread. The join makes sure the signal was sent before the checks
        // below.
        if (c.fromWorker) {
            std::thread([signo = c.signo] { ::kill(::getpid(), signo); }).join();
        } else {
            ASSERT_EQ(::raise(c.signo), 0);
        }
        EXPECT_TRUE(received.empty());  // nothing runs inside the handler
        // The callback needs a turn of the loop to run. This must be an ASSERT, since received[0]
        // below does not exist in an empty vector.
        ASSERT_TRUE(test::spinUntil([&] { return !received.empty(); }, 2000));
        EXPECT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].signo, c.signo);
        EXPECT_EQ(received[0].thread, QCoreApplication::instance()->thread());
    }
}

volatile std::sig_atomic_t gPreviousHandlerRan = 0;
void previousHandler(int) {
    gPreviousHandlerRan = 1;
}

TEST(UnixSignalWatcher, DestructionPutsBackThePreviousHandlers) {
    struct sigaction mine {};
    mine.sa_handler = previousHandler;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved), 0);
    {
        UnixSignalWatcher watcher([](int) {});
        // The refused watcher must leave the first one's work intact: previousHandler still has to
        // come back when the scope ends.
        EXPECT_THROW(UnixSignalWatcher([](int) {}), std::logic_error);
    }
    // Cleared after the watcher is gone, so that a 1 can come only from the raise below, which
    // returns after the handler has run.
    gPreviousHandlerRan = 0;
    ::raise(SIGTERM);
    EXPECT_EQ(gPreviousHandlerRan, 1);
    ::sigaction(SIGTERM, &saved, nullptr);
}

TEST(UnixSignalWatcher, TerminationSignalsStayIgnoredOnceTheShutdownBegan) {
    struct sigaction savedInt {};
    struct sigaction savedTerm {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &savedInt), 0);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &savedTerm), 0);
    {
        UnixSignalWatcher watcher([](int) {});
    }
    // Called after the watcher's end, because its destruction puts back the earlier handlers and
    // would undo an ignore set before it.
    ignoreTerminationSignals();
    // With the default handlers back these would end the test program.
    EXPECT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(::raise(SIGTERM), 0);
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGINT, &savedInt, nullptr);
    ::sigaction(SIGTERM, &savedTerm, nullptr);
}

}  // namespace
}  // namespace kelmor
