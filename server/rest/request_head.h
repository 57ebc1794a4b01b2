// The head of an HTTP request as our transport reads it before Qt's parser does. Qt's parser
// is lenient where HTTP is not: it takes a lone LF for a line end, a Content-Length it cannot
// read ("-1") for none, and the first of two different ones, so the bytes of a body could be
// served as a request of their own. Every head that reaches it is therefore checked here
// first, strictly, and a doubtful one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelmor {

// Finds where a request head ends in bytes that arrive piece by piece. Empty lines before the
// request line are skipped (as HTTP allows); every line must end with CR LF.
class RequestHeadScanner {
public:
    enum class Progress { Incomplete, Complete, Malformed };

    // Takes the next bytes received. Once the head is complete (or malformed) it takes no more;
    // consumed() tells how many of the last bytes given belonged to the head.
    Progress feed(std::string_view bytes);
    std::size_t consumed() const { return consumed_; }
    Progress progress() const { return progress_; }

    // Every byte of the head so far, skipped empty lines included.
    std::size_t size() const { return bytes_.size(); }
    bool started() const { return !bytes_.empty(); }
    // The request line and the header fields, without the blank line that ends them.
    std::string_view section() const;
    // Why the head is malformed.
    const std::string& problem() const { return problem_; }

    void reset();

private:
    std::string bytes_;
    std::size_t begin_ = 0;      // after the skipped empty lines
    std::size_t lineStart_ = 0;  // where the line being received began
    std::size_t consumed_ = 0;
    Progress progress_ = Progress::Incomplete;
    std::string problem_;
};

// What the transport needs to know of one request head.
struct RequestHead {
    std::string method;
    std::string target;  // as sent
    bool http10 = false;
    std::optional<std::int64_t> contentLength;  // INT64_MAX when it does not fit
    bool chunked = false;
    bool connectionClose = false;
    bool connectionKeepAlive = false;
    // "Upgrade: websocket" with a "Connection" field naming "upgrade": what makes Qt's server
    // hand the connection to its WebSocket server.
    bool webSocketUpgrade = false;
    int fieldCount = 0;
};

// Why a head is refused: 400, or 431 for too many fields.
struct HeadRefusal {
    int status = 400;
    std::string detail;
};

// Reads a head section (the request line and the header fields, CR LF between them, without the
// blank line). The target must be a path ("/…"), an absolute "http://" or "https://" URL, or "*"
// for OPTIONS; the version HTTP/1.0 or HTTP/1.1; every field "name: value" with a token for a
// name and no control bytes in the value; Content-Length digits only, repeated only with the
// same value, never together with Transfer-Encoding, which may only be "chunked".
std::variant<RequestHead, HeadRefusal> parseRequestHead(std::string_view section,
                                                        int maxHeaderCount);

// The path of a request target, for answers and logs: "/a/b" of "/a/b?c" and of
// "http://host/a/b?c", "/" of "http://host"; any other target as it is.
std::string requestTargetPath(std::string_view target);

// The target of a head section's request line ("" when there is none), for refusals.
std::string_view requestLineTarget(std::string_view section);

}  // namespace kelmor
