/*
 * Leads the user through an import on one stacked widget, from a first read of the data over a run
 * with a live progress line to a report. The constructor builds every page, shows the preview and
 * starts the read; a run then moves the phase to running and to done. Page and button visibility
 * change in showPhase alone, driven by the phase, the read flag and the stored report. Both
 * coroutines share these members and can outlive the screen, so they test a QPointer to it before
 * touching a member after an await.
 */
#include "server/ui/migration_screen.h"

#include "core/utils/guarded_call.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/splash_screen.h"
#include "ui_kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// The values are indexes into pages_: the constructor inserts the pages in this order, and
// showPhase selects them by these numbers. A page added in the middle has to be inserted at the
// same position.
enum MigrationPage { kLoadingPage, kReadErrorPage, kRunningPage, kDonePage };

// Plain text keeps Qt from guessing at markup, so a progress line with a "<" in it is shown as it
// came.
QLabel* plainLabel() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

MigrationScreen::MigrationScreen(MigrationScreenActions actions, std::function<void()> onContinue,
                                 QWidget* parent)
    : Section(parent), actions_(std::move(actions)), onContinue_(std::move(onContinue)),
      title_(plainLabel()), pages_(new QStackedLayout), loading_(new QWidget),
      readError_(plainLabel()), running_(plainLabel()), progress_(plainLabel()),
      headline_(plainLabel()), summary_(plainLabel()), errors_(new QListWidget),
      retry_(new QPushButton), continue_(new QPushButton) {
    setObjectName("MigrationScreen");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    title_->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
    column->addWidget(title_);

    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->addWidget(new BusyIndicator, 0, Qt::AlignCenter);
    pages_->insertWidget(kLoadingPage, loading_);
    readError_->setObjectName("migrationReadError");
    readError_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    pages_->insertWidget(kReadErrorPage, readError_);

    auto* runningPage = new QWidget;
    auto* runningColumn = new QVBoxLayout(runningPage);
    runningColumn->addWidget(new BusyIndicator, 0, Qt::AlignHCenter);
    runningColumn->addWidget(running_, 0, Qt::AlignHCenter);
    progress_->setObjectName("migrationProgress");
    progress_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    runningColumn->addWidget(progress_, 0, Qt::AlignHCenter);
    runningColumn->addStretch(1);
    pages_->insertWidget(kRunningPage, runningPage);

    auto* donePage = new QWidget;
    auto* doneColumn = new QVBoxLayout(donePage);
    headline_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    doneColumn->addWidget(headline_);
    summary_->setObjectName("migrationSummary");
    doneColumn->addWidget(summary_);
    errors_->setObjectName("migrationErrors");
    doneColumn->addWidget(errors_, 1);
    pages_->insertWidget(kDonePage, donePage);
    // pages_ had no parent so far; adding it here gives the layout to column and makes this screen
    // the parent of the pages.
    column->addLayout(pages_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    retry_->setObjectName("migrationRetry");
    continue_->setObjectName("migrationContinue");
    buttons->addWidget(retry_);
    buttons->addWidget(continue_);
    column->addLayout(buttons);
    connect(retry_, &QPushButton::clicked, this, [this] { runImport(); });
    connect(continue_, &QPushButton::clicked, this, [this] {
        if (onContinue_) onContinue_();
    });
    showPhase(Phase::preview);
    if (actions_.texts) retext(actions_.texts());
    // Comes last because a QCoro task starts at once: without a dataset function it runs to its
    // end inside this call and already switches the page. The dropped task goes on by itself.
    readDataset();
}

void MigrationScreen::retext(const ServerLocalizations& texts) {
    title_->setText(QString::fromStdString(texts.migrationTitle()));
    readError_->setText(QString::fromStdString(texts.migrationReadError()));
    running_->setText(QString::fromStdString(texts.migrationRunning()));
    headline_->setText(QString::fromStdString(texts.migrationDone()));
    retry_->setText(QString::fromStdString(texts.migrationRetry()));
    continue_->setText(QString::fromStdString(texts.migrationContinue()));
    // The summary needs counts, so it stays empty until a run has ended. A report with 3 created,
    // 1 skipped and two errors passes 3, 1 and 2.
    if (report_) {
        summary_->setText(QString::fromStdString(texts.migrationSummary(
            report_->created, report_->skipped, static_cast<int>(report_->errors.size()))));
    }
}

// What an old installation holds is never read in this system, so once the attempt is over the
// preview says the old data could not be read, also when reading "succeeded".
QCoro::Task<void> MigrationScreen::readDataset() {
    QPointer<MigrationScreen> self(this);
    try {
        if (actions_.dataset) co_await actions_.dataset();
    } catch (...) {
    }
    if (!self) co_return;
    datasetRead_ = true;
    // runImport may have been called during the read; then the running or done page stays and only
    // the flag is kept.
    if (phase_ == Phase::preview) showPhase(Phase::preview);
}

QCoro::Task<void> MigrationScreen::runImport() {
    // The phase is set before the first await, so a second call during a run ends here and no two
    // runs overlap.
    if (phase_ == Phase::running) co_return;
    QPointer<MigrationScreen> self(this);
    showPhase(Phase::running);
    progress_->clear();
    MigrationReport report;
    try {
        LegacyDataset data;
        if (actions_.dataset) data = co_await actions_.dataset();
        if (!self) co_return;
        // The callback holds only a guarded pointer to the label, not the screen, so a progress
        // line arriving after the screen is gone is dropped.
        QPointer<QLabel> line(progress_);
        auto onProgress = [line](const std::string& text) {
            if (line) line->setText(QString::fromStdString(text));
        };
        if (actions_.run) report = co_await actions_.run(std::move(data), onProgress);
    } catch (...) {
        // An exception from the read or the run becomes a report with one error, so it ends on the
        // done page with the retry button shown.
        report = MigrationReport{};
        report.errors.push_back(currentExceptionText());
    }
    if (!self) co_return;
    // Stored before the phase changes, since showing the done phase reads it for the list, the
    // summary and the retry button.
    report_ = std::move(report);
    showPhase(Phase::done);
}

void MigrationScreen::showPhase(Phase phase) {
    phase_ = phase;
    switch (phase) {
        case Phase::preview:
            // The preview is shown twice: with the busy page at first, then with the error page
            // once the read attempt has ended.
            pages_->setCurrentIndex(datasetRead_ ? kReadErrorPage : kLoadingPage);
            retry_->hide();
            continue_->show();
            break;
        case Phase::running:
            pages_->setCurrentIndex(kRunningPage);
            retry_->hide();
            continue_->hide();
            break;
        case Phase::done:
            showReport();
            pages_->setCurrentIndex(kDonePage);
            retry_->setVisible(report_ && !report_->errors.empty());
            continue_->show();
            break;
    }
}

void MigrationScreen::showReport() {
    // Emptied first, or a retry would add its errors below those of the run before.
    errors_->clear();
    if (!report_) return;
    for (const std::string& error : report_->errors) {
        auto* item = new QListWidgetItem(QString::fromStdString("\u2022 " + error));
        item->setForeground(palette::error());
        errors_->addItem(item);
    }
    if (actions_.texts) retext(actions_.texts());
}

}  // namespace kelmor::ui
