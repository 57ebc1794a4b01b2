// A profile cache in memory: nothing cached until a test or the start-up sets it.
#pragma once

#include "server/core/services/profile_cache.h"

#include <nlohmann/json.hpp>

namespace kelmor {

class InMemoryProfileCache : public ProfileCache {
public:
    nlohmann::ordered_json readBranches() const override {
        return branches_.is_array() ? branches_ : nlohmann::ordered_json::array();
    }
    std::optional<nlohmann::ordered_json> readSettings() const override {
        if (!settings_.is_object()) return std::nullopt;
        return settings_;
    }

    void setBranches(nlohmann::ordered_json branches) { branches_ = std::move(branches); }
    void setSettings(nlohmann::ordered_json settings) { settings_ = std::move(settings); }

private:
    nlohmann::ordered_json branches_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json settings_;
};

} // namespace kelmor
