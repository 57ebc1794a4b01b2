/*
 * Turns a snapshot of the watched states into plain values: pills, banners and an uptime text.
 * Nothing is kept between calls and no widget is touched, so a caller can compute a fresh list and
 * compare it with the last one through the views' operator==. The order of the checks is the order
 * of the returned items, and a state that is not ready mostly adds no item, the fiscal pill being
 * the exception.
 */
#include "server/ui/status_view_model.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/palette.h"

namespace kelmor::ui {

namespace {

QColor statusAmber() {
    return QColor(0xFF, 0xA0, 0x00);  // amber, shade 700
}

}  // namespace

// Pills come out in a fixed order: LAN, cloud, fiscal. Each group adds at most one, and the cloud
// or the fiscal pill can be missing, so look a pill up by its name, not by its index.
std::vector<PillView> statusPills(const StatusInputs& in, const ServerLocalizations& texts) {
    std::vector<PillView> pills;
    switch (in.lan.phase) {
        case LanServerState::Phase::starting:
            pills.push_back({"lanPill", uiText(texts, "pill.lan.starting"), palette::attention()});
            break;
        case LanServerState::Phase::listening:
            pills.push_back(
                {"lanPill",
                 fill(uiText(texts, "pill.lan.listening"), "port", QString::number(in.lan.port)),
                 palette::running()});
            break;
        case LanServerState::Phase::failed:
            pills.push_back({"lanPill", uiText(texts, "pill.lan.failed"), palette::error()});
            break;
    }
    // A settled session without a value wins over connectivity: signed out but online gives only
    // the signed-out pill. While the session is not ready, connectivity decides, and with neither
    // ready there is no cloud pill.
    if (in.session.isReady() && !in.session.value) {
        // Answering is not being in step: without a session nothing reaches the cloud.
        pills.push_back({"cloudPill", uiText(texts, "pill.cloud.signedOut"), palette::attention()});
    } else if (in.connectivity.isReady()) {
        const ConnectivityState& state = in.connectivity.value;
        switch (state.status) {
            case ConnectivityStatus::unknown:
                pills.push_back(
                    {"cloudPill", uiText(texts, "pill.cloud.unknown"), palette::inactive()});
                break;
            case ConnectivityStatus::online:
                // Latency is optional even when online: a count of 42 fills the "ms" placeholder
                // with "42", and without one the plain online text is used.
                if (state.latency) {
                    pills.push_back({"cloudPill",
                                     fill(uiText(texts, "pill.cloud.latency"), "ms",
                                          QString::number(state.latency->count())),
                                     palette::running()});
                } else {
                    pills.push_back(
                        {"cloudPill", uiText(texts, "pill.cloud.online"), palette::running()});
                }
                break;
            case ConnectivityStatus::offline:
                pills.push_back(
                    {"cloudPill", uiText(texts, "pill.cloud.offline"), palette::error()});
                break;
        }
    }
    // With tax integration on, the fiscal pill always shows: a value that is not ready gets the
    // "..." text instead of being left out as the cloud pill is.
    if (in.taxIntegration) {
        if (in.fiscalOnline.isReady()) {
            pills.push_back(in.fiscalOnline.value
                                ? PillView{"fiscalPill", "Fiskal: online", palette::running()}
                                : PillView{"fiscalPill", "Fiskal: offline", palette::error()});
        } else {
            pills.push_back({"fiscalPill", "Fiskal: ...", palette::attention()});
        }
    }
    return pills;
}

// The three checks are independent, so a server that is both signed out and offline gets two
// banners here, whereas statusPills lets the signed-out case hide connectivity.
std::vector<BannerView> cloudBanners(const StatusInputs& in, const ServerLocalizations& texts) {
    std::vector<BannerView> banners;
    if (in.session.isReady() && !in.session.value) {
        banners.push_back({BannerKind::signIn, uiText(texts, "banner.signIn"), palette::attention(),
                           "warning", uiText(texts, "banner.signIn.action"), "bolt"});
    }
    const bool offline =
        in.connectivity.isReady() && in.connectivity.value.status == ConnectivityStatus::offline;
    const bool wsFailed = in.cloudWs.isReady() && in.cloudWs.value.status == CloudWsStatus::error;
    // Both failures share one banner. Offline decides the wording when both hold, so a socket
    // error gets its own text only while connectivity does not report offline.
    if (offline || wsFailed) {
        banners.push_back({BannerKind::cloudUnreachable,
                           uiText(texts, offline ? "banner.offline" : "banner.wsError"),
                           statusAmber(),
                           "cloud_off",
                           {},
                           {}});
    }
    if (in.updater.isReady() && in.updater.value.phase == UpdatePhase::readyToApply) {
        // A missing version becomes empty text; the banner still appears.
        const QString version = QString::fromStdString(in.updater.value.version.value_or(""));
        if (in.updatesInstallable) {
            banners.push_back({BannerKind::updateReady,
                               fill(uiText(texts, "banner.update"), "version", version),
                               palette::information(), "system_update",
                               uiText(texts, "banner.update.action"), "system_update"});
        } else {
            // An install that cannot succeed is not offered: the banner tells how to get it.
            banners.push_back({BannerKind::updateReady,
                               fill(uiText(texts, "banner.update.manual"), "version", version),
                               palette::information(),
                               "system_update",
                               {},
                               {}});
        }
    }
    return banners;
}

// Fractions of a second are cut first, then leading zero units are dropped while inner ones stay:
// 7205 s gives 7205 / 3600 = 2, (7205 / 60) % 60 = 0 and 7205 % 60 = 5, so "2h 0m 5s". Hours do
// not roll over into days: 90000 s is "25h 0m 0s".
QString formatUptime(std::chrono::microseconds elapsed) {
    const long long total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const long long hours = total / 3600;
    const long long minutes = (total / 60) % 60;
    const long long seconds = total % 60;
    if (hours != 0) return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    if (total / 60 != 0) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
    return QStringLiteral("%1s").arg(seconds);
}

}  // namespace kelmor::ui
