// The header logo downloaded from the settings' URL over a real loopback HTTP server, stored in
// the preferences and restored after a restart; refused URLs, answers and downloads; and the
// footer logo picked by the operator.
#include "host/plugins/ini_preferences.h"
#include "platform/in_memory_preferences.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "printing/src/logo/receipt_logo_notifier.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

using namespace std::chrono_literals;

// Encodes in memory. The format has to be named, as a buffer has no file name from which it could
// be guessed.
QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Trimmed to 14 x 14 dots.
QByteArray squareLogo() {
    QImage image(100, 50, QImage::Format_ARGB32);
    image.fill(Qt::white);
    // The painter is a temporary and ends with this statement, so it has finished drawing before
    // the image is encoded. The 10 x 10 square lies in a wide white field, and trimming leaves it
    // with 4 extra dots in each direction: 14 x 14.
    QPainter(&image).fillRect(QRect(45, 20, 10, 10), Qt::black);
    return png(image);
}

// Scaled down to 384 x 192 dots.
QByteArray wideLogo() {
    // Solid black leaves no white border to trim, so only scaling is at work: 384 / 1000 of 500
    // rows gives 192.
    QImage image(1000, 500, QImage::Format_ARGB32);
    image.fill(Qt::black);
    return png(image);
}

test::FakeAnswer picture(const QByteArray& bytes) {
    return test::FakeAnswer{.body = bytes.toStdString(), .contentType = "image/png"};
}

// The POS settings as the profile cache would give them.
struct Settings {
    // Empty means that there are no settings at all, which is different from settings whose
    // logoUrl is blank.
    std::optional<OrderedJson> value;
    bool unreadable = false;

    void logoUrl(const std::string& url) { value = OrderedJson{{"logoUrl", url}}; }

    // The reader keeps a pointer to this object and looks at it on each call. A test can therefore
    // change the settings after the notifier is built and the next refresh sees the change, but
    // the object must outlive the notifier.
    ReceiptLogoNotifier::SettingsReader reader() {
        return [this]() -> QCoro::Task<std::optional<OrderedJson>> {
            if (unreadable) throw std::runtime_error("profile cache unreadable");
            // A copy: QCoro moves from an lvalue given to co_return.
            std::optional<OrderedJson> copy = value;
            co_return copy;
        };
    }
};

// A loopback server that answers every request with fixed bytes and closes, or never answers.
class RawHttpServer : public QTcpServer {
public:
    // Port 0 lets the system choose a free port, which `url` then reads back.
    explicit RawHttpServer(std::optional<QByteArray> response) : response_(std::move(response)) {
        listen(QHostAddress::LocalHost, 0);
    }
    // The scheme only changes the text of the URL. The server itself speaks no TLS, so an https
    // client gets a connection but never a handshake.
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(serverPort()) + "/logo.png";
    }
    int connections = 0;

protected:
    void incomingConnection(qintptr descriptor) override {
        ++connections;
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        // The socket stays open with no reader attached: the client is connected and then hears
        // nothing.
        if (!response_) return;
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // A blank line ends the request headers, and the answer waits for it.
            if (!socket->readAll().contains("\r\n\r\n")) return;
            socket->write(*response_);
            // Closes after the pending bytes are written. For an answer without a Content-Length,
            // the close is also what tells the client that the body is complete.
            socket->disconnectFromHost();
        });
    }

private:
    std::optional<QByteArray> response_;
};

// Gives each test a scripted web server, changeable settings, a store and the notifier that joins
// them. The store outlives a single notifier, so a test can build another one over the same stored
// values.
class ReceiptLogoTest : public ::testing::Test {
protected:
    std::string urlOf(const std::string& path) const { return cloud.baseUrl() + path; }

    ReceiptLogoNotifier& makeNotifier(std::shared_ptr<Preferences> store,
                                      LogoDownloadLimits limits = {}) {
        // The assignment destroys the previous notifier, so a reference returned by an earlier
        // call must not be used after this one.
        notifier =
            std::make_unique<ReceiptLogoNotifier>(std::move(store), settings.reader(), limits);
        return *notifier;
    }

