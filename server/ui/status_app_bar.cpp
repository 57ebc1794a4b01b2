/*
 * Lays out the top bar, paints its pills and runs the logout. setSession turns the session's state
 * into what the right end shows and passes the result to setSignedIn, which keeps signedIn_, the
 * logout's enabled state and its tooltip in step. signOut reads that flag, asks, then awaits the
 * guarded logout; either wait can outlast the bar, so it works through a QPointer and local
 * copies. The callback given at construction has two callers: signOut after a logout that took
 * place, and the login button when no sign-in action is set.
 */
#include "server/ui/status_app_bar.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QToolButton>

namespace kelmor::ui {

namespace {

const Logger kAppBarLog{"status_app_bar"};

// A state pill of the bar: a dot and the label in the state's colour on a tint of it.
class AppBarBadge : public QWidget {
public:
    AppBarBadge(const PillView& pill, QWidget* parent = nullptr)
        : QWidget(parent), text_(pill.text), colour_(pill.colour) {
        setObjectName(pill.name);
        setAccessibleName(pill.text);
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::Medium);
        setFont(f);
        // Must follow setFont, because sizeHint measures the text with the widget's own font. The
        // size is fixed once, as a badge keeps its text for life.
        setFixedSize(sizeHint());
    }
    QString text() const { return text_; }
    QSize sizeHint() const override {
        // Left padding 12, dot 8, gap 6, text, right padding 12: a 40 pixel text gives a width of
        // 78. paintEvent repeats these numbers to start its text at 26, so change both together.
        return {12 + 8 + 6 + fontMetrics().horizontalAdvance(text_) + 12, 26};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fillColour = colour_;
        fillColour.setAlphaF(0.15);
        QColor outline = colour_;
        outline.setAlphaF(0.6);
        p.setPen(QPen(outline, 1));
        p.setBrush(fillColour);
        // Half a pixel in on each side puts the 1 pixel outline on whole pixels; on the bare
        // rectangle half of it would be clipped.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        // Lighter than the state's colour: the bar under it is dark.
        const QColor ink = colour_.lighter(150);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QRectF(12, height() / 2.0 - 4, 8, 8));
        p.setPen(ink);
        p.drawText(QRect(12 + 8 + 6, 0, width() - 26, height()), Qt::AlignVCenter, text_);
    }

private:
    QString text_;
    QColor colour_;
};

}  // namespace

