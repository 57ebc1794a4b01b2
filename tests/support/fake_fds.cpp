/*
 * Serves a fiscal drive's HTTP calls from state held in memory. The listener passes each request
 * to answer(), which sends what handle() decides: control paths come first, then the request is
 * recorded, matched to a call by its path, and met with a scripted answer or with ownAnswer(),
 * which works on the state. A receipt goes through the calls in order: GetTXID stores it,
 * Challenge issues a nonce, RegisterTXID checks the hash of key and nonce and stores a result, and
 * SyncReceipts lowers the unsent count. The public methods touch the same state without a lock, so
 * they belong on the thread that handles the requests.
 */
#include "tests/support/fake_fds.h"

#include "tests/support/one_request_listener.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>

namespace kelmor::test {

namespace {

using FdsJson = nlohmann::ordered_json;

// What follows the prefix in the path is the drive's id: "/FiscalDrive/Info/FM1" gives the call
// "Info" and the id "FM1".
struct FdsRoute {
    const char* prefix;
    const char* call;
};

// Longest prefixes first: "/FiscalDrive/Info/" must not take the fiscal memory's path.
constexpr FdsRoute kFdsRoutes[] = {
    {"/FiscalDrive/FiscalMemory/Info/", fds_call::kFiscalMemory},
    {"/FiscalDrive/Receipt/GetTXID/", fds_call::kGetTxId},
    {"/FiscalDrive/Receipt/RegisterTXID/", fds_call::kRegister},
    {"/FiscalDrive/State/Sync/", fds_call::kStateSync},
    {"/DataBase/Files/Sync/FullReceipts/", fds_call::kSyncReceipts},
    {"/FiscalDrive/Info/", fds_call::kInfo},
    {"/POS/Lock/", fds_call::kLock},
    {"/POS/Challenge/", fds_call::kChallenge},
};

// The digits come out in lower case, so a hash compared with this as text has to be lower-case
// too.
std::string fdsSha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// White space is dropped before decoding, so "0a 1B" and "0A1B" give the same two bytes. Empty
// text gives an empty array, not none.
std::optional<QByteArray> fdsHexBytes(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    // Two digits make a byte, so a single one left at the end is dropped: "ABC" decodes to the one
    // byte AB.
    if (digits.size() % 2 == 1) digits.pop_back();
    for (const char c : digits) {
        // Checked here because QByteArray::fromHex skips characters that are not hex digits
        // instead of failing.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return QByteArray::fromHex(QByteArray::fromStdString(digits));
}

// Decodes %XX sequences and nothing else: "a%20b" becomes "a b", while "a+b" keeps its plus sign.
std::string percentDecoded(const std::string& text) {
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// Splits first and decodes afterwards, so an encoded "&" inside a value does not cut it:
// "a=1&b=x%26y" gives "1" for a and "x&y" for b. A part without "=" is skipped, and of a repeated
// name the last value stays.
std::map<std::string, std::string> queryItems(const std::string& query) {
    std::map<std::string, std::string> items;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        // After the last "&" find() returns npos, which min() turns into the end of the text, so
        // the last pair needs no case of its own.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            items[percentDecoded(pair.substr(0, eq))] = percentDecoded(pair.substr(eq + 1));
        }
        if (end == query.size()) break;
        start = end + 1;
    }
    return items;
}

// The reason phrase follows the range of the status, not its exact value: 401, 404 and 409 are all
// sent as "Bad Request", so a client has to go by the number.
QByteArray fdsAnswerBytes(const FakeFdsAnswer& a) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                      (a.status < 300   ? "OK"
                       : a.status < 500 ? "Bad Request"
                                        : "Error") +
                      "\r\n";
    out += "Content-Type: " + a.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += a.body;
    return QByteArray::fromStdString(out);
}

std::string fdsNowText() {
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

}  // namespace

// A fault wins over "status" and "body", and close is looked at before lost and hang. Without a
// fault the default is 200 with an empty text. The spec must be an object, since value() throws
// for other JSON types.
FakeFdsAnswer FakeFdsAnswer::fromJson(const FdsJson& spec) {
    if (spec.value("close", false)) return close();
    if (spec.value("lost", false)) return lost();
    if (spec.value("hang", false)) return hang();
    return text(spec.value("status", 200), spec.value("body", std::string()));
}

class FakeFds::Impl {
public:
    // The handler captures this; the listener is the last member, so the members its handler uses
    // are constructed before it.
    explicit Impl(quint16 port)
        : listener("fake FDS", port,
                   [this](const QPointer<QTcpSocket>& socket, const FakeRequest& request) {
                       answer(socket, request);
                   }) {
        devices = FdsJson::array({FdsJson{{"ReaderName", "ACS ACR39U ICC Reader 0"},
                                          {"FactoryID", kFactoryId},
                                          {"ATR", "3B:8F:80:01"},
                                          {"AppletVersion", "0327"}}});
    }

