/*
 * Wraps the calls of the FDS service as coroutines that return an FdsResponse. Most build an
 * FdsCall, send it through sendFdsCall, turn a missing or non-2xx answer into fdsErrorResponse,
 * and then check for status 200 and, where they read it, the body's shape. Calls on one drive
 * first put the factory id into the path and stop there if it does not fit. State is kept between
 * calls in two members: the factory id found by ensureFactoryId and the secret key stored by
 * lockPos, which registerTxId needs for its auth header.
 */
#include "fiscal_client/fds/fds_client.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/path_segment.h"
#include "core/utils/text.h"
#include "fiscal_client/core/json_text_form.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>
#include <utility>

namespace kelmor {

namespace {

const Logger kFdsClientLog{"fds_client"};

constexpr std::size_t kFdsLoggedBytes = 8192;

std::string fdsForLog(std::string_view text) {
    return escapeForLog(text, kFdsLoggedBytes);
}

// Encodes reserved characters too, so a value cannot end its parameter or start another: "a&b=c"
// becomes "a%26b%3Dc".
std::string queryValue(std::string_view value) {
    return QUrl::toPercentEncoding(QByteArray(value.data(), static_cast<qsizetype>(value.size())))
        .toStdString();
}

std::string sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// An answer's body as a text: a JSON text without its quotes, other JSON in its text form,
// anything else as it came.
std::string bodyTextForm(const std::string& body) {
    // The body \"AB12\" with its quotes and the bare body AB12 both give AB12, the second because
    // it does not parse as JSON. An empty body and JSON null both give "", which callers treat as
    // no value.
    if (body.empty()) return "";
    const OrderedJson parsed = parseJsonOrDiscarded(body);
    if (parsed.is_discarded()) return body;
    return jsonTextForm(parsed).value_or("");
}

struct FdsCall {
    std::string label;  // names the call in log lines and failure messages
    std::string path;   // the factory id already encoded into it
    std::string query;
    HttpHeaderList headers;
    std::string body;
};

// No 2xx answer: the message is the answer's body, else the call's label. Never the
// network layer's words, and never the query.
template <class T>
FdsResponse<T> fdsErrorResponse(const FdsCall& call, const LoopbackHttpResult& r) {
    std::string message = r.answered() ? bodyTextForm(r.body) : "";
    kFdsClientLog.warning(call.label + " xato: " + fdsForLog(message));
    // The label is put in only after the log line, so the log shows that the body was empty while
    // the caller still gets a message.
    if (message.empty()) message = call.label;
    return FdsResponse<T>{.success = false, .message = std::move(message), .outcome = r.outcome};
}

// For a 2xx answer that is not usable, by its status or its body. The outcome is passed on as
// answered, so the caller can tell this from a request that never arrived.
template <class T> FdsResponse<T> fdsOwnFailure(const char* message, const LoopbackHttpResult& r) {
    kFdsClientLog.fine(std::string(message) + " [" + std::to_string(r.status) + "] " +
                       fdsForLog(r.body));
    return FdsResponse<T>{.success = false, .message = std::string(message), .outcome = r.outcome};
}

template <class T> FdsResponse<T> fdsSucceeded(T data) {
    return FdsResponse<T>{.success = true, .data = std::move(data)};
}

// The path of a call on one drive: an id that no encoding keeps in one segment is refused
// before anything is sent.
std::optional<std::string> drivePath(std::string_view prefix, const std::string& factoryId) {
    // Turns the exception into an empty optional, so that a bad id reaches the caller as an
    // ordinary failed response.
    try {
        return std::string(prefix) + pathSegment(factoryId);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// No request was made, so there is no transport result to take the outcome from; it is set here to
// notDelivered.
template <class T> FdsResponse<T> badFactoryId(const std::string& label) {
    kFdsClientLog.warning(label + " xato: FactoryID yo'lda ishlatib bo'lmaydi");
    return FdsResponse<T>{
        .success = false, .message = label, .outcome = FiscalCallOutcome::notDelivered};
}

}  // namespace

FdsClient::FdsClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts)
    : baseUrl_([&] {
          std::string_view url = trimWhitespace(baseUrl);
          while (url.ends_with('/'))
              url.remove_suffix(1);
          return std::string(url);
      }()),
      http_(baseUrl_, timeouts) {}

namespace {

// `call` is taken by value so that it lives in this coroutine while the request is under way; the
// path is still needed for the log line afterwards. `http` is a reference and is not used after
// the wait. Only an answered call is logged here on return; failures are logged by
// fdsErrorResponse.
QCoro::Task<LoopbackHttpResult> sendFdsCall(const LoopbackHttpClient& http, FdsCall call) {
    // The path only: a query may hold the secret key.
    kFdsClientLog.fine("\u2192 POST " + call.path);
    LoopbackHttpRequest request{.method = "POST",
                                .path = call.path,
                                .query = call.query,
                                .body = call.body,
                                .headers = call.headers};
    auto sending = http.send(std::move(request));
    LoopbackHttpResult result = co_await std::move(sending);
    if (result.answered()) {
        kFdsClientLog.fine("\u2190 [" + std::to_string(result.status) + "] " + call.path + " " +
                           fdsForLog(result.body));
    }
    co_return result;
}

// Wider than its name: an answered 404 or 302 counts too. Past this test the status is between 200
// and 299, and the callers' own test for 200 then sorts out such as 202 or 204.
bool transportFailed(const LoopbackHttpResult& r) {
    return !r.successful();
}

}  // namespace

// Copies: QCoro 0.8 moves from an lvalue given to co_return, which would empty the member.
QCoro::Task<std::optional<std::string>> FdsClient::ensureFactoryId() {
    // An empty remembered id does not count as known, and the devices are listed again.
    if (factoryId_ && !factoryId_->empty()) co_return std::optional<std::string>(factoryId_);
    auto listing = listDevices();
    const FdsResponse<std::vector<FdsDeviceInfo>> devices = co_await std::move(listing);
    // An empty list is a successful answer but names no drive, so it is handled like a failed
    // call. Nothing is remembered then, and the next call asks again.
    if (devices.success && devices.data && !devices.data->empty()) {
        factoryId_ = devices.data->front().factoryId;
        kFdsClientLog.info("FactoryID avto-aniqlandi: " + fdsForLog(*factoryId_));
        co_return std::optional<std::string>(factoryId_);
    }
    kFdsClientLog.warning("FM qurilmasi topilmadi");
    co_return std::nullopt;
}

// The one call without a factory id in its path, so it can be used to find one. Entries that are
// not objects are skipped, and an empty array is a success with no devices.
QCoro::Task<FdsResponse<std::vector<FdsDeviceInfo>>> FdsClient::listDevices() {
    using R = std::vector<FdsDeviceInfo>;
    const FdsCall call{.label = "ListDevices", .path = "/FiscalDrive/List"};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    const OrderedJson body = parseJsonOrDiscarded(r.body);
    // A body that is not JSON comes back discarded, which is not an array either, so one test
    // covers both cases.
    if (r.status != 200 || !body.is_array()) co_return fdsOwnFailure<R>("Qurilma ro'yxati yo'q", r);
    R devices;
    for (const OrderedJson& entry : body) {
        if (entry.is_object()) devices.push_back(FdsDeviceInfo::fromJson(entry));
    }
    co_return fdsSucceeded(std::move(devices));
}

// `factoryId` is used up in the path before anything is sent. On success the object's fields are
// read by FdsFiscalModuleInfo::fromJson; here only the outer shape is checked.
QCoro::Task<FdsResponse<FdsFiscalModuleInfo>> FdsClient::getInfo(std::string factoryId) {
    using R = FdsFiscalModuleInfo;
    const auto path = drivePath("/FiscalDrive/Info/", factoryId);
    if (!path) co_return badFactoryId<R>("GetInfo");
    const FdsCall call{.label = "GetInfo", .path = *path};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    const OrderedJson body = parseJsonOrDiscarded(r.body);
    if (r.status != 200 || !body.is_object())
        co_return fdsOwnFailure<R>("Info javobi noto'g'ri", r);
    co_return fdsSucceeded(FdsFiscalModuleInfo::fromJson(body));
}

QCoro::Task<FdsResponse<FdsFiscalMemoryInfo>>
FdsClient::getFiscalMemoryInfo(std::string factoryId) {
    using R = FdsFiscalMemoryInfo;
    const auto path = drivePath("/FiscalDrive/FiscalMemory/Info/", factoryId);
    if (!path) co_return badFactoryId<R>("FiscalMemoryInfo");
    const FdsCall call{.label = "FiscalMemoryInfo", .path = *path};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    const OrderedJson body = parseJsonOrDiscarded(r.body);
    // A status of 200 alone is not enough: a list, a plain text or an unreadable body is refused
    // before fromJson gets it.
    if (r.status != 200 || !body.is_object()) {
        co_return fdsOwnFailure<R>("FiscalMemory javobi noto'g'ri", r);
    }
    co_return fdsSucceeded(FdsFiscalMemoryInfo::fromJson(body));
}

// Binds with a key and remembers it only when the module agrees, so a failed attempt leaves an
// earlier key in use. The answer's body is not read on success.
QCoro::Task<FdsResponse<FdsNoData>> FdsClient::lockPos(std::string factoryId,
                                                       std::string secretKey) {
    using R = FdsNoData;
    const auto path = drivePath("/POS/Lock/", factoryId);
    if (!path) co_return badFactoryId<R>("POSLock");
    // The query carries the key itself followed by its hash. It stays out of the log because
    // sendFdsCall and the error messages use only the path, the label and the answer.
    const FdsCall call{.label = "POSLock",
                       .path = *path,
                       .query = "SecretKey=" + queryValue(lockSecretValue(secretKey))};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    if (r.status != 200) co_return fdsOwnFailure<R>("Lock muvaffaqiyatsiz", r);
    // Moved only now, since the key was needed to build the query and must not replace the old one
    // before the 200 is in.
    secretKey_ = std::move(secretKey);
    kFdsClientLog.info("POS FM ga bog'landi: " + fdsForLog(factoryId));
    co_return fdsSucceeded(FdsNoData{});
}

QCoro::Task<FdsResponse<std::string>> FdsClient::getChallenge(std::string factoryId) {
    using R = std::string;
    const auto path = drivePath("/POS/Challenge/", factoryId);
    if (!path) co_return badFactoryId<R>("GetChallenge");
    const FdsCall call{.label = "GetChallenge", .path = *path};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    // The module may send the text quoted or bare; both give the same challenge. An empty result
    // under status 200 is still a failure, as there would be nothing to hash.
    std::string challenge = bodyTextForm(r.body);
    if (r.status != 200 || challenge.empty()) co_return fdsOwnFailure<R>("Challenge olinmadi", r);
    co_return fdsSucceeded(std::move(challenge));
}

// Asks for a new challenge on every call and hashes it with the key. No key, no challenge, or text
// that is not hex each give an empty optional and not an error, leaving the decision to the
// caller.
QCoro::Task<std::optional<HttpHeaderList>> FdsClient::posAuthHeaders(std::string factoryId) {
    if (!hasSecretKey()) co_return std::nullopt;
    // A copy: the key may be replaced by a lock while the challenge is on its way.
    const std::string key = *secretKey_;
    auto asking = getChallenge(std::move(factoryId));
    const FdsResponse<std::string> challenge = co_await std::move(asking);
    if (!challenge.success || !challenge.data) co_return std::nullopt;
    // posAuthDigest throws when hexDecode meets a pair that is not hex, in the key or in the
    // challenge. The exception is stopped here so that it does not leave the coroutine.
    try {
        co_return HttpHeaderList{{"X-POS-Auth", posAuthDigest(key, *challenge.data)}};
    } catch (const std::invalid_argument&) {
        kFdsClientLog.warning("X-POS-Auth hisoblanmadi: challenge yoki kalit hex emas");
    }
    co_return std::nullopt;
}

// Sends the receipt as a JSON body, hence the Content-Type header, and gives back the id as text,
// whether the module wrote it quoted, bare or as a number.
QCoro::Task<FdsResponse<std::string>> FdsClient::getTxId(std::string factoryId,
                                                         FdsReceiptRequest request) {
    using R = std::string;
    const auto path = drivePath("/FiscalDrive/Receipt/GetTXID/", factoryId);
    if (!path) co_return badFactoryId<R>("GetTXID");
    const FdsCall call{.label = "GetTXID",
                       .path = *path,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = encodeJson(request.toJson())};
    kFdsClientLog.fine("GetTXID body=" + fdsForLog(call.body));
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    std::string txid = bodyTextForm(r.body);
    if (r.status != 200 || txid.empty()) co_return fdsOwnFailure<R>("TXID olinmadi", r);
    co_return fdsSucceeded(std::move(txid));
}

// Makes up to two requests in order: the challenge for the auth header, then the registration. The
// header has to be ready first because it belongs to the second request.
QCoro::Task<FdsResponse<FdsReceiptResult>> FdsClient::registerTxId(std::string factoryId,
                                                                   std::string txid) {
    using R = FdsReceiptResult;
    const auto path = drivePath("/FiscalDrive/Receipt/RegisterTXID/", factoryId);
    if (!path) co_return badFactoryId<R>("RegisterTXID");
    // Takes a copy of the id; the path above was already built from it. When no header could be
    // made, value_or gives an empty list and the registration is sent without one.
    auto authenticating = posAuthHeaders(factoryId);
    std::optional<HttpHeaderList> auth = co_await std::move(authenticating);
    const FdsCall call{.label = "RegisterTXID",
                       .path = *path,
                       .query = "TXID=" + queryValue(txid),
                       .headers = auth.value_or(HttpHeaderList{})};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    // The outcome goes along with the error. For this call it matters most: inDoubt means the
    // module may have registered the receipt although no answer came, while notDelivered means it
    // got nothing.
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    const OrderedJson body = parseJsonOrDiscarded(r.body);
    if (r.status != 200 || !body.is_object()) {
        co_return fdsOwnFailure<R>("Register javobi noto'g'ri", r);
    }
    co_return fdsSucceeded(FdsReceiptResult::fromJson(body));
}

QCoro::Task<FdsResponse<FdsNoData>> FdsClient::syncState(std::string factoryId) {
    using R = FdsNoData;
    const auto path = drivePath("/FiscalDrive/State/Sync/", factoryId);
    if (!path) co_return badFactoryId<R>("StateSync");
    const FdsCall call{.label = "StateSync", .path = *path};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    // Any 2xx other than 200 is a failure here too, and the outcome still says that the module
    // answered.
    if (r.status != 200) co_return FdsResponse<R>{.success = false, .outcome = r.outcome};
    co_return fdsSucceeded(FdsNoData{});
}

// Asks for one batch of kSyncBatch items with a single request; there is no loop here, so a
// further batch takes another call.
QCoro::Task<FdsResponse<FdsSyncResult>> FdsClient::syncReceipts(std::string factoryId) {
    using R = FdsSyncResult;
    const auto path = drivePath("/DataBase/Files/Sync/FullReceipts/", factoryId);
    if (!path) co_return badFactoryId<R>("SyncReceipts");
    const FdsCall call{.label = "SyncReceipts",
                       .path = *path,
                       .query = "ItemsCount=" + std::to_string(kSyncBatch)};
    auto sending = sendFdsCall(http_, call);
    const LoopbackHttpResult r = co_await std::move(sending);
    if (transportFailed(r)) co_return fdsErrorResponse<R>(call, r);
    const OrderedJson body = parseJsonOrDiscarded(r.body);
    if (r.status != 200 || !body.is_object())
        co_return fdsOwnFailure<R>("Sync javobi noto'g'ri", r);
    co_return fdsSucceeded(FdsSyncResult::fromJson(body));
}

// Whitespace is removed before pairing, so "0a F F" is read as 0aFF and gives 10 and 255. An empty
// text gives no bytes and does not throw. The position in the exception counts digits after that
// removal, not characters of the original text.
std::vector<std::uint8_t> FdsClient::hexDecode(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    // Gives 0 to 15, or -1 for anything that is not a hex digit; the pair is tested for that
    // before it is combined.
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    // Testing i + 1 keeps the second digit of the pair within the text, and it also holds for an
    // empty text, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("not a hex pair at position " + std::to_string(i));
        }
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167, and the largest pair,
        // "ff", gives 255, which fits one byte.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Hashes the key's characters as they stand, without decoding them as hex, unlike posAuthDigest.
// The hash adds 64 hex digits, so a key of 32 characters gives a text of 96.
std::string FdsClient::lockSecretValue(std::string_view secretKey) {
    const QByteArray text(secretKey.data(), static_cast<qsizetype>(secretKey.size()));
    return std::string(secretKey) + sha256Hex(text);
}

// Decodes both texts and hashes the raw bytes, the key first: "0a" and "ff 01" hash the three
// bytes 0a, ff, 01. Swapping the order or hashing the hex characters would give another digest.
// The result is 64 lowercase hex digits, and invalid hex in either text throws
// std::invalid_argument.
std::string FdsClient::posAuthDigest(std::string_view secretKey, std::string_view challenge) {
    const std::vector<std::uint8_t> key = hexDecode(secretKey);
    const std::vector<std::uint8_t> nonce = hexDecode(challenge);
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(key.size() + nonce.size()));
    bytes.append(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
    bytes.append(reinterpret_cast<const char*>(nonce.data()), static_cast<qsizetype>(nonce.size()));
    return sha256Hex(bytes);
}

}  // namespace kelmor
