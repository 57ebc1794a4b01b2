// The cloud refused the signed-in account (401 or 403). Callers tell a refusal apart from
// other failures by this type.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor {

class CloudRefusedException : public std::runtime_error {
public:
    CloudRefusedException(int statusCode, std::string path)
        : std::runtime_error("CloudRefusedException(" + std::to_string(statusCode) + " " + path +
                             ")"),
          statusCode_(statusCode), path_(std::move(path)) {}

    int statusCode() const { return statusCode_; }
    const std::string& path() const { return path_; }

private:
    int statusCode_;
    std::string path_;
};

}  // namespace kelmor
