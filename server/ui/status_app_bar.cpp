#include "server/ui/status_app_bar.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QToolButton>

namespace kelmor::ui {

namespace {

const Logger kAppBarLog{"status_app_bar"};

}  // namespace

StatusAppBar::StatusAppBar(DangerousActions actions, std::function<void()> signedOut,
                           QWidget* parent)
    : Section(parent), actions_(std::move(actions)), signedOut_(std::move(signedOut)),
      logout_(new QToolButton) {
    setObjectName("StatusAppBar");
    setFixedHeight(52);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(10);
    row->addWidget(new KelmorMark(24), 0, Qt::AlignVCenter);
    row->addWidget(new KelmorWordmark(14, KelmorWordmarkVariant::white), 0, Qt::AlignVCenter);
    row->addStretch(1);
    logout_->setObjectName("logout");
    logout_->setIcon(materialIcon("logout", Qt::white));
    logout_->setIconSize(QSize(22, 22));
    logout_->setAutoRaise(true);
    logout_->setCursor(Qt::PointingHandCursor);
    row->addWidget(logout_, 0, Qt::AlignVCenter);
    connect(logout_, &QToolButton::clicked, this, [this] { signOut(); });
    if (actions_.texts) retext(actions_.texts());
}

void StatusAppBar::retext(const ServerLocalizations& texts) {
    logout_->setToolTip(
        uiText(texts, signedIn_ ? "status.logout.tooltip" : "status.signInRequired"));
}

void StatusAppBar::setSignedIn(bool signedIn) {
    signedIn_ = signedIn;
    logout_->setEnabled(signedIn);
    if (actions_.texts) retext(actions_.texts());
}

void StatusAppBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::primary().darker(135));
}

QCoro::Task<bool> StatusAppBar::signOut() {
    if (!signedIn_) co_return false;
    QPointer<StatusAppBar> self(this);
    const ServerLocalizations& texts = actions_.texts();
    const bool yes = co_await askYesNo(
        window(), uiText(texts, "status.logout.title"), uiText(texts, "status.logout.body"),
        uiText(texts, "status.logout.confirm"), uiText(texts, "guard.cancel"));
    if (!yes || !self) co_return false;
    // Copied: the logout may outlive the bar, and what runs after it must not need the bar.
    DangerousActions actions = actions_;
    std::function<void()> signedOut = signedOut_;
    std::string failure;
    bool done = false;
    try {
        done = co_await performGuardedFullLogout(QPointer<QWidget>(this), actions);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        kAppBarLog.warning("the logout failed", failure);
        if (self) showNotice(self->window(), shownError(failure));
        co_return false;
    }
    if (done && signedOut) signedOut();
    co_return done;
}

}  // namespace kelmor::ui
