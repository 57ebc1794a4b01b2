// A profile cache in memory: nothing cached until a test or the start-up sets it.
#pragma once

#include "server/core/services/profile_cache.h"

#include <nlohmann/json.hpp>

namespace kelmor {

class InMemoryProfileCache : public ProfileCache {
public:
    OrderedJson readBranches() const override {
        return branches_.is_array() ? branches_ : OrderedJson::array();
    }
    std::optional<OrderedJson> readSettings() const override {
        if (!settings_.is_object()) return std::nullopt;
        return settings_;
    }

    void setBranches(OrderedJson branches) { branches_ = std::move(branches); }
    void setSettings(OrderedJson settings) { settings_ = std::move(settings); }

private:
    OrderedJson branches_ = OrderedJson::array();
    OrderedJson settings_;
};

}  // namespace kelmor
