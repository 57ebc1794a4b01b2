/*
 * Moves kitchen groups between the database rows and the plain KdsGroup values that callers use.
 * The two watches wrap the caller's callback, so what the DAO delivers is converted first and row
 * types stay behind this class. The writes and productsShown pack their arguments into a closure,
 * hand it to the database and suspend until it has run. No result is kept here between calls.
 */
#include "server/features/kitchen/kds_group_store.h"

#include "core/models/station.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/stations_dao.h"
#include "local_db/src/database/app_database.h"

namespace kelmor {

namespace {

KdsGroup kdsGroupOfRow(const db::KdsGroupRow& row) {
    return {.id = row.id,
            .name = row.name,
            .color = row.color,
            .displayOrder = row.displayOrder,
            .active = row.active};
}

}  // namespace

KdsGroupStore::KdsGroupStore(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

void KdsGroupStore::watch(const QObject* context,
                          std::function<void(std::vector<KdsGroup>)> onGroups) const {
    db::KdsGroupsDao{}.watchAll(
        *database_, context, [onGroups = std::move(onGroups)](std::vector<db::KdsGroupRow> rows) {
            std::vector<KdsGroup> groups;
            groups.reserve(rows.size());
            for (const db::KdsGroupRow& row : rows)
                groups.push_back(kdsGroupOfRow(row));
            onGroups(std::move(groups));
        });
}

void KdsGroupStore::watchCloudManaged(const QObject* context,
                                      std::function<void(bool)> onManaged) const {
    db::StationsDao{}.watchActive(
        *database_, context, [onManaged = std::move(onManaged)](std::vector<Station> stations) {
            // One active station or twenty give the same true; an empty list, such as after the
            // last one goes, gives false.
            onManaged(!stations.empty());
        });
}

QCoro::Task<void> KdsGroupStore::save(KdsGroup group) const {
    // The group came in by value, so its strings can be moved out without touching the caller's
    // copy.
    db::KdsGroupValues values{.id = std::move(group.id),
                              .name = std::move(group.name),
                              .color = std::move(group.color),
                              .displayOrder = group.displayOrder,
                              .active = group.active};
    auto upsert = [values = std::move(values)](db::Db& c) { db::KdsGroupsDao{}.upsert(c, values); };
    QCoro::Task<void> saving = database_->transaction(std::move(upsert));
    co_await std::move(saving);
}

QCoro::Task<void> KdsGroupStore::remove(std::string groupId) const {
    auto remove = [groupId = std::move(groupId)](db::Db& c) {
        db::KdsGroupsDao{}.deleteWithBindings(c, groupId);
    };
    QCoro::Task<void> removing = database_->run(std::move(remove));
    co_await std::move(removing);
}

QCoro::Task<std::set<std::string>>
KdsGroupStore::productsShown(std::vector<std::string> productIds) const {
    // The ids move into the closure, which then owns them for as long as the read takes.
    auto read = [productIds = std::move(productIds)](db::Db& c) {
        // Active ids are gathered first, so a binding to an inactive or vanished group finds no
        // match below. A product bound to inactive A and active B is shown through B, and one
        // bound to two active groups still appears once.
        std::set<std::string> active;
        for (const db::KdsGroupRow& row : db::KdsGroupsDao{}.listAll(c))
            if (row.active) active.insert(row.id);
        std::set<std::string> shown;
        for (const auto& [productId, groupIds] :
             db::ProductKdsGroupsDao{}.groupIdsForProducts(c, productIds))
            for (const std::string& groupId : groupIds)
                if (active.contains(groupId)) shown.insert(productId);
        return shown;
    };
    QCoro::Task<std::set<std::string>> reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

}  // namespace kelmor
