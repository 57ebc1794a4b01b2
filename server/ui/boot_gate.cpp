/*
 * Chooses the startup screen from the followed values and the operator's choices, and swaps the
 * widget when the choice changes. Setters and screen callbacks only store their input and then
 * call decide(), which works out the whole decision afresh, so inputs may arrive in any order. The
 * rules themselves are free functions without state, and the widgets come from the factories
 * handed to the constructor, apart from the splash, which is made here.
 */
#include "server/ui/boot_gate.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/splash_screen.h"

#include <QVBoxLayout>

namespace kelmor::ui {

// The first check that matches wins, so a session error stays hidden while the boot mode is
// pending. The texts are read at once and copied into the decision.
BootDecision decideBootScreen(const Followed<BootMode>& mode, const Followed<bool>& signedIn,
                              bool skipped, const ServerLocalizations& texts) {
    using State = Followed<BootMode>::State;
    using AuthState = Followed<bool>::State;
    if (mode.state == State::pending)
        return {BootScreen::splash, texts.splashDetectingBootMode(), false};
    if (mode.state == State::failed)
        return {BootScreen::errorSplash, texts.splashBootError(mode.error), false};
    if (signedIn.state == AuthState::pending)
        return {BootScreen::splash, texts.splashInitializingAuth(), false};
    if (signedIn.state == AuthState::failed)
        return {BootScreen::errorSplash, texts.splashAuthError(signedIn.error), false};
    // A profile is looked at before the skip: a sign-in after a skip leads past the login.
    if (signedIn.value) return {BootScreen::postLogin, {}, false};
    if (skipped) return {BootScreen::status, {}, false};
    return {BootScreen::login, {}, mode.value != BootMode::coldStart};
}

bool showsMigration(const Followed<bool>& offer, bool dismissed) {
    return offer.isReady() && offer.value && !dismissed;
}

BootGate::BootGate(std::function<const ServerLocalizations&()> texts, BootGateScreens screens,
                   QWidget* parent)
    : QWidget(parent), texts_(std::move(texts)), screens_(std::move(screens)),
      layout_(new QVBoxLayout(this)) {
    setObjectName("BootGate");
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The boot mode starts as pending, so the gate shows a splash from the start; the texts
    // function must already work here.
    decide(true);
}

void BootGate::setBootMode(Followed<BootMode> mode) {
    mode_ = std::move(mode);
    decide();
}

void BootGate::setSignedIn(Followed<bool> signedIn) {
    signedIn_ = std::move(signedIn);
    decide();
}

void BootGate::setMigrationOffer(Followed<bool> offer) {
    offer_ = std::move(offer);
    decide();
}

void BootGate::retext() {
    const bool splash =
        shown_.screen == BootScreen::splash || shown_.screen == BootScreen::errorSplash;
    // Only a splash is forced. Other screens carry no message, so their decision stays equal and
    // the widget is kept, with whatever was typed into it.
    decide(splash);
}

void BootGate::skipLogin() {
    skipped_ = true;
    decide();
}

void BootGate::showLogin() {
    skipped_ = false;
    decide();
}

void BootGate::dismissMigration() {
    dismissed_ = true;
    decide();
}

void BootGate::decide(bool force) {
    const BootDecision decision = decideBootScreen(mode_, signedIn_, skipped_, texts_());
    const bool migration =
        decision.screen == BootScreen::postLogin && showsMigration(offer_, dismissed_);
    // The message is part of the comparison: a second error with another text makes a new splash,
    // while the same error again changes nothing.
    if (!force && anyShown_ && decision == shown_ && migration == migrationShown_) return;
    shown_ = decision;
    migrationShown_ = migration;
    anyShown_ = true;
    // The screens keep these callbacks, so they hold a guarded pointer: once the gate is gone, a
    // late call does nothing.
    QPointer<BootGate> self(this);
    const auto signIn = [self] {
        if (self) self->showLogin();
    };
    switch (decision.screen) {
        case BootScreen::splash:
        case BootScreen::errorSplash:
            showScreen(new SplashScreen(QString::fromStdString(decision.message),
                                        decision.screen == BootScreen::errorSplash));
            break;
        case BootScreen::postLogin:
            if (migration) {
                showScreen(screens_.migration ? screens_.migration([self] {
                    if (self) self->dismissMigration();
                })
                                              : nullptr);
            } else {
                showScreen(screens_.status ? screens_.status(true, signIn) : nullptr);
            }
            break;
        case BootScreen::status:
            showScreen(screens_.status ? screens_.status(false, signIn) : nullptr);
            break;
        case BootScreen::login: {
            // Left empty when skipping is not allowed, so the login screen must check it before
            // calling.
            std::function<void()> skip;
            if (decision.skipAllowed) {
                skip = [self] {
                    if (self) self->skipLogin();
                };
            }
            showScreen(screens_.login ? screens_.login(decision.skipAllowed, std::move(skip))
                                      : nullptr);
            break;
        }
    }
}

void BootGate::showScreen(QWidget* screen) {
    // A missing factory, or one that returns null, gives an empty widget, so there is always a
    // current screen.
    if (!screen) screen = new QWidget;
    if (current_) {
        layout_->removeWidget(current_);
        // Later: the old screen may be the one whose button led here.
        current_->hide();
        current_->deleteLater();
    }
    current_ = screen;
    // Adding it to the layout makes the gate its parent, and with that its owner.
    layout_->addWidget(screen);
    screen->show();
}

}  // namespace kelmor::ui
