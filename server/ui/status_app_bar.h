// The bar across the top of the window: the product's mark and name, the title, the state pills,
// and at the right end the cloud sign-in: the signed-in user with the sign-out (which asks
// first and then runs the guarded full logout), or the button that reloads the session.
#pragma once

#include "server/ui/guarded_actions.h"
#include "server/ui/section.h"
#include "server/ui/status_view_model.h"

#include <QCoroTask>

#include <functional>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace kelmor::ui {

class StatusAppBar : public Section {
    Q_OBJECT
public:
    // `signedOut` runs once a logout took place (the session is then built again).
    StatusAppBar(DangerousActions actions, std::function<void()> signedOut,
                 QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    QToolButton* logoutButton() const { return logout_; }
    // Without a signed-in profile the logout is disabled, its tooltip saying why.
    void setSignedIn(bool signedIn);

    // What the logout button runs: the question, then the guarded logout; true when it took place.
    QCoro::Task<bool> signOut();

    // The pills, left to right, replacing the ones shown.
    void setPills(const std::vector<PillView>& pills);
    // The right end follows the session: nothing while it is built or failed, the login button
    // without a profile, the user's name and the logout with one.
    void setSession(const SessionState& session);
    QToolButton* loginButton() const { return login_; }
    // What the login button opens (the login screen); without it the session is built again.
    void setSignIn(std::function<void()> signIn) { signIn_ = std::move(signIn); }
    QLabel* userName() const { return user_; }
    QWidget* pillRow() const { return pills_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DangerousActions actions_;
    std::function<void()> signedOut_;
    std::function<void()> signIn_;
    QToolButton* logout_;
    QToolButton* login_;
    QLabel* title_;
    QLabel* user_;
    QWidget* pills_;
    QHBoxLayout* pillLayout_;
    bool signedIn_ = true;
};

}  // namespace kelmor::ui