    // A notifier over in-memory preferences showing the square logo of "/a.png".
    ReceiptLogoNotifier& withSquareLogo(LogoDownloadLimits limits = {}) {
        cloud.script("GET", "/a.png", {picture(squareLogo())});
        settings.logoUrl(urlOf("/a.png"));
        ReceiptLogoNotifier& n = makeNotifier(preferences, limits);
        // Not fatal, because gtest's ASSERT macros work only in functions that return void.
        EXPECT_TRUE(test::runTask(n.refresh()));
        EXPECT_TRUE(n.state().bits);
        return n;
    }

    // The notifier is declared last and so destroyed first, while the settings that its reader
    // points to still exist.
    test::FakeCloud cloud;
    Settings settings;
    std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
    std::unique_ptr<ReceiptLogoNotifier> notifier;
};

TEST_F(ReceiptLogoTest, TheLogoOfTheSettingsUrlIsDownloadedStoredAndPublished) {
    test::LogCapture log("receipt_logo");
    cloud.script("GET", "/logo.png", {picture(squareLogo())});
    // The spaces around the URL are trimmed, but the query string belongs to it: it is kept in the
    // state and in the store.
    settings.logoUrl("  " + urlOf("/logo.png?sig=abc") + " ");
    ReceiptLogoNotifier& n = makeNotifier(preferences);
    int changed = 0;
    QObject::connect(&n, &ReceiptLogoNotifier::changed, [&] { ++changed; });

    EXPECT_TRUE(test::runTask(n.refresh()));
    EXPECT_EQ(n.state().url, urlOf("/logo.png?sig=abc"));
    ASSERT_TRUE(n.state().bits);
    EXPECT_EQ(n.state().bits->width, 14);
    EXPECT_EQ(n.state().bits->height, 14);
    EXPECT_TRUE(n.state().ready);
    // The URL, the picture and the ready flag are published together, with a single signal.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(preferences->getString(ReceiptLogoNotifier::kUrlKey), urlOf("/logo.png?sig=abc"));
    // What is stored must read back as the raster in use, since a restart prints from it without a
    // download.
    EXPECT_EQ(LogoRaster::fromJson(
                  OrderedJson::parse(*preferences->getString(ReceiptLogoNotifier::kBitsKey))),
              *n.state().bits);
    EXPECT_EQ(log.messages(LogLevel::Info), std::vector<std::string>{"receipt logo ready (14x14)"});

    // The same URL again: nothing is downloaded.
    EXPECT_TRUE(test::runTask(n.refresh()));

    EXPECT_EQ(cloud.requestsTo("GET", "/logo.png").size(), 1u);
    EXPECT_EQ(changed, 1);
}

TEST_F(ReceiptLogoTest, TwoRefreshesForTheSameNewUrlDownloadItOnce) {
    // The delay keeps the first download on its way while the second refresh asks for the same
    // URL.
    cloud.script("GET", "/logo.png", {picture(squareLogo()).after(300ms)});
    settings.logoUrl(urlOf("/logo.png"));
    ReceiptLogoNotifier& n = makeNotifier(preferences);

    // The task starts running when it is called, not when it is awaited, so the download has begun
    // before the next line.
    QCoro::Task<bool> first = n.refresh();
    EXPECT_FALSE(test::runTask(n.refresh()));  // answers at once: not ready yet
    EXPECT_TRUE(test::runTask(std::move(first)));
    EXPECT_EQ(cloud.requestsTo("GET", "/logo.png").size(), 1u);
    EXPECT_TRUE(n.state().ready);
}

TEST_F(ReceiptLogoTest, ABlankLogoUrlRemovesTheStoredLogo) {
    // Three ways of having no logo: a URL of spaces, a null URL and no settings at all.
    for (const std::optional<OrderedJson>& blank :
         {std::optional<OrderedJson>(OrderedJson{{"logoUrl", "   "}}),
          std::optional<OrderedJson>(OrderedJson{{"logoUrl", nullptr}}),
          std::optional<OrderedJson>()}) {
        SCOPED_TRACE(blank ? blank->dump() : "no settings");
        ReceiptLogoNotifier& n = withSquareLogo();
        settings.value = blank;
        EXPECT_TRUE(test::runTask(n.refresh()));
        // Ready with neither URL nor picture: it is settled that there is nothing to print, which
        // is not the same as not knowing yet.
        EXPECT_EQ(n.state(), (ReceiptLogo{.ready = true}));
        // Both keys must go. A URL left without its picture, or the reverse, would be restored as
        // half a logo.
        EXPECT_FALSE(preferences->contains(ReceiptLogoNotifier::kUrlKey));
        EXPECT_FALSE(preferences->contains(ReceiptLogoNotifier::kBitsKey));
    }
}

