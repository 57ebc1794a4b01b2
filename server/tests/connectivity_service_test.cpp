// The cloud probe against a fake cloud on loopback through a real cloud client: which answers
// count as online, the offline text, one timer however often it is started, and an older probe
// that ends after a newer one not overwriting its state.
#include "server/core/services/connectivity_service.h"

#include "api_client/src/cloud_client.h"
#include "api_client/tests/cloud_client_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_timers.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace kelmor;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::runTask;

namespace {

constexpr const char* kProfilePath = "/api/v1/pos/me";

// The cloud and timers are declared before the client and service that use them, so they are built
// first and destroyed last. The connected lambda holds `this`, so a Probe has to stay where it was
// constructed.
struct Probe {
    test::FakeCloud cloud;
    test::FakeTimers timers;
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<ConnectivityService> service;
    std::vector<ConnectivityState> states;

    // An empty base URL selects the fixture's own fake cloud; any other value sends the client
    // elsewhere and leaves that cloud unasked.
    explicit Probe(std::string baseUrl = {}) {
        client = test::quickCloudClient(baseUrl.empty() ? cloud.baseUrl() : baseUrl);
        service = std::make_shared<ConnectivityService>(client, timers);
        QObject::connect(service.get(), &ConnectivityService::states,
                         [this](const ConnectivityState& s) { states.push_back(s); });
    }
};

}  // namespace

// A 401 or 404 still proves that the cloud was reached, so the probe reports online without an
// error even though the call itself was refused.
TEST(ConnectivityService, AnyAnswerBelow500MeansOnline) {
    for (const int status : {200, 401, 404}) {
        SCOPED_TRACE(status);
        Probe p;
        // The delayed answer gives the latency a known lower bound, checked below as at least 30
        // ms.
        p.cloud.script("GET", kProfilePath, {FakeAnswer::json(status).after(30ms)});
        EXPECT_EQ(p.service->lastState().status, ConnectivityStatus::unknown);

        runTask(p.service->probe());
        ASSERT_EQ(p.states.size(), 1u);
        const ConnectivityState& s = p.states[0];
        EXPECT_EQ(s.status, ConnectivityStatus::online);
        ASSERT_TRUE(s.latency);
        EXPECT_GE(*s.latency, 30ms);
        EXPECT_FALSE(s.error);
        EXPECT_EQ(p.service->lastState(), s);
        // The probe is an ordinary cloud call: the client's token and branch go with it.
        const auto sent = p.cloud.requestsTo("GET", kProfilePath);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    }
}

// The expected text is taken from the same call made directly on the client, so the test requires
// the two to agree without fixing the wording for either case.
TEST(ConnectivityService, AFailureMeansOfflineWithTheClientsErrorText) {
    struct Case {
        const char* name;
        bool closedPort;
    };
    for (const Case& c : {Case{"503 on every try", false}, Case{"no connection", true}}) {
        SCOPED_TRACE(c.name);
        const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
        Probe p(c.closedPort ? closed : "");
        // The one scripted answer serves every request, including the retries. With the closed
        // port the script is never reached.
        p.cloud.script("GET", kProfilePath, {FakeAnswer::json(503)});
        std::string expected;
        try {
            runTask(p.client->http().get(kProfilePath));
        } catch (const CloudClientError& e) {
            expected = e.what();
        }
        // Stops here if the direct call did not throw, since there would be no text to compare the
        // probe's error with.
        ASSERT_FALSE(expected.empty());

        runTask(p.service->probe());
        ASSERT_EQ(p.states.size(), 1u);
        EXPECT_EQ(p.states[0].status, ConnectivityStatus::offline);
        EXPECT_EQ(p.states[0].error, expected);
        EXPECT_FALSE(p.states[0].latency);
        if (!c.closedPort) {
            // The direct call and the probe each make one attempt plus three retries: 2 x 4 = 8.
            EXPECT_EQ(p.cloud.requestsTo("GET", kProfilePath).size(),
                      8u);  // both calls retried 3 times
        }
    }
}

TEST(ConnectivityService, StartingTwiceStartsOneTimerAndOneFirstProbe) {
    Probe p;
    p.cloud.script("GET", kProfilePath, {FakeAnswer::json(401)});
    test::LogCapture log("connectivity");
    p.service->start();
    p.service->start();

    // The fake timers only record what was asked for, so the 30 s interval is checked without
    // waiting for it.
    ASSERT_EQ(p.timers.started().size(), 1u);
    EXPECT_TRUE(p.timers.started()[0]->repeat);
    EXPECT_EQ(p.timers.started()[0]->delay, 30s);
    // This state arrives before the timer has been fired, so it comes from the probe that start()
    // itself launches.
    ASSERT_TRUE(test::spinUntil([&] { return p.states.size() == 1; }));
    EXPECT_EQ(p.cloud.requestsTo("GET", kProfilePath).size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"connectivity probe started (interval=30s)"});

    // Firing the recorded timer by hand stands for one elapsed interval and must lead to a second
    // probe.
    test::FakeTimers::fire(p.timers.started()[0]);
    ASSERT_TRUE(test::spinUntil([&] { return p.states.size() == 2; }));

    p.service->stop();
    EXPECT_TRUE(p.timers.live().empty());
}

TEST(ConnectivityService, AnOlderProbeEndingAfterANewerOneIsDropped) {
    Probe p;
    p.cloud.script("GET", kProfilePath,
                   {FakeAnswer::json(401).after(400ms), FakeAnswer::json(503)});
    auto older = p.service->probe();
    // The first request must have reached the cloud before the second probe begins, so that the
    // older probe takes the slow 401 and the newer one the 503s. The newer probe, retries
    // included, has to finish within those 400 ms for the order to hold.
    ASSERT_TRUE(test::spinUntil([&] { return p.cloud.requests().size() == 1; }));
    runTask(p.service->probe());
    ASSERT_EQ(p.states.size(), 1u);
    EXPECT_EQ(p.states[0].status, ConnectivityStatus::offline);

    // The late 401 would count as online by itself. Because a newer probe has already reported, it
    // neither emits a state nor changes the last one from offline.
    runTask(std::move(older));
    EXPECT_EQ(p.states.size(), 1u);
    EXPECT_EQ(p.service->lastState().status, ConnectivityStatus::offline);
}

TEST(ConnectivityService, AProbeEndingAfterStopOnlyUpdatesTheLastState) {
    Probe p;
    p.cloud.script("GET", kProfilePath, {FakeAnswer::json(200).after(100ms)});
    auto running = p.service->probe();
    // The answer is held back for 100 ms, so the stop comes while the probe is still waiting. Its
    // result then reaches lastState() but is not emitted.
    p.service->stop();
    runTask(std::move(running));
    EXPECT_TRUE(p.states.empty());
    EXPECT_EQ(p.service->lastState().status, ConnectivityStatus::online);
    p.service->start();  // a stopped probe stays stopped
    EXPECT_TRUE(p.timers.started().empty());
}
