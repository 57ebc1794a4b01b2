// The two fiscal cards of the sync section, shown while the tenant's tax integration is on: the
// fiscal module with its identity, and the fiscal queue's counts. Their texts are the same in
// every language. Pending sales can never be cleared from here (they must still reach the
// module); failed ones only after a question naming how many go, and the jobs held in doubt are
// sent again only once the operator checked the module's journal for exactly those payments.
#pragma once

#include "fiscal_client/rahmat/rahmat_models.h"
#include "server/core/ports/fiscal_outbox_access.h"
#include "server/ui/section.h"
#include "server/ui/section_feeds.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;

struct FiscalModuleView {
    bool online = false;
    std::optional<std::string> error;
    std::optional<RahmatContragentInfo> info;
};

struct FiscalCardsSources {
    Watch<Face<FiscalModuleView>> module;
    // Asks the module for its identity again; none when it did not answer.
    std::function<QCoro::Task<std::optional<RahmatContragentInfo>>()> refreshIdentity;
    // The local virtual-register serial, none when none is stored.
    std::function<std::optional<std::string>()> localSerial;
    Watch<Face<FiscalOutboxStats>> stats;
    // Deletes every FAILED job; answers how many went.
    std::function<QCoro::Task<std::int64_t>()> clearFailed;
    std::function<QCoro::Task<std::vector<std::string>>()> inDoubtPayments;
    std::function<QCoro::Task<std::int64_t>(std::vector<std::string>)> requeueInDoubt;
};

class FiscalModuleCard : public QWidget {
    Q_OBJECT
public:
    explicit FiscalModuleCard(FiscalCardsSources sources, QWidget* parent = nullptr);
    QCoro::Task<void> refresh();
    QCoro::Task<void> showStatus();

private:
    void draw();

    FiscalCardsSources sources_;
    QVBoxLayout* body_;
    Face<FiscalModuleView> module_;
};

class FiscalOutboxCard : public QWidget {
    Q_OBJECT
public:
    explicit FiscalOutboxCard(FiscalCardsSources sources, QWidget* parent = nullptr);
    // The question, then the deletion; the number deleted (0 for "no" or a failure).
    QCoro::Task<std::int64_t> confirmAndClearFailed();
    // The question naming the payments held in doubt, then their requeue; how many went back.
    QCoro::Task<std::int64_t> confirmAndRequeue();

private:
    void draw();
    QCoro::Task<void> loadInDoubt();

    FiscalCardsSources sources_;
    QVBoxLayout* body_;
    Face<FiscalOutboxStats> stats_;
    std::vector<std::string> inDoubt_;
    bool busy_ = false;
};

// Both cards in a column, as the sync section places them.
class FiscalCards : public Section {
    Q_OBJECT
public:
    explicit FiscalCards(FiscalCardsSources sources, QWidget* parent = nullptr);
    void retext(const ServerLocalizations&) override {}
    FiscalModuleCard* moduleCard() const { return module_; }
    FiscalOutboxCard* outboxCard() const { return outbox_; }

private:
    FiscalModuleCard* module_;
    FiscalOutboxCard* outbox_;
};

}  // namespace kelmor::ui
