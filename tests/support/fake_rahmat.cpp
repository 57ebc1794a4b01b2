/*
 * Plays a fiscal module over HTTP that opens and closes shifts and numbers receipts. handle()
 * records each request and, in serial mode, queues operations for takeNext(), which serves them
 * one at a time. answerRequest() picks a scripted answer or lets operate() work on the shift,
 * journals the operation, and then replies at once or after a latency. It ends by running the done
 * callback, which in serial mode frees the module for the next waiting operation. The public
 * methods read and change the same state directly.
 */
#include "tests/support/fake_rahmat.h"

#include "tests/support/one_request_listener.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <random>
#include <stdexcept>

namespace kelmor::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kContragentsPath = "/api/v1/contragents";
constexpr const char* kOperationsPath = "/api/v1/operations";

// The terminal and module ids in receipts and shifts are read from this object too, so replacing
// it with setContragents() changes later operations as well.
Json defaultContragents() {
    return Json{{"module_id", "17"},
                {"module_name", "MK Fiskal (test)"},
                {"module_gnk_id", FakeRahmat::kModuleGnkId},
                {"module_gnk_terminalid", FakeRahmat::kTerminalId},
                {"module_terminalid", "EP000000000123"},
                {"mailbox_contragent_name", "Kelmor Test MChJ"},
                {"mailbox_tin", "301234567"},
                {"tradepoint_name", "Test filial"},
                {"tradepoint_address", "Toshkent, Test ko'chasi 1"}};
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return status < 400 ? "OK" : "Error";
    }
}

QByteArray formatAnswer(const FakeRahmatAnswer& a) {
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
    out += "Content-Type: " + a.contentType + "\r\n";
    // Depends on the kind and not on the status, so a 302 of another kind carries no Location.
    if (a.kind == FakeRahmatAnswer::Kind::redirect) out += "Location: " + a.location + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += a.body;
    return QByteArray::fromStdString(out);
}

std::string nowText() {
    return QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
}

// Goes through double and cuts off the fraction: 1500.9 gives 1500. A missing key, or a number
// written as text such as "1500", gives 0.
std::int64_t wholeNumber(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_number() ? static_cast<std::int64_t>(it->get<double>()) : 0;
}

std::string textOf(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A refusal travels with status 200, so a client has to read "success" to tell it from a done
// operation.
FakeRahmatAnswer moduleError(std::string message) {
    return FakeRahmatAnswer::json(200, Json{{"success", false}, {"message", message}}.dump());
}

FakeRahmatAnswer moduleData(Json data) {
    return FakeRahmatAnswer::json(200, Json{{"success", true}, {"data", std::move(data)}}.dump());
}

}  // namespace

class FakeRahmat::Impl {
public:
    // options has to stay the first member: the seed here and the listener's port are read from
    // it, o having been moved from. The same seed and the same order of draws repeat the same
    // latencies.
    explicit Impl(FakeRahmatOptions o)
        : options(std::move(o)), contragents(defaultContragents()), random(options.seed) {
        if (!options.journalPath.empty()) {
            journal.setFileName(QString::fromStdString(options.journalPath));
            // Append keeps the lines of earlier runs. Without a path the file is never opened, and
            // record() then only counts.
            if (!journal.open(QIODevice::WriteOnly | QIODevice::Append)) {
                throw std::runtime_error("fake Rahmat cannot open its journal " +
                                         options.journalPath);
            }
        }
    }

    void handle(QPointer<QTcpSocket> socket, FakeRequest request) {
        // Recorded on arrival, before any queueing, so operations still waiting, or given up by
        // their caller, are listed as well.
        received.push_back(request);
        const bool operation = request.method == "POST" && request.path == kOperationsPath;
        // Only operations queue. Other requests are answered even while an operation is under way.
        if (operation && options.serial) {
            waiting.emplace_back(socket, std::move(request));
            if (!busy) takeNext();
            return;
        }
        answerRequest(socket, request, [] {});
    }

