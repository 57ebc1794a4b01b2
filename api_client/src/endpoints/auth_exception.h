// A sign-in or token refresh that failed; the status is 0 when the answer carried none.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor {

class AuthException : public std::runtime_error {
public:
    AuthException(int statusCode, std::string message)
        : std::runtime_error("AuthException(" + std::to_string(statusCode) + "): " + message),
          statusCode_(statusCode), message_(std::move(message)) {}

    int statusCode() const { return statusCode_; }
    const std::string& message() const { return message_; }

private:
    int statusCode_;
    std::string message_;
};

}  // namespace kelmor
