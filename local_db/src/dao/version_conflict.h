// The error of a versioned update whose expected version is not the stored one. Nothing was
// written. The order and table routes answer it with 412 and both versions. Light on purpose:
// services and routes include it without the data-access classes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelmor::db {

class VersionConflict : public std::runtime_error {
public:
    // entity: "order" or "table". what(): "VersionConflict(order:5f1c, expected=3, actual=4)".
    VersionConflict(std::string entity, std::string id, std::int64_t expected, std::int64_t actual);

    const std::string& entity() const { return entity_; }
    const std::string& id() const { return id_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    std::string entity_;
    std::string id_;
    std::int64_t expected_;
    std::int64_t actual_;
};

}  // namespace kelmor::db