    // handle() runs before the socket is looked at, so a request whose client has gone still
    // counts and still changes the drive's state.
    void answer(const QPointer<QTcpSocket>& socket, const FakeRequest& request) {
        const FakeFdsAnswer a = handle(request);
        if (!socket) return;
        switch (a.kind) {
            case FakeFdsAnswer::Kind::hang: return;
            case FakeFdsAnswer::Kind::lost:
            // Both kinds look alike to the client, a connection cut without an answer. They differ
            // in handle(), which does the call's work for lost and not for close.
            case FakeFdsAnswer::Kind::close: socket->abort(); return;
            case FakeFdsAnswer::Kind::respond:
                socket->write(fdsAnswerBytes(a));
                // Closes once the pending bytes are written, so it can follow write() directly
                // without cutting the answer short.
                socket->disconnectFromHost();
                return;
        }
    }

    FakeFdsAnswer handle(const FakeRequest& request) {
        // The control paths return before anything is recorded or counted, so a test that polls
        // the state does not alter it.
        if (request.path == "/__control/state") {
            return FakeFdsAnswer::json(200, state().dump());
        }
        if (request.path == "/__control/configure") return configure(request.body);
        received.push_back(request);
        // Requests refused here or for an unknown path are in received but not in counts, which
        // holds recognised calls alone.
        if (request.method != "POST") return FakeFdsAnswer::text(405, "POST kerak");

        std::string call;
        std::string id;
        if (request.path == "/FiscalDrive/List") {
            call = fds_call::kList;
        } else {
            for (const FdsRoute& route : kFdsRoutes) {
                if (request.path.starts_with(route.prefix)) {
                    call = route.call;
                    id = request.path.substr(std::string_view(route.prefix).size());
                    break;
                }
            }
        }
        if (call.empty()) return FakeFdsAnswer::text(404, "Not Found");
        ++counts[call];
        // Runs after the count and before the script is read, so a hook can still set the state or
        // the scripted answer that this very request will meet.
        if (hook) hook(call, request);
        if (auto& queue = scripts[call]; !queue.empty()) {
            FakeFdsAnswer a = queue.front();
            queue.pop_front();
            // A scripted respond, hang or close stands in for the call's work, and the state stays
            // as it was. For lost the work is done and its answer thrown away: a lost RegisterTXID
            // leaves the receipt registered though the client never hears of it.
            if (a.kind != FakeFdsAnswer::Kind::lost) return a;
            ownAnswer(call, id, request);
            return a;
        }
        return ownAnswer(call, id, request);
    }

    FakeFdsAnswer ownAnswer(const std::string& call, const std::string& id,
                            const FakeRequest& request) {
        // List carries no drive id, so it has to be answered before the id is checked.
        if (call == fds_call::kList) return FakeFdsAnswer::json(200, devices.dump());
        // One segment only: an id that left it is not a drive of this service.
        if (id.find('/') != std::string::npos || !knows(percentDecoded(id))) {
            return FakeFdsAnswer::text(404, "FM topilmadi");
        }
        const auto query = queryItems(request.query);
        if (call == fds_call::kInfo) return info();
        if (call == fds_call::kFiscalMemory) return fiscalMemory();
        if (call == fds_call::kLock) return lock(query);
        if (call == fds_call::kChallenge) return challenge();
        if (call == fds_call::kGetTxId) return getTxId(request.body);
        if (call == fds_call::kRegister) return registerTxId(request, query);
        if (call == fds_call::kStateSync) return FakeFdsAnswer::text(200, "");
        // SyncReceipts is the one call left at this point. A call added to the routes needs its
        // own case above, or it would be answered as a sync.
        return syncReceipts(query);
    }

    // The list may be whatever JSON a test has set, so its shape is checked step by step. A value
    // that is no array knows no drive, and an entry without a text "FactoryID" matches nothing.
    bool knows(const std::string& id) const {
        if (!devices.is_array()) return false;
        return std::any_of(devices.begin(), devices.end(), [&](const FdsJson& d) {
            return d.is_object() && d.contains("FactoryID") && d["FactoryID"].is_string() &&
                   d["FactoryID"].get<std::string>() == id;
        });
    }

