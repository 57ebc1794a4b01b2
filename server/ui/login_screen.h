// Signs the server in to the cloud with the operator's e-mail and password, lets the operator
// choose the branch this server serves, and starts the first pull of the branch's data. The
// boot gate replaces it by the status screen once the session holds a profile.
#pragma once

#include "api_client/src/models/profile_dto.h"
#include "core/utils/json_fwd.h"
#include "server/core/config/server_config.h"
#include "server/ui/branch_change.h"
#include "server/ui/section.h"
#include "server/ui/status_screen_sources.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelmor::ui {

struct LoginSources {
    Watch<Followed<ServerConfig>> config;
    // Signs in (tokens stored, profile cached); the profile the session then holds. Raises the
    // cloud's refusal as an AuthException.
    std::function<QCoro::Task<std::optional<ProfileDto>>(std::string email, std::string password)>
        login;
    // The organisation's branches from the cloud, and the cached list, as JSON arrays of maps.
    std::function<QCoro::Task<OrderedJson>()> fetchBranches;
    std::function<QCoro::Task<OrderedJson>()> cachedBranches;
    BranchActions branch;
    // Builds the session again: the boot gate then finds the profile and moves on.
    std::function<void()> reloadSession;
};

class LoginScreen : public Section {
    Q_OBJECT
public:
    // `skip` is given only when going on without signing in is allowed.
    LoginScreen(LoginSources sources, std::function<void()> skip, QWidget* parent = nullptr);
    // The password goes with the screen.
    ~LoginScreen() override;

    void retext(const ServerLocalizations& texts) override;

    QLineEdit* emailField() const { return email_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* loginButton() const { return login_; }
    // Null when skipping is not allowed.
    QPushButton* skipButton() const { return skip_; }
    // The field messages ("" when the field passed) and the error box's text ("" when none).
    QString emailError() const;
    QString passwordError() const;
    QString errorText() const { return errorText_; }
    bool busy() const { return busy_; }

    // The sign-in sequence: validation, sign-in, branch, pull, on to the status screen.
    QCoro::Task<void> login();

private:
    QCoro::Task<std::string> pickBranch(std::string profileBranch, std::string configured,
                                        OrderedJson& list);
    void setBusy(bool busy);
    void setErrorText(const QString& text);

    LoginSources sources_;
    const ServerLocalizations* texts_;
    Followed<ServerConfig> config_;
    QLabel* subtitle_;
    QLabel* endpoint_;
    QWidget* endpointBox_;
    QLineEdit* email_;
    QLineEdit* password_;
    QLabel* emailLabel_;
    QLabel* passwordLabel_;
    QLabel* emailError_;
    QLabel* passwordError_;
    QWidget* errorBox_;
    QLabel* errorLabel_;
    QPushButton* login_;
    QPushButton* skip_ = nullptr;
    QString errorText_;
    QString emailErrorKey_;
    QString passwordErrorKey_;
    bool busy_ = false;
};

}  // namespace kelmor::ui
