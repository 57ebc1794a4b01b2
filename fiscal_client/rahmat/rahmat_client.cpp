/*
 * Sends calls to the Rahmat service and folds their outcomes into a RahmatResponse. Without a 2xx
 * answer, errorResponse builds the failure; otherwise parseBody, extractData and a model's
 * fromJson turn the body into a record. Both operation calls share the coroutine template
 * operation, whose Answer type says where the record lies and how to read it. refusedByModule is
 * set only from the module's own error shape, so that a caller can tell a refusal from an answer
 * that could not be used.
 */
#include "fiscal_client/rahmat/rahmat_client.h"

#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "fiscal_client/core/json_text_form.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kRahmatLog{"rahmat_client"};

constexpr const char* kContragentsPath = "/api/v1/contragents";
constexpr const char* kOperationsPath = "/api/v1/operations";
// Answers and requests are outside text in a log line; long ones are cut.
constexpr std::size_t kLoggedBytes = 8192;

std::string forLog(std::string_view text) {
    return escapeForLog(text, kLoggedBytes);
}

// The body as JSON; none (and a warning) when it is not JSON.
std::optional<OrderedJson> parseBody(const std::string& body) {
    OrderedJson parsed = parseJsonOrDiscarded(body);
    if (parsed.is_discarded()) {
        kRahmatLog.warning("javob JSON emas: " + forLog(body));
        return std::nullopt;
    }
    return parsed;
}

// "success" false, or an integer "code" other than 0 and 200.
bool isErrorBody(const OrderedJson& object) {
    const auto success = object.find("success");
    // Only a JSON false decides here; a missing "success", a null or the text "false" leaves the
    // verdict to "code".
    if (success != object.end() && success->is_boolean() && !success->get<bool>()) return true;
    const auto code = object.find("code");
    if (code == object.end()) return false;
    if (code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        return value != 0 && value != 200;
    }
    if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        return value != 0 && value != 200;
    }
    // A code given as text or as a fraction, such as "500" or 500.5, does not mark an error.
    return false;
}

// A body that is not JSON, or is a list or a bare value, is unusable but no refusal.
bool isModuleErrorBody(const std::optional<OrderedJson>& body) {
    return body && body->is_object() && isErrorBody(*body);
}

// The answer's data: none for an error body; "data" when the object has it, else the object;
// any other JSON as it is. Null stands for none.
OrderedJson extractData(const std::optional<OrderedJson>& body) {
    // nullptr becomes a JSON null, which fails the callers' is_object test like any other unusable
    // answer.
    if (!body) return nullptr;
    if (body->is_object()) {
        // Tested before "data" is looked at, so {"success": false, "data": {...}} gives null and
        // its data is never taken for a result.
        if (isErrorBody(*body)) return nullptr;
        const auto data = body->find("data");
        // A "data" that is present but null gives null; the outer object is not used in its place.
        return data != body->end() ? *data : *body;
    }
    return *body;
}

std::string kindName(const std::optional<OrderedJson>& body) {
    if (!body) return "text";
    switch (body->type()) {
        case OrderedJson::value_t::array: return "list";
        case OrderedJson::value_t::string: return "text";
        case OrderedJson::value_t::boolean: return "boolean";
        case OrderedJson::value_t::null: return "null";
        case OrderedJson::value_t::object: return "object";
        default: return "number";
    }
}

// What the answer says went wrong, for failure messages.
std::string serverErrorText(const std::optional<OrderedJson>& body) {
    if (!body || !body->is_object()) return "kutilmagan javob (" + kindName(body) + ")";
    std::vector<std::string> parts;
    // Indexing a const object requires the key to exist, hence the test first.
    if (body->contains("code"))
        parts.push_back("code=" + jsonTextForm((*body)["code"]).value_or("null"));
    if (auto message = textFormAt(*body, "message"); message && !message->empty()) {
        parts.push_back(*message);
    }
    // Only non-empty text under "data" is quoted; an object or a list there adds nothing to the
    // message.
    if (const auto data = body->find("data");
        data != body->end() && data->is_string() && !data->get_ref<const std::string&>().empty()) {
        parts.push_back(data->get<std::string>());
    }
    if (parts.empty()) return "kutilmagan javob";
    // The parts "code=5", "no paper" and "E1" become "code=5 | no paper | E1".
    std::string out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i)
        out += " | " + parts[i];
    return out;
}

