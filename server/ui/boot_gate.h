// The first screens of the window: which one the operator sees while the server starts, decided
// from the boot mode, the cloud session and the operator's choice to go on without signing in;
// after a sign-in, the import offer of an old installation's data before the status screen.
#pragma once

#include "server/core/services/boot_mode_detector.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QVBoxLayout;

namespace kelmor {

class ServerLocalizations;

namespace ui {

// A value the gate follows: still being worked out, failed (with the error's text), or known.
template <typename T> struct Followed {
    enum class State { pending, failed, ready };
    State state = State::pending;
    T value{};
    std::string error;

    static Followed ready(T v) { return Followed{State::ready, std::move(v), {}}; }
    static Followed failed(std::string e) { return Followed{State::failed, T{}, std::move(e)}; }
    bool isReady() const { return state == State::ready; }
    bool operator==(const Followed&) const = default;
};

enum class BootScreen { splash, errorSplash, postLogin, status, login };

struct BootDecision {
    BootScreen screen = BootScreen::splash;
    // The splash's text, in the current language.
    std::string message;
    // The login screen offers to go on without signing in (never on a cold start).
    bool skipAllowed = false;
    bool operator==(const BootDecision&) const = default;
};

// The gate's table: the boot mode first, then the session; a held profile wins over the skip.
BootDecision decideBootScreen(const Followed<BootMode>& mode, const Followed<bool>& signedIn,
                              bool skipped, const ServerLocalizations& texts);

// After a sign-in: the import while it is offered and not yet done, else the status screen.
bool showsMigration(const Followed<bool>& offer, bool dismissed);

// How the gate makes the screens it shows; each call makes a new widget that the gate owns.
struct BootGateScreens {
    // The status screen; `signedIn` false when the operator went on without signing in.
    // `signIn` brings the login screen back (the way to sign in after a skip).
    std::function<QWidget*(bool signedIn, std::function<void()> signIn)> status;
    // The login screen, with the skip action only when skipping is allowed.
    std::function<QWidget*(bool skipAllowed, std::function<void()> skip)> login;
    // The import screen; `done` lets the gate move on to the status screen.
    std::function<QWidget*(std::function<void()> done)> migration;
};

class BootGate : public QWidget {
    Q_OBJECT
public:
    BootGate(std::function<const ServerLocalizations&()> texts, BootGateScreens screens,
             QWidget* parent = nullptr);

    // Each input change decides again; a decision equal to the shown one keeps its screen.
    void setBootMode(Followed<BootMode> mode);
    void setSignedIn(Followed<bool> signedIn);
    void setMigrationOffer(Followed<bool> offer);
    // The language changed: a splash is shown again in it.
    void retext();

    // What the login screen's skip runs: from now on the status screen stands in for it.
    void skipLogin();
    // The operator asks to sign in after a skip: the login screen again (with its skip), unless
    // a profile is held meanwhile. Nothing else stops or restarts.
    void showLogin();

    // The screen shown and its widget: for the post-login gate, the status or import screen.
    BootScreen shownScreen() const { return shown_.screen; }
    bool showsMigrationScreen() const { return migrationShown_; }
    QWidget* currentScreen() const { return current_; }
    bool skipped() const { return skipped_; }

private:
    void decide(bool force = false);
    void showScreen(QWidget* screen);
    void dismissMigration();

    std::function<const ServerLocalizations&()> texts_;
    BootGateScreens screens_;
    Followed<BootMode> mode_;
    Followed<bool> signedIn_;
    Followed<bool> offer_;
    // Cleared only when the operator asks to sign in from the status screen.
    bool skipped_ = false;
    bool dismissed_ = false;
    BootDecision shown_;
    bool migrationShown_ = false;
    bool anyShown_ = false;
    QVBoxLayout* layout_;
    QPointer<QWidget> current_;
};

}  // namespace ui
}  // namespace kelmor
