/*
 * Keeps one logo state in step with two preference keys, one for the raster as JSON and one for
 * the file name. Loading, setting and clearing are coroutines that hand a whole new state to
 * setState, which emits changed() only when the state differs. A QPointer taken at the start of
 * each tells, after a wait, whether the object still exists.
 */
#include "printing/src/logo/footer_logo_notifier.h"

#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <utility>

namespace kelmor {

namespace {

const Logger kFooterLogoLog{"footer_logo"};

}  // namespace

FooterLogoNotifier::FooterLogoNotifier(std::shared_ptr<Preferences> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)) {}

void FooterLogoNotifier::setState(FooterLogo next) {
    assertOnEventLoop();
    // An equal state ends here, so clearing an already loaded, empty state emits nothing.
    if (next == state_) return;
    state_ = std::move(next);
    emit changed();
}

QCoro::Task<void> FooterLogoNotifier::init() {
    QPointer<FooterLogoNotifier> self(this);
    std::optional<std::string> failure;
    // loaded is already true here, so the first load emits changed() even when no logo is stored.
    FooterLogo stored{.loaded = true};
    try {
        QCoro::Task<void> loading = preferences_->load();
        co_await std::move(loading);
        // preferences_ is a member, so this check has to come before it is read again after the
        // wait.
        if (!self) co_return;
        if (const auto bits = preferences_->getString(kBitsKey))
            stored.bits = LogoRaster::fromJson(parseJson(*bits));
        stored.name = preferences_->getString(kNameKey);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!self) co_return;
    // The partly filled local is dropped on a failure, so the state keeps its previous value,
    // loaded included.
    if (failure) {
        kFooterLogoLog.warning("footer logo persisted load failed: " + *failure);
        co_return;
    }
    setState(std::move(stored));
}

QCoro::Task<bool> FooterLogoNotifier::setFromBytes(QByteArray bytes, std::string name) {
    QPointer<FooterLogoNotifier> self(this);
    // Taken before bytes is moved into the conversion; the decode warning still needs it.
    const qsizetype byteCount = bytes.size();
    if (byteCount > kMaxFileBytes) {
        kFooterLogoLog.warning("footer logo refused: " + std::to_string(byteCount) +
                               " bytes is more than " + std::to_string(kMaxFileBytes));
        co_return false;
    }
    QCoro::Task<std::optional<LogoRaster>> converting = buildLogoBitsAsync(std::move(bytes));
    std::optional<LogoRaster> raster = co_await std::move(converting);
    if (!self) co_return false;
    if (!raster) {
        kFooterLogoLog.warning("footer logo decode failed (" + std::to_string(byteCount) +
                               " bytes)");
        co_return false;
    }

    std::optional<std::string> failure;
    try {
        QCoro::Task<void> writingBits =
            preferences_->setString(kBitsKey, encodeJson(raster->toJson()));
        co_await std::move(writingBits);
        // Removing the key keeps an earlier file's name from staying beside the new raster.
        QCoro::Task<void> writingName =
            name.empty() ? preferences_->remove(kNameKey) : preferences_->setString(kNameKey, name);
        co_await std::move(writingName);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!self) co_return false;
    if (failure) {
        kFooterLogoLog.warning("footer logo persist failed: " + *failure);
        co_return false;
    }
    // Has to be read before raster is moved into the new state.
    const std::string size = std::to_string(raster->width) + "x" + std::to_string(raster->height);
    setState({.name = name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)),
              .bits = std::move(raster),
              .loaded = true});
    kFooterLogoLog.info("footer logo ready (" + size + ")");
    co_return true;
}

QCoro::Task<void> FooterLogoNotifier::clear() {
    QPointer<FooterLogoNotifier> self(this);
    std::optional<std::string> failure;
    try {
        QCoro::Task<void> removingBits = preferences_->remove(kBitsKey);
        co_await std::move(removingBits);
        QCoro::Task<void> removingName = preferences_->remove(kNameKey);
        co_await std::move(removingName);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!self) co_return;
    // Unlike in setFromBytes, a failure does not return here: it is logged and the empty state is
    // still published.
    if (failure) kFooterLogoLog.warning("footer logo clear failed: " + *failure);
    setState({.loaded = true});
}

}  // namespace kelmor