    // The next waiting operation, if the module is free.
    void takeNext() {
        while (!busy && !waiting.empty()) {
            // Taken out of the queue before it is served, because done() can call takeNext() again
            // from inside answerRequest().
            auto [socket, request] = std::move(waiting.front());
            waiting.pop_front();
            // A caller that gave up while it waited is not served.
            if (!socket) continue;
            // Must be set before the call: with no latency done() runs inside it and clears the
            // flag, and setting it afterwards would leave the module busy for good. With a timer
            // the flag stays set, which ends the loop until the reply goes out.
            busy = true;
            answerRequest(socket, request, [this] {
                busy = false;
                takeNext();
            });
        }
    }

    // The operation takes effect and is journalled at once; the latency holds back the reply
    // alone. Each way out must run done or hand it to the reply, or the serial queue would stop.
    void answerRequest(const QPointer<QTcpSocket>& socket, const FakeRequest& request,
                       std::function<void()> done) {
        FakeRahmatAnswer answer;
        if (request.method == "GET" && request.path == kContragentsPath) {
            answer = takeScripted(contragentScript)
                         .value_or(FakeRahmatAnswer::json(200, contragents.dump()));
        } else if (request.method == "POST" && request.path == kOperationsPath) {
            const Json body = Json::parse(request.body, nullptr, false);
            // A scripted answer takes the place of operate(), so no shift or receipt changes, but
            // the operation is still recorded.
            if (auto scripted = takeScripted(operationScript)) {
                answer = std::move(*scripted);
            } else {
                answer = operate(body);
            }
            // A body that is no JSON has no value to write, so its raw text goes into the journal
            // as a string.
            record(body.is_discarded() ? Json(request.body) : body, answer);
        } else {
            answer = FakeRahmatAnswer::text(404, "Not Found");
        }
        switch (answer.kind) {
            // The caller is left without an answer, while the module counts as free and goes on to
            // the next operation.
            case FakeRahmatAnswer::Kind::hang: done(); return;
            case FakeRahmatAnswer::Kind::close:
                if (socket) socket->disconnectFromHost();
                done();
                return;
            default: break;
        }
        const std::chrono::milliseconds latency = nextLatency();
        // Holds its own copies, because it may run long after this method and its arguments are
        // gone.
        auto reply = [socket, answer, done = std::move(done)] {
            send(socket, answer);
            done();
        };
        if (options.latencyTimers) {
            // The handles are kept for as long as the module lives.
            held.push_back(options.latencyTimers->singleShot(latency, std::move(reply)));
            return;
        }
        // Replies within this call, without a turn of the event loop.
        if (latency.count() <= 0) {
            reply();
            return;
        }
        // Qt drops the call if the context object is destroyed first, which matters because done
        // may hold a pointer to this module.
        QTimer::singleShot(latency, listener.context(), std::move(reply));
    }

    std::chrono::milliseconds nextLatency() {
        // Without a larger maximum the latency is fixed, and no number is drawn. With 100 and 300
        // ms each reply waits from 100 to 300 ms, both ends included.
        if (options.latencyMax <= options.latency) return options.latency;
        std::uniform_int_distribution<long long> draw(options.latency.count(),
                                                      options.latencyMax.count());
        return std::chrono::milliseconds(draw(random));
    }

    static void send(const QPointer<QTcpSocket>& socket, const FakeRahmatAnswer& answer) {
        // The caller may have left during the latency. The reply goes on to done() all the same,
        // so the queue moves on.
        if (!socket) return;
        socket->write(formatAnswer(answer));
        socket->disconnectFromHost();
    }

    // Each scripted answer serves one request, in order; none means the script is used up and the
    // module answers by itself.
    static std::optional<FakeRahmatAnswer> takeScripted(std::deque<FakeRahmatAnswer>& script) {
        if (script.empty()) return std::nullopt;
        FakeRahmatAnswer a = std::move(script.front());
        script.pop_front();
        return a;
    }

