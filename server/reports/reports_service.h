// Sales reports worked out on request from the local database: a summary, sales per employee,
// per category and per product, and the sessions with their sales. Nothing is stored. Reports
// read on the database's reader, never on the writer, so the writes of the terminals never wait
// for one; each reads the sold orders of its scope a chunk per read and adds them up there, so
// that the other reads queued on the reader (the kitchen board) wait for one chunk at a time.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/reports/report_scope.h"

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

class ReportsService {
public:
    // The work of one read: short enough that a kitchen board read queued behind it is hardly
    // slowed, long enough that the reads of a 92-day report stay few (each begins with a cache
    // the writes since the last one may have emptied). The number of sold orders a read takes
    // starts at kFirstHopOrders and follows the time the reads before it took.
    static constexpr std::chrono::microseconds kHopBudget{10'000};
    static constexpr int kFirstHopOrders = 100;
    static constexpr int kMinHopOrders = 20;
    static constexpr int kMaxHopOrders = 20'000;
    // Sessions whose totals are read per read.
    static constexpr int kSessionsPerHop = 20;

    explicit ReportsService(std::shared_ptr<db::AppDatabase> database);

    // {"revenue","orderCount","avgCheck","guestCount","cancelledCount"}.
    QCoro::Task<OrderedJson> summary(ReportScope scope);
    // [{"employeeId","name","orderCount","totalSold","avgCheck"}], highest totalSold first.
    QCoro::Task<OrderedJson> employees(ReportScope scope);
    // [{"categoryId","name","qty","revenue"}], highest revenue first.
    QCoro::Task<OrderedJson> categories(ReportScope scope);
    // [{"productId","name","qty","revenue"}], highest revenue first.
    QCoro::Task<OrderedJson> products(ReportScope scope);
    // [{"shiftId","shiftNumber","cashierName","totalSales","orderCount","avgCheck",
    //   "durationMinutes","variance","open"}], latest start first.
    QCoro::Task<OrderedJson> shifts(ReportScope scope);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