    // An override changes the report alone. lock() and registerTxId() go by the key, so a drive
    // reported as unlocked can still refuse a second key.
    bool reportedPosLocked() const { return posLockedOverride.value_or(key.has_value()); }
    bool reportedPosAuth() const { return posAuthOverride.value_or(key.has_value()); }

    FakeFdsAnswer info() const {
        return FakeFdsAnswer::json(200, FdsJson{{"AppletVersion", "0327"},
                                                {"TerminalID", kTerminalId},
                                                {"Locked", false},
                                                {"POSLocked", reportedPosLocked()},
                                                {"POSAuth", reportedPosAuth()},
                                                {"SyncChallenge", "00"},
                                                {"JCREVersion", "3.0.4"}}
                                            .dump());
    }

    // The time of the first unsent receipt can be left over from an earlier batch, so it is shown
    // only while unsent is above 0. registerTxId() is what sets it: after setUnsent(5) on a new
    // drive the count is 5 and the time is empty.
    FakeFdsAnswer fiscalMemory() const {
        const FdsJson zero{{"Sale", 0}, {"Refund", 0}};
        return FakeFdsAnswer::json(
            200, FdsJson{{"TerminalID", kTerminalId},
                         {"ReceiptSeq", seq},
                         {"FirstUnacknowledgedReceiptTime", unsent > 0 ? firstUnsentAt : ""},
                         {"LastOperationTime", ""},
                         {"ReceiptsCount", unsent},
                         {"ZReportsCount", 0},
                         {"CashAccomulator", zero},
                         {"CardAccomulator", zero},
                         {"VATAccomulator", zero}}
                     .dump());
    }

    FakeFdsAnswer lock(const std::map<std::string, std::string>& query) {
        const auto it = query.find("SecretKey");
        // 64 characters of key followed by the 64 hex digits of their SHA-256 make 128.
        if (it == query.end() || it->second.size() != 128) {
            return FakeFdsAnswer::text(400, "SecretKey noto'g'ri");
        }
        const std::string candidate = it->second.substr(0, 64);
        // The hash here is over the key's 64 characters as text. registerTxId() hashes the bytes
        // those digits stand for instead, so the two must not share one input.
        if (fdsSha256Hex(QByteArray::fromStdString(candidate)) != it->second.substr(64)) {
            return FakeFdsAnswer::text(400, "SecretKey xeshi mos emas");
        }
        // Binding the same key again succeeds and counts as another lock, so a client can repeat a
        // bind whose answer was lost. A different key gets 409, and the first one stays.
        if (key && *key != candidate) return FakeFdsAnswer::text(409, "POS allaqachon bog'langan");
        key = candidate;
        ++locks;
        return FakeFdsAnswer::text(200, "");
    }

