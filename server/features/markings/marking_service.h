// The marking codes of labelled goods that terminals scan and report: a code's stored status,
// a report of codes stored whole or not at all, and a status set by code. The steps every write
// follows: server/features/write_path.h.
#pragma once

#include "local_db/src/dao/markings_dao.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct MarkingEntry {
    std::string code;
    std::string status;
    db::MarkingDetails details;
};

class MarkingService {
public:
    explicit MarkingService(std::shared_ptr<db::AppDatabase> database);

    QCoro::Task<std::optional<db::MarkingRow>> find(std::string code);
    // All entries in one transaction: a report refused half way would otherwise leave the first
    // half behind while the terminal, told it failed, sends the whole report again.
    QCoro::Task<void> report(std::vector<MarkingEntry> entries);
    // Sets the status of a known code, stores an unknown one with it.
    QCoro::Task<void> setStatus(std::string code, std::string status);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
