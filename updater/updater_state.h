// What the updater knows at a moment: its phase, the newer version it found and the last
// check's failure. Values are immutable; a change makes a new one.
#pragma once

#include <optional>
#include <string>

namespace kelmor {

enum class UpdatePhase { idle, checking, downloading, readyToApply, error };

const char* updatePhaseName(UpdatePhase phase);

struct UpdaterState {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<std::string> version;  // the newer version found
    int progressPercent = 0;             // 0..100
    std::optional<std::string> error;    // the text of the last check's failure

    bool operator==(const UpdaterState&) const = default;

    // The given phase and percentage (else the old one) with the old version; never an error.
    UpdaterState copyWith(UpdatePhase newPhase,
                          std::optional<int> newProgress = std::nullopt) const {
        return UpdaterState{newPhase, version, newProgress.value_or(progressPercent), std::nullopt};
    }
};

}  // namespace kelmor
