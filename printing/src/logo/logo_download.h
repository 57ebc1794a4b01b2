// Fetching a logo picture from the URL the back office configured. The URL is outside input:
// only http and https are fetched (also after a redirect), the connection and every wait for
// data are limited in time, and the body is limited in size before it is read whole.
#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmor {

struct LogoDownloadLimits {
    // Until the request is on the wire (name lookup, connection, TLS handshake).
    std::chrono::milliseconds connectTimeout{10'000};
    // The longest wait for the next part of the answer.
    std::chrono::milliseconds readTimeout{15'000};
    std::int64_t maxBytes = 2 * 1024 * 1024;
    int maxRedirects = 5;
};

// A refused URL or a failed download; the text never holds the URL's query or user data.
class LogoDownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body of a 2xx answer to GET `url` (possibly empty), with a fresh HTTP client. Throws
// LogoDownloadError for a URL that is not http or https, a redirect elsewhere, a time-out, an
// answer larger than the limit, an error status or a network error.
QCoro::Task<QByteArray> downloadLogo(std::string url, LogoDownloadLimits limits = {});

// The URL as logs show it: scheme, host, port and path, without user data, query or fragment,
// which may carry credentials.
std::string displayUrl(std::string_view url);

}  // namespace kelmor
