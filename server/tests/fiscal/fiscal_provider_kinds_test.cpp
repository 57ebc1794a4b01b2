/*
 * Checks which of two providers fiscalProviderOfKind returns for a kind string, and whether it
 * logs a warning while choosing. Both providers are instances of one stub class, so they can be
 * told apart only by pointer, and the test itself calls none of their methods. Every case captures
 * the log afresh, which keeps a warning from one case out of the next.
 */
#include "server/fiscal/fiscal_provider_kinds.h"

#include "fiscal_client/core/fiscal_provider.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// A provider that is only ever looked up, never asked anything.
class LookedUpProvider final : public FiscalProvider {
public:
    QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) override {
        co_return FiscalSubmission{.receipt = std::move(receipt)};
    }
    QCoro::Task<FiscalResult> commit(FiscalSubmission) override { co_return FiscalResult{}; }
    QCoro::Task<void> flushToOfd() override { co_return; }
    bool isPermanentError(const std::exception&) const override { return false; }
};

TEST(FiscalProviderKinds, EachKindFindsItsProviderAndAnUnknownOneFallsBackToRahmatWithAWarning) {
    const std::shared_ptr<FiscalProvider> rahmat = std::make_shared<LookedUpProvider>();
    const std::shared_ptr<FiscalProvider> fds = std::make_shared<LookedUpProvider>();
    struct Case {
        std::string kind;
        bool fds;
        bool warned;
    };
    // Matching is exact: "fds" in lower case and "FDS " with a trailing space both get the rahmat
    // pointer and a warning, while "RAHMAT" gets the same pointer silently.
    const std::vector<Case> cases = {
        {"FDS", true, false},    {"RAHMAT", false, false}, {"fds", false, true},
        {"Rahmat", false, true}, {"", false, true},        {"FDS ", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind \"" + c.kind + "\"");
        test::LogCapture log("fiscal_providers");
        EXPECT_EQ(fiscalProviderOfKind(c.kind, rahmat, fds), c.fds ? fds : rahmat);
        const std::vector<std::string> warnings = log.messages(LogLevel::Warning);
        if (c.warned) {
            EXPECT_EQ(warnings, std::vector<std::string>{"noma'lum fiskal provider \"" + c.kind +
                                                         "\" — RAHMAT ishlatiladi"});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

}  // namespace
}  // namespace kelmor
