// The cloud section: whether the cloud answers, which endpoints are configured and who is signed
// in, the cloud WebSocket and the delta pull. It has no controls; each card is redrawn as soon as
// its source changes.
#pragma once

#include "server/core/ports/cloud_ws_state.h"
#include "server/core/services/connectivity_service.h"
#include "server/ui/delta_pull_block.h"
#include "server/ui/section.h"
#include "server/ui/section_feeds.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

class QVBoxLayout;

namespace kelmor::ui {

struct CloudEndpoints {
    std::string baseUrl;
    std::optional<std::string> wsUrl;  // none: no cloud WebSocket configured
};

struct CloudSources {
    std::function<const ServerLocalizations&()> texts;
    Watch<Face<ConnectivityState>> connectivity;
    Watch<Face<CloudEndpoints>> endpoints;
    // The signed-in profile's full name; none while nobody is signed in.
    Watch<Face<std::optional<std::string>>> signedIn;
    Watch<Face<CloudWsState>> cloudWs;
    Watch<Face<DeltaPullView>> deltaPull;
};

class CloudSection : public Section {
    Q_OBJECT
public:
    explicit CloudSection(CloudSources sources, QWidget* parent = nullptr);
    void retext(const ServerLocalizations& texts) override;

private:
    void drawReach(const ServerLocalizations& texts);
    void drawRest(const ServerLocalizations& texts);
    void drawWs(const ServerLocalizations& texts);
    const ServerLocalizations& texts() const;

    CloudSources sources_;
    class SectionCard* reachCard_;
    QVBoxLayout* reachBody_;
    QVBoxLayout* restBody_;
    QVBoxLayout* wsBody_;
    QVBoxLayout* deltaBody_;
    Face<ConnectivityState> reach_;
    Face<CloudEndpoints> endpoints_;
    Face<std::optional<std::string>> signedIn_;
    Face<CloudWsState> ws_;
    Face<DeltaPullView> delta_;
};

}  // namespace kelmor::ui
