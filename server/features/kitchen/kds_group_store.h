// The KDS groups kept in the branch database, as the window's KDS groups screen edits them:
// mirrors of the cloud's stations and groups made here, and which products reach a screen.
// Holds nothing but the database; make one wherever groups are needed.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QObject;

namespace kelmor {

namespace db {
class AppDatabase;
}

struct KdsGroup {
    std::string id;
    std::string name;
    std::optional<std::string> color;  // "#E53935"
    std::int64_t displayOrder = 0;
    bool active = true;

    bool operator==(const KdsGroup&) const = default;
};

class KdsGroupStore {
public:
    explicit KdsGroupStore(std::shared_ptr<db::AppDatabase> database);

    // Every group now and after each change (in no defined order), until the context dies.
    void watch(const QObject* context, std::function<void(std::vector<KdsGroup>)> onGroups) const;
    // Whether the cloud defines the kitchen stations (at least one active, not deleted), now
    // and after each change.
    void watchCloudManaged(const QObject* context, std::function<void(bool)> onManaged) const;
    // Writes the whole group. Errors of the database reach the caller unchanged.
    QCoro::Task<void> save(KdsGroup group) const;
    // The group and its product bindings go in one transaction: a failure leaves both.
    QCoro::Task<void> remove(std::string groupId) const;
    // Of the given products, those a kitchen display shows: bound to a group that exists and
    // is active (the displays list only active groups).
    QCoro::Task<std::set<std::string>> productsShown(std::vector<std::string> productIds) const;

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
