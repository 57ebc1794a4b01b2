// The queue display on the real server: the queue answer computed from stored orders, the
// page's options and refusals, and the page itself in a headless browser.
#include "server/rest/display_page.h"
#include "server/tests/orders/orders_server_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace kelmor::test {
namespace {

// Seeds orders through an in-process server and compares what its display routes answer with exact
// tickets, texts and page fragments. Each server test builds its own OrdersServer, so the orders
// of one test do not reach another. The expected tickets come from the stored order number or,
// without one, from the order id, and are read back from the JSON in answer order. The locale test
// changes process-wide state and has to put it back. The browser tests wait by spinning the event
// loop, since the server runs on the same thread.
Order queued(const std::string& id, OrderType type, OrderStatus status, int minute,
             std::optional<std::string> number) {
    return makeOrder(id, status, {}, [&](Order& o) {
        o.orderType = type;
        o.orderNumber = std::move(number);
        o.createdAt = localAt(2024, 5, 1, 9, minute);
    });
}

// Keeps the order of the answer, so comparing the result with a literal list checks the sorting as
// well as the content.
std::vector<std::pair<std::string, std::string>> ticketsOf(const Json& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& t : list)
        out.emplace_back(t["ticket"], t["type"]);
    return out;
}

using Tickets = std::vector<std::pair<std::string, std::string>>;

