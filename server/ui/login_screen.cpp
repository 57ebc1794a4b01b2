/*
 * Runs the cloud sign-in form and the steps that follow an accepted sign-in. login() checks the
 * fields, sends the credentials, lets pickBranch() settle the branch, applies it with
 * changeBranch(), schedules the bootstrap pull and reloads the session. busy_ keeps a second
 * sign-in from starting while one is running. Field errors are kept as text keys, so retext() can
 * translate them again when the language changes, whereas the error box keeps its finished text.
 * Because the screen can disappear during a wait, login() works with copies and weak pointers.
 */
#include "server/ui/login_screen.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/branch_picker_dialog.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kLoginScreenLog{"login_screen"};

// Gives texts_ a valid target from construction until the first outside retext(). The object is
// static, so the pointer to it does not dangle.
const ServerLocalizations& loginDefaultTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

// An error's text with the typed password cut out, in case a peer echoed it back; in the
// window's words when `texts` is given.
QString loginShownError(const std::string& error, const std::string& password,
                        const ServerLocalizations* texts = nullptr) {
    QString text = texts ? shownError(*texts, error) : shownError(error);
    // The length is counted in UTF-8 bytes. Replacing a very short password would garble ordinary
    // words: with "a", each letter a in the message would turn into "***". A password such as
    // "abcd" is replaced wherever it occurs.
    if (password.size() >= 4) text.replace(QString::fromStdString(password), QStringLiteral("***"));
    return text;
}

QLabel* loginFieldError() {
    auto* label = new QLabel;
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(palette::error().name()));
    // An explicitly hidden widget stays hidden when its parent is shown, so the label appears only
    // once login() finds an error.
    label->hide();
    return label;
}

}  // namespace

