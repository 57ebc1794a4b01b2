#include "fiscal_client/core/loopback_http_client.h"

#include "fiscal_client/core/socket_wake_p.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kelmor {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1";
// Tested only while the blank line that ends the head has not come, so a peer that never sends it
// cannot keep the buffer growing.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// An expired QDeadlineTimer gives 0, which is why the waiting loops test for `<= 0ms` before they
// wait again.
std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(deadline.remainingTime());
}

// Visible ASCII only: a blank, a control character or a line break in a request line or a
// header would change what the request says.
bool isVisibleAscii(std::string_view text) {
    // Bytes of 0x80 and above fail on either kind of `char`: they are negative where it is signed
    // and above 0x7f where it is not. An empty text passes, so callers for which it matters test
    // for it themselves.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool isHeaderValue(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A colon inside the name would move the point where the name ends and the value begins, so it is
// refused along with blanks and control characters. An empty value is allowed.
bool isHeader(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    return !name.empty() && isVisibleAscii(name) && name.find(':') == std::string::npos &&
           isHeaderValue(value);
}

std::invalid_argument notLoopback(const std::string& url) {
    return std::invalid_argument(
        "a fiscal module is only reached at http://127.0.0.1[:port][/path], not \"" + url + "\"");
}

// ----- reading the answer -----

enum class Parse { incomplete, complete, malformed, tooLarge };

struct Answer {
    int status = 0;
    HttpHeaderList headers;
    std::string body;
};

// The whole text must be digits: "80" gives 80, while "", "+80", "-80", "80 " and a number too
// large for size_t give none.
std::optional<std::size_t> parseDecimal(std::string_view text) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The chunked body starting at `data`; complete once the last chunk and its trailer are in.
Parse decodeChunked(std::string_view data, std::string& body) {
    std::size_t pos = 0;
    body.clear();
    for (;;) {
        const std::size_t lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) {
            // A size line is short, so more than 1024 bytes without a line end are taken as
            // garbage and not waited on further.
            return data.size() - pos > 1024 ? Parse::malformed : Parse::incomplete;
        }
        std::string_view sizeText = data.substr(pos, lineEnd - pos);
        // Drops a chunk extension: "1a;name=x" leaves "1a", read as hexadecimal 26. Without a
        // semicolon, find gives npos and the whole line is kept.
        sizeText = trimBlanks(sizeText.substr(0, sizeText.find(';')));
        std::size_t size = 0;
        const auto [end, ec] =
            std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (ec != std::errc() || end != sizeText.data() + sizeText.size() || sizeText.empty()) {
            return Parse::malformed;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailer fields, then an empty line.
            for (;;) {
                const std::size_t end = data.find("\r\n", pos);
                if (end == std::string_view::npos) return Parse::incomplete;
                if (end == pos) return Parse::complete;
                pos = end + 2;
            }
        }
        // The size is compared alone first, because adding a huge size to the body's length could
        // wrap around and pass the second test.
        if (size > static_cast<std::size_t>(LoopbackHttpClient::kMaxAnswerBytes) ||
            body.size() + size > static_cast<std::size_t>(LoopbackHttpClient::kMaxAnswerBytes)) {
            return Parse::tooLarge;
        }
        // The two extra bytes are the line break after the chunk's data; a chunk is taken only
        // once that is in as well.
        if (data.size() < pos + size + 2) return Parse::incomplete;
        if (data.substr(pos + size, 2) != "\r\n") return Parse::malformed;
        body.append(data.substr(pos, size));
        pos += size + 2;
    }
}

