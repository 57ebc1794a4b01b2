// The first section of the status screen: whether the LAN server runs and how terminals reach
// it, under which cloud account the server is signed in, and the card that stops the server.
#pragma once

#include "core/utils/date_time.h"
#include "server/core/config/server_config.h"
#include "server/ui/discovery_section.h"
#include "server/ui/section.h"
#include "server/ui/status_screen_sources.h"

#include <QCoroTask>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace kelmor::ui {

class KvRow;
class SectionCard;
class ServerControlCard;
class StatusBadge;

struct OverviewSources {
    Watch<Followed<ServerConfig>> config;
    Watch<LanServerState> lanServer;
    Watch<SessionState> session;
    DateTime startedAt;
    // The current local time, at once and then every second.
    Watch<DateTime> ticker;
    std::function<QCoro::Task<void>()> stopServer;
    // The machine's network interfaces, for the addresses a till can use; none: the system's.
    std::function<std::vector<InterfaceAddresses>()> interfaces;
};

class OverviewSection : public Section {
    Q_OBJECT
public:
    explicit OverviewSection(OverviewSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    SectionCard* serverCard() const { return serverCard_; }
    SectionCard* sessionCard() const { return sessionCard_; }
    ServerControlCard* controlCard() const { return control_; }
    StatusBadge* serverBadge() const { return serverBadge_; }
    // A row of a card by its key ("uptime", "bootTime", "deviceId", "bind", "endpoint",
    // "health", "apiBase", "email", "phone"); none when the row is not shown.
    KvRow* row(const QString& key) const;

private:
    void renderServer();
    void renderSession();
    void showUptime();

    OverviewSources sources_;
    const ServerLocalizations* texts_;
    Followed<ServerConfig> config_;
    LanServerState lan_;
    SessionState session_;
    DateTime now_;
    SectionCard* serverCard_;
    SectionCard* sessionCard_;
    ServerControlCard* control_;
    StatusBadge* serverBadge_;
    QVBoxLayout* serverBody_;
    QVBoxLayout* sessionBody_;
};

}  // namespace kelmor::ui
