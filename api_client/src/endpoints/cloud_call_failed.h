// A cloud call that got an answer the endpoint cannot use: a status it does not accept, or a
// success without the body it needs. The message ends with the status, so that a caller can
// tell a 401 from a 404 by the message alone.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor {

class CloudCallFailed : public std::runtime_error {
public:
    CloudCallFailed(std::string message, int statusCode)
        : std::runtime_error(std::move(message)), statusCode_(statusCode) {}

    // The answer's status; 0 when none came.
    int statusCode() const { return statusCode_; }

private:
    int statusCode_;
};

}  // namespace kelmor
