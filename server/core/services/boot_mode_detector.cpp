/*
 * Decides at boot between a cold start and a degraded warm one. detect() awaits the token check,
 * then the catalogue check, and either one being true is enough for warmDegraded. The token check
 * reads the token storage and compares its expiry with the injected clock, while the catalogue
 * check runs as a read on the database.
 */
#include "server/core/services/boot_mode_detector.h"

#include "core/utils/clock.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/auth/token_storage.h"

namespace kelmor {

namespace {
const Logger kBootModeLog{"boot_mode"};

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Any category or product not marked deleted: the listings leave the deleted ones out.
bool anyLiveCatalogueRow(db::Db& c) {
    if (!db::CategoriesDao().listAll(c).empty()) return true;
    return !db::ProductsDao().listAll(c).empty();
}
}  // namespace

std::string toString(BootMode mode) {
    return mode == BootMode::coldStart ? "coldStart" : "warmDegraded";
}

BootModeDetector::BootModeDetector(std::shared_ptr<TokenStorage> tokens,
                                   std::shared_ptr<db::AppDatabase> database, const Clock& clock)
    : tokens_(std::move(tokens)), database_(std::move(database)), clock_(clock) {}

QCoro::Task<bool> BootModeDetector::hasValidToken() {
    const std::optional<std::string> token = co_await tokens_->readAccessToken();
    if (!token || token->empty()) co_return false;
    const std::optional<DateTime> expiry = co_await tokens_->readAccessExpiry();
    // A token stored without an expiry counts as usable, since there is no time to compare.
    if (!expiry) co_return true;
    // Micros are needed on both sides: 2,592,000 s of grace become 2,592,000,000,000 µs. A token
    // that expired 29 days ago still counts; at exactly 30 days it no longer does, because the
    // comparison is strict.
    const std::int64_t graceEnd = expiry->micros + kExpiredTokenGraceSeconds * 1'000'000;
    co_return clock_.now().micros < graceEnd;
}

QCoro::Task<bool> BootModeDetector::hasLocalData() {
    auto check = [](db::Db& c) { return anyLiveCatalogueRow(c); };
    co_return co_await database_->read(check);
}

QCoro::Task<BootMode> BootModeDetector::detect() {
    const bool token = co_await hasValidToken();
    const bool data = co_await hasLocalData();
    if (token || data) {
        kBootModeLog.info(std::string("boot mode = warmDegraded (token=") + boolText(token) +
                          ", data=" + boolText(data) + ")");
        co_return BootMode::warmDegraded;
    }
    kBootModeLog.info("boot mode = coldStart (no token, empty DB)");
    co_return BootMode::coldStart;
}

}  // namespace kelmor