TEST(DisplayRoutes, QueueListsPreparingAndReadyOldestFirst) {
    OrdersServer s;
    // Seeded out of time order on purpose: minute 30 comes before minute 10 and minute 20 before
    // minute 5, so an answer in insertion order would fail. The kiosk order is expected under the
    // type takeaway, and its number "A-0042" as "0042".
    s.seedOrder(queued("o-kiosk", OrderType::kiosk, OrderStatus::preparing, 30, "A-0042"));
    s.seedOrder(queued("o-hall", OrderType::dineIn, OrderStatus::preparing, 10, "12"));
    // The part after the dash is not a number here, so the ticket stays "A-B" whole.
    s.seedOrder(queued("o-take", OrderType::takeaway, OrderStatus::ready, 20, "A-B"));
    // With no order number the ticket is the first four characters of the id in capitals:
    // "1f3e9c2a-0000" gives "1F3E".
    s.seedOrder(queued("1f3e9c2a-0000", OrderType::delivery, OrderStatus::ready, 5, std::nullopt));
    // This order and the next are the oldest of the set, so if either status were let through it
    // would show up at the head of the preparing or ready list.
    s.seedOrder(queued("o-confirmed", OrderType::dineIn, OrderStatus::confirmed, 1, "99"));
    s.seedOrder(queued("o-waiting", OrderType::dineIn, OrderStatus::paymentWaiting, 1, "98"));

    struct Case {
        std::string query;
        std::string queue;
        Tickets preparing;
        Tickets ready;
    };
    // No queue and "all" must give the same answer. The "%20dineIn%20" case shows that the value
    // is trimmed before it is matched and that the trimmed form is what comes back in "queue".
    const std::vector<Case> cases = {
        {"",
         "all",
         {{"12", "dineIn"}, {"0042", "takeaway"}},
         {{"1F3E", "delivery"}, {"A-B", "takeaway"}}},
        {"?queue=all",
         "all",
         {{"12", "dineIn"}, {"0042", "takeaway"}},
         {{"1F3E", "delivery"}, {"A-B", "takeaway"}}},
        {"?queue=takeaway", "takeaway", {{"0042", "takeaway"}}, {{"A-B", "takeaway"}}},
        {"?queue=%20dineIn%20", "dineIn", {{"12", "dineIn"}}, {}},
        {"?queue=delivery", "delivery", {}, {{"1F3E", "delivery"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", "/api/v1/display/queue" + c.query);
        // Stops the test here on a failure, since the reads below need the fields of a successful
        // answer.
        ASSERT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(a.json["queue"], c.queue);
        EXPECT_EQ(ticketsOf(a.json["preparing"]), c.preparing);
        EXPECT_EQ(ticketsOf(a.json["ready"]), c.ready);
    }
    // Queue names are matched by case: "Takeaway" is refused although "takeaway" is a queue.
    const Answer refused = s.call("GET", "/api/v1/display/queue?queue=Takeaway");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(),
              "queue faqat 'all', 'takeaway', 'dineIn' yoki 'delivery' bo'lishi mumkin");
}

TEST(DisplayRoutes, PageOptionsAndRefusals) {
    OrdersServer s;
    struct Case {
        std::string query;
        int status;
        std::string detail;
    };
    // Both ends of the range are allowed, as min=1 with max=40 shows, but min must be strictly
    // below max, so 40 with 40 is refused. A word instead of a number gets the same text as a
    // number out of range. When queue and theme are both wrong, the queue is reported.
    const std::vector<Case> cases = {
        {"", 200, ""},
        {"?queue=dineIn&theme=light&min=1&max=40", 200, ""},
        {"?min=40&max=40", 400, "min qiymati max dan kichik bo'lishi shart"},
        {"?min=0.5", 400, "min 1.0..40.0 oralig'idagi son bo'lishi kerak"},
        {"?max=41", 400, "max 1.0..40.0 oralig'idagi son bo'lishi kerak"},
        {"?max=big", 400, "max 1.0..40.0 oralig'idagi son bo'lishi kerak"},
        {"?theme=blue", 400, "theme faqat 'dark' yoki 'light' bo'lishi mumkin"},
        {"?queue=Takeaway&theme=blue", 400,
         "queue faqat 'all', 'takeaway', 'dineIn' yoki 'delivery' bo'lishi mumkin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", "/display" + c.query);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status != 200) {
            EXPECT_EQ(a.detail(), c.detail);
            continue;
        }
        EXPECT_EQ(a.raw.header("content-type"), "text/html; charset=utf-8");
    }
    const std::string defaults = s.call("GET", "/display").raw.body;
    EXPECT_NE(defaults.find("<title>Buyurtmalar — navbat</title>"), std::string::npos);
    // The script options are matched as text, so key order and number form count: whole sizes are
    // written with a fraction, 24.0 and not 24. The theme is not among them; it reaches the page
    // as the class of the body.
    EXPECT_NE(defaults.find(R"({"max":24.0,"min":2.4,"queue":"all"})"), std::string::npos);
    EXPECT_NE(defaults.find("<body class=\"dark\">"), std::string::npos);
    const std::string hall = s.call("GET", "/display?queue=dineIn&theme=light").raw.body;
    EXPECT_NE(hall.find("<title>Zal — navbat</title>"), std::string::npos);
    EXPECT_NE(hall.find("<body class=\"light\">"), std::string::npos);
}

// Screens are set up with sizes like 2.5 whatever the machine's locale writes numbers with:
// under a locale with a decimal comma the page still reads them. The locale is compiled for
// the test where the machine has the tools and sources for it.
TEST(DisplayRoutes, SizesReadTheSameUnderADecimalCommaLocale) {
    const QString localedef = QStandardPaths::findExecutable("localedef");
    if (localedef.isEmpty() || !QFile::exists("/usr/share/i18n/locales/ru_RU"))
        GTEST_SKIP() << "localedef or the ru_RU locale source is missing";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess compile;
    // The exit code is not looked at. Whether the compile was good enough is decided below, by
    // loading the locale and reading its decimal point.
    compile.start(localedef, {"-i", "ru_RU", "-f", "UTF-8", dir.filePath("ru_RU.UTF-8")});
    ASSERT_TRUE(compile.waitForFinished(60000));
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // setlocale call. LOCPATH has to be set before the locale is loaded, or the C library would
    // not search the temporary directory.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ::setenv("LOCPATH", dir.path().toLocal8Bit().constData(), 1);
    // A locale that loads but writes a decimal point would prove nothing, so the sign itself is
    // checked too.
    const bool comma = std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") != nullptr &&
                       std::string(std::localeconv()->decimal_point) == ",";
    if (!comma) {
        // GTEST_SKIP returns from the test, so the locale and the variable are put back before it;
        // both belong to the whole process.
        std::setlocale(LC_NUMERIC, saved.c_str());
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "the ru_RU locale could not be compiled here";
    }
    OrdersServer s;
    // The request is answered while the comma locale is active, so reading and writing are both
    // covered: a locale-bound reader would stop at the point and take 2.5 as 2, and a locale-bound
    // writer would put 2,5 into the JSON.
    const Answer a = s.call("GET", "/display?min=2.5&max=30");
    // Restored before the expectations, so that nothing after the request runs under the comma.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ::unsetenv("LOCPATH");
    EXPECT_EQ(a.status, 200) << a.raw.body;
    EXPECT_NE(a.raw.body.find(R"({"max":30.0,"min":2.5,"queue":"all"})"), std::string::npos);
}

TEST(DisplayPage, NoValueCanBreakOutOfThePage) {
    // The ampersand must be escaped once only: "<" becomes "&lt;" and not "&amp;lt;", while a
    // plain "&" becomes "&amp;".
    EXPECT_EQ(escapeHtml(R"(<b a="1">'x' & y</b>)"),
              "&lt;b a=&quot;1&quot;&gt;&#39;x&#39; &amp; y&lt;/b&gt;");
    // Every address the page names is a path of this server.
    const std::string page = renderDisplayPage({});
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
}

// The page in a real browser: an order number holding markup is shown as its characters, and
// the browser asks nothing of any other host. Skipped where no Chromium is installed
// (scripts/install-deps.sh installs it); a screenshot of the run is kept under test-artifacts/.
TEST(DisplayPage, ShowsMarkupAsTextInABrowserAndLoadsNothingElse) {
    QString browser = QStandardPaths::findExecutable("chromium");
    if (browser.isEmpty()) browser = QStandardPaths::findExecutable("chromium-browser");
    if (browser.isEmpty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): the page "
                        "was not checked in a browser";

    OrdersServer s;
    s.seedOrder(queued("o-1", OrderType::takeaway, OrderStatus::ready, 0, "<b>x</b>"));
    s.seedOrder(queued("o-2", OrderType::dineIn, OrderStatus::preparing, 1, "A-0042"));
    const QString origin = QString("http://127.0.0.1:%1").arg(s.port);
    QDir().mkpath("test-artifacts");
    const QString artifacts = QDir("test-artifacts").absolutePath();
    // The browser gets a profile of its own under the artifacts, shared by both runs below.
    const QString profile = artifacts + "/chromium-profile";
    const QString netLog = artifacts + "/display_page_netlog.json";

    const auto runBrowser = [&](QStringList extra) {
        QStringList args{"--headless",
                         "--no-sandbox",
                         "--disable-gpu",
                         "--disable-dev-shm-usage",
                         "--no-first-run",
                         "--disable-background-networking",
                         "--disable-component-update",
                         "--disable-sync",
                         "--disable-default-apps",
                         "--user-data-dir=" + profile,
                         "--window-size=1280,720",
                         "--virtual-time-budget=4000"};
        // Extra switches go before the address, which stays the last argument.
        args += extra;
        args << origin + "/display";
        QProcess process;
        process.start(browser, args);
        // The server answers on this thread's event loop, so wait by spinning it.
        const bool ended =
            spinUntil([&] { return process.state() == QProcess::NotRunning; }, 90000);
        // A browser still running after 90 seconds is killed and given 5 seconds to end, so the
        // QProcess is not destroyed with a live child. One that fails to start also ends the wait,
        // and then shows up as empty output.
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this lambda returns the two outputs.
        EXPECT_TRUE(ended);
        return std::make_pair(process.readAllStandardOutput().toStdString(),
                              process.readAllStandardError().toStdString());
    };

    const auto [dom, errors] = runBrowser({"--dump-dom", "--log-net-log=" + netLog});
    ASSERT_FALSE(dom.empty()) << errors;
    // The dump writes text nodes escaped, so a number inserted as text reads "&lt;b&gt;" here,
    // while one inserted as markup would leave a real b element, which the next check looks for.
    EXPECT_NE(dom.find(R"(<span class="num">&lt;b&gt;x&lt;/b&gt;</span>)"), std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("<b>x</b>"), std::string::npos);
    EXPECT_NE(dom.find(R"(<span class="num">0042</span>)"), std::string::npos);
    EXPECT_NE(dom.find(R"(<span class="lbl">OLIB KETISH</span>)"), std::string::npos);

    QFile log(netLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The browser's own background traffic (update checks, account probes) is not the page's:
    // Chromium tags what a page loads with the traffic annotations of its navigation loader
    // (63171670) and its resource loader (101845102), and only those are judged here.
    const QRegularExpression requests(R"re("traffic_annotation":(\d+),"url":"([^"]*)")re");
    int own = 0;
    for (auto it = requests.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1) != "63171670" && m.captured(1) != "101845102") continue;
        const QString url = m.captured(2);
        // The slash after the origin closes the port number: without it, port 4000 would also
        // accept an address on port 40001.
        EXPECT_TRUE(url.startsWith(origin + "/")) << url.toStdString();
        ++own;
    }
    // Without this the loop would pass on a log where no request matched.
    EXPECT_GT(own, 0) << "the net log recorded no request at all";

    const QString shot = artifacts + "/display_page.png";
    // A picture left by an earlier run would satisfy the check below even if this run wrote none.
    QFile::remove(shot);
    runBrowser({"--screenshot=" + shot});
    EXPECT_TRUE(QFile::exists(shot)) << shot.toStdString();
}

}  // namespace
}  // namespace kelmor::test
