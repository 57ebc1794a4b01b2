/*
 * Checks how WsMessage values become JSON frames and back, and how subscription patterns select
 * message types. Many of the tests walk a table of cases, with a trace that identifies the failing
 * row. Encoded text is compared exactly and decoded again, while separate tables hold the odd
 * frames that decoding tolerates and the ones it must refuse with DecodingError. The error text
 * has to fit into a new message in turn.
 */
#include "core/ws/ws_message.h"

#include "core/utils/decoding_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;

TEST(WsMessage, EncodesPresentKeysInDeclarationOrder) {
    struct Case {
        const char* name;
        WsMessage message;
        const char* text;
    };
    // Keys come out as type, payload, requestId, lsn, targetDeviceId, and an unset one is left out
    // instead of written as null. Inside the payload the insertion order stays, so b precedes a.
    // An empty payload object is not the same as no payload and must survive.
    const Case cases[] = {
        {"type only", WsMessage{"order.created"}, R"({"type":"order.created"})"},
        {"type, payload, lsn",
         WsMessage{.type = "cloud.event.received", .payload = Json{{"b", 1}, {"a", 2}}, .lsn = 7},
         R"({"type":"cloud.event.received","payload":{"b":1,"a":2},"lsn":7})"},
        {"all five", WsMessage{"x", Json{{"k", nullptr}}, "r1", -3, "t1"},
         R"({"type":"x","payload":{"k":null},"requestId":"r1","lsn":-3,"targetDeviceId":"t1"})"},
        {"empty payload object stays", WsMessage{.type = "ack", .payload = Json::object()},
         R"({"type":"ack","payload":{}})"},
        {"non-ASCII kept as UTF-8",
         WsMessage{.type = "print.status", .payload = Json{{"m", "Oʻzbek — чек"}}},
         R"({"type":"print.status","payload":{"m":"Oʻzbek — чек"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.encode(), c.text);
        EXPECT_EQ(WsMessage::decode(c.text), c.message);
    }
}

TEST(WsMessage, EventTakesTheWireName) {
    // Only the arguments given reach the frame: without an lsn or a target device, those keys are
    // absent.
    const WsMessage m = WsMessage::event(WsEventType::orderStatusChanged, Json{{"id", "o1"}}, "r9");
    EXPECT_EQ(m.type, "order.statusChanged");
    EXPECT_EQ(m.encode(),
              R"({"type":"order.statusChanged","payload":{"id":"o1"},"requestId":"r9"})");
    // A member has two texts: enumText gives its C++ name behind the enum's name, while wireName
    // gives the dotted form used in frames.
    EXPECT_EQ(enumText(WsEventType::printStatus), "WsEventType.printStatus");
    EXPECT_EQ(wireName(WsEventType::cloudEventReceived), "cloud.event.received");
}

TEST(WsMessage, EveryMemberHasItsOwnWireName) {
    // The set holds views, not copies, so it relies on the names outliving the loop.
    std::set<std::string_view> seen;
    // The loop needs members numbered from 0 without gaps and error as the last one; a member
    // added after error would not be visited.
    for (int i = 0; i <= static_cast<int>(WsEventType::error); ++i) {
        const auto type = static_cast<WsEventType>(i);
        const std::string_view wire = wireName(type);  // throws if the table is out of order
        EXPECT_TRUE(seen.insert(wire).second) << wire;
    }
}

TEST(WsMessage, DecodesLenientlyWhereAllowed) {
    struct Case {
        std::string text;
        WsMessage expected;
    };
    // A fractional lsn is cut towards zero, so -2.9 gives -2, not -3. The largest 64-bit value
    // must arrive exactly, which a detour through double would not allow. Null counts as absent
    // for the optional keys, unknown keys are ignored, and an empty type is accepted.
    const Case cases[] = {
        {R"({"type":"session.opened"})", WsMessage{"session.opened"}},
        {R"({"type":"a","lsn":12.0})", WsMessage{.type = "a", .lsn = 12}},
        {R"({"type":"a","lsn":-2.9})", WsMessage{.type = "a", .lsn = -2}},
        {R"({"type":"a","lsn":9223372036854775807})",
         WsMessage{.type = "a", .lsn = 9223372036854775807LL}},
        {R"({"type":"a","payload":null,"requestId":null,"lsn":null,"targetDeviceId":null})",
         WsMessage{"a"}},
        {R"({"extra":[1,2],"type":"","other":{}})", WsMessage{""}},
        // Brackets inside strings are text, not nesting.
        {R"({"type":"a","payload":{"s":")" + std::string(500, '[').append(R"("}})"),
         WsMessage{.type = "a", .payload = Json{{"s", std::string(500, '[')}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WsMessage::decode(c.text), c.expected);
    }
}

TEST(WsMessage, RefusesMalformedFrames) {
    // Well-formed JSON whose payload is an object, so its 100,000 nested arrays are the only
    // reason to refuse it.
    const std::string deep = R"({"type":"a","payload":{"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
    // The type must be present and a string. Optional keys may be null, as the lenient cases show,
    // but not of another type. For lsn, 9223372036854775808 is one above the largest 64-bit value,
    // -9.3e18 lies below the smallest (about -9.22e18), and 1e300 fits a double but no 64-bit
    // integer.
    const std::string cases[] = {
        "",
        "not json",
        "[1]",
        R"("order.created")",
        "{}",
        R"({"type":null})",
        R"({"type":5})",
        R"({"type":"x","payload":[]})",
        R"({"type":"x","payload":"text"})",
        R"({"type":"x","requestId":1})",
        R"({"type":"x","targetDeviceId":true})",
        R"({"type":"x","lsn":"12"})",
        R"({"type":"x","lsn":1e300})",
        R"({"type":"x","lsn":9223372036854775808})",
        R"({"type":"x","lsn":-9.3e18})",
        // Numbers no double holds, anywhere in the frame: reported by the parser as a range error.
        R"({"type":"x.y","lsn":1e400})",
        R"({"type":"x.y","payload":{"v":[-1e999]}})",
        R"({"type":"x"} trailing)",
        deep,
    };
    for (const std::string& text : cases) {
        // Cut to 60 characters because the deeply nested frame is over 200,000 characters long.
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_THROW(WsMessage::decode(text), DecodingError);
    }
}

TEST(WsMessage, ErrorTextNamesTheKey) {
    try {
        WsMessage::decode(R"({"type":"x","payload":[]})");
        // Without this line the test would pass silently if decode accepted the frame.
        FAIL() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_NE(std::string(e.what()).find("payload"), std::string::npos) << e.what();
    }
}

// The error text goes back to the terminal inside a JSON frame, so it must stay valid UTF-8
// even where the parser quotes a frame that breaks off inside a character.
TEST(WsMessage, ErrorTextIsValidUtf8) {
    // The first text stops after the lead byte of a two-byte character, the second after two bytes
    // of a three-byte one. The third is valid UTF-8 but holds a number out of range.
    for (const std::string& text : {std::string("{\"type\":\xC3"), std::string("\xE2\x82"),
                                    std::string("{\"type\":\"a\",\"lsn\":1e400}")}) {
        SCOPED_TRACE(text);
        try {
            WsMessage::decode(text);
            FAIL() << "decoded";
        } catch (const DecodingError& e) {
            // The JSON library by default throws when it writes a string that is not valid UTF-8,
            // so a broken byte quoted in the message would surface here.
            EXPECT_NO_THROW(
                WsMessage::event(WsEventType::error, Json{{"detail", e.what()}}).encode());
        }
    }
}

TEST(WsMessage, PayloadMustBeAnObject) {
    // Building a payload from a non-object in code throws std::invalid_argument, whereas decode
    // reports the same mistake in a frame as DecodingError.
    EXPECT_THROW(WsPayload(Json::array()), std::invalid_argument);
    EXPECT_THROW(WsPayload(Json(3)), std::invalid_argument);
    // Copies share the payload yet compare by value.
    const WsMessage a{.type = "t", .payload = Json{{"k", 1}}};
    // Built separately from a, so their equality cannot come from sharing one payload.
    const WsMessage b{.type = "t", .payload = Json{{"k", 1}}};
    const WsMessage c{.type = "t", .payload = Json{{"k", 2}}};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // A message with a payload differs from one without, even when the type is the same.
    EXPECT_NE(a, WsMessage{"t"});
}

TEST(WsSubscription, Matches) {
    struct Case {
        std::vector<std::string> patterns;
        const char* type;
        bool matches;
    };
    // An empty list accepts every type, but a list holding one empty string accepts only the empty
    // type. A trailing ".*" keeps its dot: "order.*" takes "order.created" but neither
    // "orderX.created" nor "order", and it also spans further dots, as "cloud.*" does with
    // "cloud.event.received". Elsewhere a star is no wildcard, except when it is the whole
    // pattern. Case matters, and one matching pattern in the list is enough.
    const Case cases[] = {
        {{}, "order.created", true},
        {{}, "", true},
        {{"*"}, "anything.at.all", true},
        {{"order.*"}, "order.created", true},
        {{"order.*"}, "order.itemStatusChanged", true},
        {{"order.*"}, "payment.completed", false},
        {{"order.*"}, "orderX.created", false},
        {{"order.*"}, "order", false},
        {{"order.created"}, "order.created", true},
        {{"order.created"}, "order.updated", false},
        {{"payment.*"}, "payment", false},
        {{"Order.*"}, "order.created", false},
        {{"order.created"}, "Order.created", false},
        {{""}, "", true},
        {{""}, "order.created", false},
        {{"order*"}, "order.created", false},
        {{"o*.created"}, "order.created", false},
        {{".*"}, ".x", true},
        {{".*"}, "x", false},
        {{"payment.*", "order.*"}, "order.created", true},
        {{"payment.*", "table.statusChanged"}, "order.created", false},
        {{"cloud.*"}, "cloud.event.received", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.patterns) + " vs " + c.type);
        EXPECT_EQ(wsSubscriptionMatches(c.patterns, c.type), c.matches);
    }
}

}  // namespace
}  // namespace kelmor
