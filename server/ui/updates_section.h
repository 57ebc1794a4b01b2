// The updates section: the running version, the state of the periodic update check with a
// button to check at once, and every version on the release feed with a button that installs
// exactly that one (up or down) through the platform's update framework.
#pragma once

#include "server/ui/section.h"
#include "server/ui/section_watch.h"
#include "updater/release_version.h"
#include "updater/updater_state.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kelmor::ui {

class KvRow;
class SectionCard;
class StatusBadge;

struct UpdatesSources {
    std::function<const ServerLocalizations&()> texts;
    // The running version; empty while it is not known.
    std::function<std::string()> currentVersion;
    // The update check's state now (none before the scheduler exists) and its changes.
    std::function<std::optional<UpdaterState>()> state;
    SectionWatch watchState;
    // The versions on the release feed, in its order.
    std::function<QCoro::Task<std::vector<ReleaseVersion>>()> versions;
    // One check now.
    std::function<QCoro::Task<void>()> checkNow;
    // Downloads and installs exactly this version, restarting the server; completes only when
    // the framework found nothing to install or returned.
    std::function<QCoro::Task<void>(std::string version)> switchTo;
    // False where the platform cannot install a release: no version is offered to switch to,
    // and the section says how one is installed.
    bool installable = true;
};

// The badge's text and colour for a state (none counts as idle).
QString updateBadgeText(const std::optional<UpdaterState>& state);
QColor updateBadgeColour(const std::optional<UpdaterState>& state);

class UpdatesSection : public Section {
    Q_OBJECT
public:
    explicit UpdatesSection(UpdatesSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    QPushButton* checkButton() const { return check_; }
    StatusBadge* stateBadge() const { return badge_; }
    // One button per listed version, in the feed's order.
    std::vector<QPushButton*> switchButtons() const;
    bool isBusy() const { return busy_; }
    // The versions request has finished (listed or failed).
    bool versionsLoaded() const { return loaded_; }

    QCoro::Task<void> checkNow();
    QCoro::Task<void> switchTo(std::string version);

private:
    QCoro::Task<void> loadVersions();
    void showState();
    void showVersions();
    void setBusy(bool busy);
    const ServerLocalizations& texts() const { return sources_.texts(); }

    UpdatesSources sources_;
    bool busy_ = false;
    bool loaded_ = false;
    std::optional<std::vector<ReleaseVersion>> versions_;
    std::string versionsError_;
    SectionCard* stateCard_;
    QPushButton* check_;
    KvRow* current_;
    StatusBadge* badge_;
    QLabel* ready_;
    KvRow* error_;
    SectionCard* versionsCard_;
    QVBoxLayout* versionsColumn_;
    QWidget* versionsBody_ = nullptr;
};

}  // namespace kelmor::ui
