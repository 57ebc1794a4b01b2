/*
 * Pins down the JSON forms of print jobs, job results and printer configs with tables of input and
 * expected text. Reading cases go from text through fromJson and toJson back to text, so defaults,
 * left-out keys and key order are all checked by one string comparison. Failing cases compare the
 * kind of the exception and its message in the same way. Results are only written here, and their
 * times depend on the local time zone, which that test sets itself.
 */
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/print_job_result.h"
#include "printing/src/model/printer_config.h"
#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

// OrderedJson keeps keys in the order of insertion, so a changed order in toJson fails the
// comparison even when the values are the same. An exception from the reader is not caught here
// and fails the test.
template <class R> std::string rewritten(const std::string& text) {
    return encodeJson(R::fromJson(OrderedJson::parse(text)).toJson());
}

// The kind and text of the error a reader raises: decoding errors with their location, the
// invalid-argument errors of unknown names apart from them.
template <class R> std::string readError(const std::string& text) {
    try {
        R::fromJson(OrderedJson::parse(text));
    } catch (const DecodingError& e) {
        return "DecodingError " + e.describe();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument ") + e.what();
    }
    // Returned as ordinary text, so a reader that wrongly accepts its input shows up as a plain
    // mismatch with the expected error.
    return "no error";
}

struct RewriteCase {
    std::string json;
    std::string written;
};

struct ErrorCase {
    std::string json;
    std::string error;
};

