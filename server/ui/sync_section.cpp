/*
 * Builds the cards of the section and redraws each from the last state its feed delivered. The
 * drainer, delta and bootstrap callbacks store the state in a member and draw from that member, so
 * retext can repeat the drawing in another language without asking the feeds again. The bootstrap
 * card also depends on pressed_, which pull() holds for as long as the run it started, so button
 * and progress bar follow either signal. The fiscal cards come and go with the tax integration.
 */
#include "server/ui/sync_section.h"

#include "server/l10n/server_localizations.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// Returns the layout to fill and hands out the widget carrying it through body. That widget has no
// parent yet. The constructor reuses one variable for all three cards, so each body must go into
// its card before the next call overwrites the pointer.
QVBoxLayout* syncCardBody(QWidget*& body) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

}  // namespace

// Layouts, button and cards are made before any feed is connected, because the callbacks draw into
// them. These pointer members have no default value, so a draw that came earlier would use an
// uninitialised pointer.
SyncSection::SyncSection(SyncSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("SyncSection");
    column_ = scrollingColumn(this);
    QWidget* body = nullptr;

    drainerBody_ = syncCardBody(body);
    auto* drainerCard = new SectionCard(QStringLiteral("Outbox drainer (local → cloud)"),
                                        materialIcon("upload", palette::primary()), body);
    column_->addWidget(drainerCard);

    deltaBody_ = syncCardBody(body);
    auto* deltaCard = new SectionCard(QStringLiteral("Delta pull"),
                                      materialIcon("sync", palette::primary()), body);
    column_->addWidget(deltaCard);

    bootstrapBody_ = syncCardBody(body);
    pullButton_ = new QPushButton(QStringLiteral("Pull"));
    pullButton_->setObjectName("bootstrapPull");
    pullButton_->setIcon(materialIcon("play_arrow", Qt::white));
    pullButton_->setStyleSheet(
        QStringLiteral(
            "QPushButton { color: white; background: %1; border: none; border-radius: 6px; "
            "padding: 6px 14px; } QPushButton:disabled { background: #A9C6F0; }")
            .arg(palette::primary().name()));
    bootstrapCard_ =
        new SectionCard(QStringLiteral("Manual bootstrap pull"),
                        materialIcon("cloud_download", palette::primary()), body, pullButton_);
    column_->addWidget(bootstrapCard_);
    column_->addStretch(1);
    connect(pullButton_, &QPushButton::clicked, this, [this] { pull(); });

    // Where a feed is not set, the card is drawn once from the member's default state, so it still
    // gets its first content.
    if (sources_.drainer)
        sources_.drainer(this, [this](const Face<OutboxDrainerState>& face) {
            drainer_ = face;
            drawDrainer(texts());
        });
    else
        drawDrainer(texts());
    if (sources_.deltaPull)
        sources_.deltaPull(this, [this](const Face<DeltaPullView>& face) {
            delta_ = face;
            fillDeltaPullBlock(deltaBody_, delta_, texts());
        });
    else
        fillDeltaPullBlock(deltaBody_, delta_, texts());
    if (sources_.bootstrap)
        sources_.bootstrap(this, [this](const BootstrapPullView& view) {
            bootstrap_ = view;
            drawBootstrap(texts());
        });
    else
        drawBootstrap(texts());
    if (sources_.taxIntegration)
        sources_.taxIntegration(this, [this](const bool& on) { showFiscal(on); });
}

// Used where no texts are passed in, as in the feed callbacks. The fallback is static because a
// reference to it is returned; a plain local would be gone before the caller could read it.
const ServerLocalizations& SyncSection::texts() const {
    static const ServerLocalizationsUz kFallback;
    return sources_.texts ? sources_.texts() : kFallback;
}

void SyncSection::retext(const ServerLocalizations& texts) {
    drawDrainer(texts);
    fillDeltaPullBlock(deltaBody_, delta_, texts);
    drawBootstrap(texts);
    // The cast gives null both when no fiscal cards are shown and when the widget is not a
    // Section; either way there is nothing to retext.
    if (auto* fiscal = qobject_cast<Section*>(fiscal_)) fiscal->retext(texts);
}

// Rebuilds the whole body, so no pointer to its badge or rows may be kept across a call. Loading
// and error stop after the badge, and drainer_.value is read only once both are ruled out.
void SyncSection::drawDrainer(const ServerLocalizations& texts) {
    clearLayout(drainerBody_);
    auto* badge = new StatusBadge(QString(), palette::attention());
    badge->setObjectName("drainerBadge");
    drainerBody_->addWidget(badge, 0, Qt::AlignLeft);
    if (drainer_.isLoading()) {
        badge->setText(QStringLiteral("Init..."));
        return;
    }
    if (drainer_.isError()) {
        badge->setText(errorText(texts, drainer_.error));
        badge->setColour(palette::error());
        return;
    }
    const OutboxDrainerState& state = drainer_.value;
    badge->setText(QStringLiteral("Pending: %1").arg(state.pending));
    // The colour follows the backlog alone: 3 pending gives attention, 0 gives running, whatever
    // the failed count below says.
    badge->setColour(state.pending > 0 ? palette::attention() : palette::running());
    drainerBody_->addWidget(
        new KvRow(QStringLiteral("Last drain pushed"), QString::number(state.pushed)));
    drainerBody_->addWidget(
        new KvRow(QStringLiteral("Last drain dropped"), QString::number(state.dropped)));
    drainerBody_->addWidget(
        new KvRow(QStringLiteral("Last drain failed"), QString::number(state.failed)));
    drainerBody_->addWidget(new KvRow(QStringLiteral("Last tick"), timeText(state.lastTickAt)));
    if (state.lastError && !state.lastError->empty())
        drainerBody_->addWidget(
            new KvRow(uiText(texts, "watch.lastError"), shownError(texts, *state.lastError)));
}

