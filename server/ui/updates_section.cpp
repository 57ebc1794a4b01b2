/*
 * Shows the running version, the update state and the release list, and runs the operator's two
 * actions. State is pulled: a change signal or a retext makes showState read the sources afresh.
 * The list is requested once, at construction, and kept in versions_, from which showVersions
 * rebuilds the rows. checkNow and switchTo share busy_, which setBusy mirrors to the buttons, so a
 * running action shuts out the other. After awaiting a source, each coroutine touches the section
 * again only if it still exists.
 */
#include "server/ui/updates_section.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section_feeds.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kUpdatesSectionLog{"updates_section"};

// The day is taken after conversion to local time, so a release close to midnight can show a
// different day than its stored time has. Fields are padded with zeros: month 3 becomes "03".
QString publishedDate(const DateTime& at) {
    const DateTimeFields f = fieldsOf(at.toLocal());
    return QStringLiteral("%1-%2-%3")
        .arg(f.year, 4, 10, QLatin1Char('0'))
        .arg(f.month, 2, 10, QLatin1Char('0'))
        .arg(f.day, 2, 10, QLatin1Char('0'));
}

}  // namespace

// No state is mapped to idle before the switch, so the downloading case can read progressPercent
// without a check of its own: 42 gives "Downloading... 42%".
QString updateBadgeText(const std::optional<UpdaterState>& state) {
    switch (state ? state->phase : UpdatePhase::idle) {
        case UpdatePhase::idle: return "Idle";
        case UpdatePhase::checking: return "Checking...";
        case UpdatePhase::downloading:
            return "Downloading... " + QString::number(state->progressPercent) + "%";
        case UpdatePhase::readyToApply: return "Ready to apply";
        case UpdatePhase::error: return "Error";
    }
    // Reached only by a value outside the listed phases; such a value reads as idle.
    return "Idle";
}

// Makes the same mapping of no state to idle as updateBadgeText, so text and colour agree. Idle
// leaves the switch and shares the inactive colour with unlisted values.
QColor updateBadgeColour(const std::optional<UpdaterState>& state) {
    switch (state ? state->phase : UpdatePhase::idle) {
        case UpdatePhase::checking:
        case UpdatePhase::downloading: return palette::attention();
        case UpdatePhase::readyToApply: return palette::information();
        case UpdatePhase::error: return palette::error();
        case UpdatePhase::idle: break;
    }
    return palette::inactive();
}

// Labels and titles start empty and get their words from retext, so a new text belongs there and
// not here.
UpdatesSection::UpdatesSection(UpdatesSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("UpdatesSection");
    // A page with the margin and the scrolling of every section.
    QVBoxLayout* outer = scrollingColumn(this);

    auto* stateBody = new QWidget;
    auto* column = new QVBoxLayout(stateBody);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    current_ = new KvRow(QString(), QString());
    column->addWidget(current_);
    badge_ = new StatusBadge(QString(), palette::inactive());
    badge_->setObjectName("updateState");
    column->addWidget(badge_, 0, Qt::AlignLeft);
    ready_ = new QLabel;
    ready_->setObjectName("updateReady");
    ready_->setWordWrap(true);
    column->addWidget(ready_);
    error_ = new KvRow(QString(), QString());
    error_->setObjectName("updateError");
    column->addWidget(error_);
    check_ = new QPushButton;
    check_->setObjectName("checkUpdates");
    check_->setIcon(materialIcon("refresh", Qt::white));
    check_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; "
                                         "border-radius: 6px; padding: 6px 14px; }"
                                         "QPushButton:disabled { background: #A9C6F2; }")
                              .arg(palette::primary().name()));
    stateCard_ = new SectionCard(QString(), materialIcon("system_update", palette::primary()),
                                 stateBody, check_);
    outer->addWidget(stateCard_);

    auto* holder = new QWidget;
    versionsColumn_ = new QVBoxLayout(holder);
    versionsColumn_->setContentsMargins(0, 0, 0, 0);
    versionsCard_ = new SectionCard(QString(), materialIcon("history", palette::primary()), holder);
    outer->addWidget(versionsCard_);
    outer->addStretch(1);

    connect(check_, &QPushButton::clicked, this, [this] { checkNow(); });
    if (sources_.watchState) sources_.watchState(this, [this] { showState(); });
    if (sources_.texts) retext(texts());
    // Comes last because a QCoro task starts running at the call: without a release feed it
    // finishes before returning and already draws into versionsColumn_. Until the list arrives,
    // the card shows the "…" that retext drew.
    loadVersions();
}