// For an answer that arrived with a 2xx status but could not be used; errorResponse handles the
// calls that did not get that far.
template <class T>
RahmatResponse<T> failResponse(std::string message, FiscalCallOutcome outcome,
                               bool refusedByModule) {
    kRahmatLog.warning(forLog(message));
    return RahmatResponse<T>{.success = false,
                             .message = std::move(message),
                             .outcome = outcome,
                             .refusedByModule = refusedByModule};
}

// A call that got no 2xx answer: no answer at all, a redirect (never followed) or an error
// status. The message is the answer's body when it has one, else our own words: never the
// network layer's text, which carries the whole address.
template <class T>
RahmatResponse<T> errorResponse(const LoopbackHttpRequest& request,
                                const LoopbackHttpResult& result, const std::string& label,
                                const std::string* sent) {
    std::string message;
    bool refused = false;
    // Must come first: without an answer there is no status or body for the later branches to
    // judge.
    if (!result.answered()) {
        message = result.failure;
    } else if (result.status >= 300 && result.status < 400) {
        message = request.method + " " + request.path + ": redirect (HTTP " +
                  std::to_string(result.status) + ") not followed";
    } else if (!result.body.empty()) {
        // The caller receives the whole body as the message; only the log line is cut.
        message = result.body;
        const OrderedJson body = parseJsonOrDiscarded(result.body);
        // An error status alone is no refusal: an HTML page under HTTP 500 leaves this false,
        // while {"message": "shift closed"} sets it.
        refused = body.is_object() &&
                  (isErrorBody(body) || textFormAt(body, "message").value_or("") != "");
    } else {
        message = request.method + " " + request.path + ": HTTP " + std::to_string(result.status);
    }
    std::string line = label + " error \u2014 " + message;
    // The request body joins the log line only; the message handed back does not carry it.
    if (sent) line += " | sent=" + *sent;
    kRahmatLog.warning(forLog(line));
    return RahmatResponse<T>{.success = false,
                             .message = std::move(message),
                             .outcome = result.outcome,
                             .refusedByModule = refused};
}

template <class T> RahmatResponse<T> succeeded(T data) {
    return RahmatResponse<T>{.success = true, .data = std::move(data)};
}

// Tells operation how to handle a shift answer: Record is the result type, select picks the object
// to read and read builds the record from it. ReceiptAnswer has the same members, so a new kind of
// answer needs just these.
struct ShiftAnswer {
    using Record = RahmatShiftInfo;
    static constexpr const char* kind = "shift";
    // The module may wrap the shift in "shiftData"; anything there but an object is not an
    // answer this client knows.
    static const OrderedJson& select(const OrderedJson& data) {
        const auto inner = data.find("shiftData");
        if (inner == data.end()) return data;
        // Caught by the outer handler of operation, which answers a failure with refusedByModule
        // left false.
        if (!inner->is_object()) throw std::runtime_error("\"shiftData\" is not an object");
        // Refers into data without copying, so the caller must keep data alive while the result is
        // in use; operation holds it in a local.
        return *inner;
    }
    static Record read(const OrderedJson& object) { return RahmatShiftInfo::fromJson(object); }
};

struct ReceiptAnswer {
    using Record = RahmatReceiptResult;
    static constexpr const char* kind = "receipt";
    static const OrderedJson& select(const OrderedJson& data) { return data; }
    static Record read(const OrderedJson& object) { return RahmatReceiptResult::fromJson(object); }
};

