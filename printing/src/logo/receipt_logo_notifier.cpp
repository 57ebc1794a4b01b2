/*
 * Keeps the published header logo in step with the URL in the settings. bootstrap publishes the
 * stored logo and then runs refresh, which reads the settings and clears the logo, keeps it or
 * hands the URL to fetch; fetch downloads, converts, stores and publishes. These coroutines can
 * interleave at every co_await, sharing state_, wantedUrl_ and inFlight_, so what was true before
 * a wait must be checked again after it. bootstrap, refresh and fetch hold a QPointer and test it
 * before touching members again, because the object may be destroyed while they wait.
 */
#include "printing/src/logo/receipt_logo_notifier.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "core/utils/thread_checks.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <utility>

namespace kelmor {

namespace {

const Logger kReceiptLogoLog{"receipt_logo"};

}  // namespace

std::optional<std::string> logoUrlFromSettings(const std::optional<OrderedJson>& settings) {
    if (!settings || !settings->is_object()) return std::nullopt;
    const auto url = settings->find("logoUrl");
    if (url == settings->end() || !url->is_string()) return std::nullopt;
    const std::string_view trimmed = trimWhitespace(url->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into the settings, so the answer is a copy that can outlive them.
    return std::string(trimmed);
}

ReceiptLogoNotifier::ReceiptLogoNotifier(std::shared_ptr<Preferences> preferences,
                                         SettingsReader readSettings, LogoDownloadLimits limits,
                                         QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)), readSettings_(std::move(readSettings)),
      limits_(limits) {}

void ReceiptLogoNotifier::setState(ReceiptLogo next) {
    assertOnEventLoop();
    // An equal state is dropped here, so changed() is emitted only for a real difference, and
    // after the assignment, so that a slot reading state() sees the new logo.
    if (next == state_) return;
    state_ = std::move(next);
    emit changed();
}

QCoro::Task<void> ReceiptLogoNotifier::bootstrap() {
    QPointer<ReceiptLogoNotifier> self(this);
    bool restored = false;
    std::optional<std::string> failure;
    try {
        QCoro::Task<void> loading = preferences_->load();
        co_await std::move(loading);
        if (!self) co_return;
        const auto url = preferences_->getString(kUrlKey);
        const auto bits = preferences_->getString(kBitsKey);
        // One value without the other counts as nothing stored.
        if (url && bits) {
            // A stored raster that fromJson refuses throws into the handlers below; the failure is
            // logged and the refresh still runs, so a new download can replace it.
            setState({.url = *url, .bits = LogoRaster::fromJson(parseJson(*bits)), .ready = true});
            restored = true;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!self) co_return;
    if (failure) kReceiptLogoLog.warning("logo persisted load failed: " + *failure);

    QCoro::Task<bool> refreshing = refresh();
    const bool refreshed = co_await std::move(refreshing);
    if (!self) co_return;
    if ((refreshed || restored) && !state_.ready) {
        ReceiptLogo next = state_;
        next.ready = true;
        setState(std::move(next));
    }
}

QCoro::Task<bool> ReceiptLogoNotifier::refresh() {
    QPointer<ReceiptLogoNotifier> self(this);
    std::optional<OrderedJson> settings;
    std::optional<std::string> failure;
    try {
        if (readSettings_) {
            QCoro::Task<std::optional<OrderedJson>> reading = readSettings_();
            settings = co_await std::move(reading);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!self) co_return false;
    // Leaves before wantedUrl_ is touched, so a download already running for the last known URL
    // can still be published.
    if (failure) {
        kReceiptLogoLog.warning("logo settings read failed: " + *failure);
        co_return false;
    }

    std::optional<std::string> url = logoUrlFromSettings(settings);
    // Set before the next wait, so that a fetch still running sees the newer wish when it resumes:
    // if A is downloading and the settings now name B, the fetch of A finds B here and drops its
    // picture.
    wantedUrl_ = url;
    if (!url) {
        // The preferences are touched only when a logo is held, so repeated refreshes without a
        // URL cause no further removals.
        if (state_.url || state_.bits) {
            QCoro::Task<void> clearing = clearPersisted();
            co_await std::move(clearing);
            if (!self) co_return false;
        }
        // Runs even when nothing was held: having no logo is also an answer, and ready must say
        // so.
        setState({.ready = true});
        co_return true;
    }
    if (state_.url == url && state_.bits) co_return true;
    // Does not wait for the running download but reports whether some earlier answer stands.
    // wantedUrl_ is already set, so if the settings go from A to B and back to A during the
    // download of A, that download counts again.
    if (inFlight_.contains(*url)) co_return bool(state_.ready);

    inFlight_.insert(*url);
    QCoro::Task<bool> fetching = fetch(*url);
    const bool settled = co_await std::move(fetching);
    if (!self) co_return false;
    // fetch turns download and conversion failures into a return value, so the URL is released
    // after them too and a later refresh can try it again.
    inFlight_.erase(*url);
    co_return settled;
}

QCoro::Task<bool> ReceiptLogoNotifier::fetch(std::string url) {
    QPointer<ReceiptLogoNotifier> self(this);
    std::optional<LogoRaster> raster;
    bool empty = false;
    std::optional<std::string> failure;
    try {
        QCoro::Task<QByteArray> downloading = downloadLogo(url, limits_);
        const QByteArray body = co_await std::move(downloading);
        // An empty body is kept apart from a picture that cannot be decoded: it ends below without
        // a warning and leaves the logo as it is.
        empty = body.isEmpty();
        if (!empty) {
            QCoro::Task<std::optional<LogoRaster>> converting = buildLogoBitsAsync(body);
            raster = co_await std::move(converting);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!self) co_return false;
    if (failure) {
        kReceiptLogoLog.warning("logo download/convert failed: " + *failure);
        // The old logo stays, and the answer is true when an earlier one had already been settled.
        co_return bool(state_.ready);
    }
    // The settings moved on while this one was on its way; the refresh that read them decides.
    if (wantedUrl_ != url) {
        kReceiptLogoLog.info("logo of a replaced URL dropped: " + displayUrl(url));
        co_return bool(state_.ready);
    }
    if (empty) co_return bool(state_.ready);
    if (!raster) {
        kReceiptLogoLog.warning("logo decode failed for " + displayUrl(url));
        co_return bool(state_.ready);
    }

    // Stored before it is published; persist gets its own copies, since url and raster are still
    // needed below.
    QCoro::Task<void> persisting = persist(url, *raster);
    co_await std::move(persisting);
    if (!self) co_return false;
    // Composed first, because the raster is moved into the state on the next line.
    const std::string size = std::to_string(raster->width) + "x" + std::to_string(raster->height);
    setState({.url = std::move(url), .bits = std::move(raster), .ready = true});
    kReceiptLogoLog.info("receipt logo ready (" + size + ")");
    co_return true;
}

// Logs a failed write instead of passing it on, so that fetch still publishes the logo. The raster
// is stored as JSON text, the form bootstrap parses.
QCoro::Task<void> ReceiptLogoNotifier::persist(std::string url, LogoRaster raster) {
    try {
        QCoro::Task<void> writingUrl = preferences_->setString(kUrlKey, std::move(url));
        co_await std::move(writingUrl);
        QCoro::Task<void> writingBits =
            preferences_->setString(kBitsKey, encodeJson(raster.toJson()));
        co_await std::move(writingBits);
    } catch (const std::exception& e) {
        kReceiptLogoLog.warning(std::string("logo persist failed: ") + e.what());
    }
}

QCoro::Task<void> ReceiptLogoNotifier::clearPersisted() {
    // Each key has its own try, so a failure to remove the URL does not keep the bits from being
    // removed.
    for (const char* key : {kUrlKey, kBitsKey}) {
        try {
            QCoro::Task<void> removing = preferences_->remove(key);
            co_await std::move(removing);
        } catch (const std::exception&) {
            // A key left behind is replaced by the next logo or removed by the next clear.
        }
    }
}

}  // namespace kelmor
