// The stress test's tickets: the footer that tells them apart on paper, the planned times, and
// how the operator's text is cut into lines.
#include "printing/src/printer_test/print_stress_test_jobs.h"

#include "printing/src/render/plain_text_renderer.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// `at` throws when "lines" is missing and `get` throws when an entry is not a string, so a
// malformed payload fails the test instead of looking like an empty ticket.
std::vector<std::string> stressTicketLines(const PrintJob& job) {
    return job.payload.json().at("lines").get<std::vector<std::string>>();
}

TEST(PrintStressTestJobs, TicketThreeOfTenEndsWithItsNumberAndPlannedStamp) {
    // The last argument is in microseconds: 20'000 prints as .020. Ticket 3 is planned two
    // intervals on, so 09:07:04.020 plus 3.000 s gives 09:07:07.020.
    const DateTime start = test::localAt(2026, 3, 5, 9, 7, 4, 20'000);
    const auto jobs = PrintStressTestJobs::buildAll(
        10, 1500, [](int i) { return "stress-2-" + std::to_string(i); }, start, "P1",
        "KELMOR POS\nStress test cheki");
    ASSERT_EQ(jobs.size(), 10u);
    const PrintJob& third = jobs[2];
    EXPECT_EQ(third.id, "stress-2-3");
    EXPECT_EQ(third.type, PrintJobType::report);
    EXPECT_EQ(third.targetPrinterId, "P1");
    EXPECT_EQ(third.requestedBy, "stress-test");
    EXPECT_FALSE(third.openCashDrawer);
    EXPECT_EQ(third.payload.json().at("title"), "STRESS TEST");
    const auto lines = stressTicketLines(third);
    // Two lines of operator text, then the four footer lines: a blank, a rule, the number and the
    // stamp. The fixed indexes below depend on this count.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], std::string(32, '-'));
    EXPECT_EQ(lines[4], "#3 / 10");
    // Planned 2 × 1500 ms after the start.
    EXPECT_EQ(lines[5], "05.03.2026 09:07:07.020");
    EXPECT_TRUE(
        std::regex_match(lines[5], std::regex(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}$)")));
    // The report rendering prints the footer.
    const std::string printed = PlainTextRenderer(32).render(third, nullptr).toStdString();
    EXPECT_NE(printed.find("#3 / 10\n05.03.2026 09:07:07.020"), std::string::npos);
}

TEST(PrintStressTestJobs, TextLinesAreCutAtLineEndsWithTrailingBlankLinesDropped) {
    struct Case {
        const char* text;
        std::vector<std::string> head;  // the lines before the four footer lines
    };
    // Whitespace-only text leaves just the footer. In the last case the spaces around "a" and the
    // blank line inside the text stay, while the final " " line goes.
    for (const Case& c :
         {Case{"a\r\nb\r\n", {"a", "b"}}, Case{"a\nb\n", {"a", "b"}}, Case{"\n  \n\t\n", {}},
          Case{"", {}}, Case{"  a  \n\nb\n \n", {"  a  ", "", "b"}}}) {
        SCOPED_TRACE(c.text);
        const auto lines = stressTicketLines(
            PrintStressTestJobs::build(test::localAt(2026, 1, 1), "x", 1, {}, c.text, 1));
        // Must be fatal: with fewer than four lines, `lines.end() - 4` below would point before
        // the start.
        ASSERT_EQ(lines.size(), c.head.size() + 4);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 4), c.head);
        EXPECT_EQ(lines[c.head.size()], "");
    }
}

TEST(PrintStressTestJobs, ZeroIntervalPlansEveryTicketAtTheStart) {
    // The last millisecond of the year: adding even 1 ms to a ticket would change its date to
    // 01.01.2027, so a stray offset can't go unnoticed.
    const DateTime start = test::localAt(2026, 12, 31, 23, 59, 59, 999'000);
    const auto jobs = PrintStressTestJobs::buildAll(
        3, 0, [](int i) { return std::to_string(i); }, start, std::nullopt, "x");
    for (const PrintJob& job : jobs) {
        EXPECT_EQ(stressTicketLines(job).back(), "31.12.2026 23:59:59.999");
        EXPECT_FALSE(job.targetPrinterId.has_value());
    }
}

}  // namespace
}  // namespace kelmor