TEST_F(ReceiptLogoTest, ARestartRestoresTheStoredLogoWithoutDownloading) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    cloud.script("GET", "/logo.png", {picture(wideLogo())});
    settings.logoUrl(urlOf("/logo.png"));
    {
        ReceiptLogoNotifier& n = makeNotifier(std::make_shared<IniPreferences>(path));
        test::runTask(n.bootstrap());
        EXPECT_EQ(n.state().bits->width, 384);
        // Ends the first run. The test keeps no other reference to its preferences, so the second
        // run has to rely on what is in the file.
        notifier.reset();
    }
    ReceiptLogoNotifier& restarted = makeNotifier(std::make_shared<IniPreferences>(path));
    int changed = 0;
    QObject::connect(&restarted, &ReceiptLogoNotifier::changed, [&] { ++changed; });
    test::runTask(restarted.bootstrap());
    // Counts both runs: the single request is the one made before the restart.
    EXPECT_EQ(cloud.requestsTo("GET", "/logo.png").size(), 1u);
    EXPECT_EQ(restarted.state().url, urlOf("/logo.png"));
    ASSERT_TRUE(restarted.state().bits);
    EXPECT_EQ(restarted.state().bits->height, 192);
    EXPECT_TRUE(restarted.state().ready);
    // Restoring is announced like a download, once, although the settings then confirm the same
    // URL.
    EXPECT_EQ(changed, 1);
}

TEST_F(ReceiptLogoTest, AtStartTheLogoIsReadyOnceTheSettingsAreKnown) {
    test::LogCapture log("receipt_logo");
    // A damaged stored logo is logged and replaced by the download.
    test::runTask(preferences->setString(ReceiptLogoNotifier::kUrlKey, "http://old"));
    // JSON cut off in the middle, so the stored picture can't be parsed.
    test::runTask(preferences->setString(ReceiptLogoNotifier::kBitsKey, "{\"width\":"));
    cloud.script("GET", "/a.png", {picture(squareLogo())});
    settings.logoUrl(urlOf("/a.png"));
    ReceiptLogoNotifier& n = makeNotifier(preferences);
    test::runTask(n.bootstrap());
    EXPECT_EQ(log.messages(LogLevel::Warning, "logo persisted load failed: ").size(), 1u);
    EXPECT_TRUE(n.state().ready);
    EXPECT_EQ(n.state().url, urlOf("/a.png"));

    // Settings that cannot be read leave a logo that was never stored not ready.
    settings.unreadable = true;
    // An empty store matters here: with a logo stored earlier there would be something to restore,
    // and the unreadable settings would not be the deciding factor.
    ReceiptLogoNotifier& fresh = makeNotifier(std::make_shared<InMemoryPreferences>());
    test::runTask(fresh.bootstrap());
    EXPECT_FALSE(fresh.state().ready);
    EXPECT_FALSE(test::runTask(fresh.refresh()));
    // One warning from `bootstrap` and one from `refresh`: each reads the settings again, so a
    // failure at the start is not remembered as final.
    EXPECT_EQ(log.messages(LogLevel::Warning, "logo settings read failed: profile cache unreadable")
                  .size(),
              2u);
}

