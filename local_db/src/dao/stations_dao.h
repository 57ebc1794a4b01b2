// The branch's kitchen stations as the cloud lists them: Station records kept whole as JSON in
// the stations table, soft-deleted when the cloud stops listing them. Stateless; methods run on
// the database worker with the connection the closure received.
#pragma once

#include "core/models/station.h"
#include "core/utils/date_time.h"

#include <functional>
#include <string>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;
class Db;

class StationsDao {
public:
    // Writes the whole station, deleted = 0 (a station listed again comes back).
    void upsert(Db& db, const Station& station) const;
    // The stations not deleted and active, by display order (equal ones in no defined order),
    // now and after every committed write to stations, on the event loop, until the context
    // object is destroyed or the database closes.
    void watchActive(AppDatabase& db, const QObject* context,
                     std::function<void(std::vector<Station>)> onResult) const;
    // Marks deleted, with updated_at = now, every station not deleted whose id is not in keep;
    // returns the rows changed. An empty keep runs no statement and returns 0, so an empty
    // cloud list never removes stored stations.
    int markDeletedExcept(Db& db, const std::vector<std::string>& keep, const DateTime& now) const;
};

}  // namespace kelmor::db
