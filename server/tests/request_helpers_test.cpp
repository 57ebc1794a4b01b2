// The shared readers and answers of route handlers: every refusal with its exact text.
#include "server/rest/request_helpers.h"

#include "server/rest/api_exception.h"
#include "server/rest/body_fingerprint.h"
#include "server/rest/body_read_ahead.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kelmor;

namespace {
// The refusal's status and detail, or {0, ""} when the call went through.
template <typename F> std::pair<int, std::string> refusal(F&& f) {
    // Only ApiException is turned into a result. Any other exception escapes and fails the calling
    // test, so a wrong exception type cannot pass for a refusal.
    try {
        f();
    } catch (const ApiException& e) {
        return {e.status(), e.detail()};
    }
    // Zero is no HTTP status, so it cannot be mistaken for a refusal.
    return {0, ""};
}
}  // namespace

TEST(RequestHelpers, ReadJsonBodyAcceptsOnlyObjects) {
    // Only the start of the detail is compared, because the JSON parser's own wording follows the
    // "Malformed JSON: " prefix.
    struct Case {
        std::string body;
        int status;
        std::string detailStart;
    };
    const Case cases[] = {
        {R"({"a":[1,2]})", 0, ""},
        {"", 400, "Empty body"},
        {"{\"a\":", 400, "Malformed JSON: "},
        {"[1]", 400, "Body must be a JSON object"},
        {"\"text\"", 400, "Body must be a JSON object"},
        // Readable syntax, but a number no double holds: the parser reports it as another kind.
        {R"({"lsn":1e400})", 400, "Malformed JSON: "},
        {R"({"a":[-1e999]})", 400, "Malformed JSON: "},
    };
    // The same answers whether the LAN thread read the body ahead or not.
    for (const bool ahead : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.body + (ahead ? " (read ahead)" : ""));
            // The request is built anew for each case and mode, since reading a body uses up what
            // was read ahead.
            HttpRequest r = HttpRequest::make("POST", "/x", {}, c.body);
            // Reading ahead must not throw for the bad bodies here: the call stands outside
            // refusal, and the error has to surface later, in readJsonBody.
            if (ahead) readBodyAhead(r);
            const auto [status, detail] = refusal([&] { readJsonBody(r); });
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(detail.starts_with(c.detailStart)) << detail;
        }
    }
    // Keys keep the order in which they were sent; a sorting JSON type would put a before b.
    EXPECT_EQ(readJsonBody(HttpRequest::make("POST", "/x", {}, R"({"b":1,"a":2})")).dump(),
              R"({"b":1,"a":2})");
}

TEST(RequestHelpers, ABodyReadAheadIsTakenOnceAndOnlyWhileItIsTheBody) {
    HttpRequest r = HttpRequest::make("POST", "/x", {}, R"( {"b":1,"a":[2]})");
    readBodyAhead(r);
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(currentReadAhead(r), nullptr);
    EXPECT_TRUE(currentReadAhead(r)->object.has_value());
    // A second reader parses the body again and finds the same.
    EXPECT_EQ(readJsonBody(r).dump(), R"({"b":1,"a":[2]})");
    // The first reader took the parsed object out. The read-ahead entry itself is still current,
    // so the pointer stays valid while its object is empty.
    EXPECT_FALSE(currentReadAhead(r)->object.has_value());
    EXPECT_EQ(readJsonBody(r).dump(), R"({"b":1,"a":[2]})");

    // A body replaced after it was read ahead is read as it stands.
    HttpRequest replaced = HttpRequest::make("POST", "/x", {}, R"({"n":1})");
    readBodyAhead(replaced);
    // The assignment goes around readBodyAhead, so the reader has to notice that the earlier parse
    // belongs to other text. Using it here would lose the field m.
    replaced.body = R"({"n":1,"m":2})";
    EXPECT_EQ(readJsonBody(replaced).dump(), R"({"n":1,"m":2})");
}

TEST(RequestHelpers, TheFingerprintIsReadAheadOnlyForAKeyedRequest) {
    const std::string body = R"({"n":1})";
    HttpRequest plain = HttpRequest::make("POST", "/x", {}, body);
    readBodyAhead(plain);
    ASSERT_NE(currentReadAhead(plain), nullptr);
    // The entry exists because the JSON was still read ahead; an empty sha256 means that no
    // fingerprint was computed.
    EXPECT_EQ(currentReadAhead(plain)->sha256, "");

    HttpHeaders keyed;
    keyed.add("Idempotency-Key", "k-1");
    HttpRequest write = HttpRequest::make("POST", "/x", keyed, body);
    readBodyAhead(write);
    ASSERT_NE(currentReadAhead(write), nullptr);
    // The fingerprint is taken over the body text as it arrived, not over a reserialised object,
    // so it equals sha256Hex of the same string.
    EXPECT_EQ(currentReadAhead(write)->sha256, sha256Hex(body));

    // Nothing to read ahead of an empty body.
    HttpRequest empty = HttpRequest::make("POST", "/x", keyed, "");
    readBodyAhead(empty);
    // The idempotency key alone does not create an entry, so code that asks for one must be ready
    // for null.
    EXPECT_EQ(currentReadAhead(empty), nullptr);
}