TEST_F(ReceiptLogoTest, RefusedUrlsAnswersAndDownloadsKeepTheLogoThatPrints) {
    // 3 MiB, or 3145728 bytes, against the limit of 2097152 named in the warning.
    const QByteArray big(3 * 1024 * 1024, 'x');
    // No Content-Length, so the size shows only as the bytes come in. How many have arrived when
    // the download is refused can vary, which is why this case compares just the start of the
    // warning.
    RawHttpServer streaming("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + big);
    // A web address that points on to a local file. The redirect must not be followed, and the
    // case expects it to end as a plain HTTP 302.
    RawHttpServer redirecting(QByteArray("HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\n"
                                         "Content-Length: 0\r\n\r\n"));
    RawHttpServer silent(std::nullopt);
    cloud.script("GET", "/big.png", {test::FakeAnswer{.body = big.toStdString()}});
    cloud.script("GET", "/missing.png", {test::FakeAnswer::json(404)});
    cloud.script("GET", "/bad.png", {picture("not a picture")});
    cloud.script("GET", "/hang.png", {test::FakeAnswer::hang()});
    cloud.script("GET", "/empty.png", {picture(QByteArray())});
    // Only the cases that wait for a time-out get short ones: the others must not fail on a slow
    // machine.
    const LogoDownloadLimits shortWaits{.connectTimeout = 500ms, .readTimeout = 500ms};
    struct Case {
        std::string url;
        std::string warning;
        LogoDownloadLimits limits = {};
    };
    for (const Case& c : {
             Case{urlOf("/big.png"), "logo download/convert failed: logo of 3145728 bytes refused "
                                     "(at most 2097152)"},
             Case{streaming.url(), "logo download/convert failed: logo of "},
             Case{"file:///etc/hostname", "logo download/convert failed: refused logo URL "
                                          "file:///etc/hostname: only http and https are fetched"},
             Case{"ftp://127.0.0.1/logo.png", "logo download/convert failed: refused logo URL"},
             Case{"http://", "logo download/convert failed: refused logo URL"},
             Case{redirecting.url(), "logo download/convert failed: HTTP 302"},
             Case{urlOf("/missing.png?token=s3cr3t"), "logo download/convert failed: HTTP 404"},
             Case{urlOf("/bad.png?token=s3cr3t"), "logo decode failed for " + urlOf("/bad.png")},
             Case{urlOf("/hang.png"), "logo download/convert failed: no data for 500 ms",
                  shortWaits},
             Case{silent.url("https"), "logo download/convert failed: no connection within 500 ms",
                  shortWaits},
             Case{urlOf("/empty.png"), ""},
         }) {
        SCOPED_TRACE(c.url);
        ReceiptLogoNotifier& n = withSquareLogo(c.limits);
        const ReceiptLogo before = n.state();
        // Starts after the square logo is in place, so the messages from setting that up are not
        // counted among the warnings.
        test::LogCapture log("receipt_logo");
        settings.logoUrl(c.url);
        // True does not mean that the download worked. The return value tells whether a logo state
        // is ready, and the earlier logo still is.
        EXPECT_TRUE(test::runTask(n.refresh()));
        EXPECT_EQ(n.state(), before);
        // The store keeps the old URL too, so a restart would bring back the logo that prints now
        // and not a URL without a picture.
        EXPECT_EQ(preferences->getString(ReceiptLogoNotifier::kUrlKey), urlOf("/a.png"));
        const std::vector<std::string> warnings = log.messages(LogLevel::Warning);
        // Needs its own branch, because every string starts with the empty string and the check
        // below would accept any warning.
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
            // The query of a logo URL can carry a token, so warnings must leave it out.
            EXPECT_EQ(warnings[0].find("s3cr3t"), std::string::npos) << warnings[0];
        }
    }
    // A refused picture is not asked for a second time within the same refresh.
    EXPECT_EQ(cloud.requestsTo("GET", "/big.png").size(), 1u);
}

TEST_F(ReceiptLogoTest, ARedirectToAnotherWebAddressIsFollowed) {
    cloud.script("GET", "/moved.png", {picture(squareLogo())});
    // The target is on the other server, so the redirect leaves the port it was given by.
    RawHttpServer redirecting("HTTP/1.1 301 Moved Permanently\r\nLocation: " +
                              QByteArray::fromStdString(urlOf("/moved.png")) +
                              "\r\nContent-Length: 0\r\n\r\n");
    settings.logoUrl(redirecting.url());
    ReceiptLogoNotifier& n = makeNotifier(preferences);
    EXPECT_TRUE(test::runTask(n.refresh()));
    // The state keeps the URL from the settings and not the one it led to. Later refreshes compare
    // against the settings, so storing the target would make the URL look new.
    EXPECT_EQ(n.state().url, redirecting.url());
    EXPECT_EQ(n.state().bits->width, 14);
}