// Sets the fixed labels, then redraws both cards from what is already known; the release list is
// not requested again.
void UpdatesSection::retext(const ServerLocalizations& t) {
    stateCard_->setTitle(uiText(t, "updates.title"));
    check_->setText(uiText(t, "updates.check"));
    current_->setLabel(uiText(t, "updates.current"));
    error_->setLabel(uiText(t, "updates.error"));
    versionsCard_->setTitle(uiText(t, "updates.versions"));
    showState();
    showVersions();
}

// Collected afresh from the current rows. The pointers hold only until the next showVersions,
// which deletes those rows. The result is empty before the first draw and where releases are not
// installable.
std::vector<QPushButton*> UpdatesSection::switchButtons() const {
    std::vector<QPushButton*> buttons;
    if (!versionsBody_) return buttons;
    for (QPushButton* button : versionsBody_->findChildren<QPushButton*>())
        buttons.push_back(button);
    return buttons;
}

// Reads version and state anew at each call, so the watch callback needs to carry no data.
void UpdatesSection::showState() {
    const std::string running = sources_.currentVersion ? sources_.currentVersion() : "";
    current_->setValue(running.empty() ? QStringLiteral("…") : QString::fromStdString(running));
    const std::optional<UpdaterState> state = sources_.state ? sources_.state() : std::nullopt;
    badge_->setText(updateBadgeText(state));
    badge_->setColour(updateBadgeColour(state));
    // Only the presence of a version counts; it is not compared with the running one. The text
    // then either announces the update or, where it cannot be installed from here, tells how to
    // get it.
    const bool newer = state && state->version;
    ready_->setVisible(newer);
    if (newer && sources_.texts)
        ready_->setText(
            fill(uiText(texts(), sources_.installable ? "updates.ready" : "banner.update.manual"),
                 "version", QString::fromStdString(*state->version)));
    // The error row depends on the error field and not on the phase, so it can stand beside any
    // badge.
    const bool failed = state && state->error;
    error_->setVisible(failed);
    if (failed) error_->setValue(shownError(texts(), *state->error));
}

