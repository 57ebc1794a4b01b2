// The delta pull (cloud → local) as both the cloud and the sync sections show it.
#pragma once

#include "core/utils/date_time.h"
#include "server/ui/section_feeds.h"

#include <optional>
#include <string>

class QVBoxLayout;

namespace kelmor {

class ServerLocalizations;

namespace ui {

struct DeltaPullView {
    std::optional<DateTime> lastAttemptAt;
    std::optional<DateTime> lastSuccessAt;
    std::optional<std::string> skipReason;
    std::optional<std::string> lastError;
    bool running = false;
    bool paused = false;
};

// Fills `body` (emptied first) with the badge (object name "deltaPullBadge") and the rows.
void fillDeltaPullBlock(QVBoxLayout* body, const Face<DeltaPullView>& state,
                        const ServerLocalizations& texts);

}  // namespace ui
}  // namespace kelmor
