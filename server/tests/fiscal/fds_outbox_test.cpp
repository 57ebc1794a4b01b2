// A fiscal job of the FDS provider through the real fiscal queue on a real database file and
// the fake drive: its transaction id is on disk before the drive is asked to register it, and
// a job a killed process left half-sent is registered under the same id, never fetched anew.
#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_provider.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/fake_fds.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeFds;
using test::FakeFdsAnswer;
using test::OutboxRig;
using test::runTask;
namespace fdsCall = test::fds_call;

// The job's token as another connection reads the file: what a restarted process would find.
std::optional<std::string> tokenOnDisk(const std::string& file, std::int64_t job) {
    sqlite3* db = nullptr;
    std::optional<std::string> token;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT submission_token FROM fiscal_outbox_entries WHERE id = ?1",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, job);
            if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
                token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return token;
}

TEST(FdsOutbox, OneReceiptGetsOneTxidThroughALostAnswerAndAKilledProcess) {
    OutboxRig rig({.scripted = true});
    FakeFds drive;
    auto provider = std::make_shared<FdsProvider>(
        std::make_shared<FdsClient>(drive.baseUrl()), "dev", [] { return std::string("EP1"); },
        nullptr);
    std::vector<std::string> kinds;
    const auto serviceOn = [&](std::shared_ptr<FiscalOutboxFlights> flights) {
        auto s = std::make_shared<FiscalOutboxService>(
            rig.database,
            [&, provider](const std::string& kind) -> std::shared_ptr<FiscalProvider> {
                kinds.push_back(kind);
                return provider;
            },
            nullptr, std::move(flights), FiscalOutboxOptions{}, rig.timers);
        rig.services.push_back(s);
        return s;
    };
    const db::FiscalOutboxRow job = rig.run([](db::Db& c) {
        return db::FiscalOutboxDao().enqueue(c, {.paymentId = "pay-fds-1",
                                                 .requestJson = test::saleReceipt().toJson().dump(),
                                                 .provider = "FDS"});
    });
    const std::string file = rig.dir.file("kelmor_pos.db");
    std::vector<std::optional<std::string>> tokensWhenRegistering;
    drive.onRequest([&](const std::string& name, const test::FakeRequest&) {
        if (name == fdsCall::kRegister) tokensWhenRegistering.push_back(tokenOnDisk(file, job.id));
    });

    // The drive takes the registration and the answer is lost, twice (the repair's second try).
    drive.script(fdsCall::kRegister, {FakeFdsAnswer::close(), FakeFdsAnswer::close()});
    test::runFiringPauses(serviceOn(rig.flights)->drainOnce(), rig.timers);
    ASSERT_EQ(drive.count(fdsCall::kGetTxId), 1);
    ASSERT_EQ(drive.receipts().size(), 1u);
    const std::string txid = drive.receipts().begin()->first;
    EXPECT_EQ(tokensWhenRegistering, (std::vector<std::optional<std::string>>{txid, txid}));
    EXPECT_EQ(rig.job("pay-fds-1").status, "PENDING");
    EXPECT_EQ(rig.job("pay-fds-1").submissionToken, txid);

    // The process is killed while the drive holds the receipt: the job keeps its mark.
    rig.run([&](db::Db& c) { return db::FiscalOutboxDao().markCommitStarted(c, job.id); });
    const auto restarted = serviceOn(std::make_shared<FiscalOutboxFlights>());
    restarted->start();
    ASSERT_TRUE(test::waitUntil([&] { return rig.job("pay-fds-1").status == "SUCCESS"; }, 10000));
    const db::FiscalOutboxRow done = rig.job("pay-fds-1");
    EXPECT_EQ(done.receiptSeq, "1");
    EXPECT_EQ(done.terminalId, FakeFds::kTerminalId);
    EXPECT_EQ(drive.count(fdsCall::kGetTxId), 1);
    EXPECT_EQ(drive.registeredCount(), 1);
    for (const auto& registration : drive.registrations())
        EXPECT_EQ(registration.txid, txid);
    EXPECT_EQ(tokensWhenRegistering.back(), txid);
    for (const std::string& kind : kinds)
        EXPECT_EQ(kind, "FDS");
}

}  // namespace
}  // namespace kelmor