TEST(RequestHelpers, RequireDeviceIdTrimsAndRefusesBlanks) {
    // The header is found under a lower-case name, and the blanks around its value are not part of
    // the id.
    EXPECT_EQ(requireDeviceId(HttpRequest::make("GET", "/", {{"x-device-id", " pos-7 "}})),
              "pos-7");
    // A blank value is refused with the same text as a missing header.
    for (const char* value : {"", "   "}) {
        const HttpRequest r = HttpRequest::make("GET", "/", {{"X-Device-Id", value}});
        EXPECT_EQ(refusal([&] { requireDeviceId(r); }),
                  (std::pair<int, std::string>{400, "X-Device-Id header required"}));
    }
    EXPECT_EQ(refusal([] { requireDeviceId(HttpRequest::make("GET", "/")); }).first, 400);
}

TEST(RequestHelpers, ParsePaginationClampsAndRefuses) {
    struct Case {
        const char* query;
        // The three numbers are page, page size and offset, where the offset is page times size:
        // page 2 of size 20 starts at 40. Pages count from 0.
        Pagination expected;
        const char* refused;  // detail, or null
    };
    // A missing size gives 100, but an unreadable one gives 50. Sizes above 200 are cut to 200,
    // and size wins when pageSize is sent too. An unreadable page falls back to 0, whereas a
    // readable number below the minimum is refused.
    const Case cases[] = {
        {"", {0, 100, 0}, nullptr},
        {"?page=2&size=20", {2, 20, 40}, nullptr},
        {"?page=1&pageSize=30", {1, 30, 30}, nullptr},
        {"?size=10&pageSize=30", {0, 10, 0}, nullptr},
        {"?size=1000", {0, 200, 0}, nullptr},
        {"?size=abc", {0, 50, 0}, nullptr},
        {"?page=abc", {0, 100, 0}, nullptr},
        {"?page=-1", {}, "page must be >= 0"},
        {"?size=0", {}, "pageSize must be >= 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpRequest r = HttpRequest::make("GET", std::string("/x") + c.query);
        if (c.refused) {
            EXPECT_EQ(refusal([&] { parsePagination(r); }),
                      (std::pair<int, std::string>{400, c.refused}));
        } else {
            // The whole struct is compared, so a clamped size with an offset computed from the
            // unclamped one would fail.
            EXPECT_EQ(parsePagination(r), c.expected);
        }
    }
}

TEST(RequestHelpers, PaginatesInMemory) {
    const std::vector<int> list{1, 2, 3, 4, 5};
    // The second argument is an offset into the list, not a page number: skipping 1 and taking 2
    // gives the values 2 and 3.
    EXPECT_EQ(paginateInMemory(list, 1, 2), (std::vector<int>{2, 3}));
    // A page that runs past the end is shortened to what exists, and an offset equal to the list's
    // length gives an empty page rather than an error.
    EXPECT_EQ(paginateInMemory(list, 4, 10), (std::vector<int>{5}));
    EXPECT_TRUE(paginateInMemory(list, 5, 10).empty());
    // The total is passed in separately from the items, since a page alone cannot tell how many
    // rows there are. The text comparison also fixes the order of the keys.
    EXPECT_EQ(paginatedPayload(OrderedJson::array({1}), 0, 10, 1).dump(),
              R"({"items":[1],"page":0,"pageSize":10,"total":1})");
}

TEST(RequestHelpers, ReadsIfMatchVersions) {
    struct Case {
        const char* header;  // null: absent
        std::optional<IfMatch> expected;
        int status;          // of readIfMatch
        int requiredStatus;  // of requireIfMatch
    };
    // Both readers take the version bare or in quotes, with blanks around it. A blank header
    // counts as absent, which readIfMatch allows and requireIfMatch answers with 412. A weak tag
    // such as W/"3" is unreadable and gives 400 from both.
    const Case cases[] = {
        {"7", IfMatch{7}, 0, 0},
        {"\"7\"", IfMatch{7}, 0, 0},
        {" \"12\" ", IfMatch{12}, 0, 0},
        {"abc", std::nullopt, 400, 400},
        {"W/\"3\"", std::nullopt, 400, 400},
        {"", std::nullopt, 0, 412},
        {nullptr, std::nullopt, 0, 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "-");
        HttpHeaders h;
        // Null leaves the header out altogether, while an empty string sends it with no value; the
        // two must lead to the same answer.
        if (c.header) h.set("If-Match", c.header);
        const HttpRequest r = HttpRequest::make("PATCH", "/x", h);
        EXPECT_EQ(refusal([&] { readIfMatch(r); }).first, c.status);
        // This call stands outside refusal, so it is made only where no exception is expected.
        if (!c.status) {
            EXPECT_EQ(readIfMatch(r), c.expected);
        }
        const auto required = refusal([&] { requireIfMatch(r); });
        EXPECT_EQ(required.first, c.requiredStatus);
        // 412 tells the client to send a version, 400 that the version it sent cannot be read.
        if (c.requiredStatus == 412) {
            EXPECT_EQ(required.second, "If-Match header is required for this write");
        }
        if (c.status == 400) {
            EXPECT_EQ(required.second, "If-Match header must be an integer version");
        }
    }
}

TEST(RequestHelpers, ParsesDateQueries) {
    // The last argument chooses UTC when true and local time when false. Both sides of the
    // comparison use the same local zone, so the result does not depend on where the test runs.
    const DateTime localNoon = dateTimeFromFields({2024, 5, 1, 12, 30, 0, 0, 0}, false);
    struct Case {
        const char* query;
        std::optional<DateTime> expected;
        bool refused;
    };
    // A time without a zone is local, and a bare date is local midnight. An offset is converted to
    // UTC: 17:30 at +05:00 becomes 12:30, and .250 seconds become 250000 microseconds. February 30
    // is refused instead of rolling over into March.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"?from=", std::nullopt, false},
        {"?from=2024-05-01T12:30:00", localNoon, false},
        {"?from=2024-05-01", dateTimeFromFields({2024, 5, 1, 0, 0, 0, 0, 0}, false), false},
        {"?from=2024-05-01T12:30:00Z", dateTimeFromFields({2024, 5, 1, 12, 30, 0, 0, 0}, true),
         false},
        {"?from=2024-05-01T17:30:00.250%2B05:00",
         dateTimeFromFields({2024, 5, 1, 12, 30, 0, 250000, 0}, true), false},
        {"?from=2024-02-30", std::nullopt, true},
        {"?from=yesterday", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpRequest r = HttpRequest::make("GET", std::string("/x") + c.query);
        if (c.refused) {
            // The detail names the query parameter that was asked for, so an endpoint with several
            // dates can tell the client which one is wrong.
            EXPECT_EQ(
                refusal([&] { parseDateQuery(r, "from"); }),
                (std::pair<int, std::string>{400, "Invalid date for from (ISO 8601 expected)"}));
        } else {
            EXPECT_EQ(parseDateQuery(r, "from"), c.expected);
        }
    }
}

TEST(RequestHelpers, ResolvesTheClientAddress) {
    struct Case {
        const char* name;
        std::string peer;
        bool loopback;
        const char* forwarded;
        std::string expected;
    };
    const Case cases[] = {
        {"peer", "10.0.0.5", false, nullptr, "10.0.0.5"},
        {"remote peer cannot claim another address", "10.0.0.5", false, "1.2.3.4", "10.0.0.5"},
        {"local proxy", "127.0.0.1", true, " 10.0.0.9 , 127.0.0.1", "10.0.0.9"},
        {"local proxy, empty header", "127.0.0.1", true, "", "127.0.0.1"},
        {"unknown", "", false, nullptr, "<unknown>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaders h;
        if (c.forwarded) h.set("X-Forwarded-For", c.forwarded);
        HttpRequest r = HttpRequest::make("GET", "/", h);
        // A request built by make has no connection behind it, so the peer's address and its
        // loopback flag are set by hand. They are independent fields and must be kept consistent.
        r.peerAddress = c.peer;
        r.peerIsLoopback = c.loopback;
        EXPECT_EQ(resolveRemoteAddress(r), c.expected);
    }
}

TEST(RequestHelpers, JsonAnswersCarryTheirContentType) {
    // Keys stay in insertion order, and a null value is written out rather than dropped.
    const HttpResponse ok = jsonOk(OrderedJson{{"z", 1}, {"a", nullptr}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"z":1,"a":null})");
    EXPECT_EQ(ok.headers.get("content-type"), "application/json");
    const HttpResponse created = jsonResponse(201, OrderedJson::object(),
                                              {{"Content-Type", "application/x"}, {"ETag", "3"}});
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.headers.get("content-type"), "application/x");
    // The count shows that the caller's Content-Type replaced the default instead of being added
    // beside it: that header and ETag make two.
    EXPECT_EQ(created.headers.size(), 2u);
    // The text goes out as given, for callers that already hold serialised JSON.
    EXPECT_EQ(jsonRawOk("[1]").body, "[1]");
}
