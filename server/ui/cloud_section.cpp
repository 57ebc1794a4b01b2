/*
 * Shows the state of the cloud connection in four cards: reachability, REST, WebSocket and delta
 * pull. Each watched source writes its latest value into a member and redraws the card that uses
 * it. The draw methods read those members alone, so retext can repeat them in another language
 * without asking the sources again. The bodies are created before the watches start, because a
 * draw needs its layout.
 */
#include "server/ui/cloud_section.h"

#include "server/l10n/server_localizations.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QProgressBar>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// Hands back two things: the layout as the result and its widget through `body`. The constructor
// reuses one variable for all four cards, so each widget must be given to its card before the next
// call overwrites the pointer.
QVBoxLayout* cloudCardBody(QWidget*& body) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

QString cloudWsStatusName(CloudWsStatus status) {
    switch (status) {
        case CloudWsStatus::disconnected: return QStringLiteral("disconnected");
        case CloudWsStatus::connecting: return QStringLiteral("connecting");
        case CloudWsStatus::connected: return QStringLiteral("connected");
        case CloudWsStatus::error: return QStringLiteral("error");
    }
    // Reached by a value outside the four cases. cloudWsColour treats such a value like
    // disconnected too, so text and colour agree.
    return QStringLiteral("disconnected");
}

QColor cloudWsColour(CloudWsStatus status) {
    switch (status) {
        case CloudWsStatus::connecting: return palette::attention();
        case CloudWsStatus::connected: return palette::running();
        case CloudWsStatus::error: return palette::error();
        default: return palette::inactive();
    }
}

}  // namespace

CloudSection::CloudSection(CloudSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("CloudSection");
    QVBoxLayout* column = scrollingColumn(this);
    QWidget* body = nullptr;
    reachBody_ = cloudCardBody(body);
    reachCard_ =
        new SectionCard(QString(), materialIcon("network_check", palette::primary()), body);
    column->addWidget(reachCard_);
    restBody_ = cloudCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("Cloud REST"),
                                      materialIcon("cloud", palette::primary()), body));
    wsBody_ = cloudCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("Cloud WebSocket"),
                                      materialIcon("swap_horiz", palette::primary()), body));
    deltaBody_ = cloudCardBody(body);
    column->addWidget(new SectionCard(QStringLiteral("Delta pull (cloud → local)"),
                                      materialIcon("download", palette::primary()), body));
    column->addStretch(1);

    // Connects one source to one member. `held` refers to a member of this section, so capturing
    // it by reference stays valid after the constructor ends. `draw` takes no value: it reads the
    // member, which is why the member is assigned first.
    auto follow = [this](auto& watch, auto& held, auto draw) {
        using F = std::decay_t<decltype(held)>;
        // A source that is not set gets a single draw from the member's initial value, so its card
        // is not left blank.
        if (!watch) {
            draw();
            return;
        }
        watch(this, [this, &held, draw](const F& face) {
            held = face;
            draw();
        });
    };
    follow(sources_.connectivity, reach_, [this] { drawReach(texts()); });
    // The REST card combines two sources that arrive independently, so either one redraws the
    // whole card.
    follow(sources_.endpoints, endpoints_, [this] { drawRest(texts()); });
    follow(sources_.signedIn, signedIn_, [this] { drawRest(texts()); });
    follow(sources_.cloudWs, ws_, [this] { drawWs(texts()); });
    follow(sources_.deltaPull, delta_, [this] { fillDeltaPullBlock(deltaBody_, delta_, texts()); });
    reachCard_->setTitle(uiText(texts(), "watch.cloud.reachTitle"));
}

const ServerLocalizations& CloudSection::texts() const {
    // Static because a reference to it is returned; a plain local would be gone by the time the
    // caller reads it.
    static const ServerLocalizationsUz kFallback;
    return sources_.texts ? sources_.texts() : kFallback;
}

// Uses the texts it is given rather than texts(). The other three card titles are fixed strings,
// so reachCard_ is the one card kept for retitling.
void CloudSection::retext(const ServerLocalizations& texts) {
    reachCard_->setTitle(uiText(texts, "watch.cloud.reachTitle"));
    drawReach(texts);
    drawRest(texts);
    drawWs(texts);
    fillDeltaPullBlock(deltaBody_, delta_, texts);
}