LoginScreen::LoginScreen(LoginSources sources, std::function<void()> skip, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), texts_(&loginDefaultTexts()),
      subtitle_(new QLabel), endpoint_(new QLabel), endpointBox_(new QFrame), email_(new QLineEdit),
      password_(new QLineEdit), emailLabel_(new QLabel("Email")), passwordLabel_(new QLabel),
      emailError_(loginFieldError()), passwordError_(loginFieldError()), errorBox_(new QFrame),
      errorLabel_(new QLabel), login_(new QPushButton) {
    setObjectName("LoginScreen");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    auto* panel = new QWidget;
    panel->setMaximumWidth(420);
    panel->setMinimumWidth(360);
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(10);
    column->addStretch(1);
    auto* logo = new QHBoxLayout;
    logo->setSpacing(12);
    logo->addStretch(1);
    logo->addWidget(new KelmorMark(36));
    logo->addWidget(new KelmorWordmark(20, KelmorWordmarkVariant::gradient));
    logo->addStretch(1);
    column->addLayout(logo);
    subtitle_->setObjectName("loginSubtitle");
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    column->addWidget(subtitle_);

    endpointBox_->setObjectName("endpointBox");
    endpointBox_->setStyleSheet("#endpointBox { background: #ECEFF3; border-radius: 8px; }");
    auto* endpointRow = new QHBoxLayout(endpointBox_);
    endpointRow->setContentsMargins(10, 8, 10, 8);
    auto* cloud = new QLabel;
    cloud->setPixmap(materialIcon("cloud", palette::secondaryText()).pixmap(18, 18));
    endpointRow->addWidget(cloud);
    endpoint_->setObjectName("cloudEndpoint");
    endpoint_->setStyleSheet("font-family: monospace; font-size: 12px;");
    endpoint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    endpointRow->addWidget(endpoint_, 1);
    endpointBox_->hide();
    column->addWidget(endpointBox_);
    column->addSpacing(8);

    email_->setObjectName("email");
    email_->addAction(materialIcon("email", palette::secondaryText()), QLineEdit::LeadingPosition);
    email_->setMinimumHeight(36);
    column->addWidget(emailLabel_);
    column->addWidget(email_);
    emailError_->setObjectName("emailError");
    column->addWidget(emailError_);
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setMinimumHeight(36);
    password_->addAction(materialIcon("lock", palette::secondaryText()),
                         QLineEdit::LeadingPosition);
    QAction* reveal = password_->addAction(materialIcon("visibility", palette::secondaryText()),
                                           QLineEdit::TrailingPosition);
    reveal->setObjectName("revealPassword");
    // The echo mode itself is the state: it is read before the switch, and the icon follows from
    // the same value, so the two cannot drift apart.
    connect(reveal, &QAction::triggered, this, [this, reveal] {
        const bool hidden = password_->echoMode() == QLineEdit::Password;
        password_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(
            materialIcon(hidden ? "visibility_off" : "visibility", palette::secondaryText()));
    });
    column->addWidget(passwordLabel_);
    column->addWidget(password_);
    passwordError_->setObjectName("passwordError");
    column->addWidget(passwordError_);

    errorBox_->setObjectName("loginErrorBox");
    const QColor red = palette::error();
    errorBox_->setStyleSheet(QStringLiteral("#loginErrorBox { background: rgba(%1,%2,%3,0.08); "
                                            "border: 1px solid %4; border-radius: 8px; }")
                                 .arg(red.red())
                                 .arg(red.green())
                                 .arg(red.blue())
                                 .arg(red.name()));
    auto* errorRow = new QHBoxLayout(errorBox_);
    errorRow->setContentsMargins(10, 8, 10, 8);
    auto* errorIcon = new QLabel;
    errorIcon->setPixmap(materialIcon("error", red).pixmap(18, 18));
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    errorLabel_->setObjectName("loginError");
    errorLabel_->setWordWrap(true);
    // The message can contain text from the other side of the connection; as plain text, any
    // markup in it is displayed literally instead of being rendered.
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(red.name()));
    errorRow->addWidget(errorLabel_, 1);
    errorBox_->hide();
    column->addWidget(errorBox_);

    login_->setObjectName("loginButton");
    login_->setMinimumHeight(40);
    login_->setCursor(Qt::PointingHandCursor);
    login_->setIcon(materialIcon("login", Qt::white));
    login_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: "
                                         "none; border-radius: 8px; font-weight: 600; } "
                                         "QPushButton:disabled { background: #9DBDE8; }")
                              .arg(palette::primary().name()));
    column->addWidget(login_);
    // Without a callback skip_ stays null, so retext() and setBusy() test it first. The callback
    // is moved into the handler and must not be used afterwards.
    if (skip) {
        skip_ = new QPushButton;
        skip_->setObjectName("skipLogin");
        skip_->setMinimumHeight(36);
        connect(skip_, &QPushButton::clicked, this, [skip = std::move(skip)] { skip(); });
        column->addWidget(skip_);
    }
    column->addStretch(1);
    outer->addStretch(1);
    outer->addWidget(panel);
    outer->addStretch(1);

    connect(login_, &QPushButton::clicked, this, [this] { login(); });
    connect(email_, &QLineEdit::returnPressed, password_, qOverload<>(&QWidget::setFocus));
    // Enter reaches this handler even while the login button is disabled, so the busy state has to
    // be tested apart from the button.
    connect(password_, &QLineEdit::returnPressed, this, [this] {
        if (!busy_) login();
    });
    // Connected after the widgets are built, because the handler uses them. It keeps the latest
    // configuration for login(), which reads the configured branch from it, and shows the endpoint
    // only while the configuration is ready.
    if (sources_.config) {
        sources_.config(this, [this](const Followed<ServerConfig>& config) {
            config_ = config;
            endpointBox_->setVisible(config.isReady());
            if (config.isReady())
                endpoint_->setText(QString::fromStdString(config.value.cloudBaseUrl));
        });
    }
    email_->setFocus();
    // Runs last so that every label and button, including the optional skip button, exists when
    // its text is set.
    retext(*texts_);
}

