// The bytes of a request head as a client may send them, cut into pieces as TCP may deliver
// them. The scanner ends the head at the same byte however the bytes are cut; the reader
// accepts a head or refuses it with 400 or 431; and what it accepts is what the transport
// relies on: a routable target, one body length, never both framings.
#include "server/rest/request_head.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

using namespace kelmor;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (a != prefix[i]) return false;
    }
    return true;
}

void checkRead(std::string_view section) {
    const auto parsed = parseRequestHead(section, 100);
    if (const auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
        require(refusal->status == 400 || refusal->status == 431);
        require(!refusal->detail.empty());
        return;
    }
    const RequestHead& head = std::get<RequestHead>(parsed);
    require(!head.method.empty());
    require(!(head.contentLength && head.chunked));
    require(!head.contentLength || *head.contentLength >= 0);
    require(head.fieldCount <= 100);
    const std::string path = requestTargetPath(head.target);
    if (head.target == "*") {
        require(head.method == "OPTIONS");
    } else {
        require(head.target.front() == '/' || startsWithIgnoreCase(head.target, "http://") ||
                startsWithIgnoreCase(head.target, "https://"));
        require(!path.empty() && path.front() == '/');
    }
    for (const char c : head.target)
        require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestHeadScanner whole;
    whole.feed(bytes);
    RequestHeadScanner cut;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (cut.progress() != RequestHeadScanner::Progress::Incomplete) break;
        cut.feed(bytes.substr(at, piece));
        taken += cut.consumed();
    }
    require(whole.progress() == cut.progress());
    require(whole.consumed() == taken);
    require(whole.section() == cut.section());
    if (whole.progress() == RequestHeadScanner::Progress::Complete) {
        // Every line of an accepted head ends with CR LF.
        const std::string_view section = whole.section();
        for (std::size_t i = 0; i < section.size(); ++i) {
            if (section[i] == '\r') require(i + 1 < section.size() && section[i + 1] == '\n');
            if (section[i] == '\n') require(i > 0 && section[i - 1] == '\r');
        }
        checkRead(section);
    }
    // The reader on its own takes any text.
    checkRead(bytes);
    (void)requestLineTarget(bytes);
    return 0;
}
