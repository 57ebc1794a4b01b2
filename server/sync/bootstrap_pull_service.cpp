/*
 * Copies a branch's reference data from the cloud into the local database and the profile cache,
 * one step after another. `pullAll` awaits each step inside a wrapper that turns a failure into an
 * entry of the result, so one broken endpoint does not stop the rest, while a disposed service
 * ends the whole pull with `PullCancelled`. A typical step fetches, checks that the pull is still
 * current, maps the answer to rows, writes them in a guarded transaction and compares the answer
 * with the one remembered in `Seen`. `Run` carries what later steps and the final result need, so
 * the order of the steps matters.
 */
#include "server/sync/bootstrap_pull_service.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/cash_movement_types_endpoint.h"
#include "api_client/src/endpoints/cloud_call_failed.h"
#include "api_client/src/endpoints/cloud_refused_exception.h"
#include "api_client/src/endpoints/customers_endpoint.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "api_client/src/endpoints/employees_endpoint.h"
#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/src/endpoints/place_endpoint.h"
#include "api_client/src/endpoints/profile_endpoint.h"
#include "api_client/src/endpoints/recipes_endpoint.h"
#include "api_client/src/endpoints/settings_endpoint.h"
#include "api_client/src/models/branch_dto.h"
#include "api_client/src/models/category_dto.h"
#include "api_client/src/models/employee_dto.h"
#include "api_client/src/models/modifier_group_dto.h"
#include "api_client/src/models/place_table_dto.h"
#include "api_client/src/models/pos_combo_dto.h"
#include "api_client/src/models/pos_product_dto.h"
#include "api_client/src/models/reservation_dto.h"
#include "api_client/src/models/room_dto.h"
#include "api_client/src/models/station_dto.h"
#include "core/models/cash_movement_type.h"
#include "core/models/customer.h"
#include "core/models/station.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/cash_movement_types_dao.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/combos_dao.h"
#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/day_window.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/recipes_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/stations_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/profile_cache.h"
#include "sync_engine/src/mappers/category_mapper.h"
#include "sync_engine/src/mappers/combo_mapper.h"
#include "sync_engine/src/mappers/employee_mapper.h"
#include "sync_engine/src/mappers/place_mapper.h"
#include "sync_engine/src/mappers/product_mapper.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kelmor {