    // The journal line is on its way to the disk before the module answers.
    void record(const Json& body, const FakeRahmatAnswer& answer) {
        ++operationsReceived;
        if (!journal.isOpen()) return;
        // The time is taken when the module turns to the operation, so in serial mode it can be
        // later than the arrival.
        Json line{{"n", operationsReceived},
                  {"receivedAt",
                   QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()},
                  {"type", body.is_object() && body.contains("module_operation_type")
                               ? body["module_operation_type"]
                               : Json(nullptr)},
                  {"body", body}};
        const Json answered = Json::parse(answer.body, nullptr, false);
        // The sign is noted only for a successful answer that carries a receipt. Shift operations,
        // refusals and answers without a JSON body have a line without it.
        if (answered.is_object() && answered.value("success", false) && answered.contains("data") &&
            answered["data"].is_object() && answered["data"].contains("receipt_gnk_fiscalsign")) {
            line["fiscalSign"] = answered["data"]["receipt_gnk_fiscalsign"];
            line["receiptSeq"] = answered["data"]["receipt_gnk_receiptseq"];
        }
        // An indent of -1 keeps the entry on one line, so the line break marks its end. Bytes that
        // are not valid UTF-8, as a raw body may hold, are replaced instead of making dump()
        // throw.
        const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        journal.write(text.data(), static_cast<qint64>(text.size()));
        journal.flush();
    }

