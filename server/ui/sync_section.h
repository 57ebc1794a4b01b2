// The sync section: the outbox drainer (local → cloud), the delta pull (cloud → local), the
// operator's bootstrap pull with its last result and, while the tenant's tax integration is on,
// the fiscal cards. Every card is redrawn from its source as soon as the source changes.
#pragma once

#include "server/core/ports/outbox_drainer_state.h"
#include "server/ui/delta_pull_block.h"
#include "server/ui/section.h"
#include "server/ui/section_feeds.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;

// The operator's pull as the window shows it: running, the last result, or the last failure.
struct BootstrapPullView {
    struct Result {
        std::vector<std::pair<std::string, std::int64_t>> counts;  // per step, in run order
        std::vector<std::pair<std::string, std::string>> errors;   // per failed step
        std::chrono::milliseconds duration{0};
    };
    bool running = false;
    std::optional<Result> result;  // none before the first run
    std::string error;             // the last run failed (no result then)
};

struct SyncSources {
    std::function<const ServerLocalizations&()> texts;
    Watch<Face<OutboxDrainerState>> drainer;
    Watch<Face<DeltaPullView>> deltaPull;
    Watch<BootstrapPullView> bootstrap;
    // Runs the forced pull of the selected branch; its outcome arrives through `bootstrap`.
    std::function<QCoro::Task<void>()> runBootstrap;
    Watch<bool> taxIntegration;
    // The fiscal cards, built each time the tax integration is switched on; none: never shown.
    std::function<QWidget*()> fiscalCards;
};

class SyncSection : public Section {
    Q_OBJECT
public:
    explicit SyncSection(SyncSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    QPushButton* pullButton() const { return pullButton_; }
    // The fiscal cards while shown, else none.
    QWidget* fiscalCards() const { return fiscal_; }
    // What the button runs: the pull, unless one is under way.
    QCoro::Task<void> pull();

private:
    void drawDrainer(const ServerLocalizations& texts);
    void drawBootstrap(const ServerLocalizations& texts);
    void showFiscal(bool on);
    const ServerLocalizations& texts() const;

    SyncSources sources_;
    QVBoxLayout* column_;
    SectionCard* bootstrapCard_;
    QVBoxLayout* drainerBody_;
    QVBoxLayout* deltaBody_;
    QVBoxLayout* bootstrapBody_;
    QPushButton* pullButton_;
    QWidget* fiscal_ = nullptr;
    Face<OutboxDrainerState> drainer_;
    Face<DeltaPullView> delta_;
    BootstrapPullView bootstrap_;
    bool pressed_ = false;  // from the press until the run it started ended
};

}  // namespace kelmor::ui
