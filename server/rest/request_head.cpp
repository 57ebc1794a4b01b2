/*
 * Splits the work of reading a request head in two. RequestHeadScanner collects bytes until the
 * blank line and checks nothing but line ends; its section() has the form parseRequestHead()
 * expects, which then checks the request line and each field and stops at the first fault with a
 * HeadRefusal. After a head is complete or malformed the scanner takes nothing more until reset().
 * requestLineTarget() and requestTargetPath() don't validate, so they also serve for a head that
 * was refused.
 */
#include "server/rest/request_head.h"

#include "server/rest/http_headers.h"

#include <charconv>
#include <cstdint>

namespace kelmor {

namespace {

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // The punctuation HTTP allows in a token. Blank and colon are not in it, so a field name such
    // as "Host " with a blank before the colon fails isToken.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Visible ASCII and the bytes above it; no blank, no control byte.
bool isTargetChar(unsigned char c) {
    // The parameter is unsigned so that bytes from 0x80 up pass; as a signed char they would be
    // negative and fail the comparison.
    return c > 0x20 && c != 0x7F;
}

// Field values may hold blanks and tabs, but no other control byte.
bool isFieldValueChar(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7F);
}

// The result is a view into the same text, and is empty when there are only blanks.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The length of "http://" or "https://" at the start of the target, 0 without either.
std::size_t schemePrefix(std::string_view target) {
    if (startsWithIgnoreCase(target, "http://")) return 7;
    if (startsWithIgnoreCase(target, "https://")) return 8;
    return 0;
}

HeadRefusal refusal(std::string detail, int status = 400) {
    return HeadRefusal{status, std::move(detail)};
}

}  // namespace

// Works byte by byte, so the head may be cut anywhere between two calls. The byte that completes
// or breaks the head is still counted in consumed_; what follows it in the piece is left to the
// caller, for example the start of a body.
RequestHeadScanner::Progress RequestHeadScanner::feed(std::string_view bytes) {
    consumed_ = 0;
    for (const char c : bytes) {
        if (progress_ != Progress::Incomplete) break;
        ++consumed_;
        // Taken from the stored bytes, not from this piece, so a CR at the end of one call is
        // matched with an LF at the start of the next.
        const char previous = bytes_.empty() ? '\0' : bytes_.back();
        bytes_ += c;
        if ((previous == '\r' && c != '\n') || (c == '\n' && previous != '\r')) {
            progress_ = Progress::Malformed;
            problem_ = "Line ends must be CR LF";
        } else if (c == '\n') {
            // The line is empty when its CR LF is all that came since lineStart_. For "\r\nGET /
            // HTTP/1.1\r\n\r\n" the sizes at the three line ends are 2, 18 and 20: the first moves
            // begin_ to 2, the second ends a line with text, and the third completes the head.
            const bool emptyLine = bytes_.size() - 2 == lineStart_;
            lineStart_ = bytes_.size();
            if (emptyLine && lineStart_ - 2 == begin_) {
                begin_ = lineStart_;  // before the request line: skipped
            } else if (emptyLine) {
                progress_ = Progress::Complete;
            }
        }
    }
    return progress_;
}

// The view points into bytes_, so the next feed() or reset() may invalidate it. Before completion
// it shows what has arrived so far.
std::string_view RequestHeadScanner::section() const {
    std::string_view s(bytes_);
    s.remove_prefix(begin_);
    // Drops the CR LF of the last line and that of the blank line: of 20 bytes with begin_ at 2,
    // the 14 of "GET / HTTP/1.1" remain.
    if (progress_ == Progress::Complete) s.remove_suffix(4);
    return s;
}

void RequestHeadScanner::reset() {
    bytes_.clear();
    begin_ = 0;
    lineStart_ = 0;
    consumed_ = 0;
    progress_ = Progress::Incomplete;
    problem_.clear();
}

