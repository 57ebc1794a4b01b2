// The cloud readers of reconciliation against the fake cloud on loopback: the manifest's paging
// and refusals, the order, payment and debt-ledger pullers, and the session reads.

#include "api_client/src/endpoints/debts_endpoint.h"
#include "server/sync/manifest_client.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor::test {
namespace {

// Gives each reader either records held by the fake branch or answers scripted for a route, and
// checks how it sorts them. The manifest client raises on an answer it cannot use, while the
// pullers return an empty or unavailable result and may log a warning, which the tests count.
// Table tests build a new rig for each case so that scripts and recorded requests do not carry
// over. The branch is built on the cloud, and the client on the cloud's address and the token
// store, so the members' order matters.
struct ManifestClientRig {
    FakeCloud cloud;
    FakeCloudBranch branch{cloud};
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::shared_ptr<CloudClient> client;

    ManifestClientRig() {
        // The token is in place before the client is built, so the first request already has a
        // sign-in to use.
        tokens->set("token-1", 3600);
        client = syncCloudClient(cloud.baseUrl(), tokens, 0);
    }
};

std::string manifestClientQueryOf(const FakeRequest& r) {
    return r.query;
}

// Carries neither displayNumber nor orderNumber, so that cases can add the one they test.
OrderedJson manifestClientCloudOrder(const std::string& id) {
    return OrderedJson{{"id", id},
                       {"status", "NEW"},
                       {"orderType", "DINE_IN"},
                       {"createdAt", "2024-05-01T12:00:00"},
                       {"items", OrderedJson::array()},
                       {"total", 45000}};
}

TEST(CloudManifestClient, ReadsEveryPageIntoEntriesWithOneRequestEach) {
    ManifestClientRig rig;
    // Enough for two full pages of 500 and a remainder of 20.
    for (int i = 0; i < 1020; ++i)
        rig.branch.putWritten(FakeCloudBranch::kOrders, "o" + std::to_string(i),
                              OrderedJson::object());
    // The deletion takes the next LSN, 1021, and moves o7 from LSN 8 to the end. The first page
    // therefore covers LSN 1 to 501 without 8, which is why the second request asks from 501 and
    // not 500.
    rig.branch.markDeleted(FakeCloudBranch::kOrders, "o7");
    CloudManifestClient manifest(rig.client);

    std::vector<std::size_t> sizes;
    std::int64_t cursor = 0;
    // Keyed by type and id, so an entry delivered twice would shrink the map below the sum of the
    // page sizes.
    std::map<std::string, ManifestEntry> all;
    for (;;) {
        const ManifestPage page = runTask(manifest.fetch("branch-1", cursor));
        sizes.push_back(page.entries.size());
        for (const ManifestEntry& e : page.entries)
            all[e.key()] = e;
        // Two ways to stop: an empty page, or a high-water mark that did not rise. Without the
        // second, a page that repeats its mark would loop forever.
        if (page.entries.empty() || page.highWaterLsn <= cursor) break;
        cursor = page.highWaterLsn;
    }
    // The last page is empty because a caller learns that it has reached the end only by asking
    // once more.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 20, 0}));
    EXPECT_EQ(all.size(), 1020u);
    ASSERT_TRUE(all.at("order|o7").deletedAt.has_value());
    // The deleted order appears once, with the LSN of its deletion and not that of its first
    // write.
    EXPECT_EQ(all.at("order|o7").lsn, 1021);
    EXPECT_FALSE(all.at("order|o8").deletedAt.has_value());

    const auto requests = rig.cloud.requestsTo("GET", "/api/v1/pos/sync/manifest");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(manifestClientQueryOf(requests[0]), "branchId=branch-1&sinceLsn=0&limit=500");
    EXPECT_EQ(manifestClientQueryOf(requests[1]), "branchId=branch-1&sinceLsn=501&limit=500");
}

TEST(CloudManifestClient, AnswerWithoutHighWaterKeepsTheCursor) {
    ManifestClientRig rig;
    // The answer leaves out highWaterLsn and writes the entry's LSN as a decimal.
    rig.cloud.script("GET", "/api/v1/pos/sync/manifest",
                     {FakeAnswer::json(200, R"({"entries":[{"entityType":"payment",
                        "entityId":"p1","lsn":12.0}]})")});
    const ManifestPage page = runTask(CloudManifestClient(rig.client).fetch("branch-1", 40));
    // The caller's own cursor, 40, comes back. Taking the entry's 12 would send the reader
    // backwards.
    EXPECT_EQ(page.highWaterLsn, 40);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0], (ManifestEntry{"payment", "p1", 12, std::nullopt}));
}

