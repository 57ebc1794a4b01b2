// Copies the branch's reference data from the cloud into the local database in fourteen steps
// run one after another: the menu (categories, kitchen stations and their KDS groups, products
// with modifier groups, stock and KDS bindings, combos), the floor plan, reservations, staff,
// customers, the debt ledger, cash movement types, recipes, and the cached settings and branch
// list. A failing step is recorded in the result and the next one runs. The same call serves
// the first pull after sign-in, every delta pull (unforced) and the operator's pull (forced).
#pragma once

#include "core/utils/clock.h"
#include "server/sync/reservation_pull.h"

#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}
class CloudClient;
class EventBus;
class ProfileCache;

// The steps reported to a progress callback, in the order they run; combos has none.
enum class BootstrapStep {
    categories,
    stations,
    products,
    rooms,
    tables,
    reservations,
    employees,
    customers,
    debts,
    cashMovementTypes,
    recipes,
    settings,
    branches,
};
std::string_view bootstrapStepName(BootstrapStep step);

struct BootstrapPullResult {
    // Step name to the records it handled, in the order the steps ran.
    std::vector<std::pair<std::string, std::int64_t>> counts;
    // Step name to the error text it raised, in the order the steps ran.
    std::vector<std::pair<std::string, std::string>> errors;
    // Steps the cloud refused with 401 or 403, each once.
    std::vector<std::string> refused;
    std::chrono::milliseconds duration{0};
    // Products whose local stock changed, each once, in first-seen order.
    std::vector<std::string> changedProductIds;
    // Something was written, removed or re-priced locally, or a step failed: terminals must
    // reload. An unchanged pull leaves it false.
    bool changed = false;
    // The steps whose data differed from the last pull's or that changed local rows, in the
    // order they ran.
    std::vector<std::string> changedSteps;

    std::int64_t totalRecords() const;
    bool hasRefusals() const { return !refused.empty(); }
    bool hasErrors() const { return !errors.empty(); }
    std::optional<std::int64_t> count(std::string_view step) const;
    bool stepChanged(std::string_view step) const;
    std::vector<std::string> errorSteps() const;
    // "BootstrapPullResult(records=n, errors=[a, b], refused=[a], duration=12ms)".
    std::string toString() const;
};

// "[" + items joined by ", " + "]".
std::string bracketList(const std::vector<std::string>& items);

struct BootstrapPullDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<ProfileCache> profileCache;
    std::string deviceId;
    std::optional<std::string> branchId;
    std::shared_ptr<EventBus> bus;  // none: the reservations step emits nothing
    std::chrono::seconds recipeRefreshInterval{300};
    const Clock* clock = &systemClock();
    // How many products' modifier groups are asked at once (at least one): the cloud wants one
    // request per product, and one after another a large menu outlasts the pull's interval. The
    // HTTP client opens at most six connections to one host; more would only wait in its queue.
    std::size_t modifierGroupRequestsAtOnce = 6;
};

class BootstrapPullService {
public:
    static constexpr const char* kNoBranchMessage =
        "Bootstrap pull bekor qilindi: filial tanlanmagan. Cloud branch filter yo'qligida butun "
        "tenant ma'lumotini qaytaradi va lokal DB cross-branch ma'lumotlar bilan ifloslanadi.";

    explicit BootstrapPullService(BootstrapPullDeps deps);

    // Raises std::logic_error with kNoBranchMessage before any request when no branch is
    // configured, and PullCancelled when the service was disposed under it (the branch changed:
    // it stops and writes nothing more). Every other failure ends up in the result.
    QCoro::Task<BootstrapPullResult> pullAll(bool force = false,
                                             std::function<void(BootstrapStep)> onProgress = {});

    // Called before the branch's data is wiped or the configuration reloaded: a pull under way
    // writes nothing more, also a write already queued for the database.
    void dispose() { disposed_->store(true); }
    bool isDisposed() const { return disposed_->load(); }
    // dispose() as an action that holds nothing but the flag: safe to run on another thread
    // and to outlive the service.
    std::function<void()> disposer() const {
        return [flag = disposed_] { flag->store(true); };
    }

private:
    struct Run;
    QCoro::Task<std::int64_t> categories(Run& run);
    QCoro::Task<std::int64_t> stations(Run& run);
    QCoro::Task<std::int64_t> products(Run& run);
    QCoro::Task<std::int64_t> combos(Run& run);
    QCoro::Task<std::int64_t> rooms(Run& run);
    QCoro::Task<std::int64_t> tables(Run& run);
    QCoro::Task<std::int64_t> reservations(Run& run);
    QCoro::Task<std::int64_t> employees(Run& run);
    QCoro::Task<std::int64_t> customers(Run& run);
    QCoro::Task<std::int64_t> debts(Run& run);
    QCoro::Task<std::int64_t> cashMovementTypes(Run& run);
    QCoro::Task<std::int64_t> recipes(Run& run, bool force);
    QCoro::Task<std::int64_t> settings(Run& run);
    QCoro::Task<std::int64_t> branches(Run& run);

    // Throws PullCancelled once disposed; called after every await.
    void checkCurrent() const;
    PullWriteGuard writeGuard() const;
    // Runs the write on the worker unless the pull went stale first.
    template <typename F> auto write(F action);

    BootstrapPullDeps deps_;
    std::shared_ptr<std::atomic<bool>> disposed_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<DateTime> lastRecipeFetch_;
    // What the last pull received, per step: an answer equal to it changed nothing.
    struct Seen;
    std::shared_ptr<Seen> seen_;
};

}  // namespace kelmor
