// The bar across the top of the window: the product's mark and name, and the sign-out, which
// asks first and then runs the guarded full logout.
#pragma once

#include "server/ui/guarded_actions.h"
#include "server/ui/section.h"

#include <QCoroTask>

#include <functional>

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DangerousActions actions_;
    std::function<void()> signedOut_;
    QToolButton* logout_;
    bool signedIn_ = true;
};

}  // namespace kelmor::ui
