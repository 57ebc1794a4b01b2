// The import screen of an older installation's data, shown by the post-login gate while an
// import is offered: a preview of what was read, the run with its progress line, and the report
// with a retry of the failures. In this system nothing is ever read, so the preview shows that.
#pragma once

#include "server/features/migration/legacy_data.h"
#include "server/features/migration/migration_plan.h"
#include "server/ui/section.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedLayout;

namespace kelmor::ui {

class BusyIndicator;

struct MigrationScreenActions {
    // The old installation's data.
    std::function<QCoro::Task<LegacyDataset>()> dataset;
    // Builds the plan from the data and runs it; each progress line goes to the callback.
    std::function<QCoro::Task<MigrationReport>(LegacyDataset,
                                               std::function<void(const std::string&)>)>
        run;
    std::function<const ServerLocalizations&()> texts;
};

class MigrationScreen : public Section {
    Q_OBJECT
public:
    enum class Phase { preview, running, done };

    MigrationScreen(MigrationScreenActions actions, std::function<void()> onContinue,
                    QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    Phase phase() const { return phase_; }
    const std::optional<MigrationReport>& report() const { return report_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* continueButton() const { return continue_; }

    // The retry button's run: the import again, its report replacing the last one.
    QCoro::Task<void> runImport();

private:
    QCoro::Task<void> readDataset();
    void showPhase(Phase phase);
    void showReport();

    MigrationScreenActions actions_;
    std::function<void()> onContinue_;
    Phase phase_ = Phase::preview;
    bool datasetRead_ = false;
    std::optional<MigrationReport> report_;
    QLabel* title_;
    QStackedLayout* pages_;
    QWidget* loading_;
    QLabel* readError_;
    QLabel* running_;
    QLabel* progress_;
    QLabel* headline_;
    QLabel* summary_;
    QListWidget* errors_;
    QPushButton* retry_;
    QPushButton* continue_;
};

}  // namespace kelmor::ui
