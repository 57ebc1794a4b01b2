/*
 * Holds the JSON layout of a cashier session, from which the record functions are generated. The
 * same layout serves open and closed sessions: sales totals fall back to 0, while figures known
 * only at closing may be absent. No sums are worked out or checked here; the amounts are carried
 * as stored.
 */
#include "core/models/shift.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Shift> {
    using R = Shift;
    static constexpr std::string_view name = "Shift";
    // Absent and 0 differ for the closing figures: a variance of 0 is a count that matched, an
    // absent one means none was recorded. beginningCash is required, so a session opened with an
    // empty drawer must still carry 0. status is required as well, so a missing one is refused and
    // not read as the struct's open. A new total needs an entry here, or it is lost when the
    // session goes through JSON.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("shiftNumber", &R::shiftNumber),
        record::required("userId", &R::userId),
        record::required("userName", &R::userName),
        record::required("startTime", &R::startTime),
        record::optional("endTime", &R::endTime),
        record::required("beginningCash", &R::beginningCash),
        record::optional("endingCash", &R::endingCash),
        record::required("status", &R::status),
        record::defaulted("totalSales", &R::totalSales),
        record::defaulted("totalOrders", &R::totalOrders),
        record::defaulted("cashSales", &R::cashSales),
        record::defaulted("cardSales", &R::cardSales),
        record::defaulted("transferSales", &R::transferSales),
        record::defaulted("cashOrderCount", &R::cashOrderCount),
        record::defaulted("cardOrderCount", &R::cardOrderCount),
        record::defaulted("transferOrderCount", &R::transferOrderCount),
        record::defaulted("debtSales", &R::debtSales),
        record::defaulted("debtOrderCount", &R::debtOrderCount),
        record::defaulted("aggregatorSales", &R::aggregatorSales),
        record::defaulted("aggregatorOrderCount", &R::aggregatorOrderCount),
        record::defaulted("debtRepaymentsCash", &R::debtRepaymentsCash),
        record::defaulted("debtRepaymentsCard", &R::debtRepaymentsCard),
        record::defaulted("totalDiscount", &R::totalDiscount),
        record::optional("expectedCash", &R::expectedCash),
        record::optional("actualCash", &R::actualCash),
        record::optional("variance", &R::variance),
        record::optional("leftInDrawer", &R::leftInDrawer),
        record::optional("closeNote", &R::closeNote),
        record::required("deviceId", &R::deviceId),
        record::optional("accountingDate", &R::accountingDate),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Shift)

}  // namespace kelmor
