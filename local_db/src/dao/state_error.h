// The error a data-access operation raises for a row that is missing where it needs one, or
// present where none may be ("Order o1 not found", "Order o1 already exists"). Callers tell it
// apart by its type and pass the message on unchanged; the order routes answer it with 404.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor::db {

class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kelmor::db