// One whole answer from the front of `data` (interim 1xx answers skipped). `closed`: the peer
// has closed, so an answer delimited by the close is complete.
Parse parseAnswer(std::string_view data, bool closed, Answer& out) {
    // Starts from the front of the buffer on every call and goes round again only after an interim
    // answer. `out` is assigned only together with Parse::complete, so the caller's answer stays
    // untouched by partial ones.
    for (;;) {
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            return data.size() > kMaxHeadBytes ? Parse::malformed : Parse::incomplete;
        }
        const std::string_view head = data.substr(0, headEnd);
        const std::string_view statusLine = head.substr(0, head.find("\r\n"));
        // "HTTP/1.x NNN reason"
        if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ') {
            return Parse::malformed;
        }
        const auto status = parseDecimal(statusLine.substr(9, 3));
        if (!status || *status < 100 || *status > 599 ||
            (statusLine.size() > 12 && statusLine[12] != ' ')) {
            return Parse::malformed;
        }
        Answer answer;
        answer.status = static_cast<int>(*status);
        // Steps over the status line and its line break. With no header lines this lands beyond
        // the head, and the loop does not run.
        std::size_t lineStart = statusLine.size() + 2;
        while (lineStart < head.size()) {
            std::size_t lineEnd = head.find("\r\n", lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = head.size();
            const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return Parse::malformed;
            answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(trimBlanks(line.substr(colon + 1))));
            lineStart = lineEnd + 2;
        }
        const std::string_view rest = data.substr(headEnd + 4);
        if (answer.status < 200) {
            data = rest;  // an interim answer; the real one follows
            continue;
        }

        std::optional<std::string> transferEncoding;
        std::optional<std::size_t> contentLength;
        for (const auto& [name, value] : answer.headers) {
            const std::string lower = lowerAscii(name);
            if (lower == "transfer-encoding") {
                transferEncoding = lowerAscii(value);
            } else if (lower == "content-length") {
                const auto length = parseDecimal(value);
                // A repeated length is accepted when the values agree, as 5 and 5, and malformed
                // when they differ, as 5 and 6, since the body's end would then be ambiguous.
                if (!length || (contentLength && *contentLength != *length)) {
                    return Parse::malformed;
                }
                contentLength = length;
            }
        }
        // These statuses carry no body whatever their headers say; waiting for an announced length
        // would end only in a timeout or a close.
        if (answer.status == 204 || answer.status == 304) {
            out = std::move(answer);
            return Parse::complete;
        }
        if (transferEncoding) {
            const std::string_view codings = *transferEncoding;
            // Only the last coding decides the framing. "gzip, chunked" gives "chunked"; with no
            // comma, rfind gives npos, and adding 1 wraps to 0, so the whole value is taken.
            const std::string_view last = trimBlanks(codings.substr(codings.rfind(',') + 1));
            if (last == "chunked") {
                const Parse chunked = decodeChunked(rest, answer.body);
                if (chunked == Parse::complete) out = std::move(answer);
                return chunked;
            }
            // A transfer coding overrides a Content-Length, so the length must not be used to cut
            // the body.
            contentLength.reset();  // delimited by the close
        }
        if (contentLength) {
            if (*contentLength > static_cast<std::size_t>(LoopbackHttpClient::kMaxAnswerBytes)) {
                return Parse::tooLarge;
            }
            // Bytes beyond the announced length are left out of the body: with a length of 5 and 7
            // bytes in, the first 5 are taken.
            if (rest.size() < *contentLength) return Parse::incomplete;
            answer.body = std::string(rest.substr(0, *contentLength));
            out = std::move(answer);
            return Parse::complete;
        }
        if (rest.size() > static_cast<std::size_t>(LoopbackHttpClient::kMaxAnswerBytes)) {
            return Parse::tooLarge;
        }
        // Without a length or chunks only the close marks the end, so until then even a body that
        // looks whole is incomplete.
        if (!closed) return Parse::incomplete;
        answer.body = std::string(rest);
        out = std::move(answer);
        return Parse::complete;
    }
}