TEST_F(ReceiptLogoTest, ADownloadForAUrlReplacedMeanwhileIsDropped) {
    test::LogCapture log("receipt_logo");
    // The two pictures differ in width, 384 against 14, so the state shows which download won. The
    // delay makes the older one arrive last.
    cloud.script("GET", "/old.png", {picture(wideLogo()).after(400ms)});
    cloud.script("GET", "/new.png", {picture(squareLogo())});

    // The settings move on to another picture while the first is on its way.
    settings.logoUrl(urlOf("/old.png"));
    ReceiptLogoNotifier& n = makeNotifier(preferences);
    QCoro::Task<bool> slow = n.refresh();
    // The first refresh has already read the old URL, so this change affects only the refresh that
    // follows.
    settings.logoUrl(urlOf("/new.png"));
    EXPECT_TRUE(test::runTask(n.refresh()));
    // The late download still answers true: by then the logo of the new URL is ready, even though
    // its own picture was dropped.
    EXPECT_TRUE(test::runTask(std::move(slow)));
    EXPECT_EQ(n.state().url, urlOf("/new.png"));
    EXPECT_EQ(n.state().bits->width, 14);
    EXPECT_EQ(preferences->getString(ReceiptLogoNotifier::kUrlKey), urlOf("/new.png"));
    EXPECT_EQ(log.messages(LogLevel::Info, "logo of a replaced URL dropped: "),
              std::vector<std::string>{"logo of a replaced URL dropped: " + urlOf("/old.png")});

    // ...or to no picture at all.
    settings.logoUrl(urlOf("/old.png"));
    QCoro::Task<bool> again = n.refresh();
    // With the URL blank there is no newer download to win. The late picture must be dropped
    // because the settings no longer ask for it.
    settings.value = OrderedJson{{"logoUrl", ""}};
    EXPECT_TRUE(test::runTask(n.refresh()));
    test::runTask(std::move(again));
    // Had the late picture been accepted, it would have brought back a logo that was already
    // removed, here and in the store.
    EXPECT_EQ(n.state(), (ReceiptLogo{.ready = true}));
    EXPECT_FALSE(preferences->contains(ReceiptLogoNotifier::kBitsKey));
}

TEST_F(ReceiptLogoTest, ALogoThatCannotBeStoredStillPrints) {
    test::LogCapture log("receipt_logo");
    // Makes writes to the store fail from here on, while the download itself succeeds.
    preferences->failWrites("disk full");
    cloud.script("GET", "/a.png", {picture(squareLogo())});
    settings.logoUrl(urlOf("/a.png"));
    ReceiptLogoNotifier& n = makeNotifier(preferences);
    EXPECT_TRUE(test::runTask(n.refresh()));
    EXPECT_TRUE(n.state().bits);
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"logo persist failed: disk full"});
}

// The members depend on their order: the notifier is built from the preferences and must come
// after them. Unlike the header logo, the footer logo needs no server or settings, as its bytes
// are handed in directly.
class FooterLogoTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
    FooterLogoNotifier notifier{preferences};
    test::LogCapture log{"footer_logo"};
};

TEST_F(FooterLogoTest, APickedPictureIsStoredAndPublished) {
    int changed = 0;
    QObject::connect(&notifier, &FooterLogoNotifier::changed, [&] { ++changed; });
    // The picture and its name arrive separately, and the name is just a label: the bytes decide
    // how the picture is decoded.
    EXPECT_TRUE(test::runTask(notifier.setFromBytes(squareLogo(), "logo.png")));
    EXPECT_EQ(notifier.state().name, "logo.png");
    ASSERT_TRUE(notifier.state().bits);
    EXPECT_EQ(notifier.state().bits->width, 14);
    EXPECT_TRUE(notifier.state().loaded);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(preferences->getString(FooterLogoNotifier::kNameKey), "logo.png");
    EXPECT_EQ(LogoRaster::fromJson(
                  OrderedJson::parse(*preferences->getString(FooterLogoNotifier::kBitsKey))),
              *notifier.state().bits);
    EXPECT_EQ(log.messages(LogLevel::Info), std::vector<std::string>{"footer logo ready (14x14)"});

    // An empty name removes the stored one and keeps the picture.
    EXPECT_TRUE(test::runTask(notifier.setFromBytes(wideLogo(), "")));
    EXPECT_EQ(notifier.state().name, std::nullopt);
    EXPECT_EQ(notifier.state().bits->width, 384);
    EXPECT_FALSE(preferences->contains(FooterLogoNotifier::kNameKey));
    EXPECT_TRUE(preferences->contains(FooterLogoNotifier::kBitsKey));
}

