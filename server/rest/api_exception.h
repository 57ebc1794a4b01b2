// The refusal a route handler raises: the error envelope turns it into a problem+json answer
// with its status, title, detail and extension keys.
#pragma once

#include "core/utils/json_fwd.h"

#include <exception>
#include <memory>
#include <string>

namespace kelmor {

class ApiException : public std::exception {
public:
    // `extensions`, when given, must be a JSON object; its keys are added to the problem body.
    ApiException(int status, std::string title, std::string detail);
    ApiException(int status, std::string title, std::string detail, const OrderedJson& extensions);

    static ApiException badRequest(std::string detail);
    static ApiException unauthorized(std::string detail);
    static ApiException forbidden(std::string detail);
    static ApiException notFound(std::string detail);
    static ApiException conflict(std::string detail);
    static ApiException conflict(std::string detail, const OrderedJson& extensions);
    static ApiException preconditionFailed(std::string detail);
    static ApiException preconditionFailed(std::string detail, const OrderedJson& extensions);
    static ApiException locked(std::string detail);
    static ApiException locked(std::string detail, const OrderedJson& extensions);
    static ApiException tooManyRequests(std::string detail);
    static ApiException internal(std::string detail);

    int status() const { return status_; }
    const std::string& title() const { return title_; }
    const std::string& detail() const { return detail_; }
    // The extension object, or null when there is none.
    const OrderedJson* extensions() const { return extensions_.get(); }

    const char* what() const noexcept override { return detail_.c_str(); }

private:
    int status_;
    std::string title_;
    std::string detail_;
    std::shared_ptr<const OrderedJson> extensions_;
};

}  // namespace kelmor