StatusAppBar::StatusAppBar(DangerousActions actions, std::function<void()> signedOut,
                           QWidget* parent)
    : Section(parent), actions_(std::move(actions)), signedOut_(std::move(signedOut)),
      logout_(new QToolButton), login_(new QToolButton), title_(new QLabel), user_(new QLabel),
      pills_(new QWidget) {
    setObjectName("StatusAppBar");
    setFixedHeight(52);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(10);
    row->addWidget(new KelmorMark(24), 0, Qt::AlignVCenter);
    row->addWidget(new KelmorWordmark(14, KelmorWordmarkVariant::white), 0, Qt::AlignVCenter);
    row->addSpacing(6);
    title_->setObjectName("statusTitle");
    title_->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 600;"));
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    pills_->setObjectName("pills");
    pillLayout_ = new QHBoxLayout(pills_);
    pillLayout_->setContentsMargins(0, 0, 0, 0);
    pillLayout_->setSpacing(8);
    row->addWidget(pills_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    user_->setObjectName("userName");
    user_->setStyleSheet(QStringLiteral("color: #D6E4F5; font-size: 13px;"));
    user_->hide();
    row->addWidget(user_, 0, Qt::AlignVCenter);
    login_->setObjectName("login");
    login_->setIcon(materialIcon("login", Qt::white));
    login_->setIconSize(QSize(16, 16));
    login_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    login_->setAutoRaise(true);
    login_->setCursor(Qt::PointingHandCursor);
    login_->setStyleSheet(QStringLiteral("QToolButton { color: white; font-size: 13px; }"));
    login_->hide();
    connect(login_, &QToolButton::clicked, this, [this] {
        // Read at the click, so setSignIn may be called at any time after construction; when set,
        // it takes the place of signedOut_.
        if (signIn_) {
            signIn_();
        } else if (signedOut_) {
            signedOut_();
        }
    });
    row->addWidget(login_, 0, Qt::AlignVCenter);
    logout_->setObjectName("logout");
    logout_->setIcon(materialIcon("logout", Qt::white));
    logout_->setIconSize(QSize(22, 22));
    logout_->setAutoRaise(true);
    logout_->setCursor(Qt::PointingHandCursor);
    row->addWidget(logout_, 0, Qt::AlignVCenter);
    // The task is dropped, not awaited: QCoro starts a coroutine at the call and lets it finish
    // without its Task object.
    connect(logout_, &QToolButton::clicked, this, [this] { signOut(); });
    if (actions_.texts) retext(actions_.texts());
}

// Also called by setSignedIn, since the logout's tooltip depends on signedIn_ as well as on the
// language.
void StatusAppBar::retext(const ServerLocalizations& texts) {
    title_->setText(uiText(texts, "status.title"));
    login_->setText(uiText(texts, "status.login"));
    logout_->setToolTip(
        uiText(texts, signedIn_ ? "status.logout.tooltip" : "status.signInRequired"));
}

void StatusAppBar::setSignedIn(bool signedIn) {
    signedIn_ = signedIn;
    logout_->setEnabled(signedIn);
    if (actions_.texts) retext(actions_.texts());
}

void StatusAppBar::setPills(const std::vector<PillView>& pills) {
    // takeAt gives up the layout item but does not delete its widget, so both are deleted here; it
    // returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = pillLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PillView& pill : pills)
        pillLayout_->addWidget(new AppBarBadge(pill));
}

void StatusAppBar::setSession(const SessionState& session) {
    const bool built = session.isReady();
    // A profile counts only in a built session, so one still loading or failed hides all three
    // widgets, and the name is read only when there is one.
    const bool profile = built && session.value.has_value();
    login_->setVisible(built && !profile);
    logout_->setVisible(profile);
    user_->setVisible(profile);
    if (profile) user_->setText(QString::fromStdString(session.value->fullName));
    setSignedIn(profile);
}

void StatusAppBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette::primary().darker(135));
}

QCoro::Task<bool> StatusAppBar::signOut() {
    if (!signedIn_) co_return false;
    QPointer<StatusAppBar> self(this);
    const ServerLocalizations& texts = actions_.texts();
    const bool yes = co_await askYesNo(window(), uiText(texts, "status.logout.title"),
                                       uiText(texts, "status.logout.body"),
                                       uiText(texts, "status.logout.confirm"),
                                       uiText(texts, "guard.cancel"), YesKind::destructive);
    // The bar may have been destroyed while the question was open, so this check comes before its
    // members are read again.
    if (!yes || !self) co_return false;
    // Copied: the logout may outlive the bar, and what runs after it must not need the bar.
    DangerousActions actions = actions_;
    std::function<void()> signedOut = signedOut_;
    // An exception is kept as text, so that the log and the notice are handled in one place after
    // the wait; done then stays at its default and is not used.
    std::string failure;
    GuardedWipeResult done;
    try {
        done = co_await performGuardedFullLogout(QPointer<QWidget>(this), actions);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        kAppBarLog.warning("the logout failed", failure);
        // The notice needs a window and so a living bar, while the log entry does not. The texts
        // are fetched again through the copy, not kept across the waits.
        if (self) showNotice(self->window(), shownError(actions.texts(), failure));
        co_return false;
    }
    // A forced logout leaves the wiped data only in its backup: the window says where.
    QPointer<QWidget> host = self ? self->window() : nullptr;
    // Runs even if the bar is gone. The window is looked up before this call, so the notice below
    // does not need the bar to survive it.
    if (done && signedOut) signedOut();
    if (done && !done.backup.empty() && host)
        showNotice(host, wipeNotice(actions.texts(), {}, done), 12000);
    // Also false when the guarded call returned without logging out; in that case no notice is
    // shown here.
    co_return done.done;
}

}  // namespace kelmor::ui