// Must be asked before the socket is aborted, while its error still describes the failed connect.
// The fixed words keep Qt's own error text out of the result.
std::string describeConnectFailure(const QTcpSocket& socket) {
    switch (socket.error()) {
        case QAbstractSocket::ConnectionRefusedError: return "connection refused";
        case QAbstractSocket::NetworkError: return "network unreachable";
        case QAbstractSocket::SocketResourceError: return "no socket available";
        default: return "connection failed";
    }
}

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts,
                                       HttpHeaderList defaultHeaders)
    : baseUrl_(baseUrl), timeouts_(timeouts), defaultHeaders_(std::move(defaultHeaders)) {
    std::string_view rest = baseUrl;
    if (!rest.starts_with(kLoopbackPrefix)) throw notLoopback(baseUrl);
    rest.remove_prefix(kLoopbackPrefix.size());
    if (rest.starts_with(':')) {
        // When no path follows, find gives npos and the minimum makes the port run to the end of
        // the text. A bare colon gives an empty port text, which parseDecimal refuses.
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const auto port = parseDecimal(rest.substr(1, end - 1));
        if (!port || *port < 1 || *port > 65535) throw notLoopback(baseUrl);
        port_ = static_cast<std::uint16_t>(*port);
        rest.remove_prefix(end);
    }
    if (!rest.empty() && (!rest.starts_with('/') || !isVisibleAscii(rest) ||
                          rest.find_first_of("?#") != std::string_view::npos)) {
        throw notLoopback(baseUrl);
    }
    basePath_ = std::string(rest);
    for (const auto& header : defaultHeaders_) {
        if (!isHeader(header)) {
            throw std::invalid_argument("invalid header for a fiscal module: \"" + header.first +
                                        "\"");
        }
    }
}

