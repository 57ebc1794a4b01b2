// The head of a request as the transport reads it before Qt's parser: where it ends and what
// it says.
#include "server/rest/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor {
namespace {

// Bytes arrive in pieces of any size: the scanner ends the head at the same byte however the
// bytes are cut.
TEST(RequestHeadScanner, FindsTheSameEndHoweverTheBytesArrive) {
    // Section is checked for all three outcomes, so each case also fixes what a scanner holds when
    // it stops early. A finished section leaves out the blank line that ends the head, a malformed
    // one still ends with the offending byte.
    struct Case {
        const char* name;
        std::string bytes;
        RequestHeadScanner::Progress progress;
        std::string section;
        std::size_t headBytes;  // of the bytes given, those that belong to the head
    };
    const std::string body = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    // Leading empty lines count as head bytes but stay out of the section: 4 bytes of CRLFs, 14 of
    // request line and 4 of ending make 22. A lone CR shows itself one byte late, when the byte
    // after it is not LF, so that case takes 16 bytes, while the lone LF is known at byte 15.
    const Case cases[] = {
        {"head and body", body, RequestHeadScanner::Progress::Complete,
         "POST / HTTP/1.1\r\nContent-Length: 2", body.size() - 2},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         RequestHeadScanner::Progress::Complete, "GET / HTTP/1.1", 22},
        {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", RequestHeadScanner::Progress::Incomplete,
         "GET / HTTP/1.1\r\nHost: a\r\n", 25},
        {"lone LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", RequestHeadScanner::Progress::Malformed,
         "GET / HTTP/1.1\n", 15},
        {"lone LF among the empty lines", "\r\n\nGET / HTTP/1.1\r\n\r\n",
         RequestHeadScanner::Progress::Malformed, "\n", 3},
        {"lone CR", "GET / HTTP/1.1\r\rHost: a\r\n\r\n", RequestHeadScanner::Progress::Malformed,
         "GET / HTTP/1.1\r\r", 16},
    };
    for (const Case& c : cases) {
        // Piece size 1 splits every CRLF between two feeds, and the largest size hands over all
        // the bytes at once. The sizes between move the cut through the ending sequence.
        for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // A scanner carries its state from feed to feed, so each piece size needs a fresh one.
            RequestHeadScanner scanner;
            std::size_t taken = 0;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                // Once progress leaves Incomplete the remaining bytes are no longer the head's,
                // and feeding them would blur the count.
                if (scanner.progress() != RequestHeadScanner::Progress::Incomplete) break;
                // The substr call shortens the last piece by itself when fewer bytes are left than
                // the piece size.
                scanner.feed(std::string_view(c.bytes).substr(at, piece));
                // The consumed count covers the latest feed alone, so it has to be summed. The 40
                // bytes of the first case in pieces of 20 give 20 and then 18, which is 38, and
                // the two body bytes are left over.
                taken += scanner.consumed();
            }
            EXPECT_EQ(scanner.progress(), c.progress);
            EXPECT_EQ(scanner.section(), c.section);
            EXPECT_EQ(taken, c.headBytes);
        }
    }
}

