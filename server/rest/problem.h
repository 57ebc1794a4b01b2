// problem+json answers: the error body every refusal of the LAN API carries.
#pragma once

#include "server/rest/http_response.h"

#include "core/utils/json_fwd.h"

#include <string>

namespace kelmor {

class ApiException;

// {"type":"about:blank","title","status","detail","instance"} and then the extension keys; an
// extension key equal to one of the five replaces that value.
std::string problemBody(int status, const std::string& title, const std::string& detail,
                        const std::string& instance, const OrderedJson* extensions = nullptr);

// The problem answer with "content-type": "application/problem+json".
HttpResponse problemResponse(int status, const std::string& title, const std::string& detail,
                             const std::string& instance, const OrderedJson* extensions = nullptr);
HttpResponse problemResponse(const ApiException& e, const std::string& instance);

}  // namespace kelmor
