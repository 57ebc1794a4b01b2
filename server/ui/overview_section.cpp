/*
 * Shows the LAN server's state and addresses, the cloud session, and the card for stopping the
 * server. Configuration and LAN state both rebuild the server card, and the session rebuilds its
 * own. The ticker rewrites just the uptime value, so the rows are not recreated at every tick.
 * Values are stored before drawing, so retext() can redraw everything in another language without
 * asking the sources again.
 */
#include "server/ui/overview_section.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/card_body.h"
#include "server/ui/server_control_card.h"
#include "server/ui/status_view_model.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

// Built on first use and kept until the program ends, so texts_ can point to it from construction
// on.
const ServerLocalizations& overviewDefaultTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

// row() finds the row by this object name, and showUptime() depends on that for "uptime".
KvRow* overviewRow(QVBoxLayout* body, const QString& key, const QString& label,
                   const QString& value, bool monospace = false) {
    auto* row = new KvRow(label, value, monospace);
    row->setObjectName("row." + key);
    body->addWidget(row);
    return row;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// now_ starts from the clock, so the uptime can be worked out before the first tick. The cards are
// made before the watches start, because the callbacks draw into them.
OverviewSection::OverviewSection(OverviewSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), texts_(&overviewDefaultTexts()),
      now_(DateTime::now()) {
    setObjectName("OverviewSection");
    QVBoxLayout* column = scrollingSectionColumn(this, "OverviewPage");

    QWidget* serverBody = cardBodyColumn("serverBody");
    serverBody_ = static_cast<QVBoxLayout*>(serverBody->layout());
    serverBadge_ = new StatusBadge({}, palette::attention());
    serverBadge_->setObjectName("serverBadge");
    serverCard_ =
        new SectionCard({}, materialIcon("dns", palette::primary()), serverBody, serverBadge_);
    column->addWidget(serverCard_);

    QWidget* sessionBody = cardBodyColumn("sessionBody");
    sessionBody_ = static_cast<QVBoxLayout*>(sessionBody->layout());
    sessionCard_ =
        new SectionCard({}, materialIcon("verified_user", palette::primary()), sessionBody);
    column->addWidget(sessionCard_);

    control_ = new ServerControlCard(sources_.stopServer);
    column->addWidget(control_);
    column->addStretch(1);

    if (sources_.config) {
        sources_.config(this, [this](const Followed<ServerConfig>& config) {
            config_ = config;
            renderServer();
        });
    }
    if (sources_.lanServer) {
        sources_.lanServer(this, [this](const LanServerState& lan) {
            lan_ = lan;
            renderServer();
        });
    }
    if (sources_.session) {
        sources_.session(this, [this](const SessionState& session) {
            session_ = session;
            renderSession();
        });
    }
    // A tick can come while the configuration is still pending; showUptime() then finds no row and
    // does nothing, but now_ is kept for the next drawing.
    if (sources_.ticker) {
        sources_.ticker(this, [this](const DateTime& now) {
            now_ = now;
            showUptime();
        });
    }
    retext(*texts_);
}

// The control card holds its own texts and is passed the new ones; the other two cards are redrawn
// from the stored values.
void OverviewSection::retext(const ServerLocalizations& texts) {
    texts_ = &texts;
    serverCard_->setTitle(uiText(texts, "overview.server.title"));
    sessionCard_->setTitle(uiText(texts, "overview.session.title"));
    control_->retext(texts);
    renderServer();
    renderSession();
}

// Looks only at widgets lying directly in the two bodies, which is where overviewRow puts them.
// Spacers and the badge's line layout have no widget, so the cast gives null and they are skipped.
KvRow* OverviewSection::row(const QString& key) const {
    for (QVBoxLayout* body : {serverBody_, sessionBody_}) {
        for (int i = 0; i < body->count(); ++i) {
            auto* row = qobject_cast<KvRow*>(body->itemAt(i)->widget());
            if (row && row->objectName() == "row." + key) return row;
        }
    }
    return nullptr;
}

// The badge is set before the configuration is looked at, so it tells the LAN state even while the
// body shows a spinner or an error.
void OverviewSection::renderServer() {
    const ServerLocalizations& texts = *texts_;
    switch (lan_.phase) {
        case LanServerState::Phase::starting:
            serverBadge_->setText(uiText(texts, "pill.lan.starting"));
            serverBadge_->setColour(palette::attention());
            break;
        case LanServerState::Phase::listening:
            serverBadge_->setText(uiText(texts, "overview.server.running"));
            serverBadge_->setColour(palette::running());
            break;
        case LanServerState::Phase::failed:
            serverBadge_->setText(uiText(texts, "pill.lan.failed"));
            serverBadge_->setColour(palette::error());
            break;
    }
    clearCardLayout(serverBody_);
    if (config_.state == Followed<ServerConfig>::State::pending) {
        serverBody_->addWidget(loadingSpinner());
        return;
    }
    if (config_.state == Followed<ServerConfig>::State::failed) {
        auto* error = new QLabel(
            fill(uiText(texts, "overview.configError"), "error", shownError(texts, config_.error)));
        error->setObjectName("configError");
        error->setWordWrap(true);
        error->setTextFormat(Qt::PlainText);
        serverBody_->addWidget(error);
        return;
    }
    const ServerConfig& config = config_.value;
    // Added empty to fix its place at the top; the showUptime() call at the end fills it.
    overviewRow(serverBody_, "uptime", "Uptime", {});
    overviewRow(serverBody_, "bootTime", uiText(texts, "overview.bootTime"),
                q(sources_.startedAt.toLocal().toIsoString()));
    overviewRow(serverBody_, "deviceId", "Device ID", q(config.deviceId), true);
    // This is the configured address. The endpoint row below uses the host and port reported by
    // the LAN state instead.
    overviewRow(serverBody_, "bind", "Bind", q(config.host) + ":" + QString::number(config.port));
    if (lan_.phase == LanServerState::Phase::listening) {
        // Bound to every interface, the server is reached at this machine's LAN addresses:
        // those are what a till is given, never the wildcard.
        std::vector<LanAddress> lan;
        // A failure to read the interfaces must not stop the drawing. It counts as having no
        // addresses, and if no URL results, the row shows the "overview.endpoint.none" text.
        try {
            lan = usableLanAddresses(sources_.interfaces ? sources_.interfaces()
                                                         : systemInterfaces());
        } catch (...) {
            lan.clear();
        }
        const std::vector<QString> urls = reachableUrls(lan_.host, lan_.port, lan);
        overviewRow(serverBody_, "endpoint", "HTTP endpoint",
                    urls.empty() ? uiText(texts, "overview.endpoint.none")
                                 : QStringList(urls.begin(), urls.end()).join('\n'),
                    true);
    }
    overviewRow(serverBody_, "health", "Health check", "GET /health, GET /ready");
    overviewRow(serverBody_, "apiBase", "API base", "/api/v1/pos", true);
    // Without this call the rebuilt row would stay blank until the next tick.
    showUptime();
}

// The row is looked up each time instead of being kept, because renderServer() clears the body and
// a stored pointer could dangle.
void OverviewSection::showUptime() {
    KvRow* uptime = row("uptime");
    if (!uptime) return;
    // A clock set back can make the difference negative, so it is held at zero: started at
    // 5,000,000 and now 3,000,000 microseconds gives -2,000,000, shown as an uptime of 0.
    const std::int64_t elapsed = now_.micros - sources_.startedAt.micros;
    uptime->setValue(formatUptime(std::chrono::microseconds(std::max<std::int64_t>(0, elapsed))));
}

// Every state gets a badge under the same name, "sessionBadge"; only a ready session with a
// profile goes on to the contact rows.
void OverviewSection::renderSession() {
    const ServerLocalizations& texts = *texts_;
    clearCardLayout(sessionBody_);
    // A body emptied by clearCardLayout needs a new line each time; the stretch keeps the badge
    // from filling the width.
    auto badgeRow = [this](StatusBadge* badge) {
        badge->setObjectName("sessionBadge");
        auto* line = new QHBoxLayout;
        line->addWidget(badge);
        line->addStretch(1);
        sessionBody_->addLayout(line);
    };
    if (session_.state == SessionState::State::pending) {
        badgeRow(new StatusBadge(uiText(texts, "overview.session.loading"), palette::attention()));
        return;
    }
    if (session_.state == SessionState::State::failed) {
        badgeRow(new StatusBadge(
            fill(uiText(texts, "common.error"), "error", shownError(texts, session_.error)),
            palette::error()));
        return;
    }
    if (!session_.value) {
        badgeRow(new StatusBadge(uiText(texts, "overview.session.none"), palette::attention()));
        return;
    }
    const ProfileDto& profile = *session_.value;
    const std::string role = systemRoleLabel(profile.roleName, profile.roleDisplayName, texts);
    badgeRow(new StatusBadge(q(profile.fullName) + " \u2022 " + q(role), palette::running()));
    sessionBody_->addSpacing(12);
    // Missing and empty contacts are both left out, so row() gives null for them.
    if (profile.email && !profile.email->empty())
        overviewRow(sessionBody_, "email", "Email", q(*profile.email));
    if (profile.phone && !profile.phone->empty())
        overviewRow(sessionBody_, "phone", uiText(texts, "common.phone"), q(*profile.phone));
}

}  // namespace kelmor::ui