TEST(RequestHead, ReadsWhatTheTransportNeeds) {
    // The section is given as the scanner delivers it, without a closing CRLF. The second argument
    // is the highest number of header fields allowed.
    const auto parsed = parseRequestHead("POST http://h/a?b HTTP/1.0\r\nCONTENT-LENGTH:  12 \r\n"
                                         "Connection: Keep-Alive\r\nHost: h",
                                         100);
    const auto* head = std::get_if<RequestHead>(&parsed);
    // A refusal makes get_if return null, so the test must stop here before the pointer is used.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->target, "http://h/a?b");
    EXPECT_TRUE(head->http10);
    // The field name matches in any letter case, and the blanks on both sides of 12 are dropped
    // before the number is read.
    EXPECT_EQ(head->contentLength, 12);
    EXPECT_FALSE(head->chunked);
    // Keep-alive and close are separate flags because the default depends on the version: HTTP/1.0
    // closes unless asked to keep the connection, HTTP/1.1 keeps it unless asked to close.
    EXPECT_TRUE(head->connectionKeepAlive);
    EXPECT_FALSE(head->connectionClose);
    EXPECT_EQ(head->fieldCount, 3);

    EXPECT_FALSE(head->webSocketUpgrade);

    // An upgrade needs both fields, as Qt's server does; either alone is a plain request.
    struct Upgrade {
        std::string fields;
        bool upgrade;
    };
    // The order of the two fields and the case of their values make no difference, and Upgrade may
    // be one entry of a Connection list. With h2c both fields are there, but the protocol asked
    // for is not WebSocket.
    for (const Upgrade& c : std::vector<Upgrade>{
             {"Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade", true},
             {"Connection: upgrade\r\nUpgrade: websocket", true},
             {"Upgrade: websocket", false},
             {"Connection: Upgrade", false},
             {"Upgrade: h2c\r\nConnection: Upgrade", false},
         }) {
        SCOPED_TRACE(c.fields);
        const auto upgrade = parseRequestHead("GET /ws HTTP/1.1\r\nHost: h\r\n" + c.fields, 100);
        ASSERT_TRUE(std::holds_alternative<RequestHead>(upgrade));
        EXPECT_EQ(std::get<RequestHead>(upgrade).webSocketUpgrade, c.upgrade);
    }

    // Twenty nines do not fit in 64 bits. The length stops at INT64_MAX instead of wrapping or
    // being refused, so it still compares as larger than any real limit.
    const auto huge =
        parseRequestHead("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", 100);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(huge));
    EXPECT_EQ(std::get<RequestHead>(huge).contentLength, INT64_MAX);
}

TEST(RequestHead, RefusesWithTheReason) {
    struct Case {
        std::string section;
        int status;
        const char* detail;
    };
    // Field names are compared without case, so the two spellings of Content-Length conflict. A
    // Content-Length of 0 still counts as present beside Transfer-Encoding. A section ending in
    // CRLF is read as having one more, empty field line, which is malformed.
    const Case cases[] = {
        {"GET x HTTP/1.1", 400, "Request target must be a path starting with \"/\""},
        {"GET http:// HTTP/1.1", 400, "Request target must be a path starting with \"/\""},
        {"GET http:///a HTTP/1.1", 400, "Request target must be a path starting with \"/\""},
        {"PUT * HTTP/1.1", 400, "Request target \"*\" is only for OPTIONS"},
        {"GET / HTTP/1.1\r\nContent-Length: -1", 400, "Invalid Content-Length"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2", 400,
         "Conflicting Content-Length values"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0", 400,
         "Content-Length together with Transfer-Encoding"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400,
         "Repeated Transfer-Encoding"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", 400,
         "Unsupported Transfer-Encoding"},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3", 431, "Too many request header fields"},
        {"GET / HTTP/1.1\r\n", 400, "Malformed header field"},
        {"GET / HTTP/1.1 ", 400, "Unsupported HTTP version"},
        {"GET /", 400, "Malformed request line"},
        {"", 400, "Malformed request line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // With a limit of 2, the cases with two fields get as far as their own error, and the one
        // with fields A, B and C is refused with 431.
        const auto parsed = parseRequestHead(c.section, 2);
        const auto* refusal = std::get_if<HeadRefusal>(&parsed);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->detail, c.detail);
    }
}

TEST(RequestHead, TakesThePathOfEachTargetForm) {
    struct Case {
        const char* target;
        const char* path;
    };
    // The path ends at the first question mark or hash. An absolute target loses its scheme, in
    // any letter case, and its host with port; if no path is left the answer is a single slash.
    // The asterisk comes back unchanged.
    const Case cases[] = {
        {"/a/b?c=1#f", "/a/b"},
        {"HTTP://h:8/a?b", "/a"},
        {"https://h", "/"},
        {"http://h?x", "/"},
        {"*", "*"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(requestTargetPath(c.target), c.path);
    }
}

}  // namespace
}  // namespace kelmor