LoginScreen::~LoginScreen() {
    // The field is a child widget, deleted by the base class destructor after this body, so it is
    // still valid here.
    password_->clear();
}

void LoginScreen::retext(const ServerLocalizations& texts) {
    // Only the address is kept, so the texts must stay alive until the next retext() or the end of
    // the screen.
    texts_ = &texts;
    subtitle_->setText(uiText(texts, "login.subtitle"));
    passwordLabel_->setText(uiText(texts, "login.password"));
    // Chosen from busy_, so a language change during a sign-in keeps the busy wording.
    login_->setText(uiText(texts, busy_ ? "login.busy" : "login.button"));
    if (skip_) skip_->setText(uiText(texts, "login.skip"));
    // An empty key means no error. The label's visibility is left alone here; login() sets it.
    emailError_->setText(emailErrorKey_.isEmpty() ? QString()
                                                  : uiText(texts, emailErrorKey_.toStdString()));
    passwordError_->setText(
        passwordErrorKey_.isEmpty() ? QString() : uiText(texts, passwordErrorKey_.toStdString()));
}

QString LoginScreen::emailError() const {
    return emailErrorKey_.isEmpty() ? QString() : emailError_->text();
}

QString LoginScreen::passwordError() const {
    return passwordErrorKey_.isEmpty() ? QString() : passwordError_->text();
}

void LoginScreen::setBusy(bool busy) {
    // Set before the texts, since a later retext() derives the button's wording from this flag.
    busy_ = busy;
    login_->setEnabled(!busy);
    if (skip_) skip_->setEnabled(!busy);
    login_->setText(uiText(*texts_, busy ? "login.busy" : "login.button"));
    login_->setIcon(materialIcon(busy ? "hourglass_top" : "login", Qt::white));
}

void LoginScreen::setErrorText(const QString& text) {
    errorText_ = text;
    errorLabel_->setText(text);
    // An empty text hides the whole box, which is how login() removes the previous error.
    errorBox_->setVisible(!text.isEmpty());
}

