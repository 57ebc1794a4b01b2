// What the endpoint classes share: the status and body checks of a read, list reads, and the
// body preview of warnings.
#pragma once

#include "api_client/src/cloud_http_client.h"
#include "api_client/src/cloud_request.h"
#include "api_client/src/endpoints/cloud_call_failed.h"
#include "api_client/src/endpoints/cloud_refused_exception.h"
#include "api_client/src/models/dto_fields_p.h"
#include "core/utils/decoding_error.h"
#include "core/utils/json_values.h"

#include <QCoroTask>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::endpoint {

// `prefix` + the status.
[[noreturn]] void fail(const std::string& prefix, int status);

// The body of a 200 answer that carries one; CloudCallFailed with `prefix` otherwise.
const OrderedJson& okBody(const CloudResponse& response, const std::string& prefix);

// CloudRefusedException naming the path for a 401 or 403.
void throwIfRefused(const CloudResponse& response, const std::string& path);

// The body when it is of the expected kind; DecodingError otherwise.
const OrderedJson& asArray(const OrderedJson& body, std::string_view what);
const OrderedJson& asObject(const OrderedJson& body, std::string_view what);

// GET `path` and read the 200 answer's array element by element (dto::readObjects): one
// element that does not read fails the list. With `refusedPath`, 401 and 403 raise
// CloudRefusedException naming it; any other answer than 200 with a body fails with
// `failure` + the status. The client must outlive the call.
template <class T, class Read>
QCoro::Task<std::vector<T>>
getObjectList(CloudHttpClient& http, std::string path, std::string failure, Read read,
              std::optional<std::string> refusedPath = {}, CloudRequestOptions options = {}) {
    QCoro::Task<CloudResponse> call = http.get(path, std::move(options));
    const CloudResponse r = co_await std::move(call);
    if (refusedPath) throwIfRefused(r, *refusedPath);
    const OrderedJson& body = okBody(r, failure);
    co_return dto::readObjects<T>(asArray(body, path), path, read);
}

// A body for a log line: text as it is, anything else as JSON; at most 400 characters, then
// "…(" + the full length + " chars total)".
std::string preview(const OrderedJson& body);

// The body as the message of a failure: text as it is, anything else as JSON.
std::string bodyText(const OrderedJson& body);

}  // namespace kelmor::endpoint