namespace {

const Logger kBootstrapPullLog{"bootstrap_pull"};

// Bounds the paging loop of `reservations`: 20 pages of 200 are at most 4000 reservations in one
// pull.
constexpr int kReservationPageLimit = 20;
// Stands in for the page size when an answer does not give a positive one.
constexpr std::int64_t kReservationPageSize = 200;

// Replaces the remembered answer and tells whether it differed (or none was remembered).
template <class T> bool differsFromLast(std::optional<T>& last, T now) {
    // The first answer differs by definition; the same answer again gives false, and a new one
    // gives true and takes its place. `now` is moved away, so callers that move their list in must
    // take its size beforehand.
    const bool differs = !last || !(*last == now);
    last = std::move(now);
    return differs;
}

// An id as text: a string as it is, a number in its JSON form; none for anything else.
std::optional<std::string> pulledIdText(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // The number 42 gives "42", the same text as an id sent as the string "42", so both forms meet
    // the same row.
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

// Unlike `pulledIdText`, a number is not turned into text here; it counts as absent.
std::optional<std::string> pulledText(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON number, or a text that reads whole as a decimal number (another text fails the
// step); anything else is absent.
std::optional<double> pulledDecimal(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    double value = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // `from_chars` ignores the locale and stops at the first character that does not fit. "1.5" is
    // read whole and gives 1.5; "1,5" and "1.5kg" stop early, so `end != last` refuses them. "inf"
    // and "nan" do parse, which is why `isfinite` is asked as well.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || text.empty() || !std::isfinite(value))
        throw std::invalid_argument(std::string("\"") + key +
                                    "\" is not a decimal number: " + text);
    return value;
}

std::int64_t pulledInteger(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    // Drops the fraction towards zero: 2.9 becomes 2. Text is not parsed, so "3" gives 0 like a
    // missing field.
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

bool pulledIsTrue(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Absent or non-boolean values give false here and in `pulledIsTrue`. That sets the defaults of
// the callers: `active = !pulledIsFalse(...)` is true when the field is missing, `optional =
// pulledIsTrue(...)` is false.
bool pulledIsFalse(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && !it->get<bool>();
}

struct RecipeRows {
    std::vector<db::RecipesCompanion> recipes;
    std::vector<db::RecipeItemsCompanion> items;
};

// Flattens nested recipes into two lists tied together by the recipe id. An entry without its id
// or product id is dropped along with its items; a recipe without an item array still keeps its
// own row.
RecipeRows recipeRowsOf(const std::vector<OrderedJson>& objects) {
    RecipeRows rows;
    for (const OrderedJson& recipe : objects) {
        const std::optional<std::string> id = pulledIdText(recipe, "id");
        const std::optional<std::string> productId = pulledIdText(recipe, "productId");
        if (!id || !productId) continue;
        rows.recipes.push_back(db::RecipesCompanion::insert({
            .id = *id,
            .productId = *productId,
            .ingredientId = pulledIdText(recipe, "ingredientId"),
            .outputQuantity = pulledDecimal(recipe, "outputQuantity").value_or(1.0),
            .outputUom = pulledText(recipe, "outputUom"),
            .active = !pulledIsFalse(recipe, "active"),
        }));
        const auto items = recipe.find("items");
        if (items == recipe.end() || !items->is_array()) continue;
        for (const OrderedJson& item : *items) {
            if (!item.is_object()) continue;
            const std::optional<std::string> itemId = pulledIdText(item, "id");
            const std::optional<std::string> ingredientId = pulledIdText(item, "ingredientId");
            if (!itemId || !ingredientId) continue;
            // The link uses the id of the enclosing recipe, not a field of the item. Missing
            // quantities become 0.0 here, whereas a recipe's missing output quantity becomes 1.0.
            rows.items.push_back(db::RecipeItemsCompanion::insert({
                .id = *itemId,
                .recipeId = *id,
                .ingredientId = *ingredientId,
                .grossQuantity = pulledDecimal(item, "grossQuantity").value_or(0.0),
                .netQuantity = pulledDecimal(item, "netQuantity").value_or(0.0),
                .sortOrder = pulledInteger(item, "sortOrder"),
                .optional = pulledIsTrue(item, "optional"),
            }));
        }
    }
    return rows;
}

std::vector<db::IngredientsCompanion> ingredientRowsOf(const std::vector<OrderedJson>& objects) {
    std::vector<db::IngredientsCompanion> rows;
    for (const OrderedJson& ingredient : objects) {
        const std::optional<std::string> id = pulledIdText(ingredient, "id");
        if (!id) continue;
        std::string name;
        // A missing or null name is stored as empty text; a name that is not a string keeps its
        // JSON form, so 15 becomes "15".
        if (const auto it = ingredient.find("name"); it != ingredient.end() && !it->is_null())
            name = it->is_string() ? it->get<std::string>() : it->dump();
        rows.push_back(db::IngredientsCompanion::insert({
            .id = *id,
            .name = name,
            .baseUom = pulledText(ingredient, "baseUom"),
            .hasRecipe = pulledIsTrue(ingredient, "hasRecipe"),
        }));
    }
    return rows;
}

// The list a combos answer holds, in the envelopes the cloud uses for its menu lists.
OrderedJson comboListOf(const OrderedJson& body) {
    // Finds the list in a bare array, in `{"data": [...]}` or one level deeper as in `{"data":
    // {"items": [...]}}`. Keys are tried in the order written and the first array wins; an object
    // that holds no list lets the search go on with the next key. With no match the result is an
    // empty array.
    if (body.is_array()) return body;
    if (body.is_object()) {
        for (const char* key : {"data", "items", "content"}) {
            const auto it = body.find(key);
            if (it == body.end()) continue;
            if (it->is_array()) return *it;
            if (it->is_object()) {
                for (const char* inner : {"items", "content"}) {
                    const auto in = it->find(inner);
                    if (in != it->end() && in->is_array()) return *in;
                }
            }
        }
    }
    return OrderedJson::array();
}

// The modifier groups of one page of products, asked a few at a time; a product whose request
// fails gets none (logged below the log's level), as one asked alone would.
struct ModifierGroupFetch {
    MenuEndpoint menu;
    std::vector<std::string> productIds;
    // `groups[i]` belongs to `productIds[i]`; the list gets its full size before the first lane
    // starts, because the lanes write by index.
    std::vector<std::vector<ModifierGroupDto>> groups;
    // The next product nobody has taken. It is a plain counter shared by all lanes, so they have
    // to resume on one thread.
    std::size_t next = 0;
    std::shared_ptr<std::atomic<bool>> disposed;
};

// One lane: it claims an index before it suspends, so no two lanes ask for the same product. With
// four lanes, products 0 to 3 are taken at once and whichever request ends first goes on with
// product 4. After a dispose the lane takes no further product, and the caller's `checkCurrent`
// then ends the pull.
QCoro::Task<void> fetchModifierGroupsInTurn(std::shared_ptr<ModifierGroupFetch> fetch) {
    while (fetch->next < fetch->productIds.size() && !fetch->disposed->load()) {
        const std::size_t index = fetch->next++;
        const std::string& productId = fetch->productIds[index];
        try {
            QCoro::Task<std::vector<ModifierGroupDto>> asking =
                fetch->menu.productModifierGroups(productId);
            fetch->groups[index] = co_await std::move(asking);
        } catch (...) {
            kBootstrapPullLog.fine("modifier groups for " + productId +
                                   " failed: " + currentExceptionText());
        }
    }
}

// The answer has one entry per product id, in the same order, however the requests overlap.
QCoro::Task<std::vector<std::vector<ModifierGroupDto>>>
fetchModifierGroups(MenuEndpoint menu, std::vector<std::string> productIds, std::size_t atOnce,
                    std::shared_ptr<std::atomic<bool>> disposed) {
    auto fetch =
        std::make_shared<ModifierGroupFetch>(ModifierGroupFetch{.menu = std::move(menu),
                                                                .productIds = std::move(productIds),
                                                                .groups = {},
                                                                .next = 0,
                                                                .disposed = std::move(disposed)});
    fetch->groups.resize(fetch->productIds.size());
    // At least one lane even when `atOnce` is 0, and no more lanes than products: a limit of 8
    // with 3 products starts 3, and an empty page starts none.
    const std::size_t lanes = std::min(std::max<std::size_t>(atOnce, 1), fetch->productIds.size());
    // Each lane starts at once and runs until the page is done; awaiting them in turn waits
    // for all.
    std::vector<QCoro::Task<void>> running;
    for (std::size_t lane = 0; lane < lanes; ++lane)
        running.push_back(fetchModifierGroupsInTurn(fetch));
    for (QCoro::Task<void>& each : running) {
        QCoro::Task<void> waiting = std::move(each);
        co_await std::move(waiting);
    }
    // The list can be moved out because every lane has ended by now, even though each held the
    // same shared state.
    co_return std::move(fetch->groups);
}

}  // namespace

// The names equal the texts `pullAll` passes along with its steps, so progress, counts and errors
// can be matched by name. "combos" is such a text but has no case here. A value without a case
// gives "unknown".
std::string_view bootstrapStepName(BootstrapStep step) {
    switch (step) {
        case BootstrapStep::categories: return "categories";
        case BootstrapStep::stations: return "stations";
        case BootstrapStep::products: return "products";
        case BootstrapStep::rooms: return "rooms";
        case BootstrapStep::tables: return "tables";
        case BootstrapStep::reservations: return "reservations";
        case BootstrapStep::employees: return "employees";
        case BootstrapStep::customers: return "customers";
        case BootstrapStep::debts: return "debts";
        case BootstrapStep::cashMovementTypes: return "cashMovementTypes";
        case BootstrapStep::recipes: return "recipes";
        case BootstrapStep::settings: return "settings";
        case BootstrapStep::branches: return "branches";
    }
    return "unknown";
}

std::string bracketList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + "]";
}

// A failed step adds 0, and settings adds 1 for its single document.
std::int64_t BootstrapPullResult::totalRecords() const {
    std::int64_t total = 0;
    for (const auto& [step, n] : counts)
        total += n;
    return total;
}

// None means the step has no entry at all; 0 means it ran but failed or had nothing to count.
std::optional<std::int64_t> BootstrapPullResult::count(std::string_view step) const {
    for (const auto& [name, n] : counts) {
        if (name == step) return n;
    }
    return std::nullopt;
}

bool BootstrapPullResult::stepChanged(std::string_view step) const {
    return std::find(changedSteps.begin(), changedSteps.end(), step) != changedSteps.end();
}

std::vector<std::string> BootstrapPullResult::errorSteps() const {
    std::vector<std::string> out;
    for (const auto& [step, error] : errors)
        out.push_back(step);
    return out;
}

std::string BootstrapPullResult::toString() const {
    return "BootstrapPullResult(records=" + std::to_string(totalRecords()) +
           ", errors=" + bracketList(errorSteps()) + ", refused=" + bracketList(refused) +
           ", duration=" + std::to_string(duration.count()) + "ms)";
}

// What the last pull received, per step.
struct BootstrapPullService::Seen {
    // Each answer starts out empty, so the first comparison after the service is built reports a
    // change. The memory lives only as long as the service does.
    std::optional<std::vector<CategoryDto>> categories;
    std::optional<std::vector<StationDto>> stations;
    std::optional<std::vector<PosProductDto>> products;
    // Groups come from requests of their own, so they are compared apart from the products; the
    // outer list follows the order in which the products were received.
    std::optional<std::vector<std::vector<ModifierGroupDto>>> modifierGroups;
    std::optional<std::vector<PosComboDto>> combos;
    std::optional<std::vector<RoomDto>> rooms;
    std::optional<std::vector<PlaceTableDto>> tables;
    std::optional<std::vector<ReservationDto>> reservations;
    std::optional<std::vector<EmployeeDto>> employees;
    std::optional<std::vector<Customer>> customers;
    std::optional<std::vector<CashMovementType>> cashMovementTypes;
    std::optional<std::vector<OrderedJson>> recipes;
    std::optional<OrderedJson> settings;
    std::optional<std::vector<BranchDto>> branches;
    // The steps that failed at the last pull.
    std::set<std::string> failedSteps;
};

// The state of one pullAll.
struct BootstrapPullService::Run {
    // Filled by `stations` and read by `products`, which leaves the station links alone when it is
    // empty.
    std::vector<std::string> stationIds;
    std::vector<std::string> changedProductIds;
    // Serves the quick test for an id already listed; the vector above keeps the ids in the order
    // they were first seen.
    std::set<std::string> changedProductSet;
    std::vector<std::string> changedSteps;

    // A step is listed once, however often it is marked.
    void markChanged(const char* step) {
        if (std::find(changedSteps.begin(), changedSteps.end(), step) == changedSteps.end())
            changedSteps.emplace_back(step);
    }
};

BootstrapPullService::BootstrapPullService(BootstrapPullDeps deps)
    : deps_(std::move(deps)), seen_(std::make_shared<Seen>()) {}

// Called after awaits, because `dispose()` may have come while the step was suspended; the answer
// is then thrown away instead of being stored or remembered.
void BootstrapPullService::checkCurrent() const {
    if (disposed_->load()) throw PullCancelled();
}

// Captures the shared flag and not `this`, so the guard stays valid even if the service is gone.
// It goes to the reservation helpers, which are handed the database itself and do not pass through
// `write`.
PullWriteGuard BootstrapPullService::writeGuard() const {
    std::shared_ptr<std::atomic<bool>> disposed = disposed_;
    return [disposed] { return !disposed->load(); };
}

// Runs `action` in a transaction on the database worker and gives back its result. Because it runs
// elsewhere and later, the steps capture copies or moved values, not references to their locals.
template <typename F> auto BootstrapPullService::write(F action) {
    std::shared_ptr<std::atomic<bool>> disposed = disposed_;
    // The check runs on the worker right before the write: a wipe queued after dispose() ran
    // first, so nothing of this pull lands after it.
    return deps_.database->transaction([disposed, action = std::move(action)](db::Db& c) mutable {
        if (disposed->load()) throw PullCancelled();
        return action(c);
    });
}

// A missing branch or a stale pull throws; a step's own failure lands in `errors` and the next
// step still runs. `force` matters to the recipes step alone, where it overrides the refresh
// interval.
QCoro::Task<BootstrapPullResult>
BootstrapPullService::pullAll(bool force, std::function<void(BootstrapStep)> onProgress) {
    if (!deps_.branchId || deps_.branchId->empty()) throw db::StateError(kNoBranchMessage);
    checkCurrent();
    QElapsedTimer stopwatch;
    stopwatch.start();
    BootstrapPullResult result;
    Run run;

    // Below the log's level: every ten seconds a line a step would push everything else out
    // of the window's log.
    const auto notify = [&onProgress](BootstrapStep step) {
        if (onProgress) onProgress(step);
        kBootstrapPullLog.fine("bootstrap step " + std::string(bootstrapStepName(step)));
    };
    // A step that failed at the last pull as well was told then.
    const std::set<std::string> failedBefore = seen_->failedSteps;
    // Keeps a lasting outage from filling the log. A step that fails at pulls 1, 2 and 3 is told
    // loudly at pull 1 and on the fine level at 2 and 3; if pull 4 succeeds, a failure at pull 5
    // is loud again.
    const auto toldBefore = [&failedBefore](const char* step) {
        return failedBefore.contains(step);
    };
    // `_safe`: a step's failure becomes an entry of the result; only a stale pull stops it.
    const auto safe = [&](const char* step, QCoro::Task<std::int64_t> task) -> QCoro::Task<void> {
        // Stays 0 when the step throws, so a failed step still gets a count entry next to its
        // error.
        std::int64_t n = 0;
        try {
            n = co_await std::move(task);
        } catch (const PullCancelled&) {
            // Has to stand before the general handlers; otherwise a stale pull would be booked as
            // an ordinary failure and the next step would start.
            throw;
        } catch (const CloudRefusedException& refusal) {
            const std::string refusalText = currentExceptionText();
            if (toldBefore(step)) {
                kBootstrapPullLog.fine(std::string(step) + " pull still refused: " + refusalText);
            } else if (refusal.statusCode() == 401) {
                // No session the cloud accepts, not a missing right.
                kBootstrapPullLog.warning(std::string(step) + " pull refused (401 " +
                                              refusal.path() +
                                              "): not signed in — bulut sessiyasi yo'q, qayta "
                                              "login qiling",
                                          refusalText);
            } else {
                // Severe because waiting does not mend it: the message tells the operator that the
                // signed-in account lacks the right to this data and that the local copy stays
                // empty or old until the account is granted it or another one signs in.
                kBootstrapPullLog.severe(
                    std::string(step) + " pull RAD ETILDI (" +
                        std::to_string(refusal.statusCode()) + " " + refusal.path() +
                        ") — `server` ilovasi kirgan bulut hisobida bu ma'lumotga huquq yo'q. "
                        "Lokal nusxa BO'SH/ESKI qoladi va bu o'z-o'zidan tuzalmaydi: hisobga "
                        "huquq bering yoki ruxsatli hisob bilan qayta kiring.",
                    refusalText);
            }
            // A refused step appears in both lists: `refused` names it once, `errors` also carries
            // the text.
            if (std::find(result.refused.begin(), result.refused.end(), step) ==
                result.refused.end())
                result.refused.emplace_back(step);
            result.errors.emplace_back(step, refusalText);
        } catch (...) {
            const std::string failureText = currentExceptionText();
            if (toldBefore(step)) {
                kBootstrapPullLog.fine(std::string(step) + " pull failed again: " + failureText);
            } else {
                kBootstrapPullLog.warning(std::string(step) + " pull failed: " + failureText,
                                          failureText);
            }
            result.errors.emplace_back(step, failureText);
        }
        // Runs after a caught failure too, since a dispose may have happened while the step was
        // failing.
        checkCurrent();
        result.counts.emplace_back(step, n);
    };
    // Settings and branches catch their own failure, without a refusal entry.
    const auto caught = [&](const char* step, QCoro::Task<std::int64_t> task) -> QCoro::Task<void> {
        std::int64_t n = 0;
        try {
            n = co_await std::move(task);
        } catch (const PullCancelled&) {
            throw;
        } catch (...) {
            const std::string error = currentExceptionText();
            if (toldBefore(step)) {
                kBootstrapPullLog.fine(std::string(step) + " fetch failed again: " + error);
            } else {
                kBootstrapPullLog.warning(std::string(step) + " fetch failed: " + error, error);
            }
            result.errors.emplace_back(step, error);
        }
        checkCurrent();
        result.counts.emplace_back(step, n);
    };

    notify(BootstrapStep::categories);
    // The step's coroutine is created before `safe` is entered, but its exception stays in the
    // task until it is awaited, so `safe` still catches it. The wrapper refers to locals of this
    // function and is therefore awaited before the function goes on.
    QCoro::Task<void> categoriesStep = safe("categories", categories(run));
    co_await std::move(categoriesStep);
    notify(BootstrapStep::stations);
    QCoro::Task<void> stationsStep = safe("stations", stations(run));
    co_await std::move(stationsStep);
    notify(BootstrapStep::products);
    // Must follow the stations step, whose ids decide whether products are linked to stations.
    QCoro::Task<void> productsStep = safe("products", products(run));
    co_await std::move(productsStep);
    // Has no progress notice of its own: a watcher still sees the products step while combos are
    // pulled. It is counted and its errors are kept like those of any other step.
    QCoro::Task<void> combosStep = safe("combos", combos(run));
    co_await std::move(combosStep);
    notify(BootstrapStep::rooms);
    QCoro::Task<void> roomsStep = safe("rooms", rooms(run));
    co_await std::move(roomsStep);
    notify(BootstrapStep::tables);
    QCoro::Task<void> tablesStep = safe("tables", tables(run));
    co_await std::move(tablesStep);
    notify(BootstrapStep::reservations);
    QCoro::Task<void> reservationsStep = safe("reservations", reservations(run));
    co_await std::move(reservationsStep);
    notify(BootstrapStep::employees);
    QCoro::Task<void> employeesStep = safe("employees", employees(run));
    co_await std::move(employeesStep);
    notify(BootstrapStep::customers);
    QCoro::Task<void> customersStep = safe("customers", customers(run));
    co_await std::move(customersStep);
    notify(BootstrapStep::debts);
    QCoro::Task<void> debtsStep = safe("debts", debts(run));
    co_await std::move(debtsStep);
    notify(BootstrapStep::cashMovementTypes);
    QCoro::Task<void> cashMovementTypesStep = safe("cashMovementTypes", cashMovementTypes(run));
    co_await std::move(cashMovementTypesStep);
    notify(BootstrapStep::recipes);
    QCoro::Task<void> recipesStep = safe("recipes", recipes(run, force));
    co_await std::move(recipesStep);
    notify(BootstrapStep::settings);
    QCoro::Task<void> settingsStep = caught("settings", settings(run));
    co_await std::move(settingsStep);
    notify(BootstrapStep::branches);
    QCoro::Task<void> branchesStep = caught("branches", branches(run));
    co_await std::move(branchesStep);

    // Rebuilt from this pull alone, so a step that recovered drops out. A pull cancelled on the
    // way does not get here and leaves the former set in place.
    seen_->failedSteps.clear();
    for (const auto& [failedStep, failure] : result.errors)
        seen_->failedSteps.insert(failedStep);
    result.duration = std::chrono::milliseconds(stopwatch.elapsed());
    result.changedProductIds = std::move(run.changedProductIds);
    // An error counts as a change even when no row moved. The product ids have already been moved
    // into `result` and are read from there; `run.changedSteps` is still whole and is moved only
    // on the next line.
    result.changed =
        !run.changedSteps.empty() || result.hasErrors() || !result.changedProductIds.empty();
    result.changedSteps = std::move(run.changedSteps);
    co_return result;
}

QCoro::Task<std::int64_t> BootstrapPullService::categories(Run& run) {
    MenuEndpoint menu(deps_.client);
    QCoro::Task<std::vector<CategoryDto>> fetching = menu.categories();
    std::vector<CategoryDto> dtos = co_await std::move(fetching);
    checkCurrent();
    const DateTime now = deps_.clock->now();
    // An empty answer ends the step before any write. Otherwise `softDeleteMissing` would get an
    // empty list of ids to keep, and the local categories would go.
    if (dtos.empty()) co_return 0;
    std::vector<Category> rows;
    std::vector<std::string> ids;
    for (const CategoryDto& dto : dtos) {
        rows.push_back(CategoryMapper::fromDto(dto, deps_.deviceId, now));
        // Takes the id from the mapped row, so the deletion below compares ids in the form in
        // which they are stored.
        ids.push_back(rows.back().id);
    }
    // Upsert and deletion share one transaction, so a failure between them leaves the old list
    // whole.
    auto writing = write([rows, ids, now](db::Db& c) {
        const db::CategoriesDao dao;
        dao.upsertAll(c, rows);
        return dao.softDeleteMissing(c, ids, now);
    });
    const int removed = co_await std::move(writing);
    if (removed > 0)
        kBootstrapPullLog.info("categories: " + std::to_string(removed) + " ta o'chirildi");
    const auto n = static_cast<std::int64_t>(dtos.size());
    // `differsFromLast` stands first because it must run at each pull: behind `removed > 0 ||` it
    // could be skipped, and the remembered answer would go stale. A removal marks the step even
    // when the cloud repeats its last answer, since the local rows did change.
    if (differsFromLast(seen_->categories, std::move(dtos)) || removed > 0)
        run.markChanged("categories");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::stations(Run& run) {
    MenuEndpoint menu(deps_.client);
    QCoro::Task<std::vector<StationDto>> fetching = menu.stations();
    std::vector<StationDto> dtos = co_await std::move(fetching);
    checkCurrent();
    const DateTime now = deps_.clock->now();
    std::vector<Station> rows;
    std::vector<db::KdsGroupValues> groups;
    for (const StationDto& dto : dtos) {
        // Keeps each id once: an answer with the ids a, b, a gives two ids and a count of 2, while
        // its rows are still written in turn.
        if (std::find(run.stationIds.begin(), run.stationIds.end(), dto.id) == run.stationIds.end())
            run.stationIds.push_back(dto.id);
        rows.push_back(Station{.id = dto.id,
                               .name = dto.name,
                               .displayOrder = dto.displayOrder,
                               .color = dto.color,
                               .active = dto.active,
                               .createdAt = dto.createdAt.value_or(now),
                               .updatedAt = now,
                               .syncedAt = now});
        // Each station is also written as a KDS group under the same id; `products` relies on that
        // when it passes a product's station ids as its groups.
        groups.push_back(db::KdsGroupValues{.id = dto.id,
                                            .name = dto.name,
                                            .color = dto.color,
                                            .displayOrder = dto.displayOrder,
                                            .active = dto.active});
    }
    const std::vector<std::string> ids = run.stationIds;
    auto writing = write([rows, groups, ids, now](db::Db& c) {
        const db::StationsDao stations;
        const db::KdsGroupsDao kds;
        for (const Station& s : rows)
            stations.upsert(c, s);
        for (const db::KdsGroupValues& g : groups)
            kds.upsert(c, g);
        // The stations and groups removed are added up, so one station gone from both tables
        // counts twice; the sum is only ever tested against zero.
        const int gone = stations.markDeletedExcept(c, ids, now);
        return gone + kds.deleteMissing(c, ids);
    });
    const int removed = co_await std::move(writing);
    if (differsFromLast(seen_->stations, std::move(dtos)) || removed > 0)
        run.markChanged("stations");
    co_return static_cast<std::int64_t>(ids.size());
}

// Each page is fetched, completed with its modifier groups and stored in its own transaction, so
// pages already stored stay when a later one fails. Products missing from the cloud are removed
// only after the loop: a failed page throws first, and a partial list of ids never reaches the
// deletion.
QCoro::Task<std::int64_t> BootstrapPullService::products(Run& run) {
    MenuEndpoint menu(deps_.client);
    std::int64_t count = 0;
    std::vector<std::string> seenIds;
    std::vector<PosProductDto> allDtos;
    std::vector<std::vector<ModifierGroupDto>> allGroups;
    // Without station ids from this pull the existing links of the products are left untouched.
    const bool bindStations = !run.stationIds.empty();
    for (int page = 0;; ++page) {
        QCoro::Task<PageResponse<PosProductDto>> fetching = menu.products(page);
        PageResponse<PosProductDto> response = co_await std::move(fetching);
        checkCurrent();
        // Ends the loop whatever `totalPages` says, so an answer that promises more pages than it
        // has cannot keep it running.
        if (response.content.empty()) break;
        std::vector<std::string> pageIds;
        for (const PosProductDto& dto : response.content)
            pageIds.push_back(dto.id);
        QCoro::Task<std::vector<std::vector<ModifierGroupDto>>> groupFetches = fetchModifierGroups(
            menu, std::move(pageIds), deps_.modifierGroupRequestsAtOnce, disposed_);
        std::vector<std::vector<ModifierGroupDto>> pageGroups = co_await std::move(groupFetches);
        checkCurrent();
        const DateTime now = deps_.clock->now();
        std::vector<Product> rows;
        std::vector<std::pair<std::string, std::vector<std::string>>> bindings;
        // `pageGroups[i]` belongs to `content[i]`. The mapper has to read it before the last line
        // of the body moves it into `allGroups`.
        for (std::size_t i = 0; i < response.content.size(); ++i) {
            const PosProductDto& dto = response.content[i];
            rows.push_back(ProductMapper::fromDto(dto, deps_.deviceId, pageGroups[i], now));
            if (bindStations) bindings.emplace_back(dto.id, dto.stationIds);
            allGroups.push_back(std::move(pageGroups[i]));
        }
        auto writing = write([rows, bindings](db::Db& c) {
            const db::ProductKdsGroupsDao kds;
            for (const auto& [id, stations] : bindings)
                kds.setGroupsForProduct(c, id, stations);
            return db::ProductsDao{}.reconcileCloudStock(c, rows);
        });
        const std::vector<std::string> changed = co_await std::move(writing);
        for (const std::string& changedId : changed) {
            // `insert(...).second` is true only for an id not met before, so a product listed on
            // two pages is reported once. The ids live in `run`, so those of stored pages are
            // reported even if a later page fails.
            if (run.changedProductSet.insert(changedId).second)
                run.changedProductIds.push_back(changedId);
        }
        for (const PosProductDto& listed : response.content)
            seenIds.push_back(listed.id);
        count += static_cast<std::int64_t>(response.content.size());
        allDtos.insert(allDtos.end(), response.content.begin(), response.content.end());
        // Page numbers start at 0: with three pages, number 2 gives 2 + 1 >= 3 and ends the loop
        // without asking for an empty fourth page.
        if (response.number + 1 >= response.totalPages) break;
    }
    int removed = 0;
    // A pull that brought no products at all removes none, so an empty answer cannot clear the
    // local menu.
    if (!seenIds.empty()) {
        const DateTime now = deps_.clock->now();
        auto removing = write([seenIds, now](db::Db& c) {
            return db::ProductsDao{}.softDeleteMissing(c, seenIds, now);
        });
        removed = co_await std::move(removing);
        if (removed > 0)
            kBootstrapPullLog.info("products: " + std::to_string(removed) + " ta o'chirildi");
    }
    // Both comparisons are made before the condition; written straight into it, the `||` would
    // skip the second one and leave the remembered groups out of date.
    const bool dtosDiffer = differsFromLast(seen_->products, std::move(allDtos));
    const bool groupsDiffer = differsFromLast(seen_->modifierGroups, std::move(allGroups));
    if (dtosDiffer || groupsDiffer || removed > 0) run.markChanged("products");
    co_return count;
}

QCoro::Task<std::int64_t> BootstrapPullService::combos(Run& run) {
    // The combos endpoint reads any answer below 500 as a list, so the status is read here: a
    // 404 means the cloud has no combos endpoint, not that the branch has no combos.
    QCoro::Task<CloudResponse> call =
        deps_.client->http().get(std::string(MenuEndpoint::kBasePath) + "/combos");
    const CloudResponse response = co_await std::move(call);
    checkCurrent();
    // Returns before the write, so the local combos and the remembered answer both stay as they
    // are.
    if (response.status == 404) {
        kBootstrapPullLog.info("cloud has no /menu/combos endpoint — skipping combos");
        co_return 0;
    }
    // Any other status than 200 fails the step and lands in `errors`; reading such a body as a
    // list would replace the local combos with nothing.
    if (response.status != 200)
        throw CloudCallFailed("Failed to load combos: " + std::to_string(response.status),
                              response.status);
    std::vector<PosComboDto> dtos;
    for (const OrderedJson& item : comboListOf(response.body)) {
        if (item.is_object()) dtos.push_back(PosComboDto::fromJson(item));
    }
    std::vector<Combo> rows;
    for (const PosComboDto& dto : dtos)
        rows.push_back(ComboMapper::fromDto(dto));
    // Local copies, so that the action on the worker does not need `this`.
    const Clock* clock = deps_.clock;
    const std::string device = deps_.deviceId;
    auto writing = write([rows, clock, device](db::Db& c) {
        // The whole local set is exchanged for the answer, which is why this step has no separate
        // deletion of missing combos.
        db::CombosDao(*clock).replaceAll(c, rows, device);
        return 0;
    });
    co_await std::move(writing);
    const auto n = static_cast<std::int64_t>(dtos.size());
    if (differsFromLast(seen_->combos, std::move(dtos))) run.markChanged("combos");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::rooms(Run& run) {
    PlaceEndpoint place(deps_.client);
    QCoro::Task<std::vector<RoomDto>> fetching = place.rooms();
    std::vector<RoomDto> dtos = co_await std::move(fetching);
    checkCurrent();
    // One empty answer would take the whole floor plan away, and again at every tick while the
    // cloud's glitch lasts.
    if (dtos.empty()) {
        kBootstrapPullLog.warning("rooms BO'SH keldi — lokal zal rejasi o'zgartirilmadi (eskisi "
                                  "qoladi)");
        co_return 0;
    }
    const DateTime now = deps_.clock->now();
    std::vector<Room> rows;
    std::vector<std::string> ids;
    for (const RoomDto& dto : dtos) {
        rows.push_back(PlaceMapper::roomFromDto(dto, now));
        ids.push_back(dto.id);
    }
    auto writing = write([rows, ids](db::Db& c) {
        const db::RoomsDao dao;
        dao.upsertAll(c, rows);
        // Rooms the answer no longer names are marked in the same transaction as the upserts, so
        // the floor plan changes in one go.
        return dao.markDeletedExcept(c, ids);
    });
    const int removed = co_await std::move(writing);
    const auto n = static_cast<std::int64_t>(dtos.size());
    if (differsFromLast(seen_->rooms, std::move(dtos)) || removed > 0) run.markChanged("rooms");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::tables(Run& run) {
    PlaceEndpoint place(deps_.client);
    QCoro::Task<std::vector<PlaceTableDto>> fetching = place.tables();
    std::vector<PlaceTableDto> dtos = co_await std::move(fetching);
    checkCurrent();
    // The same guard as in `rooms`: an empty answer would hand `markDeletedExcept` no ids to keep.
    if (dtos.empty()) {
        kBootstrapPullLog.warning("tables BO'SH keldi — lokal zal rejasi o'zgartirilmadi (eskisi "
                                  "qoladi)");
        co_return 0;
    }
    const DateTime now = deps_.clock->now();
    std::vector<RestaurantTable> rows;
    std::set<std::string> ids;
    for (const PlaceTableDto& dto : dtos) {
        rows.push_back(PlaceMapper::tableFromDto(dto, deps_.deviceId, now));
        ids.insert(dto.id);
    }
    auto writing = write([rows, ids](db::Db& c) {
        const db::RestaurantTablesDao dao;
        for (const RestaurantTable& t : rows)
            dao.syncStructureFromCloud(c, t);
        return dao.markDeletedExcept(c, ids);
    });
    const int removed = co_await std::move(writing);
    const auto n = static_cast<std::int64_t>(dtos.size());
    if (differsFromLast(seen_->tables, std::move(dtos)) || removed > 0) run.markChanged("tables");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::reservations(Run& run) {
    PlaceEndpoint place(deps_.client);
    const DateTime dayStart = db::dayWindowOf(deps_.clock->now()).start;
    // The window runs from one day before today's start to 30 days after it, as 2,592,000 / 86,400
    // = 30. If today starts on 10 March, it covers 9 March up to 9 April.
    const DateTime from = dayStart.addSeconds(-86'400);
    const DateTime to = dayStart.addSeconds(2'592'000);
    std::set<std::string> seenIds;
    std::vector<ReservationDto> all;
    std::int64_t count = 0;
    // Still true after the loop only when the page limit ended it, which means that further
    // reservations may exist.
    bool lastPageFull = false;
    for (int page = 0; page < kReservationPageLimit; ++page) {
        QCoro::Task<PageResponse<ReservationDto>> fetching = place.reservations(from, to, page);
        PageResponse<ReservationDto> response = co_await std::move(fetching);
        checkCurrent();
        if (response.content.empty()) {
            lastPageFull = false;
            break;
        }
        // The ids and the copies in `all` are taken before `response.content` is moved into the
        // call below.
        for (const ReservationDto& dto : response.content)
            seenIds.insert(dto.id);
        all.insert(all.end(), response.content.begin(), response.content.end());
        const std::int64_t size = response.size > 0 ? response.size : kReservationPageSize;
        // With a size of 200, a page of 200 may have a successor and the loop goes on; a page of
        // 57 is the last one, which saves asking for an empty page.
        lastPageFull = static_cast<std::int64_t>(response.content.size()) >= size;
        QCoro::Task<int> applying =
            applyPulledReservations(deps_.database, deps_.deviceId, std::move(response.content),
                                    deps_.bus, *deps_.clock, writeGuard());
        // Adds what the helper reports for the page, not the number of reservations received.
        count += co_await std::move(applying);
        checkCurrent();
        if (!lastPageFull) break;
    }
    int removed = 0;
    // `seenIds` is incomplete when the limit was hit, so the mirroring is left out: it would take
    // the reservations not yet read for deleted ones.
    if (lastPageFull) {
        kBootstrapPullLog.warning("reservations pull: 20 sahifa chegarasiga yetildi, qolgan "
                                  "bronlar bu tikda tortilmadi");
    } else {
        // Gets the same window the pages were asked for, because `seenIds` says nothing about
        // reservations outside it.
        QCoro::Task<int> mirroring = mirrorDeletedReservations(
            deps_.database, deps_.bus, from, std::move(seenIds), to, *deps_.clock, writeGuard());
        removed = co_await std::move(mirroring);
        checkCurrent();
    }
    if (differsFromLast(seen_->reservations, std::move(all)) || removed > 0)
        run.markChanged("reservations");
    co_return count;
}

QCoro::Task<std::int64_t> BootstrapPullService::employees(Run& run) {
    EmployeesEndpoint endpoint(deps_.client);
    QCoro::Task<std::vector<EmployeeDto>> fetching = endpoint.list();
    std::vector<EmployeeDto> dtos = co_await std::move(fetching);
    checkCurrent();
    const DateTime now = deps_.clock->now();
    std::vector<User> rows;
    std::set<std::string> ids;
    for (const EmployeeDto& dto : dtos) {
        rows.push_back(EmployeeMapper::fromDto(dto, deps_.deviceId, now));
        ids.insert(dto.id);
    }
    // Upserts and the marking of missing employees share a transaction, so the user list does not
    // stay half updated after a failure.
    auto writing = write([rows, ids](db::Db& c) {
        const db::UsersDao dao;
        for (const User& u : rows)
            dao.upsert(c, u);
        return dao.markDeletedExcept(c, ids);
    });
    const int removed = co_await std::move(writing);
    if (differsFromLast(seen_->employees, std::move(dtos)) || removed > 0)
        run.markChanged("employees");
    // Counts distinct ids, so an employee listed twice counts once.
    co_return static_cast<std::int64_t>(ids.size());
}

QCoro::Task<std::int64_t> BootstrapPullService::customers(Run& run) {
    CustomersEndpoint endpoint(deps_.client, "/api/v1/pos/customers", *deps_.clock);
    QCoro::Task<CustomerList> fetching = endpoint.list();
    CustomerList list = co_await std::move(fetching);
    checkCurrent();
    // Only adds and updates: a local customer missing from the answer stays. The list is copied
    // into the action because the comparison below still needs it.
    auto writing = write([rows = list.customers](db::Db& c) {
        const db::CustomersDao dao;
        for (const Customer& customer : rows)
            dao.upsert(c, customer);
        return 0;
    });
    co_await std::move(writing);
    const auto n = static_cast<std::int64_t>(list.customers.size());
    if (differsFromLast(seen_->customers, std::move(list.customers))) run.markChanged("customers");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::debts(Run& run) {
    DebtsEndpoint endpoint(deps_.client, "/api/v1/pos/debts", *deps_.clock);
    QCoro::Task<DebtManifest> fetching = endpoint.manifest();
    DebtManifest manifest = co_await std::move(fetching);
    checkCurrent();
    if (manifest.truncated) {
        kBootstrapPullLog.warning("qarz manifesti CHEGARAGA urildi (" +
                                  std::to_string(manifest.transactions.size()) +
                                  " qator) — ro'yxat to'liq emas, lokal tozalash o'tkazib "
                                  "yuborildi");
    }
    // A cut-off manifest lacks some debts that do exist in the cloud, so pruning by it would
    // remove valid local rows; the import of what did arrive still goes ahead.
    const bool prune = !manifest.truncated;
    const Clock* clock = deps_.clock;
    // The entries are moved into the action, so the warning above has to read their number first.
    auto writing = write([entries = std::move(manifest.transactions), device = deps_.deviceId,
                          prune, clock](db::Db& c) {
        return db::DebtTransactionsDao(*clock).importFromCloud(c, entries, device, prune);
    });
    const int n = co_await std::move(writing);
    // This step has no entry in `Seen`; the import's own count decides whether something changed,
    // and the same count is returned instead of the manifest's length.
    if (n > 0) run.markChanged("debts");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::cashMovementTypes(Run& run) {
    CashMovementTypesEndpoint endpoint(deps_.client);
    QCoro::Task<std::vector<CashMovementType>> fetching = endpoint.list();
    std::vector<CashMovementType> types = co_await std::move(fetching);
    checkCurrent();
    // Stops ahead of `replaceAll`, which would otherwise exchange the local types for an empty
    // list.
    if (types.empty()) {
        kBootstrapPullLog.warning("kassa harakati turlari BO'SH keldi — lokal spravochnik "
                                  "o'zgartirilmadi (eskisi qoladi)");
        co_return 0;
    }
    const DateTime now = deps_.clock->now();
    auto writing = write(
        [types, now](db::Db& c) { return db::CashMovementTypesDao{}.replaceAll(c, types, now); });
    co_await std::move(writing);
    const auto n = static_cast<std::int64_t>(types.size());
    if (differsFromLast(seen_->cashMovementTypes, std::move(types)))
        run.markChanged("cashMovementTypes");
    co_return n;
}

QCoro::Task<std::int64_t> BootstrapPullService::recipes(Run& run, bool force) {
    const DateTime now = deps_.clock->now();
    // Cut to whole seconds: an interval of 90,500 ms counts as 90 s.
    const auto interval =
        std::chrono::duration_cast<std::chrono::seconds>(deps_.recipeRefreshInterval);
    // With an interval of 600 s and a fetch at 10:00:00, a pull at 10:09:59 is answered locally
    // and one at 10:10:00 asks the cloud again. A forced pull, or the first one of this service,
    // skips the test.
    if (!force && lastRecipeFetch_ &&
        now.isBefore(lastRecipeFetch_->addSeconds(interval.count()))) {
        // Counts the stored recipes, so the result still shows a figure although nothing was
        // fetched.
        auto counting =
            deps_.database->run([](db::Db& c) { return db::RecipesDao{}.countRecipes(c); });
        const std::int64_t n = co_await std::move(counting);
        checkCurrent();
        co_return n;
    }
    RecipesEndpoint endpoint(deps_.client);
    QCoro::Task<RawItemList> ingredientFetch = endpoint.fetchIngredients();
    const RawItemList ingredients = co_await std::move(ingredientFetch);
    checkCurrent();
    // Both lists are fetched before either is written, so a failed request leaves ingredients and
    // recipes as they were.
    QCoro::Task<RawItemList> recipeFetch = endpoint.fetchRecipes();
    const RawItemList recipes = co_await std::move(recipeFetch);
    checkCurrent();
    // Rows are built ahead of the writes as well: a quantity that is not a decimal number throws
    // here, with both tables still untouched.
    const std::vector<db::IngredientsCompanion> ingredientRows =
        ingredientRowsOf(ingredients.items);
    const RecipeRows rows = recipeRowsOf(recipes.items);
    auto writingIngredients = write([ingredientRows](db::Db& c) {
        db::RecipesDao{}.replaceIngredients(c, ingredientRows);
        return 0;
    });
    co_await std::move(writingIngredients);
    auto writingRecipes = write([rows](db::Db& c) {
        db::RecipesDao{}.replaceAll(c, rows.recipes, rows.items);
        return 0;
    });
    co_await std::move(writingRecipes);
    // Set after both writes, so an attempt that fails does not count as a refresh and does not
    // hold back the next one.
    lastRecipeFetch_ = deps_.clock->now();
    // Ingredients and recipes are remembered as one list, so a change in either marks the step.
    std::vector<OrderedJson> both = ingredients.items;
    both.insert(both.end(), recipes.items.begin(), recipes.items.end());
    if (differsFromLast(seen_->recipes, std::move(both))) run.markChanged("recipes");
    // Counts the recipes that became rows; entries skipped for a missing id are not included.
    co_return static_cast<std::int64_t>(rows.recipes.size());
}

QCoro::Task<std::int64_t> BootstrapPullService::settings(Run& run) {
    SettingsEndpoint endpoint(deps_.client);
    QCoro::Task<OrderedJson> fetching = endpoint.fetch();
    OrderedJson settings = co_await std::move(fetching);
    checkCurrent();
    // Goes through the profile cache and not through `write`, so the `checkCurrent` just above is
    // what keeps a stale answer from being stored.
    QCoro::Task<void> storing = deps_.profileCache->writeSettings(settings);
    co_await std::move(storing);
    if (differsFromLast(seen_->settings, std::move(settings))) run.markChanged("settings");
    // The settings are one document, hence the fixed count.
    co_return 1;
}

QCoro::Task<std::int64_t> BootstrapPullService::branches(Run& run) {
    ProfileEndpoint endpoint(deps_.client);
    QCoro::Task<std::vector<BranchDto>> fetching = endpoint.branches();
    std::vector<BranchDto> list = co_await std::move(fetching);
    checkCurrent();
    // Starts as an array so that an empty branch list is stored as `[]` and not as null.
    OrderedJson json = OrderedJson::array();
    for (const BranchDto& branch : list)
        json.push_back(branch.toJson());
    QCoro::Task<void> storing = deps_.profileCache->writeBranches(json);
    co_await std::move(storing);
    const auto n = static_cast<std::int64_t>(list.size());
    // The comparison uses the parsed branches, so a field of the answer that `BranchDto` does not
    // hold cannot mark the step as changed.
    if (differsFromLast(seen_->branches, std::move(list))) run.markChanged("branches");
    co_return n;
}

}  // namespace kelmor