// Invalid input ends as notDelivered before a socket exists. Afterwards the stages run strictly in
// order: connect, write, read, and each failing exit aborts the socket.
QCoro::Task<LoopbackHttpResult> LoopbackHttpClient::send(LoopbackHttpRequest request) const {
    // Nothing of this object is touched once the call waits: a caller may drop the client
    // while its request is under way.
    const LoopbackHttpTimeouts timeouts = timeouts_;
    const std::uint16_t port = port_;
    // The label holds the method and path without the query, and it is what begins each failure
    // text.
    const std::string label = request.method + " " + request.path;
    LoopbackHttpResult result;
    const auto failed = [&](FiscalCallOutcome outcome, const std::string& what) {
        result.outcome = outcome;
        result.failure = label + ": " + what;
        return result;
    };
    if (request.method.empty() || !isVisibleAscii(request.method) ||
        !request.path.starts_with('/') || !isVisibleAscii(request.path) ||
        request.path.find_first_of("?#") != std::string::npos ||
        (!request.query.empty() &&
         (!isVisibleAscii(request.query) || request.query.find('#') != std::string::npos))) {
        co_return failed(FiscalCallOutcome::notDelivered, "invalid request target");
    }
    if (!std::all_of(request.headers.begin(), request.headers.end(), isHeader)) {
        co_return failed(FiscalCallOutcome::notDelivered, "invalid request header");
    }

    std::string head = request.method + " " + basePath_ + request.path;
    if (!request.query.empty()) head += "?" + request.query;
    head += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& [name, value] : defaultHeaders_)
        head += name + ": " + value + "\r\n";
    for (const auto& [name, value] : request.headers)
        head += name + ": " + value + "\r\n";
    // A POST or PUT without a body still announces "Content-Length: 0", so the peer knows that
    // nothing follows the head.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    // One request per connection: nothing is ever queued behind another request, and a
    // dropped connection concerns this request alone.
    head += "Connection: close\r\n\r\n";
    const QByteArray bytes = QByteArray::fromStdString(head + request.body);

    QTcpSocket socket;
    // Has to be connected before the socket is used, since its count starts at zero and later
    // decides between notDelivered and inDoubt.
    SocketWake wake(&socket);

    const QDeadlineTimer connectDeadline(timeouts.connect);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    while (socket.state() == QAbstractSocket::HostLookupState ||
           socket.state() == QAbstractSocket::ConnectingState) {
        // A wake says only that something happened, so the state is looked at again and the next
        // wait gets just what is left: a wake 4,000 ms into a limit of 10,000 leaves 6,000.
        const auto left = remaining(connectDeadline);
        if (left <= 0ms) break;
        co_await qCoro(&wake, &SocketWake::woke, left);
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        // An unconnected socket has failed by itself; one still connecting was stopped by the
        // deadline. This is read before abort(), which changes the state.
        const bool timedOut = socket.state() != QAbstractSocket::UnconnectedState;
        const std::string what =
            timedOut ? "no connection within " + std::to_string(timeouts.connect.count()) + " ms"
                     : describeConnectFailure(socket);
        socket.abort();
        co_return failed(FiscalCallOutcome::notDelivered, what);
    }

    // Only queues the bytes; they go out while the coroutine waits below.
    socket.write(bytes);
    const QDeadlineTimer sendDeadline(timeouts.send);
    bool sendTimedOut = false;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.bytesToWrite() > 0) {
        const auto left = remaining(sendDeadline);
        if (left <= 0ms) {
            sendTimedOut = true;
            break;
        }
        co_await qCoro(&wake, &SocketWake::woke, left);
    }
    // The loop above also ends when the connection drops, so its end proves nothing. Only the
    // counted bytes tell whether the whole request went out.
    const bool sentWhole = wake.written() >= bytes.size();
    // Whatever reached the module may have been acted on; only a request of which nothing was
    // written is certainly not delivered.
    const auto lost = [&](const std::string& what) {
        // With a request of 300 bytes, 0 written gives notDelivered, while 1 or 120 written gives
        // inDoubt.
        if (wake.written() == 0) return failed(FiscalCallOutcome::notDelivered, what);
        return failed(FiscalCallOutcome::inDoubt, what + " (possible duplicate)");
    };

    const QDeadlineTimer receiveDeadline(timeouts.receive);
    QByteArray buffer;
    Answer answer;
    for (;;) {
        // Reads before judging anything else: a module may answer and close at once, or answer
        // before it has taken the whole request, and such an answer still counts when it is
        // complete.
        buffer += socket.readAll();
        const bool closed = socket.state() != QAbstractSocket::ConnectedState;
        const Parse parsed = parseAnswer(
            std::string_view(buffer.constData(), static_cast<std::size_t>(buffer.size())), closed,
            answer);
        if (parsed == Parse::complete) break;
        if (parsed == Parse::malformed) {
            socket.abort();
            co_return lost("the answer could not be read");
        }
        if (parsed == Parse::tooLarge) {
            socket.abort();
            co_return lost("the answer is larger than " + std::to_string(kMaxAnswerBytes) +
                           " bytes");
        }
        // The sending stage is over here, so a request not sent whole is given up without waiting
        // for the receive deadline.
        if (!sentWhole) {
            socket.abort();
            co_return lost(sendTimedOut ? "the request was not taken within " +
                                              std::to_string(timeouts.send.count()) + " ms"
                                        : "the connection closed before the request was sent");
        }
        // The parser was already told of the close, so an answer delimited by it would have been
        // complete; what remains was cut short.
        if (closed) {
            socket.abort();
            co_return lost("the connection closed after the request was sent and before a whole "
                           "answer came");
        }
        const auto left = remaining(receiveDeadline);
        if (left <= 0ms) {
            socket.abort();
            co_return lost("no answer within " + std::to_string(timeouts.receive.count()) +
                           " ms after the request was sent");
        }
        co_await qCoro(&wake, &SocketWake::woke, left);
    }
    socket.abort();
    // Any whole answer counts as answered, including a 4xx or 5xx; judging the status is left to
    // successful() and the caller.
    result.outcome = FiscalCallOutcome::answered;
    result.status = answer.status;
    result.headers = std::move(answer.headers);
    result.body = std::move(answer.body);
    co_return result;
}

}  // namespace kelmor
