// What the fiscal outbox tests share: a provider that answers as its script says and records
// what it was asked, sample receipts, and a rig of a real database file, the fake Rahmat module
// with the real provider over it, and the outbox service on fake timers.
#pragma once

#include "fiscal_client/core/fiscal_provider.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_provider.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/fake_timers.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::test {

inline FiscalReceipt saleReceipt(std::int64_t cash = 1'500'000) {
    return FiscalReceipt{.time = "2024-03-01 10:05:09",
                         .receivedCash = cash,
                         .items = {FiscalReceiptItem{.name = "Osh",
                                                     .spic = "10202001001000000",
                                                     .packageCode = "1500001",
                                                     .goodPrice = 15000,
                                                     .price = 15000,
                                                     .amount = 1,
                                                     .vatPercent = 12}},
                         .cashierName = "Ali",
                         .shiftId = "SH-1"};
}

inline FiscalReceipt refundReceipt() {
    FiscalReceipt receipt = saleReceipt();
    receipt.operation = FiscalOperation::refund;
    return receipt;
}

// Answers commits from its script (then with success), records every call.
class ScriptedFiscalProvider final : public FiscalProvider {
public:
    struct Failure {
        std::string text;
        FiscalCallOutcome outcome = FiscalCallOutcome::answered;
    };

    // The next commits fail like this, one each; once used up, `always` (when set) or success.
    std::deque<Failure> failures;
    std::optional<Failure> always;
    // Texts this provider calls permanent (when the module answered them).
    std::set<std::string> permanentTexts;
    // The token prepare gives; none: a one-step provider.
    std::optional<std::string> prepareToken;

    int prepareCalls = 0;
    std::vector<FiscalSubmission> commits;

    QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) override {
        ++prepareCalls;
        co_return FiscalSubmission{.token = prepareToken, .receipt = std::move(receipt)};
    }
    QCoro::Task<FiscalResult> commit(FiscalSubmission submission) override {
        commits.push_back(submission);
        std::optional<Failure> failure;
        if (!failures.empty()) {
            failure = failures.front();
            failures.pop_front();
        } else {
            failure = always;
        }
        if (failure) throw FiscalProviderError(failure->text, failure->outcome, true);
        const std::string n = std::to_string(commits.size());
        co_return FiscalResult{
            .fiscalSign = "SIGN-" + n, .receiptSeq = n, .qrUrl = "https://qr.test/" + n};
    }
    QCoro::Task<void> flushToOfd() override { co_return; }
    bool isPermanentError(const std::exception& error) const override {
        const auto* failed = dynamic_cast<const FiscalProviderError*>(&error);
        return failed && failed->refusedByModule() && permanentTexts.contains(failed->what());
    }
};

// A real database file; the service's provider is the scripted one or the Rahmat provider over
// the fake module (started here; stop() it for a module service that is down).
class OutboxRig {
public:
    struct Options {
        LoopbackHttpTimeouts timeouts{};
        FakeRahmatOptions fake{};
        bool scripted = false;
    };

    OutboxRig() : OutboxRig(Options{}) {}
    explicit OutboxRig(Options options)
        : database(std::make_shared<db::AppDatabase>(
              [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks())),
          fake(options.fake),
          client(std::make_shared<RahmatClient>(fake.baseUrl(), options.timeouts)),
          config(std::make_shared<FiscalConfigService>()),
          rahmat(std::make_shared<RahmatProvider>(client, config)),
          scripted(std::make_shared<ScriptedFiscalProvider>()), useScripted(options.scripted) {
        config->setContragents(
            RahmatContragentInfo{.moduleGnkId = FakeRahmat::kModuleGnkId,
                                 .moduleGnkTerminalId = FakeRahmat::kTerminalId});
    }
    ~OutboxRig() {
        for (const auto& s : services)
            s->dispose();
        runTask(database->close());
    }

    std::shared_ptr<FiscalOutboxService> service(FiscalOutboxOptions options = {}) {
        auto s = std::make_shared<FiscalOutboxService>(
            database,
            [this](const std::string& kind) -> std::shared_ptr<FiscalProvider> {
                providerKinds.push_back(kind);
                if (useScripted) return scripted;
                return rahmat;
            },
            [this](const std::string& text) { moduleFaults.push_back(text); }, flights, options,
            timers);
        services.push_back(s);
        return s;
    }

    std::optional<FiscalResult> submit(FiscalOutboxService& s, const std::string& paymentId,
                                       FiscalReceipt receipt = saleReceipt()) {
        return runTask(s.submitReceipt(paymentId, std::move(receipt)));
    }

    template <typename F> auto run(F action) { return runTask(database->run(std::move(action))); }

    db::FiscalOutboxRow job(const std::string& paymentId, std::int64_t operation = 3) {
        const std::optional<db::FiscalOutboxRow> row = run([&](db::Db& c) {
            return db::FiscalOutboxDao().findByPaymentAndOperation(c, paymentId, operation);
        });
        if (!row) throw std::runtime_error("no fiscal job of " + paymentId);
        return *row;
    }
    std::int64_t jobCount() {
        return run([](db::Db& c) {
            db::Statement st = c.query("SELECT COUNT(*) FROM fiscal_outbox_entries");
            st.step();
            return st.int64At(0);
        });
    }
    // A job stored as an earlier run left it.
    db::FiscalOutboxRow enqueue(const std::string& paymentId, std::int64_t operation = 3,
                                std::string requestJson = saleReceipt().toJson().dump()) {
        return run([&](db::Db& c) {
            return db::FiscalOutboxDao().enqueue(c, {.operationType = operation,
                                                     .paymentId = paymentId,
                                                     .requestJson = requestJson,
                                                     .provider = "RAHMAT"});
        });
    }

    TempDir dir;
    std::shared_ptr<db::AppDatabase> database;
    FakeRahmat fake;
    std::shared_ptr<RahmatClient> client;
    std::shared_ptr<FiscalConfigService> config;
    std::shared_ptr<RahmatProvider> rahmat;
    std::shared_ptr<ScriptedFiscalProvider> scripted;
    bool useScripted;
    FakeTimers timers;
    // One process: every service of the rig shares it.
    std::shared_ptr<FiscalOutboxFlights> flights = std::make_shared<FiscalOutboxFlights>();
    std::vector<std::string> providerKinds;
    std::vector<std::string> moduleFaults;
    std::vector<std::shared_ptr<FiscalOutboxService>> services;
};

// Runs the task to its end; each pause it makes on the fake timers (a single shot) is fired as
// soon as it is scheduled, and its delay recorded.
inline void runFiringPauses(QCoro::Task<void> task, FakeTimers& timers,
                            std::vector<std::chrono::milliseconds>* delays = nullptr) {
    bool done = false;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    auto pendingPause = [&]() -> std::shared_ptr<FakeTimers::Timer> {
        for (const auto& t : timers.live()) {
            if (!t->repeat) return t;
        }
        return nullptr;
    };
    for (;;) {
        if (!spinUntil([&] { return done || pendingPause() != nullptr; }, 15000)) {
            throw std::runtime_error("runFiringPauses: timed out");
        }
        if (done) break;
        const auto pause = pendingPause();
        if (delays) delays->push_back(pause->delay);
        FakeTimers::fire(pause);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace kelmor::test