TEST(PrintJobJson, ReadsLeniently) {
    // Type names are matched letter by letter, and an unknown one becomes custom instead of an
    // error. A null counts as a missing key. The drawer flag is set by a JSON true alone, so
    // "true" and 1 leave it off, and it is written only when set. The payload is written even when
    // empty.
    const RewriteCase cases[] = {
        {R"({"id":"j1","type":"preReceipt"})", R"({"id":"j1","type":"preReceipt","payload":{}})"},
        {R"({"id":"j1","type":"PreReceipt"})", R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1","type":"pre_receipt"})", R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1"})", R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1","type":null,"payload":null})",
         R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1","type":"kitchenTicket","openCashDrawer":"true"})",
         R"({"id":"j1","type":"kitchenTicket","payload":{}})"},
        {R"({"id":"j1","openCashDrawer":1})", R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1","openCashDrawer":false})", R"({"id":"j1","type":"custom","payload":{}})"},
        {R"({"id":"j1","type":"receipt","openCashDrawer":true})",
         R"({"id":"j1","type":"receipt","payload":{},"openCashDrawer":true})"},
        {R"({"id":"j1","targetPrinterId":null,"targetStationId":null,"requestedBy":null})",
         R"({"id":"j1","type":"custom","payload":{}})"},
        // Every key, out of order and with an unknown one: written back in the table's order,
        // the payload's own key order kept.
        {R"({"openCashDrawer":true,"requestedBy":"u1","extra":1,"targetStationId":"s1",)"
         R"("targetPrinterId":"p1","payload":{"z":1,"a":[1,2],"m":{"k":null}},"type":"report","id":"j9"})",
         R"({"id":"j9","type":"report","payload":{"z":1,"a":[1,2],"m":{"k":null}},)"
         R"("targetPrinterId":"p1","targetStationId":"s1","requestedBy":"u1","openCashDrawer":true})"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(rewritten<PrintJob>(c.json), c.written);
    }
}

TEST(PrintJobJson, DecodeErrors) {
    // The leniency covers unknown names and absent values, not wrong kinds: an unknown type text
    // is accepted, but the number 3 is an error. Only id is required. Each message starts with the
    // location of the key, except when the document itself is not an object, as then there is no
    // key to name.
    const ErrorCase cases[] = {
        {R"({})", R"(DecodingError id: "id" is required but missing or null)"},
        {R"({"id":null})", R"(DecodingError id: "id" is required but missing or null)"},
        {R"({"id":5})", R"(DecodingError id: "id" must be a string, got number)"},
        {R"({"id":"j","type":3})", R"(DecodingError type: "type" must be a string, got number)"},
        {R"({"id":"j","payload":[]})",
         R"(DecodingError payload: "payload" must be a JSON object, got array)"},
        {R"({"id":"j","payload":"x"})",
         R"(DecodingError payload: "payload" must be a JSON object, got string)"},
        {R"({"id":"j","targetPrinterId":7})",
         R"(DecodingError targetPrinterId: "targetPrinterId" must be a string, got number)"},
        {R"({"id":"j","targetStationId":true})",
         R"(DecodingError targetStationId: "targetStationId" must be a string, got boolean)"},
        {R"({"id":"j","requestedBy":{}})",
         R"(DecodingError requestedBy: "requestedBy" must be a string, got object)"},
        {R"([])", "DecodingError PrintJob must be a JSON object, got array"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readError<PrintJob>(c.json), c.error);
    }
}

TEST(PrintJobJson, WithPayloadKeepsEverythingElse) {
    const PrintJob job = PrintJob::fromJson(OrderedJson::parse(
        R"({"id":"j1","type":"receipt","payload":{"a":1},"targetPrinterId":"p1",)"
        R"("requestedBy":"u1","openCashDrawer":true})"));
    // withPayload returns a new job and leaves the original as it was, which is checked two lines
    // below.
    const PrintJob changed = job.withPayload(PrintPayload(OrderedJson{{"b", 2}}));
    EXPECT_EQ(encodeJson(changed.toJson()),
              R"({"id":"j1","type":"receipt","payload":{"b":2},"targetPrinterId":"p1",)"
              R"("requestedBy":"u1","openCashDrawer":true})");
    EXPECT_EQ(encodeJson(job.payload.json()), R"({"a":1})");
    EXPECT_NE(changed, job);
    // Putting an equal payload back gives an equal job, so jobs are compared by value, payload
    // included.
    EXPECT_EQ(job.withPayload(PrintPayload(OrderedJson{{"a", 1}})), job);
    // The constructor itself insists on an object. The same mistake in JSON input is reported by
    // the reader as a DecodingError with its location instead.
    EXPECT_THROW(PrintPayload(OrderedJson::array()), std::invalid_argument);
}

TEST(PrintJobResultJson, WrittenForm) {
    // In this POSIX notation the sign is reversed: UZT-5 is five hours ahead of UTC. It has to be
    // set before the table is built, because localAt works in the local zone.
    test::ScopedTimeZone zone("UZT-5");
    PrintJob job;
    job.id = "j1";
    job.type = PrintJobType::receipt;
    struct Case {
        PrintJobResult result;
        std::string written;
    };
    // A missing printer is written as null, while a missing error is left out. The fraction has
    // three digits, or six when the microseconds need them: 123000 gives .123, 123456 gives
    // .123456 and zero gives .000. In the last case 09:07:12 UTC comes out as 14:07:12. The j
    // delimiter is needed where the text contains a closing bracket followed by a quote.
    const Case cases[] = {
        {PrintJobResult{.job = job,
                        .status = PrintJobOutcome::failed,
                        .error = "No matching printer for receipt (target=null, station=null)",
                        .attempts = 0,
                        .finishedAt = test::localAt(2025, 3, 5, 14, 7, 12, 123000)},
         R"({"jobId":"j1","printerId":null,"status":"failed",)"
         R"j("error":"No matching printer for receipt (target=null, station=null)",)j"
         R"("attempts":0,"finishedAt":"2025-03-05T14:07:12.123"})"},
        {PrintJobResult{.job = job,
                        .printerId = "p1",
                        .status = PrintJobOutcome::completed,
                        .attempts = 3,
                        .finishedAt = test::localAt(2025, 3, 5, 14, 7, 12, 123456)},
         R"({"jobId":"j1","printerId":"p1","status":"completed","attempts":3,)"
         R"("finishedAt":"2025-03-05T14:07:12.123456"})"},
        // A UTC instant is written as the local wall-clock time, still without a zone.
        {PrintJobResult{.job = job,
                        .printerId = "p1",
                        .status = PrintJobOutcome::stale,
                        .error = "late",
                        .finishedAt = test::localAt(2025, 3, 5, 14, 7, 12).toUtc()},
         R"({"jobId":"j1","printerId":"p1","status":"stale","error":"late","attempts":0,)"
         R"("finishedAt":"2025-03-05T14:07:12.000"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(encodeJson(c.result.toJson()), c.written);
    }
}

TEST(PrinterConfigJson, ReadsAndWritesBack) {
    // Left open after the role, so that each case can add its own transport and further keys.
    const std::string head = R"({"id":"p1","name":"Kassa","role":"receipt",)";
    // Missing or null settings are filled in: port 9100, time-out 4000 ms, utf-8 and 80 mm.
    // Fractions are cut off, not rounded, so port 9101.9 becomes 9101. The type usb is read as
    // system and is never written back; its path serves as the queue name only when queue is
    // missing or null, so "Q1" wins over "other".
    const RewriteCase cases[] = {
        {head + R"("transport":{"type":"tcp","host":"192.168.1.50"}})",
         head + R"("transport":{"type":"tcp","host":"192.168.1.50","port":9100,)"
                R"("connectTimeoutMs":4000},"encoding":"utf-8","paperWidthMm":80})"},
        {head + R"("transport":{"type":"tcp","host":"h","port":9101.9,"connectTimeoutMs":2500.7},)"
                R"("encoding":null,"paperWidthMm":57.9})",
         head + R"("transport":{"type":"tcp","host":"h","port":9101,"connectTimeoutMs":2500},)"
                R"("encoding":"utf-8","paperWidthMm":57})"},
        {head + R"("transport":{"type":"usb","path":"/dev/usb/lp0"}})",
         head + R"("transport":{"type":"system","queue":"/dev/usb/lp0"},"encoding":"utf-8",)"
                R"("paperWidthMm":80})"},
        {head + R"("transport":{"type":"system","queue":"Q1","path":"other"}})",
         head +
             R"("transport":{"type":"system","queue":"Q1"},"encoding":"utf-8","paperWidthMm":80})"},
        {head + R"("transport":{"type":"usb","queue":null,"path":"P"}})",
         head +
             R"("transport":{"type":"system","queue":"P"},"encoding":"utf-8","paperWidthMm":80})"},
        {R"({"paperWidthMm":58,"encoding":"cp1251","transport":{"type":"noop"},)"
         R"("stationId":"grill","role":"kitchen","name":"Oshxona","id":"k1"})",
         R"({"id":"k1","name":"Oshxona","role":"kitchen","stationId":"grill",)"
         R"("transport":{"type":"noop"},"encoding":"cp1251","paperWidthMm":58})"},
        {R"({"id":"b1","name":"Bar","role":"bar","stationId":null,"transport":{"type":"noop"}})",
         R"({"id":"b1","name":"Bar","role":"bar","transport":{"type":"noop"},"encoding":"utf-8",)"
         R"("paperWidthMm":80})"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(rewritten<PrinterConfig>(c.json), c.written);
    }
}

TEST(PrinterConfigJson, PaperWidthDecidesTheLineWidth) {
    struct Case {
        const char* paper;
        int characters;
    };
    // Up to 58 mm a line has 32 characters, from 59 mm on 48. The widths are given as text so that
    // 57.9 passes through the reader, which cuts it to 57.
    for (const Case& c : {Case{"57.9", 32}, Case{"58", 32}, Case{"59", 48}, Case{"80", 48}}) {
        SCOPED_TRACE(c.paper);
        std::string json = R"({"id":"p","name":"n","role":"receipt","transport":{"type":"noop"},)";
        json.append(R"("paperWidthMm":)").append(c.paper).append("}");
        const PrinterConfig printer = PrinterConfig::fromJson(OrderedJson::parse(json));
        EXPECT_EQ(printer.charactersPerLine(), c.characters);
    }
}

TEST(PrinterConfigJson, DecodeErrors) {
    const std::string head = R"({"id":"p1","name":"Kassa",)";
    // Has no closing brace, so a case can append more keys after the transport.
    const std::string noop = R"("transport":{"type":"noop"})";
    // Role and transport type are strict, unlike the type of a job: an unknown name, another
    // letter case or a value that is not text raises invalid_argument, with the value quoted in
    // the message. A missing role is a DecodingError, yet a missing transport type is reported as
    // the unknown type null. Errors inside the transport carry the whole path, such as
    // transport.port, and a port given as text is not converted.
    const ErrorCase cases[] = {
        {head + R"("role":"Kitchen",)" + noop + "}",
         "invalid_argument Unknown printer role: Kitchen"},
        {head + R"("role":"",)" + noop + "}", "invalid_argument Unknown printer role: "},
        {head + R"("role":3,)" + noop + "}", "invalid_argument Unknown printer role: 3"},
        {head + noop + "}", R"(DecodingError role: "role" is required but missing or null)"},
        {head + R"("role":"receipt","transport":{"type":"USB"}})",
         "invalid_argument Unknown printer transport type: USB"},
        {head + R"("role":"receipt","transport":{"type":"serial","path":"x"}})",
         "invalid_argument Unknown printer transport type: serial"},
        {head + R"("role":"receipt","transport":{}})",
         "invalid_argument Unknown printer transport type: null"},
        {head + R"("role":"receipt","transport":{"type":null}})",
         "invalid_argument Unknown printer transport type: null"},
        {head + R"("role":"receipt","transport":{"type":5}})",
         "invalid_argument Unknown printer transport type: 5"},
        {head + R"("role":"receipt","transport":{"type":"tcp","port":9100}})",
         R"(DecodingError transport.host: "host" is required but missing or null)"},
        {head + R"("role":"receipt","transport":{"type":"tcp","host":"h","port":"9100"}})",
         R"(DecodingError transport.port: "port" must be a number, got string)"},
        {head + R"("role":"receipt","transport":{"type":"system"}})",
         R"(DecodingError transport.queue: "queue" is required but missing or null)"},
        {head + R"("role":"receipt","transport":{"type":"system","queue":7}})",
         R"(DecodingError transport.queue: "queue" must be a string, got number)"},
        {head + R"("role":"receipt"})",
         R"(DecodingError transport: "transport" is required but missing or null)"},
        {head + R"("role":"receipt","transport":"tcp"})",
         R"(DecodingError transport: "transport" must be a JSON object, got string)"},
        {head + R"("role":"receipt",)" + noop + R"(,"paperWidthMm":"80"})",
         R"(DecodingError paperWidthMm: "paperWidthMm" must be a number, got string)"},
        {head + R"("role":"receipt",)" + noop + R"(,"encoding":866})",
         R"(DecodingError encoding: "encoding" must be a string, got number)"},
        {head + R"("role":"receipt",)" + noop + R"(,"stationId":1})",
         R"(DecodingError stationId: "stationId" must be a string, got number)"},
        {R"({"name":"n","role":"receipt",)" + noop + "}",
         R"(DecodingError id: "id" is required but missing or null)"},
        {R"({"id":"p","role":"receipt",)" + noop + "}",
         R"(DecodingError name: "name" is required but missing or null)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.json);
        // The prefix added by readError is part of the comparison, so an error of the right
        // wording but the wrong exception type fails too.
        EXPECT_EQ(readError<PrinterConfig>(c.json), c.error);
    }
}

}  // namespace
}  // namespace kelmor