TEST(CloudManifestClient, RefusalsAndBadEntriesRaise) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::string message;  // a prefix of what() when not empty
    };
    // Status and shape are both checked: a 200 whose body is a list is refused with the same
    // message as a 404, ending in its own status. A single broken entry fails the whole page, so a
    // caller cannot move its cursor past something it could not read.
    const std::vector<Case> cases{
        {"not found", FakeAnswer::json(404, "{}"), "manifest fetch failed: 404"},
        {"a list", FakeAnswer::json(200, "[]"), "manifest fetch failed: 200"},
        {"bad deletedAt",
         FakeAnswer::json(200, R"({"entries":[{"entityType":"order","entityId":"o1","lsn":3,
                                  "deletedAt":"yesterday"}],"highWaterLsn":3})"),
         ""},
        {"no lsn", FakeAnswer::json(200, R"({"entries":[{"entityType":"order","entityId":"o1"}]})"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestClientRig rig;
        rig.cloud.script("GET", "/api/v1/pos/sync/manifest", {c.answer});
        try {
            runTask(CloudManifestClient(rig.client).fetch("branch-1", 0));
            // Reached only when fetch returned, so accepting a bad answer fails the case.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

TEST(CloudOrderPuller, ReadsTheOrderOrAnswersAbsent) {
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::optional<std::string> number;  // none: absent
        bool warns = false;
    };
    // With both numbers present, the display number wins and the order number is only the
    // fallback.
    OrderedJson both = manifestClientCloudOrder("o1");
    both["displayNumber"] = "A-7";
    both["orderNumber"] = "0007";
    OrderedJson onlyNumber = manifestClientCloudOrder("o1");
    onlyNumber["orderNumber"] = "0007";
    // An id that is not text counts as absent without a warning, the same as a 404.
    OrderedJson numericId = manifestClientCloudOrder("o1");
    numericId["id"] = 17;
    // An unknown status also gives no order, but with a warning, because an order was there and
    // could not be read.
    OrderedJson badStatus = manifestClientCloudOrder("o1");
    badStatus["status"] = "LOST";
    const std::vector<Case> cases{
        {"display number", FakeAnswer::json(200, both.dump()), "A-7"},
        {"order number", FakeAnswer::json(200, onlyNumber.dump()), "0007"},
        {"no number", FakeAnswer::json(200, manifestClientCloudOrder("o1").dump()), ""},
        {"id not a text", FakeAnswer::json(200, numericId.dump()), std::nullopt},
        {"not found", FakeAnswer::json(404, "{}"), std::nullopt},
        {"unknown status", FakeAnswer::json(200, badStatus.dump()), std::nullopt, true},
        {"server error", FakeAnswer::json(500, "{}"), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestClientRig rig;
        rig.cloud.script("GET", "/api/v1/pos/orders/o1", {c.answer});
        LogCapture log("order_puller");
        const std::optional<Order> order =
            runTask(CloudOrderPuller(rig.client, "server-1").fetchOrder("o1"));
        // Has to be fatal: the block below reads both optionals on the strength of this match.
        ASSERT_EQ(order.has_value(), c.number.has_value());
        if (order) {
            EXPECT_EQ(order->orderNumber, *c.number);
            // The device comes from the puller's constructor argument; the cloud's body names
            // none.
            EXPECT_EQ(order->deviceId, "server-1");
            EXPECT_EQ(order->id, "o1");
        }
        EXPECT_EQ(log.messages(LogLevel::Warning, "order pull o1 failed: ").size(),
                  c.warns ? 1u : 0u);
    }
}

TEST(CloudPaymentPuller, ReadsEveryPaymentOrNoneAtAll) {
    const OrderedJson good{{"id", "p1"},
                           {"orderId", "o1"},
                           {"cashierSessionId", nullptr},
                           {"amount", 45000},
                           {"method", "AGGREGATOR"},
                           {"referenceNumber", "R-1"},
                           {"createdAt", "2024-05-01T12:05:00"},
                           {"receivedAmount", 50000}};
    // Differs from the good payment only in its id and a method the reader does not know.
    OrderedJson bad = good;
    bad["id"] = "p2";
    bad["method"] = "BITCOIN";

    ManifestClientRig rig;
    // Answers are used in order: the first fetch gets the good list, the second the mixed one.
    rig.cloud.script("GET", "/api/v1/pos/payments/order/o1",
                     {FakeAnswer::json(200, OrderedJson::array({good}).dump()),
                      FakeAnswer::json(200, OrderedJson::array({good, bad}).dump())});
    CloudPaymentPuller puller(rig.client);
    const auto payments = runTask(puller.fetchByOrder("o1", "server-1"));
    ASSERT_TRUE(payments.has_value());
    ASSERT_EQ(payments->size(), 1u);
    const Payment& p = payments->front();
    EXPECT_EQ(p.method, PaymentType::aggregator);
    EXPECT_EQ(p.deviceId, "server-1");
    EXPECT_EQ(p.referenceNumber, "R-1");
    EXPECT_DOUBLE_EQ(p.amount, 45000.0);
    EXPECT_FALSE(p.receivedAmount.has_value());  // only the listed keys are read
    EXPECT_FALSE(p.cashierSessionId.has_value());

    LogCapture log("order_puller");
    // One unreadable payment discards the good one beside it. A partial list would look to the
    // caller like the order's full set of payments.
    EXPECT_FALSE(runTask(puller.fetchByOrder("o1", "server-1")).has_value());
    EXPECT_EQ(log.messages(LogLevel::Warning, "payment pull for order o1 failed: ").size(), 1u);
    // Counting without a text filter shows that the failure was reported once and nothing else was
    // warned about.
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

TEST(CloudDebtLedgerPuller, ReportsWhetherTheLedgerIsWhole) {
    ManifestClientRig rig;
    // The page says that more follows, and the same answer is served for each request, so the
    // ledger never ends by itself.
    OrderedJson page{{"content", OrderedJson::array()}, {"last", false}};
    for (int i = 0; i < 500; ++i) {
        page["content"].push_back(OrderedJson{{"id", "d" + std::to_string(i)},
                                              {"direction", "REPAYMENT"},
                                              {"debtorId", "c-1"},
                                              {"debtorType", "CUSTOMER"},
                                              {"amount", 1000},
                                              {"occurredAt", "2024-05-01T12:00:00"}});
    }
    rig.cloud.script("GET", "/api/v1/pos/debts/transactions", {FakeAnswer::json(200, page.dump())});
    auto endpoint = std::make_shared<DebtsEndpoint>(rig.client, "/api/v1/pos/debts");
    const auto truncated = runTask(CloudDebtLedgerPuller(endpoint).fetchLedger());
    ASSERT_TRUE(truncated.has_value());
    EXPECT_FALSE(truncated->complete);
    // Ten pages of 500: the reader stops there and reports the ledger as incomplete. The ids
    // repeat from page to page and are kept, since nothing here removes duplicates.
    EXPECT_EQ(truncated->transactions.size(), 5000u);

    rig.cloud.script("GET", "/api/v1/pos/debts/transactions", {FakeAnswer::json(500, "{}")});
    LogCapture log("order_puller");
    // A failed read gives no ledger at all, which callers can tell apart from one that was cut
    // short.
    EXPECT_FALSE(runTask(CloudDebtLedgerPuller(endpoint).fetchLedger()).has_value());
    EXPECT_EQ(log.messages(LogLevel::Warning, "qarz daftari manifestini tortib bo'lmadi: ").size(),
              1u);
}

TEST(CloudSessionPuller, SortsAnswersIntoFoundAbsentAndUnavailable) {
    // Mixes number forms and puts an unreadable openedAt beside a readable closedAt. The bad time
    // only leaves its own field empty and the session is still found, unlike a bad deletedAt in
    // the manifest, which raises.
    const OrderedJson session{{"id", "s1"},
                              {"status", "closed"},
                              {"shiftNumber", "S-1"},
                              {"actualCash", 150000},
                              {"expectedCash", 1e5},
                              {"openedAt", "garbage"},
                              {"closedAt", "2024-05-01T18:00:00Z"}};
    struct Case {
        const char* name;
        FakeAnswer answer;
        CloudSessionLookup lookup;
        bool warns = false;
    };
    // Absent means the cloud answered that there is no session; unavailable means nothing was
    // learned, so a caller must not treat it as a missing session. A 403 is unavailable without a
    // warning, while a 500 or a body without an id also logs one.
    const std::vector<Case> cases{
        {"no content", FakeAnswer{.status = 204, .body = ""}, CloudSessionLookup::absent},
        {"found", FakeAnswer::json(200, session.dump()), CloudSessionLookup::found},
        {"forbidden", FakeAnswer::json(403, "{}"), CloudSessionLookup::unavailable},
        {"server error", FakeAnswer::json(500, "{}"), CloudSessionLookup::unavailable, true},
        {"unreadable", FakeAnswer::json(200, R"({"status":"OPEN"})"),
         CloudSessionLookup::unavailable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestClientRig rig;
        rig.cloud.script("GET", "/api/v1/pos/sessions/s1", {c.answer});
        LogCapture log("order_puller");
        const CloudSessionResult result = runTask(CloudSessionPuller(rig.client).fetchById("s1"));
        EXPECT_EQ(result.lookup, c.lookup);
        // A state is present exactly when the lookup is found, so callers can check the lookup and
        // then read the state.
        EXPECT_EQ(result.state.has_value(), c.lookup == CloudSessionLookup::found);
        EXPECT_EQ(log.messages(LogLevel::Warning).size(), c.warns ? 1u : 0u);
        if (c.lookup == CloudSessionLookup::found) {
            EXPECT_FALSE(result.state->isOpen);
            EXPECT_EQ(result.state->actualCash, 150000.0);
            EXPECT_FALSE(result.state->openedAt.has_value());
            EXPECT_TRUE(result.state->closedAt.has_value());
        }
        // Both warning cases reach the count above, but only the server error has its text
        // checked. The name is a C string, so it is converted to compare the text and not the
        // pointer.
        if (c.lookup == CloudSessionLookup::unavailable && c.warns &&
            std::string(c.name) == "server error") {
            EXPECT_EQ(log.messages(LogLevel::Warning,
                                   "sessiya holatini tortib bo'lmadi (/api/v1/pos/sessions/s1): ")
                          .size(),
                      1u);
        }
    }
}

TEST(CloudSessionPuller, ActiveSessionComesFromTheBranchRecords) {
    ManifestClientRig rig;
    CloudSessionPuller puller(rig.client);
    EXPECT_EQ(runTask(puller.fetchActive()).lookup, CloudSessionLookup::absent);
    rig.branch.putOpenSession("s9", "dev-2");
    // The same puller answered absent a moment ago, so this also shows that it asks again and does
    // not keep the earlier answer.
    const CloudSessionResult active = runTask(puller.fetchActive());
    ASSERT_EQ(active.lookup, CloudSessionLookup::found);
    EXPECT_EQ(active.state->id, "s9");
    EXPECT_TRUE(active.state->isOpen);
    EXPECT_EQ(active.state->deviceId, "dev-2");
}

}  // namespace
}  // namespace kelmor::test
