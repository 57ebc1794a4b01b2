// The error every JSON reader of the domain model raises for input it cannot read: the
// message names the problem; nothing partial is built.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kelmor {

class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(const std::string& message) : std::runtime_error(message) {}
    DecodingError(const std::string& message, std::string path)
        : std::runtime_error(message), path_(std::move(path)) {}

    // Where in the input the bad value sits, outermost key first ("items[0].quantity"); empty
    // when the whole input is at fault. what() stays the bare message, so that callers that
    // show fixed messages (the enumeration ones) get them unchanged.
    const std::string& path() const { return path_; }

    // The message with its location, for logs and error details.
    std::string describe() const {
        return path_.empty() ? std::string(what()) : path_ + ": " + what();
    }

    // Readers of nested values call this while the error travels outwards.
    void prependPath(std::string_view segment) {
        if (path_.empty()) {
            path_ = std::string(segment);
        } else if (path_.front() == '[') {
            path_ = std::string(segment) + path_;
        } else {
            path_ = std::string(segment) + "." + path_;
        }
    }

private:
    std::string path_;
};

}  // namespace kelmor