// Starts from an empty body, so repeated updates do not pile up rows. The badge is added first
// with the attention colour, which the loading state keeps; loading and error end with the badge
// alone, as there is no value to show rows for.
void CloudSection::drawReach(const ServerLocalizations& texts) {
    clearLayout(reachBody_);
    auto* badge = new StatusBadge(QString(), palette::attention());
    badge->setObjectName("reachBadge");
    reachBody_->addWidget(badge, 0, Qt::AlignLeft);
    if (reach_.isLoading()) {
        badge->setText(QStringLiteral("Probe..."));
        return;
    }
    if (reach_.isError()) {
        badge->setText(errorText(texts, reach_.error));
        badge->setColour(palette::error());
        return;
    }
    const ConnectivityState& state = reach_.value;
    // There is no default case: a status added later needs its own case here, or its badge stays
    // without text.
    switch (state.status) {
        case ConnectivityStatus::online:
            badge->setText(QStringLiteral("online"));
            badge->setColour(palette::running());
            break;
        case ConnectivityStatus::offline:
            badge->setText(QStringLiteral("offline"));
            badge->setColour(palette::error());
            break;
        case ConnectivityStatus::unknown:
            badge->setText(QStringLiteral("unknown"));
            badge->setColour(palette::inactive());
            break;
    }
    reachBody_->addWidget(new KvRow(uiText(texts, "watch.cloud.lastProbe"), timeText(state.at)));
    // The row appears when a latency was measured. The count is printed as it stands, so 42 reads
    // "42 ms".
    if (state.latency)
        reachBody_->addWidget(
            new KvRow(QStringLiteral("Latency"),
                      QStringLiteral("%1 ms").arg(static_cast<qlonglong>(state.latency->count()))));
    // An empty error text is treated like no error, which avoids a label with nothing beside it.
    if (state.error && !state.error->empty())
        reachBody_->addWidget(
            new KvRow(uiText(texts, "watch.errorLabel"), shownError(texts, *state.error)));
}

// Draws two independent halves: the addresses from endpoints_, then the sign-in badge from
// signedIn_. Neither waits for the other, so a spinner above can stand over a finished badge
// below.
void CloudSection::drawRest(const ServerLocalizations& texts) {
    clearLayout(restBody_);
    if (endpoints_.isLoading()) {
        auto* spinner = new QProgressBar;
        spinner->setObjectName("restLoading");
        // A range from 0 to 0 makes the bar run without showing progress.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setMaximumHeight(6);
        restBody_->addWidget(spinner);
    } else if (endpoints_.isError()) {
        auto* badge = new StatusBadge(errorText(texts, endpoints_.error), palette::error());
        badge->setObjectName("restError");
        restBody_->addWidget(badge, 0, Qt::AlignLeft);
    } else {
        auto* base =
            new KvRow(QStringLiteral("Base URL"), QString::fromStdString(endpoints_.value.baseUrl));
        base->setObjectName("baseUrlRow");
        restBody_->addWidget(base);
        // A missing address and an empty one both read as "— (off)".
        const auto& ws = endpoints_.value.wsUrl;
        auto* wsRow =
            new KvRow(QStringLiteral("WS URL"),
                      ws && !ws->empty() ? QString::fromStdString(*ws) : QStringLiteral("— (off)"),
                      ws && !ws->empty());
        wsRow->setObjectName("wsUrlRow");
        restBody_->addWidget(wsRow);
    }
    auto* auth = new StatusBadge(QString(), palette::attention());
    auth->setObjectName("authBadge");
    if (signedIn_.isLoading()) {
        auth->setText(QStringLiteral("Auth init..."));
    } else if (signedIn_.isError()) {
        auth->setText(QStringLiteral("Auth: ") + shownError(texts, signedIn_.error));
        // The presence of the value decides, not its text: an empty string would still show
        // "Logged in: ", while no value means not signed in.
        auth->setColour(palette::error());
    } else if (signedIn_.value) {
        auth->setText(QStringLiteral("Logged in: ") + QString::fromStdString(*signedIn_.value));
        auth->setColour(palette::running());
    } else {
        auth->setText(uiText(texts, "watch.cloud.notSignedIn"));
        auth->setColour(palette::inactive());
    }
    restBody_->addWidget(auth, 0, Qt::AlignLeft);
}

void CloudSection::drawWs(const ServerLocalizations& texts) {
    clearLayout(wsBody_);
    auto* badge = new StatusBadge(QString(), palette::attention());
    badge->setObjectName("cloudWsBadge");
    wsBody_->addWidget(badge, 0, Qt::AlignLeft);
    if (ws_.isLoading()) {
        badge->setText(uiText(texts, "watch.cloud.wsConnecting"));
        return;
    }
    // This is the watch itself failing, so there is no status or time to show. A connection that
    // reports CloudWsStatus::error is an ordinary value and is drawn below with its rows.
    if (ws_.isError()) {
        badge->setText(errorText(texts, ws_.error));
        badge->setColour(palette::error());
        return;
    }
    badge->setText(cloudWsStatusName(ws_.value.status));
    badge->setColour(cloudWsColour(ws_.value.status));
    // Tested apart from the status, so an error text is shown even while the status is, for
    // example, connecting.
    if (ws_.value.error && !ws_.value.error->empty())
        wsBody_->addWidget(
            new KvRow(uiText(texts, "watch.lastError"), shownError(texts, *ws_.value.error)));
    wsBody_->addWidget(new KvRow(uiText(texts, "watch.cloud.statusTime"), timeText(ws_.value.at)));
}

}  // namespace kelmor::ui
