// The kitchen display board: the orders fired to a monitor's KDS groups, read for every monitor
// every few seconds. Each answer carries hundreds of orders, and most of them did not change
// since the last one: the board keeps the decoded orders (a row is decoded again only when its
// stored text changed) and the encoded order wires (an order is encoded again only when
// something it shows changed), so that no board rebuilds what the last one had. It is read and
// assembled on the database's reader, so neither the writes queued on the worker nor the
// requests on the event loop wait for it, and the reader gives its processor away as it goes
// (local_db/src/database/processor_share.h).
#pragma once

#include "server/features/kitchen/kds_wire.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class ProfileCache;
namespace db {
class AppDatabase;
}

namespace kds {
// The widest window a board may ask for, in hours.
inline constexpr std::int64_t kWidestWindowHours = 72;
}  // namespace kds

struct KdsBoardAsk {
    std::vector<std::string> listedGroupIds;  // as the monitor listed them
    kds::GroupSet selected;                   // not empty
    std::string deviceId;
    std::int64_t maxAgeHours = 12;  // 1 to kds::kWidestWindowHours
    std::int64_t stopTtlMinutes = 15;
};

class KdsBoard {
public:
    // The profile cache (the kitchen targets) may be null: the default targets.
    KdsBoard(std::shared_ptr<db::AppDatabase> database,
             std::shared_ptr<const ProfileCache> profiles);
    ~KdsBoard();
    KdsBoard(const KdsBoard&) = delete;
    KdsBoard& operator=(const KdsBoard&) = delete;

    // The board's JSON text: its head (server time, targets, window, selected groups), then
    // "orders".
    QCoro::Task<std::string> read(KdsBoardAsk ask);

private:
    struct Caches;
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<const ProfileCache> profiles_;
    std::shared_ptr<Caches> caches_;  // shared with the reads in flight
};

}  // namespace kelmor
