// A reconciliation sweeper that answers set figures and records the passes it is asked for,
// standing in for the cloud synchronisation's sweeper.
#pragma once

#include "server/core/ports/reconciliation_sweeper.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::test {

class FakeReconciliationSweeper final : public ReconciliationPasses {
public:
    std::optional<DateTime> lastRun;
    ReconciliationResult incremental;
    ReconciliationResult deep;
    // The passes run so far, "incremental" or "deep", in order.
    std::vector<std::string> passes;
    bool failIncremental = false;
    bool failDeep = false;

    std::optional<DateTime> lastRunAt() const override { return lastRun; }
    ReconciliationResult lastResult() const override { return incremental; }
    ReconciliationResult lastDeepResult() const override { return deep; }

    QCoro::Task<ReconciliationResult> sweepOnce() override {
        passes.emplace_back("incremental");
        if (failIncremental) throw std::runtime_error("cloud unreachable");
        co_return incremental;
    }
    QCoro::Task<ReconciliationResult> deepSweepOnce() override {
        passes.emplace_back("deep");
        if (failDeep) throw std::runtime_error("manifest timed out");
        co_return deep;
    }
};

}  // namespace kelmor::test