std::variant<RequestHead, HeadRefusal> parseRequestHead(std::string_view section,
                                                        int maxHeaderCount) {
    RequestHead head;
    const std::size_t lineEnd = section.find("\r\n");
    const std::string_view requestLine = section.substr(0, lineEnd);
    // The search above splits only at the pair CR LF, so a lone CR or LF would still be inside the
    // line.
    for (const char c : requestLine) {
        if (c == '\r' || c == '\n') return refusal("Line ends must be CR LF");
    }

    const std::size_t methodEnd = requestLine.find(' ');
    if (methodEnd == std::string_view::npos) return refusal("Malformed request line");
    const std::size_t targetEnd = requestLine.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos) return refusal("Malformed request line");
    const std::string_view method = requestLine.substr(0, methodEnd);
    const std::string_view target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    // Takes everything after the second blank, so a target with a blank in it is refused by the
    // version check: "GET /a b HTTP/1.1" gives the version "b HTTP/1.1".
    const std::string_view version = requestLine.substr(targetEnd + 1);
    if (!isToken(method)) return refusal("Malformed request method");
    if (version == "HTTP/1.0") {
        head.http10 = true;
    } else if (version != "HTTP/1.1") {
        return refusal("Unsupported HTTP version");
    }
    if (target.empty()) return refusal("Malformed request line");
    for (const char c : target) {
        if (!isTargetChar(static_cast<unsigned char>(c))) {
            return refusal("Invalid character in request target");
        }
    }
    if (target == "*") {
        if (method != "OPTIONS") return refusal("Request target \"*\" is only for OPTIONS");
    } else if (target.front() != '/') {
        const std::size_t scheme = schemePrefix(target);
        if (scheme == 0 || scheme == target.size() || target[scheme] == '/') {
            return refusal("Request target must be a path starting with \"/\"");
        }
    }
    // Copies, so the result doesn't depend on the buffer behind the section.
    head.method = std::string(method);
    head.target = std::string(target);

    int hosts = 0;
    bool transferEncoding = false;
    bool upgradeWebSocket = false;
    bool connectionUpgrade = false;
    std::size_t pos = lineEnd;
    while (pos != std::string_view::npos) {
        // pos is at the CR LF before this line, so 2 skips it. A section that still ends with CR
        // LF yields an empty line here and is refused.
        const std::size_t start = pos + 2;
        const std::size_t next = section.find("\r\n", start);
        const std::string_view line = section.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next - start);
        pos = next;
        if (line.empty()) return refusal("Malformed header field");
        // The name check below would refuse these lines too; testing first gives them a message of
        // their own.
        if (line.front() == ' ' || line.front() == '\t') {
            return refusal("Folded header lines are not accepted");
        }
        // With a limit of 100 the 100th field passes and the 101st is refused.
        if (++head.fieldCount > maxHeaderCount) {
            return refusal("Too many request header fields", 431);
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return refusal("Malformed header field");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view rawValue = line.substr(colon + 1);
        for (const char c : rawValue) {
            if (!isFieldValueChar(static_cast<unsigned char>(c))) {
                return refusal("Invalid character in header field");
            }
        }
        const std::string_view value = trimBlanks(rawValue);

        if (equalsIgnoreCase(name, "content-length")) {
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars alone would accept "-1" and would stop after the 12 in "12abc", so the
            // whole value must be digits.
            const bool digitsOnly =
                !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
            if (!digitsOnly) return refusal("Invalid Content-Length");
            // On overflow from_chars leaves n at 0, which would pass for an empty body; the
            // largest value lets a size limit catch it.
            if (ec == std::errc::result_out_of_range) n = INT64_MAX;
            if (head.contentLength && *head.contentLength != n) {
                return refusal("Conflicting Content-Length values");
            }
            head.contentLength = n;
        } else if (equalsIgnoreCase(name, "transfer-encoding")) {
            // A second field is refused even when it says "chunked" again.
            if (transferEncoding) return refusal("Repeated Transfer-Encoding");
            transferEncoding = true;
            if (!equalsIgnoreCase(value, "chunked"))
                return refusal("Unsupported Transfer-Encoding");
            head.chunked = true;
        } else if (equalsIgnoreCase(name, "connection")) {
            const std::string tokens = toLowerAscii(value);
            // The flags add up over repeated Connection fields; a later field never clears one.
            head.connectionClose =
                head.connectionClose || tokens.find("close") != std::string::npos;
            head.connectionKeepAlive =
                head.connectionKeepAlive || tokens.find("keep-alive") != std::string::npos;
            connectionUpgrade = connectionUpgrade || tokens.find("upgrade") != std::string::npos;
        } else if (equalsIgnoreCase(name, "upgrade")) {
            upgradeWebSocket = upgradeWebSocket || equalsIgnoreCase(value, "websocket");
        } else if (equalsIgnoreCase(name, "host")) {
            if (++hosts > 1) return refusal("Repeated Host header");
        }
    }
    // Checked after the loop because the two fields may come in either order; the same holds for
    // the two halves of the WebSocket upgrade.
    if (head.contentLength && transferEncoding) {
        return refusal("Content-Length together with Transfer-Encoding");
    }
    head.webSocketUpgrade = upgradeWebSocket && connectionUpgrade;
    return head;
}

std::string requestTargetPath(std::string_view target) {
    std::string_view path = target;
    if (const std::size_t scheme = schemePrefix(target); scheme > 0) {
        const std::size_t slash = target.find_first_of("/?#", scheme);
        if (slash == std::string_view::npos || target[slash] != '/') return "/";
        path = target.substr(slash);
    } else if (target.empty() || target.front() != '/') {
        return std::string(target);
    }
    return std::string(path.substr(0, path.find_first_of("?#")));
}

// Accepts a line without a version: "GET /a" gives "/a". The view is only valid as long as the
// section's text.
std::string_view requestLineTarget(std::string_view section) {
    const std::string_view line = section.substr(0, section.find("\r\n"));
    const std::size_t start = line.find(' ');
    if (start == std::string_view::npos) return {};
    const std::size_t end = line.find(' ', start + 1);
    return line.substr(start + 1,
                       end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

}  // namespace kelmor