QCoro::Task<void> LoginScreen::login() {
    if (busy_) co_return;
    const QString typedEmail = email_->text().trimmed();
    // The address is trimmed first, so "  " counts as missing, "anna" as invalid, and "anna@"
    // passes, since only the presence of an @ is checked.
    emailErrorKey_ = typedEmail.isEmpty()        ? QStringLiteral("login.emailRequired")
                     : !typedEmail.contains('@') ? QStringLiteral("login.emailInvalid")
                                                 : QString();
    // The password is not trimmed, so one made of spaces counts as given.
    passwordErrorKey_ =
        password_->text().isEmpty() ? QStringLiteral("login.passwordRequired") : QString();
    emailError_->setVisible(!emailErrorKey_.isEmpty());
    passwordError_->setVisible(!passwordErrorKey_.isEmpty());
    // Turns the keys just set into label texts, and clears the text of a field that is now valid.
    retext(*texts_);
    if (!emailErrorKey_.isEmpty() || !passwordErrorKey_.isEmpty()) co_return;

    // Set before the first wait, so another click or Enter during the request ends at the busy
    // check.
    setBusy(true);
    setErrorText({});
    QPointer<LoginScreen> self(this);
    // The screen may go during any wait below (the session reload replaces it); what runs
    // after a wait uses these copies and the window that stays.
    QPointer<QWidget> host(window());
    LoginSources sources = sources_;
    const ServerLocalizations* texts = texts_;
    const std::string email = typedEmail.toStdString();
    // Read before the request, so a configuration change during the wait does not alter which
    // branch counts as the earlier one. It is empty when the configuration is not ready or names
    // no branch.
    const std::string configured =
        config_.isReady() ? config_.value.branchId.value_or("") : std::string();
    std::string password = password_->text().toStdString();

    std::optional<ProfileDto> profile;
    std::optional<std::string> refused;
    try {
        profile = co_await sources.login(email, password);
    } catch (...) {
        refused = currentExceptionText();
    }
    if (refused) {
        // The operator gets the message in the window's language, the log gets it without those
        // texts. Both need the password to cut it out, so it is overwritten only after both are
        // built.
        const QString shown = loginShownError(*refused, password, texts);
        const std::string logged = loginShownError(*refused, password).toStdString();
        password.assign(password.size(), '\0');
        kLoginScreenLog.warning("the cloud sign-in failed", logged);
        // Only a refused sign-in returns the form for another attempt; the session is not reloaded
        // and no branch is touched.
        if (self) {
            setErrorText(shown);
            setBusy(false);
        }
        co_return;
    }
    password.assign(password.size(), '\0');

    // The credentials were accepted: whatever fails from here on, the operator goes on to the
    // status screen (its branch card tells what is missing) instead of staying here signed in.
    std::optional<std::string> failure;
    try {
        const std::string profileBranch = profile ? profile->branchId.value_or("") : "";
        OrderedJson list = OrderedJson::array();
        const std::string chosen = co_await pickBranch(profileBranch, configured, list);
        // An empty id means neither the dialog, the configuration nor the profile named a branch,
        // so there is nothing to change.
        if (!chosen.empty()) {
            // Named, not a temporary of the await: the dialogs go over the screen while it is
            // shown, else over the window.
            QPointer<QWidget> context = host;
            if (self) context = self.data();
            co_await changeBranch(context, sources.branch, configured, chosen, list, *texts);
        }
    } catch (...) {
        failure = currentExceptionText();
    }
    if (failure) {
        kLoginScreenLog.warning("the branch could not be chosen after the sign-in", *failure);
    } else if (sources.branch.startBootstrapPull && host) {
        QTimer::singleShot(0, host, sources.branch.startBootstrapPull);
    }
    // Reached with or without a branch failure. The reload can replace this screen, so the lines
    // below test host and self again.
    if (sources.reloadSession) sources.reloadSession();
    if (host) {
        showNotice(host,
                   failure
                       ? fill(uiText(*texts, "common.error"), "error", shownError(*texts, *failure))
                       : uiText(*texts, "login.done"),
                   6000);
    }
    if (self) setBusy(false);
}

// Settles which branch to use and fills list for the caller, which passes it on to changeBranch().
// The list is a reference to the caller's local, valid because the caller awaits this coroutine to
// its end.
QCoro::Task<std::string> LoginScreen::pickBranch(std::string profileBranch, std::string configured,
                                                 OrderedJson& list) {
    QPointer<LoginScreen> self(this);
    LoginSources sources = sources_;
    // co_await is not allowed inside a catch handler, so the flag carries the failure out and the
    // cached list is awaited below.
    bool fetched = false;
    try {
        list = co_await sources.fetchBranches();
        fetched = true;
    } catch (...) {
        kLoginScreenLog.warning("the branch list could not be fetched; the cached one is used",
                                currentExceptionText());
    }
    if (!fetched) {
        try {
            list = co_await sources.cachedBranches();
        } catch (...) {
            // With both sources failing the list is empty, and the next check returns without a
            // dialog.
            list = OrderedJson::array();
        }
    }
    // The dialog needs entries to offer as well as this screen's window and texts, so without any
    // of these the profile's branch is the answer.
    if (!list.is_array() || list.empty() || !self) co_return profileBranch;
    // The configured branch is preselected ahead of the profile's.
    const std::string current = configured.empty() ? profileBranch : configured;
    const std::optional<std::string> chosen =
        co_await BranchPickerDialog::pick(window(), list, current, true, *texts_);
    // With "b1" configured and "b2" in the profile, picking "b3" gives "b3" and making no choice
    // gives "b1". With nothing configured, no choice gives "b2", or an empty id if the profile has
    // none.
    if (chosen) co_return *chosen;
    if (!configured.empty()) co_return configured;
    co_return profileBranch;
}

}  // namespace kelmor::ui
