// Why a unit of work refused what it was asked. The feature services throw these, never an
// answer of a face: the LAN server turns each kind into its HTTP status in one place
// (server/rest/refusal_answers.cpp), and another face may turn it into a notice. A refusal
// changes nothing: it is thrown before the write, or inside the write's transaction, which it
// undoes.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace kelmor {

class Refusal : public std::exception {
public:
    explicit Refusal(std::string message);
    // `details`, when not null, must be a JSON object: keys the caller may show or act on
    // ("code", the ids a conflict names).
    Refusal(std::string message, const OrderedJson& details);

    const std::string& message() const { return message_; }
    // The details object, or null when there are none.
    const OrderedJson* details() const { return details_.get(); }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::shared_ptr<const OrderedJson> details_;
};

// The request itself is wrong: a value missing, malformed or out of range.
class RequestInvalid : public Refusal {
public:
    using Refusal::Refusal;
};

// What the request names does not exist.
class RecordNotFound : public Refusal {
public:
    using Refusal::Refusal;
};

// The caller may not do this: a missing permission, an unknown authorizing employee.
class NotPermitted : public Refusal {
public:
    using Refusal::Refusal;
};

// What is stored does not allow it now: a closed session, a cancelled order, a taken id.
class StateConflict : public Refusal {
public:
    using Refusal::Refusal;
};

// The record changed since the caller read it: the version it expected is not the stored one.
class StaleVersion : public Refusal {
public:
    StaleVersion(std::string message, std::int64_t expected, std::int64_t actual);
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    std::int64_t expected_;
    std::int64_t actual_;
};

// Something the request needs cannot be reached now (the cloud, a device).
class ServiceUnavailable : public Refusal {
public:
    using Refusal::Refusal;
};

}  // namespace kelmor
