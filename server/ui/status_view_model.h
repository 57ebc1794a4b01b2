// What the status screen's app bar and banner column show, worked out from the watched states
// alone, so that the choice of pills and banners is one function of its inputs.
#pragma once

#include "server/ui/status_screen_sources.h"

#include <QColor>
#include <QString>

#include <chrono>
#include <vector>

namespace kelmor {

class ServerLocalizations;

namespace ui {

// The last value of each input, as the screen holds it.
struct StatusInputs {
    LanServerState lan;
    Followed<ConnectivityState> connectivity;
    Followed<CloudWsState> cloudWs;
    SessionState session;
    bool taxIntegration = false;
    Followed<bool> fiscalOnline;
    Followed<UpdaterState> updater;
    bool updatesInstallable = true;
};

struct PillView {
    QString name;  // object name: "lanPill", "cloudPill", "fiscalPill"
    QString text;
    QColor colour;
    bool operator==(const PillView&) const = default;
};

enum class BannerKind { signIn, cloudUnreachable, updateReady };

struct BannerView {
    BannerKind kind;
    QString text;
    QColor colour;
    QString icon;    // the icon's ligature name
    QString action;  // empty: no button
    QString actionIcon;
    bool operator==(const BannerView&) const = default;
};

std::vector<PillView> statusPills(const StatusInputs& in, const ServerLocalizations& texts);
std::vector<BannerView> cloudBanners(const StatusInputs& in, const ServerLocalizations& texts);

// "3h 0m 5s", "1m 1s", "59s": whole parts, truncated.
QString formatUptime(std::chrono::microseconds elapsed);

}  // namespace ui
}  // namespace kelmor
