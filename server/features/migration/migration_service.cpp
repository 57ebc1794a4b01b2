/*
 * Turns the old data into a plan and carries its rooms into the cloud. buildPlan() does no input
 * or output; execute() first loads the saved progress and asks the cloud what it holds, then
 * settles a cloud id for each room, in order: the id kept from an earlier run, a cloud room of the
 * same name, a new room. A newly settled id is saved at once, so that an interrupted run can be
 * repeated.
 */
#include "server/features/migration/migration_service.h"

#include "api_client/src/endpoints/back_office_write_endpoint.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"

#include <map>
#include <set>

namespace kelmor {

namespace {

const Logger kMigrationLog{"migration"};

using NameMap = std::map<std::string, std::string>;

// A failed look-up counts as finding nothing: the creation's idempotency key still keeps a
// repeat from making a second record.
QCoro::Task<NameMap> orEmpty(QCoro::Task<NameMap> lookup, const char* what) {
    // The awaited task raises its failure at this co_await, so the try has to enclose the await
    // itself and not the call that made the task.
    try {
        co_return co_await std::move(lookup);
    } catch (...) {
        kMigrationLog.warning(std::string("looking up the cloud's ") + what + " failed",
                              currentExceptionText());
        co_return NameMap{};
    }
}

}  // namespace

MigrationService::MigrationService(std::shared_ptr<BackOfficeWriteEndpoint> backOffice,
                                   std::string branchId, MigrationMapper mapper,
                                   std::shared_ptr<PrefsMigrationProgressStore> progress,
                                   std::shared_ptr<CloudMigrationLookup> lookup)
    : backOffice_(std::move(backOffice)), branchId_(std::move(branchId)), mapper_(mapper),
      progress_(std::move(progress)), lookup_(std::move(lookup)) {}

MigrationPlan MigrationService::buildPlan(const LegacyDataset& data) const {
    MigrationPlan plan;
    plan.categories = mapper_.orderCategories(data);
    // No old places means no room, and the plan then leaves nothing to create.
    if (auto room = mapper_.mapPlaces(data)) plan.rooms.push_back(std::move(*room));
    return plan;
}

QCoro::Task<MigrationReport>
MigrationService::execute(MigrationPlan plan, std::function<void(const std::string&)> progress) {
    MigrationReport report;
    // The callback may be empty, and calling an empty std::function would throw. The reference
    // stays valid across the awaits because the parameter lives in the coroutine's frame.
    auto say = [&progress](const std::string& line) {
        if (progress) progress(line);
    };
    const std::set<std::string> done = progress_->loadDoneKeys();
    std::map<std::string, std::string> idMap = progress_->loadIdMap();
    NameMap categories = co_await orEmpty(lookup_->existingCategories(), "categories");
    NameMap rooms = co_await orEmpty(lookup_->existingRooms(), "rooms");
    (void)categories;
    // Categories and the second list: this system reads no old data, so both are empty.

    std::set<std::string> roomsLookedUp;
    for (const RoomUnit& unit : plan.rooms) {
        const std::string& name = unit.room.name;
        // One constant key is enough because buildPlan() yields at most one room.
        const std::string key = kRoomKey;
        std::string roomId;
        // The saved id comes first, so a room renamed in the cloud since the last run is still
        // recognised and not created again.
        if (auto mapped = idMap.find(key); mapped != idMap.end()) {
            roomId = mapped->second;
            say("Xona (o'tkazilgan): " + name);
        } else if (auto existing = rooms.find(name); existing != rooms.end()) {
            roomId = existing->second;
            // Saving the match lets the next run take the first branch even if the cloud look-up
            // fails then.
            co_await progress_->markMapped(key, roomId);
            idMap[key] = roomId;
            say("Xona (mavjud): " + name);
        } else {
            std::optional<std::string> created;
            std::string failure;
            try {
                // The key is the same on each run: for branch "b1" it is "migrate-room-b1-umumiy".
                // It must stay unchanged between versions, or a repeat could no longer be matched
                // to the first request.
                created = co_await backOffice_->createRoom(unit.room.toJson(),
                                                           "migrate-room-" + branchId_ + "-" + key);
            } catch (...) {
                failure = currentExceptionText();
            }
            if (!created) {
                report.errors.push_back("Xona \"" + name + "\": " + failure);
                // Without a room id the tables have nowhere to go, so the rest of this unit is
                // passed over.
                continue;
            }
            roomId = *created;
            ++report.created;
            // If the run stops before this is saved, the next one can still find the room by its
            // name or repeat the creation under the same key.
            co_await progress_->markMapped(key, roomId);
            idMap[key] = roomId;
            say("Xona: " + name);
        }
        NameMap tables;
        if (roomsLookedUp.insert(roomId).second)
            tables = co_await orEmpty(lookup_->existingTables(roomId), "tables");
        // How a table would be created in the cloud is not part of this system: what is left is
        // passing over the tables an earlier run already did.
        (void)tables;
        for (const TableSpec& table : unit.tables) {
            // Table "3" of branch "b1" has the key "migrate-table-b1-umumiy-3"; the text must
            // match the stored done keys exactly to count as skipped.
            const std::string doneKey =
                "migrate-table-" + branchId_ + "-" + key + "-" + table.number;
            if (done.count(doneKey)) ++report.skipped;
        }
    }
    if (report.errors.empty()) co_await progress_->setCompleted();
    co_return report;
}

}  // namespace kelmor