TEST_F(FooterLogoTest, AFailedPickLeavesTheLogoAsItWas) {
    ASSERT_TRUE(test::runTask(notifier.setFromBytes(squareLogo(), "a.png")));
    const FooterLogo before = notifier.state();
    // A snapshot of the whole store, not just the logo's keys, so a partial write would show up as
    // well.
    const auto storedBefore = preferences->values();

    // Starts like a GIF but holds no image, so it fails in decoding and not for want of a known
    // signature. The text is 14 bytes long, as the warning says.
    EXPECT_FALSE(test::runTask(notifier.setFromBytes("GIF89a garbage", "b.gif")));
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"footer logo decode failed (14 bytes)"});
    preferences->failWrites("disk full");
    // A good picture that can't be stored is refused and the old one stays. The header logo
    // behaves differently: it is used even when storing it fails.
    EXPECT_FALSE(test::runTask(notifier.setFromBytes(wideLogo(), "c.png")));
    EXPECT_EQ(log.messages(LogLevel::Warning, "footer logo persist failed: "),
              std::vector<std::string>{"footer logo persist failed: disk full"});
    EXPECT_EQ(notifier.state(), before);
    EXPECT_EQ(preferences->values(), storedBefore);
}

TEST_F(FooterLogoTest, TheStoredLogoIsReadAtStartAndClearedOnRequest) {
    test::TempDir dir;
    const std::string path = dir.file("config/preferences.ini");
    {
        FooterLogoNotifier first(std::make_shared<IniPreferences>(path));
        test::runTask(first.init());
        // An empty store still counts as loaded: there is no logo, and that is known.
        EXPECT_EQ(first.state(), (FooterLogo{.loaded = true}));
        ASSERT_TRUE(test::runTask(first.setFromBytes(squareLogo(), "logo.png")));
    }
    // The test keeps its own reference to the store, to check below that the keys are gone.
    auto stored = std::make_shared<IniPreferences>(path);
    FooterLogoNotifier restarted(stored);
    test::runTask(restarted.init());
    EXPECT_EQ(restarted.state().name, "logo.png");
    EXPECT_EQ(restarted.state().bits->height, 14);
    EXPECT_TRUE(restarted.state().loaded);

    test::runTask(restarted.clear());
    // The same state as after a first start with nothing stored.
    EXPECT_EQ(restarted.state(), (FooterLogo{.loaded = true}));
    EXPECT_FALSE(stored->contains(FooterLogoNotifier::kBitsKey));
    EXPECT_FALSE(stored->contains(FooterLogoNotifier::kNameKey));

    // A clear that cannot be stored still leaves no logo to print.
    ASSERT_TRUE(test::runTask(notifier.setFromBytes(squareLogo(), "logo.png")));
    preferences->failWrites("disk full");
    test::runTask(notifier.clear());
    // The logo is gone from memory although removing it from the store failed; the failure is only
    // logged.
    EXPECT_EQ(notifier.state(), (FooterLogo{.loaded = true}));
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"footer logo clear failed: disk full"});
}

TEST_F(FooterLogoTest, ADamagedStoredLogoIsLoggedAndNotLoaded) {
    // Well-formed JSON that gives a width but no picture, so the parsing succeeds and the reading
    // of the raster fails.
    test::runTask(preferences->setString(FooterLogoNotifier::kBitsKey, R"({"width":8})"));
    test::runTask(notifier.init());
    // Unlike an empty store, a damaged one leaves the state not loaded, so the two can be told
    // apart.
    EXPECT_FALSE(notifier.state().loaded);
    EXPECT_EQ(log.messages(LogLevel::Warning, "footer logo persisted load failed: ").size(), 1u);
}

}  // namespace
}  // namespace kelmor