    FakeFdsAnswer challenge() {
        QByteArray bytes(16, '\0');
        // Four 32-bit numbers fill exactly the 16 bytes of the array.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
        // Replaces a challenge not yet used, so only the newest one can be answered. It is kept in
        // plain hex whatever form is sent.
        lastChallenge = bytes.toHex().toStdString();
        std::string sent = *lastChallenge;
        if (messy) {
            std::transform(sent.begin(), sent.end(), sent.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
            // The 32 digits go out in four groups of 8, parted by a blank, a line break and two
            // blanks, 36 characters in all. A client has to strip them before decoding.
            sent = sent.substr(0, 8) + " " + sent.substr(8, 8) + "\n" + sent.substr(16, 8) + "  " +
                   sent.substr(24);
        }
        issued.push_back(sent);
        return FakeFdsAnswer::text(200, sent);
    }

    FakeFdsAnswer getTxId(const std::string& body) {
        // With exceptions off, broken JSON gives a discarded value, which is no object and so gets
        // the 400 below.
        const FdsJson parsed = FdsJson::parse(body, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("Items")) {
            return FakeFdsAnswer::text(400, "Chek JSON noto'g'ri");
        }
        char txid[32];
        // The first id is "TX0000000001". The same body sent twice gets two ids, because nothing
        // compares receipts.
        std::snprintf(txid, sizeof txid, "TX%010d", ++txids);
        receipts[txid] = parsed;
        return FakeFdsAnswer::text(200, txid);
    }

    FakeFdsAnswer registerTxId(const FakeRequest& request,
                               const std::map<std::string, std::string>& query) {
        FakeFdsRegistration reg;
        const auto it = query.find("TXID");
        reg.txid = it == query.end() ? "" : it->second;
        reg.auth = request.header("X-POS-Auth");
        // A challenge is used up as soon as an answer to it is checked, right or wrong, so a
        // failed attempt needs a new one. A request without the header, or to an unbound drive,
        // leaves it in place.
        if (key && reg.auth && lastChallenge) {
            const auto keyBytes = fdsHexBytes(*key);
            const auto nonce = fdsHexBytes(*lastChallenge);
            // For a key of 64 hex digits this hashes 48 bytes, 32 of key and then 16 of nonce. A
            // key that is not hex can be bound, but then no answer is valid.
            reg.authValid = keyBytes && nonce && fdsSha256Hex(*keyBytes + *nonce) == *reg.auth;
            lastChallenge.reset();  // one use
        }
        // Stored before the checks, so refused attempts are listed too, with registered still
        // false.
        registrationsSeen.push_back(reg);
        FakeFdsRegistration& seen = registrationsSeen.back();
        if (!receipts.contains(reg.txid)) return FakeFdsAnswer::text(400, "TXID topilmadi");
        // An unbound drive registers without looking at the header.
        if (key && !seen.authValid) return FakeFdsAnswer::text(401, "AUTHFAIL: X-POS-Auth xato");
        seen.registered = true;
        auto done = results.find(reg.txid);
        // A TXID registered before gets its stored result again, with the same number and sign,
        // and neither seq nor unsent moves. That makes a retry after a lost answer harmless.
        if (done == results.end()) {
            ++seq;
            // Set only when the count leaves 0, so the time stays that of the oldest receipt in
            // the batch.
            if (unsent == 0) firstUnsentAt = fdsNowText();
            ++unsent;
            char sign[24];
            // Receipt 1 gets the sign "300000000001".
            std::snprintf(sign, sizeof sign, "%012lld", 300000000000LL + seq);
            FdsJson result{{"TerminalID", kTerminalId},
                           {"ReceiptSeq", seq},
                           {"DateTime", fdsNowText()},
                           {"FiscalSign", sign},
                           {"QRCodeURL", std::string("https://ofd.test/check?t=") + kTerminalId +
                                             "&r=" + std::to_string(seq) + "&s=" + sign}};
            done = results.emplace(reg.txid, std::move(result)).first;
        }
        return FakeFdsAnswer::json(200, done->second.dump());
    }

    FakeFdsAnswer syncReceipts(const std::map<std::string, std::string>& query) {
        int asked = 32;
        if (const auto it = query.find("ItemsCount"); it != query.end()) {
            asked = std::atoi(it->second.c_str());
        }
        // With 40 unsent and no "ItemsCount", 32 are sent and 8 stay for the next call. A negative
        // count, or text that atoi() reads as 0, sends nothing.
        const int sent = std::max(0, std::min(unsent, asked));
        unsent -= sent;
        FdsJson items = FdsJson::array();
        // At most three items are listed, numbered from 1 in each answer; the full number is in
        // "SuccessfulsCount".
        for (int i = 0; i < std::min(sent, 3); ++i) {
            items.push_back(FdsJson{{"TerminalID", kTerminalId},
                                    {"ReceiptSeq", i + 1},
                                    {"CloseTime", fdsNowText()},
                                    {"StatusText", "OK"}});
        }
        return FakeFdsAnswer::json(
            200, FdsJson{{"SuccessfulsCount", sent}, {"Items", std::move(items)}}.dump());
    }

    // Keys missing from the body leave their settings as they are, so a test can change one thing
    // at a time.
    FakeFdsAnswer configure(const std::string& body) {
        const FdsJson c = FdsJson::parse(body, nullptr, false);
        if (!c.is_object()) return FakeFdsAnswer::text(400, "configure: JSON object kerak");
        if (c.contains("devices")) devices = c["devices"];
        // The outer optional tells whether the key is there, the inner one is the new override. A
        // missing key changes nothing, true or false forces the report, and null clears the
        // override.
        const auto flag = [&](const char* name) -> std::optional<std::optional<bool>> {
            if (!c.contains(name)) return std::nullopt;
            if (c[name].is_boolean()) return std::optional<bool>(c[name].get<bool>());
            return std::optional<bool>();
        };
        if (const auto v = flag("posLocked")) posLockedOverride = *v;
        if (const auto v = flag("posAuth")) posAuthOverride = *v;
        if (c.contains("unsent")) unsent = c["unsent"].get<int>();
        if (c.contains("challengeStyle")) messy = c["challengeStyle"] == "messy";
        if (c.contains("script") && c["script"].is_object()) {
            for (const auto& [call, answers] : c["script"].items()) {
                std::deque<FakeFdsAnswer>& queue = scripts[call];
                // The new answers replace those still waiting for this call; an empty list brings
                // back the drive's own answers. Calls not named keep their queues.
                queue.clear();
                for (const FdsJson& a : answers)
                    queue.push_back(FakeFdsAnswer::fromJson(a));
            }
        }
        return FakeFdsAnswer::json(200, "{}");
    }

    // "registrations" lists attempts while "registeredCount" counts distinct TXIDs, so a repeated
    // registration raises the first and not the second.
    FdsJson state() const {
        FdsJson regs = FdsJson::array();
        for (const FakeFdsRegistration& r : registrationsSeen) {
            regs.push_back(FdsJson{{"txid", r.txid},
                                   {"auth", r.auth ? FdsJson(*r.auth) : FdsJson(nullptr)},
                                   {"authValid", r.authValid},
                                   {"registered", r.registered}});
        }
        FdsJson calls = FdsJson::object();
        for (const auto& [name, n] : counts)
            calls[name] = n;
        FdsJson paths = FdsJson::array();
        for (const FakeRequest& r : received)
            paths.push_back(r.path);
        return FdsJson{{"boundKey", key ? FdsJson(*key) : FdsJson(nullptr)},
                       {"lockCount", locks},
                       {"counts", calls},
                       {"registrations", regs},
                       {"registeredCount", static_cast<int>(results.size())},
                       {"unsent", unsent},
                       {"paths", paths}};
    }

    std::function<void(const std::string&, const FakeRequest&)> hook;
    FdsJson devices;
    std::optional<bool> posLockedOverride;
    std::optional<bool> posAuthOverride;
    bool messy = false;
    std::map<std::string, std::deque<FakeFdsAnswer>> scripts;
    std::map<std::string, int> counts;
    std::vector<FakeRequest> received;
    // Set by lock() and never cleared or changed afterwards, so a bound drive stays bound for its
    // whole life.
    std::optional<std::string> key;
    int locks = 0;
    std::optional<std::string> lastChallenge;  // the last one handed out, in plain hex
    std::vector<std::string> issued;
    int txids = 0;
    std::map<std::string, FdsJson> receipts;
    // The answers already given, by TXID; registerTxId() repeats them for retries.
    std::map<std::string, FdsJson> results;
    std::vector<FakeFdsRegistration> registrationsSeen;
    std::int64_t seq = 0;
    int unsent = 0;
    std::string firstUnsentAt;
    // Last, so that it goes first: no request reaches a half-destroyed drive.
    OneRequestListener listener;
};

FakeFds::FakeFds(quint16 port) : impl_(std::make_unique<Impl>(port)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FakeFds::~FakeFds() = default;

quint16 FakeFds::port() const {
    return impl_->listener.port();
}

std::string FakeFds::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void FakeFds::setDevices(nlohmann::ordered_json devices) {
    impl_->devices = std::move(devices);
}

void FakeFds::setPosLocked(std::optional<bool> locked) {
    impl_->posLockedOverride = locked;
}

void FakeFds::setPosAuth(std::optional<bool> auth) {
    impl_->posAuthOverride = auth;
}

void FakeFds::setUnsent(int count) {
    impl_->unsent = count;
}

void FakeFds::setMessyChallenges(bool messy) {
    impl_->messy = messy;
}

void FakeFds::script(const std::string& call, std::vector<FakeFdsAnswer> answers) {
    impl_->scripts[call].assign(answers.begin(), answers.end());
}

void FakeFds::onRequest(std::function<void(const std::string&, const FakeRequest&)> hook) {
    impl_->hook = std::move(hook);
}

// Refers to the live list, which grows with later requests, so a reference to one element may not
// outlast the next request.
const std::vector<FakeRequest>& FakeFds::requests() const {
    return impl_->received;
}

// Looks the name up without inserting it, so asking for a call never received adds no zero entry
// to state().
int FakeFds::count(const std::string& call) const {
    const auto it = impl_->counts.find(call);
    return it == impl_->counts.end() ? 0 : it->second;
}

const std::optional<std::string>& FakeFds::boundKey() const {
    return impl_->key;
}

int FakeFds::lockCount() const {
    return impl_->locks;
}

const std::vector<FakeFdsRegistration>& FakeFds::registrations() const {
    return impl_->registrationsSeen;
}

const std::map<std::string, nlohmann::ordered_json>& FakeFds::receipts() const {
    return impl_->receipts;
}

int FakeFds::registeredCount() const {
    return static_cast<int>(impl_->results.size());
}

const std::vector<std::string>& FakeFds::challenges() const {
    return impl_->issued;
}

nlohmann::ordered_json FakeFds::state() const {
    return impl_->state();
}

void FakeFds::stop() {
    impl_->listener.stop();
}

}  // namespace kelmor::test