// Throws the old body away and builds a new one. Deleting a widget also takes it out of its
// layout, and on the first call the pointer is null, which delete accepts.
void UpdatesSection::showVersions() {
    if (!sources_.texts) return;
    const ServerLocalizations& t = texts();
    delete versionsBody_;
    versionsBody_ = new QWidget;
    auto* column = new QVBoxLayout(versionsBody_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // loaded_ separates waiting from done, and versions_ then separates failure from success. An
    // empty list counts as success: no failure badge and no rows.
    if (!loaded_) {
        auto* waiting = new QLabel("…");
        waiting->setAlignment(Qt::AlignCenter);
        column->addWidget(waiting);
    } else if (!versions_) {
        auto* failed = new StatusBadge(uiText(t, "updates.versionsFailed"), palette::error());
        failed->setObjectName("versionsFailed");
        failed->setToolTip(shownError(t, versionsError_));
        column->addWidget(failed, 0, Qt::AlignLeft);
    } else {
        if (!sources_.installable) {
            auto* manual = new QLabel(uiText(t, "updates.manual"));
            manual->setObjectName("updatesManual");
            manual->setWordWrap(true);
            manual->setStyleSheet(
                QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
            column->addWidget(manual);
        }
        for (const ReleaseVersion& release : *versions_) {
            const QString version = QString::fromStdString(release.version);
            auto* row = new QHBoxLayout;
            auto* title = new QLabel("v" + version);
            QFont titleFont = title->font();
            // Scales the default font, so a 10 pt label becomes 11 pt.
            titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
            titleFont.setBold(true);
            title->setFont(titleFont);
            row->addWidget(title, 1);
            if (release.publishedAt) {
                auto* date = new QLabel(publishedDate(*release.publishedAt));
                date->setStyleSheet(
                    QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
                row->addWidget(date);
            }
            if (sources_.installable) {
                auto* button = new QPushButton(uiText(t, "updates.switch"));
                button->setObjectName("switch_" + version);
                // Rows can be rebuilt while an action runs, for example by a retext, so new
                // buttons must take over the current busy state.
                button->setEnabled(!busy_);
                // The handler holds its own copy of the version, so a click does not depend on the
                // list element the row was built from.
                const std::string target = release.version;
                connect(button, &QPushButton::clicked, this, [this, target] { switchTo(target); });
                row->addWidget(button);
            }
            // Adding the row to the column makes its widgets children of versionsBody_.
            // switchButtons finds them that way, and deleting the body frees them.
            column->addLayout(row);
        }
    }
    versionsColumn_->addWidget(versionsBody_);
}

// Stores the flag as well as updating the buttons now on screen, since showVersions reads it for
// buttons made later.
void UpdatesSection::setBusy(bool busy) {
    busy_ = busy;
    check_->setEnabled(!busy);
    for (QPushButton* button : switchButtons())
        button->setEnabled(!busy);
}

QCoro::Task<void> UpdatesSection::loadVersions() {
    QPointer<UpdatesSection> self(this);
    std::optional<std::vector<ReleaseVersion>> listed;
    std::string failure;
    try {
        // A missing feed takes the same path as a failed request, so both end in the failure badge
        // with the reason as its tooltip.
        if (!sources_.versions) throw std::runtime_error("no release feed");
        QCoro::Task<std::vector<ReleaseVersion>> request = sources_.versions();
        listed = co_await std::move(request);
    } catch (...) {
        failure = currentExceptionText();
    }
    // Logged before the check on self, so the failure is recorded even if the section is already
    // gone.
    if (!failure.empty()) kUpdatesSectionLog.warning("the release list was not loaded", failure);
    if (!self) co_return;
    versions_ = std::move(listed);
    versionsError_ = failure;
    loaded_ = true;
    showVersions();
}

// Does nothing while an action is running or when no check is set. The outcome is not drawn here:
// it shows once the watched state changes.
QCoro::Task<void> UpdatesSection::checkNow() {
    if (busy_ || !sources_.checkNow) co_return;
    QPointer<UpdatesSection> self(this);
    // A copy in the coroutine's own frame: sources_ dies with the section, and a callable that is
    // itself a coroutine lambda still needs its captures while suspended.
    auto check = sources_.checkNow;
    setBusy(true);
    try {
        QCoro::Task<void> checking = check();
        co_await std::move(checking);
    } catch (...) {
        // Not awaited by the button: a failure must end here, never in the event loop.
        kUpdatesSectionLog.warning("the update check failed", currentExceptionText());
    }
    if (self) setBusy(false);
}

// Asks first, then installs. The version is taken by value because the coroutine outlives the
// click that started it, and a reference could dangle after the first suspension.
QCoro::Task<void> UpdatesSection::switchTo(std::string version) {
    if (busy_ || !sources_.switchTo) co_return;
    QPointer<UpdatesSection> self(this);
    const ServerLocalizations& t = texts();
    const QString shown = QString::fromStdString(version);
    const QString body = fill(uiText(t, "updates.switchAsk"), "version", shown) + "\n\n" +
                         uiText(t, "updates.switchWarning");
    const bool yes =
        co_await askYesNo(window(), uiText(t, "updates.switchTitle"), body,
                          uiText(t, "updates.switchConfirm"), uiText(t, "guard.cancel"));
    // The section may have gone while the question was open, so a yes alone is not enough to go
    // on.
    if (!yes || !self) co_return;
    auto install = sources_.switchTo;
    setBusy(true);
    // The handler only keeps the failure text; logging and the notice follow after it, once it is
    // known whether the section still exists.
    std::string failure;
    try {
        QCoro::Task<void> switching = install(version);
        co_await std::move(switching);
    } catch (...) {
        failure = currentExceptionText();
    }
    if (!failure.empty())
        kUpdatesSectionLog.warning("switching to " + version + " failed", failure);
    if (!self) co_return;
    if (!failure.empty())
        showNotice(window(), uiText(t, "updates.switchFailed") + ": " + shownError(t, failure));
    // Reached after success as well: an install that returns without a restart gives the buttons
    // back with no message.
    setBusy(false);
}

}  // namespace kelmor::ui
