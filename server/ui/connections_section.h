// The connections and limits sections: the devices holding a WebSocket to the LAN server right
// now, one tile each, and the limits the LAN server works under. The count badge, the tiles and
// the "currently connected" row all read the one watched connection list, so they agree.
#pragma once

#include "server/core/config/server_config.h"
#include "server/core/services/connection_registry.h"
#include "server/ui/section.h"
#include "server/ui/section_feeds.h"

#include <functional>
#include <vector>

class QFrame;
class QVBoxLayout;

namespace kelmor::ui {

class SectionCard;
class StatusBadge;

using ConnectionList = std::vector<ClientConnection>;

struct ConnectionsSources {
    std::function<const ServerLocalizations&()> texts;
    Watch<Face<ConnectionList>> connections;
};

// "09:05:03": the local clock time of `at`.
QString clockText(const DateTime& at);
// The tile's title of a role: the localised name of a known one, else the role text.
QString roleTitle(const ServerLocalizations& texts, const std::string& role);

class ConnectionsSection : public Section {
    Q_OBJECT
public:
    explicit ConnectionsSection(ConnectionsSources sources, QWidget* parent = nullptr);
    void retext(const ServerLocalizations& texts) override;
    StatusBadge* countBadge() const { return badge_; }

private:
    void draw(const ServerLocalizations& texts);
    const ServerLocalizations& texts() const;

    ConnectionsSources sources_;
    SectionCard* card_;
    StatusBadge* badge_;
    QVBoxLayout* body_;
    Face<ConnectionList> list_;
};

struct LimitationsSources {
    std::function<const ServerLocalizations&()> texts;
    // The LAN server's request limiter as it is configured.
    int bucketCapacity = 0;
    double refillPerSecond = 0;
    Watch<Face<ConnectionList>> connections;
    Watch<Face<ServerConfig>> config;
};

class LimitationsSection : public Section {
    Q_OBJECT
public:
    explicit LimitationsSection(LimitationsSources sources, QWidget* parent = nullptr);
    void retext(const ServerLocalizations& texts) override;

private:
    void drawRate(const ServerLocalizations& texts);
    void drawConcurrency(const ServerLocalizations& texts);
    void drawLifecycle(const ServerLocalizations& texts);
    const ServerLocalizations& texts() const;

    LimitationsSources sources_;
    SectionCard* lifecycleCard_;
    QVBoxLayout* rateBody_;
    QVBoxLayout* concurrencyBody_;
    QVBoxLayout* lifecycleBody_;
    Face<ConnectionList> list_;
    Face<ServerConfig> config_;
};

}  // namespace kelmor::ui