// Sends one operation and reads its answer as Answer says. http and baseUrl are references held
// across the suspension, so the RahmatClient must live until the call ends; the request is taken
// by value and lives in the coroutine frame.
template <class Answer>
QCoro::Task<RahmatResponse<typename Answer::Record>> operation(const LoopbackHttpClient& http,
                                                               const std::string& baseUrl,
                                                               RahmatOperationRequest request) {
    using Record = typename Answer::Record;
    const std::string type = std::to_string(request.moduleOperationType);
    const std::string kind = Answer::kind;
    // Stays notDelivered while the request is being encoded, so an exception there reports that
    // nothing was sent. After send it holds the real outcome, which later failures report.
    FiscalCallOutcome reached = FiscalCallOutcome::notDelivered;
    std::string unexpected;
    try {
        const std::string sent = encodeJson(request.toJson());
        kRahmatLog.fine("\u2192 POST " + baseUrl + kOperationsPath + " type=" + type +
                        " body=" + sent);
        const LoopbackHttpRequest call{.method = "POST", .path = kOperationsPath, .body = sent};
        const LoopbackHttpResult result = co_await http.send(call);
        reached = result.outcome;
        if (!result.successful()) {
            co_return errorResponse<Record>(call, result, "operation_" + type, &sent);
        }
        kRahmatLog.fine("\u2190 [" + std::to_string(result.status) + "] " + forLog(result.body));
        const std::optional<OrderedJson> body = parseBody(result.body);
        const OrderedJson data = extractData(body);
        // Refusals, bodies that are not JSON, lists and bare values all end here;
        // isModuleErrorBody then separates the refusals from the rest.
        if (!data.is_object()) {
            co_return failResponse<Record>("operation " + type + ": " + serverErrorText(body),
                                           reached, isModuleErrorBody(body));
        }
        const OrderedJson& object = Answer::select(data);
        std::optional<Record> record;
        std::string parseError;
        // Caught apart from the outer handler, so the failure message names the kind of record
        // that could not be read.
        try {
            record = Answer::read(object);
        } catch (const std::exception& e) {
            parseError = e.what();
        }
        if (!record) {
            kRahmatLog.severe("parse xato (" + kind + "): " + parseError);
            // Not a refusal: the module answered without an error, and only the record was
            // unreadable. reached tells the caller that the operation may have taken effect.
            co_return failResponse<Record>(kind + " parse xato: " + parseError, reached, false);
        }
        co_return succeeded(std::move(*record));
    } catch (const std::exception& e) {
        unexpected = e.what();
    }
    kRahmatLog.severe("kutilmagan xato (" + kind + "): " + unexpected, unexpected);
    co_return RahmatResponse<Record>{
        .success = false, .message = "kutilmagan xato: " + unexpected, .outcome = reached};
}

}  // namespace

// baseUrl_ is declared before http_ and therefore initialised first; with the members swapped,
// http_ would be built from a string that does not exist yet.
RahmatClient::RahmatClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts)
    : baseUrl_(normaliseBaseUrl(baseUrl)),
      http_(baseUrl_, timeouts,
            {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}}) {
}

std::string RahmatClient::normaliseBaseUrl(std::string_view baseUrl) {
    std::string_view url = trimWhitespace(baseUrl);
    // Slashes go before the suffix test, or it would miss a trailing one: "host/api/v1//" becomes
    // "host/api/v1" and then "host".
    while (url.ends_with('/'))
        url.remove_suffix(1);
    if (url.ends_with("/api/v1")) url.remove_suffix(std::string_view("/api/v1").size());
    return std::string(url);
}

QCoro::Task<RahmatResponse<RahmatContragentInfo>> RahmatClient::getContragents(bool refresh) {
    kRahmatLog.fine("\u2192 GET " + baseUrl_ + kContragentsPath +
                    " refresh=" + (refresh ? "true" : "false"));
    const LoopbackHttpRequest call{
        .method = "GET", .path = kContragentsPath, .query = refresh ? "refresh=1" : ""};
    const LoopbackHttpResult result = co_await http_.send(call);
    if (!result.successful()) {
        co_return errorResponse<RahmatContragentInfo>(call, result, "getContragents", nullptr);
    }
    kRahmatLog.fine("\u2190 [" + std::to_string(result.status) + "] " + forLog(result.body));
    const std::optional<OrderedJson> body = parseBody(result.body);
    const OrderedJson data = extractData(body);
    // Points into data, a local that outlives each use below.
    const OrderedJson* object = nullptr;
    // The contragents may come as one object or as a list, of which the first entry is taken. An
    // empty list, or one whose first entry is not an object, is a failure.
    if (data.is_object()) {
        object = &data;
    } else if (data.is_array() && !data.empty() && data.front().is_object()) {
        object = &data.front();
    }
    if (!object) {
        co_return failResponse<RahmatContragentInfo>("GetContragents: " + serverErrorText(body),
                                                     FiscalCallOutcome::answered,
                                                     isModuleErrorBody(body));
    }
    co_return succeeded(RahmatContragentInfo::fromJson(*object));
}

QCoro::Task<RahmatResponse<RahmatShiftInfo>>
RahmatClient::operationWithShiftInfo(RahmatOperationRequest request) {
    // The operation type in the request is not compared with the answer to be read; the caller has
    // to pair them.
    co_return co_await operation<ShiftAnswer>(http_, baseUrl_, std::move(request));
}

QCoro::Task<RahmatResponse<RahmatReceiptResult>>
RahmatClient::operationWithReceipt(RahmatOperationRequest request) {
    co_return co_await operation<ReceiptAnswer>(http_, baseUrl_, std::move(request));
}

}  // namespace kelmor