    FakeRahmatAnswer operate(const Json& body) {
        if (!body.is_object())
            return FakeRahmatAnswer::json(400, R"({"success":false,"message":"So'rov JSON emas"})");
        // 1 opens a shift, 2 closes it, 3 is a sale and 4 a refund. A missing or non-numeric type
        // reads as 0 and gets the error of the default case.
        const std::int64_t type = wholeNumber(body, "module_operation_type");
        const std::string time = textOf(body, "receipt_gnk_time");
        switch (type) {
            case 1: {
                // One shift at a time: a second opening is refused with the id of the open one,
                // and its totals stay untouched.
                if (openShift) return moduleError("Smena allaqachon ochiq (" + *openShift + ")");
                openShift = "SH-" + std::to_string(++shiftsOpened);
                openedAt = time.empty() ? nowText() : time;
                shiftSales = Json{{"cash", 0},    {"card", 0},  {"cashRet", 0},
                                  {"cardRet", 0}, {"sales", 0}, {"refunds", 0}};
                return moduleData(Json{{"shiftData", shiftJson(false)}});
            }
            case 2: {
                // The id must be that of the open shift; a request without one reads as "" and is
                // refused.
                if (!openShift || textOf(body, "shift_id") != *openShift) {
                    return moduleError("Ochiq smena yo'q");
                }
                // Built before the reset, because shiftJson() reads the open shift's id.
                Json closed = shiftJson(true);
                openShift.reset();
                return moduleData(Json{{"shiftData", std::move(closed)}});
            }
            case 3:
            case 4: {
                ++receipts;
                const bool refund = type == 4;
                const std::int64_t cash = wholeNumber(body, "receipt_gnk_receivedcash");
                const std::int64_t card = wholeNumber(body, "receipt_gnk_receivedcard");
                // The default of 0 is needed because shiftSales is an empty object until the first
                // shift opens.
                shiftSales[refund ? "cashRet" : "cash"] =
                    shiftSales.value(refund ? "cashRet" : "cash", std::int64_t{0}) + cash;
                shiftSales[refund ? "cardRet" : "card"] =
                    shiftSales.value(refund ? "cardRet" : "card", std::int64_t{0}) + card;
                shiftSales[refund ? "refunds" : "sales"] =
                    shiftSales.value(refund ? "refunds" : "sales", std::int64_t{0}) + 1;
                const std::string seq = std::to_string(receipts);
                // Pads the number to 8 digits: receipt 42 gets "800000000042". min() keeps the
                // unsigned subtraction from wrapping once the number is longer than 8 digits.
                const std::string sign =
                    "8000" + std::string(8 - std::min<std::size_t>(8, seq.size()), '0') + seq;
                return moduleData(Json{
                    {"receipt_id", "R-" + seq},
                    {"receipt_gnk_terminalid", contragents.value("module_gnk_terminalid", "")},
                    {"receipt_gnk_receiptseq", seq},
                    {"receipt_gnk_fiscalsign", sign},
                    {"receipt_gnk_datetime", time.empty() ? nowText() : time},
                    {"receipt_gnk_qrcodeurl",
                     "https://ofd.test/check?t=" + contragents.value("module_gnk_terminalid", "") +
                         "&r=" + seq + "&s=" + sign},
                    {"module_gnk_id", contragents.value("module_gnk_id", "")},
                    {"demo", false}});
            }
            default: return moduleError("Noma'lum operatsiya turi: " + std::to_string(type));
        }
    }

    // Needs an open shift, since it reads the id without a check. The totals and the closing time
    // are added only when closing.
    Json shiftJson(bool closing) const {
        Json s{{"shift_id", *openShift},
               {"module_gnk_terminalid", contragents.value("module_gnk_terminalid", "")},
               {"opentime", openedAt}};
        if (closing) {
            s["closetime"] = nowText();
            // On closing, this is the number of shifts opened so far, not a receipt's number.
            s["receipt_gnk_receiptseq"] = std::to_string(shiftsOpened);
            s["module_operation_sum_cash"] = shiftSales.value("cash", std::int64_t{0});
            s["module_operation_sum_cash_ret"] = shiftSales.value("cashRet", std::int64_t{0});
            s["module_operation_sum_card"] = shiftSales.value("card", std::int64_t{0});
            s["module_operation_sum_card_ret"] = shiftSales.value("cardRet", std::int64_t{0});
            s["sale_count"] = shiftSales.value("sales", std::int64_t{0});
            s["refund_count"] = shiftSales.value("refunds", std::int64_t{0});
        }
        s["fiscalData"] = Json{{"result", Json{{"fiscalSn", "FS-TEST-0001"}}}};
        return s;
    }

    FakeRahmatOptions options;
    QFile journal;
    Json contragents;
    std::deque<FakeRahmatAnswer> contragentScript;
    std::deque<FakeRahmatAnswer> operationScript;
    std::vector<FakeRequest> received;
    std::vector<std::unique_ptr<TimerHandle>> held;  // answers waiting on the latency timers
    std::mt19937 random;
    // The QPointer turns null when its socket is deleted, which is how takeNext() knows that the
    // caller has gone.
    std::deque<std::pair<QPointer<QTcpSocket>, FakeRequest>> waiting;  // serial mode
    bool busy = false;
    std::int64_t operationsReceived = 0;
    std::optional<std::string> openShift;
    std::string openedAt;
    std::int64_t shiftsOpened = 0;
    Json shiftSales = Json::object();
    // Runs on across shifts, so receipt numbers do not start again when a new shift opens.
    int receipts = 0;
    // Last, so that it goes first: no request reaches a half-destroyed module.
    OneRequestListener listener{"fake Rahmat", options.port,
                                [this](const QPointer<QTcpSocket>& socket, FakeRequest request) {
                                    handle(socket, std::move(request));
                                }};
};

FakeRahmat::FakeRahmat(FakeRahmatOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeRahmat::~FakeRahmat() = default;

quint16 FakeRahmat::port() const {
    return impl_->listener.port();
}

std::string FakeRahmat::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void FakeRahmat::setContragents(nlohmann::ordered_json contragents) {
    impl_->contragents = std::move(contragents);
}

const nlohmann::ordered_json& FakeRahmat::contragents() const {
    return impl_->contragents;
}

void FakeRahmat::scriptContragents(std::vector<FakeRahmatAnswer> answers) {
    impl_->contragentScript.assign(answers.begin(), answers.end());
}

// Replaces the answers not yet used; an empty list lets operate() answer again.
void FakeRahmat::scriptOperations(std::vector<FakeRahmatAnswer> answers) {
    impl_->operationScript.assign(answers.begin(), answers.end());
}

const std::vector<FakeRequest>& FakeRahmat::requests() const {
    return impl_->received;
}

// Parsed anew from the recorded requests at each call. A body that is no JSON becomes null instead
// of being left out, so positions still match the order of arrival.
std::vector<nlohmann::ordered_json> FakeRahmat::operations() const {
    std::vector<nlohmann::ordered_json> out;
    for (const FakeRequest& r : impl_->received) {
        if (r.method == "POST" && r.path == kOperationsPath) {
            const auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
            out.push_back(body.is_discarded() ? nlohmann::ordered_json(nullptr) : body);
        }
    }
    return out;
}

std::optional<std::string> FakeRahmat::openShiftId() const {
    return impl_->openShift;
}

// Counts the sales and refunds that operate() carried out; a scripted answer adds none, even if it
// looks like a receipt.
int FakeRahmat::receiptCount() const {
    return impl_->receipts;
}

void FakeRahmat::stop() {
    impl_->listener.stop();
}

}  // namespace kelmor::test
