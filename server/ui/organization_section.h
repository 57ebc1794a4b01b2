// The second section of the status screen: the organisation and the user of the cloud sign-in,
// and the branch this server serves, with the change to another branch of the organisation.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/core/config/server_config.h"
#include "server/ui/branch_change.h"
#include "server/ui/section.h"
#include "server/ui/status_screen_sources.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>

#include <functional>

class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace kelmor::ui {

class KvRow;
class SectionCard;
class StatusBadge;

struct OrganizationSources {
    Watch<Followed<ServerConfig>> config;
    Watch<SessionState> session;
    // The cached branch list of the organisation (maps with "id", "name", "address", …).
    Watch<Followed<OrderedJson>> branches;
    BranchActions branch;
    // Builds the session again from what is stored: the boot gate then shows the login
    // screen when nobody is signed in. Wipes nothing.
    std::function<void()> reloadSession;
};

class OrganizationSection : public Section {
    Q_OBJECT
public:
    explicit OrganizationSection(OrganizationSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    SectionCard* organizationCard() const { return orgCard_; }
    SectionCard* branchCard() const { return branchCard_; }
    // Present with two or more cached branches.
    QPushButton* changeButton() const;
    // The organisation card's sign-in button, present without a profile or with a failed
    // session.
    QPushButton* reloginButton() const;
    // A row by key ("user", "role", "email", "phone", "address", "branchId"); none when not shown.
    KvRow* row(const QString& key) const;

    // The branch change: the picker, the checks of the change, the selection, the pull.
    QCoro::Task<void> showBranchPicker();

signals:
    // The sign-in button while nobody is signed in: the window opens the login screen.
    void signInRequested();

private:
    void renderOrganization();
    void renderBranch();
    void reloginPrompt(const QString& message);

    OrganizationSources sources_;
    const ServerLocalizations* texts_;
    Followed<ServerConfig> config_;
    SessionState session_;
    Followed<OrderedJson> branches_;
    SectionCard* orgCard_;
    SectionCard* branchCard_;
    QVBoxLayout* orgBody_;
    QVBoxLayout* branchBody_;
    QHBoxLayout* trailing_;
};

}  // namespace kelmor::ui
