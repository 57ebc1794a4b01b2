// Stands where the login screen will be: the screen's name, the way to sign in meanwhile (the
// LAN API's sign-in from this machine), and the offer to go on without signing in when the gate
// allows it.
#pragma once

#include "server/ui/section.h"

#include <functional>

class QLabel;
class QPushButton;

namespace kelmor::ui {

class LoginPlaceholder : public Section {
    Q_OBJECT
public:
    // `skip` is given only when skipping is allowed; without it there is no skip button.
    explicit LoginPlaceholder(std::function<void()> skip, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    // Null when skipping is not allowed.
    QPushButton* skipButton() const { return skip_; }

private:
    QPushButton* skip_ = nullptr;
};

}  // namespace kelmor::ui