// A press, a run reported by the feed or a missing runner each end the call at once. The click
// handler drops the returned task, so a failed run is swallowed here, and execution goes on to
// clear pressed_; otherwise the button would stay disabled.
QCoro::Task<void> SyncSection::pull() {
    if (pressed_ || bootstrap_.running || !sources_.runBootstrap) co_return;
    // The section can be destroyed while the run is awaited. No member may be touched after that,
    // and this pointer turning null is how the coroutine knows.
    QPointer<SyncSection> self(this);
    // The button turns at once, before the controller reports its run.
    pressed_ = true;
    drawBootstrap(texts());
    try {
        co_await sources_.runBootstrap();
    } catch (...) {
        // The controller reports its own failures through its state.
    }
    if (!self) co_return;
    pressed_ = false;
    // If the feed still reports a run, this keeps the progress bar; otherwise the last stored
    // error or result appears.
    drawBootstrap(texts());
}

// Shows one of four bodies, the first match winning: running, error, no result yet, result. An
// error therefore hides a result that is still stored. The button is set before the early returns,
// so it is up to date in all four.
void SyncSection::drawBootstrap(const ServerLocalizations& texts) {
    clearLayout(bootstrapBody_);
    const bool running = bootstrap_.running || pressed_;
    pullButton_->setEnabled(!running && sources_.runBootstrap != nullptr);
    pullButton_->setText(running ? uiText(texts, "watch.pull.running") : QStringLiteral("Pull"));
    if (running) {
        auto* bar = new QProgressBar;
        bar->setObjectName("bootstrapProgress");
        // A range of 0 to 0 puts the bar into Qt's busy mode, which moves without a percentage.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        bootstrapBody_->addWidget(bar);
        return;
    }
    if (!bootstrap_.error.empty()) {
        auto* badge = new StatusBadge(errorText(texts, bootstrap_.error), palette::error());
        badge->setObjectName("bootstrapError");
        bootstrapBody_->addWidget(badge, 0, Qt::AlignLeft);
        // The refusal can be long (no branch selected): the whole text stays readable below.
        auto* whole = new QLabel(shownError(texts, bootstrap_.error));
        whole->setObjectName("bootstrapErrorText");
        whole->setWordWrap(true);
        whole->setTextInteractionFlags(Qt::TextSelectableByMouse);
        whole->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
        bootstrapBody_->addWidget(whole);
        return;
    }
    if (!bootstrap_.result) {
        QLabel* none = italicLabel(uiText(texts, "watch.pull.none"));
        none->setObjectName("bootstrapNone");
        bootstrapBody_->addWidget(none);
        return;
    }
    const BootstrapPullView::Result& result = *bootstrap_.result;
    // Counts of 120 and 30 give a total of 150, shown above the rows of the single steps.
    std::int64_t total = 0;
    for (const auto& step : result.counts)
        total += step.second;
    bootstrapBody_->addWidget(new KvRow(uiText(texts, "watch.pull.total"), QString::number(total)));
    bootstrapBody_->addWidget(
        new KvRow(uiText(texts, "watch.pull.duration"),
                  QStringLiteral("%1 ms").arg(static_cast<qlonglong>(result.duration.count()))));
    for (const auto& [step, count] : result.counts)
        bootstrapBody_->addWidget(new KvRow(QString::fromStdString(step), QString::number(count)));
    // A result can carry counts and failed steps together, so the error lines are added below the
    // rows and do not replace them.
    if (result.errors.empty()) return;
    auto* heading = new QLabel(uiText(texts, "watch.pull.errors"));
    heading->setObjectName("bootstrapErrorsHeading");
    heading->setStyleSheet(
        QStringLiteral("color: %1; font-weight: 600;").arg(palette::error().name()));
    bootstrapBody_->addWidget(heading);
    for (const auto& [step, error] : result.errors) {
        // The two-argument arg fills both markers in one pass, so a "%2" inside a step name is not
        // taken for a marker.
        auto* line = new QLabel(
            QStringLiteral("• %1: %2").arg(QString::fromStdString(step), shownError(texts, error)));
        line->setObjectName("bootstrapErrorLine");
        line->setWordWrap(true);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
        bootstrapBody_->addWidget(line);
    }
}

// A repeated value changes nothing, so cards on show are not rebuilt. When no widget was made,
// fiscal_ stays null and the next "on" tries again.
void SyncSection::showFiscal(bool on) {
    if (on == (fiscal_ != nullptr)) return;
    if (!on) {
        // deleteLater waits for the event loop, so the widget is hidden first to disappear at
        // once. Clearing fiscal_ right away lets a quick switch back on build new cards.
        fiscal_->hide();
        fiscal_->deleteLater();
        fiscal_ = nullptr;
        return;
    }
    if (!sources_.fiscalCards) return;
    fiscal_ = sources_.fiscalCards();
    if (!fiscal_) return;
    // After the bootstrap card, before the closing stretch.
    column_->insertWidget(column_->indexOf(bootstrapCard_) + 1, fiscal_);
}

}  // namespace kelmor::ui
