// The logs section over a real log buffer: the level filter and the search narrow the list and
// the filtered copy but never the copy of everything; copies read the buffer oldest first; the
// rows show the level padded and coloured; a failing folder opener is reported, not thrown.
#include "server/ui/logs_section.h"

#include "server/core/services/log_buffer.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// Builds a record a given number of seconds after a fixed base time, so a larger second means a
// newer record and the expected order does not depend on the clock.
LogRecord logsTestRecord(int second, LogLevel level, std::string logger, std::string message) {
    LogRecord r;
    r.time = DateTime::fromEpochSeconds(1'700'000'000 + second);
    r.level = level;
    r.logger = std::move(logger);
    r.message = std::move(message);
    return r;
}

// Connects the section to a real buffer and fakes the folder access. The buffer is shared with the
// callables, while openFolder points back to the rig, so the rig must be declared before the
// section.
struct LogsRig {
    std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>();
    // Empty means opening works; any other text is thrown as the reason for the failure.
    std::string openFailure;
    QString opened;

    LogsSources sources() {
        LogsSources s;
        // The return type is spelled out so that the lambda returns a reference; a deduced type
        // would be a copy, and the reference handed on would point to a temporary. The static
        // object keeps it valid after the call.
        s.texts = []() -> const ServerLocalizations& {
            static const ServerLocalizationsUz uz;
            return uz;
        };
        auto b = buffer;
        s.records = [b] { return b->records(); };
        s.watchRecords = [b](QObject* context, std::function<void()> changed) {
            // The listener drops the record it receives and only signals a change; the section
            // gets the contents through records().
            b->listen(context, [changed](const LogRecord&) { changed(); });
        };
        s.clear = [b] { b->clear(); };
        s.logsFolder = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("/tmp/kelmor-logs");
        };
        s.openFolder = [this](QString folder) -> QCoro::Task<void> {
            // Thrown before the folder is noted, so a failed attempt leaves the earlier value of
            // opened in place.
            if (!openFailure.empty()) throw std::runtime_error(openFailure);
            opened = folder;
            co_return;
        };
        return s;
    }
    // Added oldest first, one record for each of three levels. "order" in the first logger and
    // "Order" in the second message differ in case on purpose, for the search test.
    void seedThree() {
        buffer->add(logsTestRecord(1, LogLevel::Info, "order_write_service", "order o-1 created"));
        buffer->add(logsTestRecord(2, LogLevel::Warning, "cloud_ws", "Order feed reconnecting"));
        buffer->add(logsTestRecord(3, LogLevel::Severe, "fiscal_outbox", "module fault"));
    }
};

// Reads the loggers from the model from the top row down, so the result reflects the current
// filter as well as the order on screen.
QStringList shownLoggers(LogsSection& section) {
    QStringList loggers;
    for (int row = 0; row < section.model()->rowCount(); ++row)
        loggers << QString::fromStdString(section.model()->record(row)->logger);
    return loggers;
}

QString logsNotice(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    // A notice that is missing and one that is hidden both give an empty string, so an old, hidden
    // message does not count as shown.
    return notice && notice->isVisible() ? notice->text() : QString();
}

TEST(WindowLogs, LevelAndSearchNarrowTheListAndTheFilteredCopyOnly) {
    LogsRig rig;
    rig.seedThree();
    LogsSection section(rig.sources());
    section.resize(900, 600);
    section.show();
    // Newest first.
    EXPECT_EQ(shownLoggers(section),
              QStringList({"fiscal_outbox", "cloud_ws", "order_write_service"}));

    // The level is a lower bound: WARNING drops the INFO record but keeps the SEVERE one.
    section.levelFilter()->setCurrentText("WARNING");
    EXPECT_EQ(shownLoggers(section), QStringList({"fiscal_outbox", "cloud_ws"}));
    section.copyFiltered();
    // Records are joined by line breaks with none at the end, so two records have one break. The
    // copy of everything below has two breaks for three records, although the filter is still set.
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 1);
    section.copyAll();
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), 2);

    // The search ignores letter case on both sides: the logger and the message "Order".
    section.levelFilter()->setCurrentText("INFO");
    section.searchField()->setText("ORDER");
    EXPECT_EQ(shownLoggers(section), QStringList({"cloud_ws", "order_write_service"}));
    section.searchField()->setText("nothing like it");
    EXPECT_TRUE(section.findChild<QLabel*>("logsEmpty")->isVisibleTo(&section));
    // With nothing to copy, the section says so in a notice.
    section.copyFiltered();
    EXPECT_EQ(logsNotice(section.window()), "Filtrga mos yozuv yo'q");

    // FINE shows what INFO shows while finer records are never kept.
    section.searchField()->clear();
    // The search must be cleared first, since it still matches nothing and would hide the rows at
    // any level.
    section.levelFilter()->setCurrentText("FINE");
    EXPECT_EQ(section.model()->rowCount(), 3);
}

TEST(WindowLogs, CopyingAllGivesOneLineARecordOldestFirst) {
    LogsRig rig;
    LogsSection section(rig.sources());
    section.show();
    // A known text on the clipboard shows that copying an empty log leaves the clipboard as it
    // was.
    QApplication::clipboard()->setText("untouched");
    section.copyAll();
    EXPECT_EQ(logsNotice(section.window()), "Log bo'sh");
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched");

    rig.seedThree();
    section.findChild<QPushButton*>("logsCopyAll")->click();
    const QStringList lines = QApplication::clipboard()->text().split('\n');
    ASSERT_EQ(lines.size(), 3);
    // A line reads "[time] LEVEL logger: message". Start and end are checked separately, so what
    // may follow the seconds inside the brackets is left open.
    EXPECT_TRUE(lines[0].endsWith("] INFO order_write_service: order o-1 created"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].startsWith(
        "[" + QString::fromStdString(DateTime::fromEpochSeconds(1'700'000'001).toIsoString())));
    EXPECT_TRUE(lines[2].endsWith("] SEVERE fiscal_outbox: module fault"));
    EXPECT_EQ(logsNotice(section.window()), "3 ta yozuv nusxa olindi");
}

TEST(WindowLogs, SelectedRowsCopyOldestFirst) {
    LogsRig rig;
    rig.seedThree();
    LogsSection section(rig.sources());
    section.show();
    // Rows 0 and 2 of the newest-first list: the SEVERE and the INFO record.
    QItemSelectionModel* selection = section.list()->selectionModel();
    // The Select flag adds to the selection instead of replacing it, so both rows are selected
    // after the second call.
    selection->select(section.model()->index(0), QItemSelectionModel::Select);
    selection->select(section.model()->index(2), QItemSelectionModel::Select);
    section.copySelection();
    const QStringList lines = QApplication::clipboard()->text().split('\n');
    // The WARNING record in row 1 was not selected and must be missing, even though it lies
    // between the two others.
    ASSERT_EQ(lines.size(), 2);
    // Row 2 comes out as the first line: the copy follows the age of the records, not the order of
    // rows or of selection.
    EXPECT_TRUE(lines[0].endsWith("INFO order_write_service: order o-1 created"));
    EXPECT_TRUE(lines[1].endsWith("SEVERE fiscal_outbox: module fault"));
}

TEST(WindowLogs, NewRecordsArriveLiveAndAClearEmptiesTheBuffer) {
    LogsRig rig;
    LogsSection section(rig.sources());
    section.show();
    EXPECT_EQ(section.model()->rowCount(), 0);
    rig.buffer->add(logsTestRecord(1, LogLevel::Info, "order_write_service", "first"));
    // The section was built over an empty buffer, so this row can only come from the change
    // signal. It may need a turn of the event loop to arrive.
    ASSERT_TRUE(spinUntil([&] { return section.model()->rowCount() == 1; }));
    section.findChild<QToolButton*>("logsClear")->click();
    // Checked without spinning, so the list has to be empty as soon as the click returns.
    EXPECT_EQ(section.model()->rowCount(), 0);
    EXPECT_TRUE(rig.buffer->records().empty());
}

TEST(WindowLogs, WithoutAutoScrollNewRecordsDoNotMoveTheRowsInView) {
    LogsRig rig;
    // Enough rows to overflow the view, so that the scroll bar has a range to move in.
    for (int i = 0; i < 200; ++i)
        rig.buffer->add(logsTestRecord(i, LogLevel::Info, "kds", "row " + std::to_string(i)));
    LogsSection section(rig.sources());
    section.resize(800, 500);
    section.show();
    QScrollBar* bar = section.list()->verticalScrollBar();
    // The newest record is at the top, so following new records means staying at 0 rather than at
    // the maximum.
    EXPECT_EQ(bar->value(), 0);
    section.autoScrollButton()->click();
    EXPECT_FALSE(section.autoScroll());
    // Moves away from the top. From here, five rows inserted above would push other records into
    // view unless the scroll position is corrected.
    bar->setValue(bar->maximum() / 2);
    const QModelIndex before = section.list()->indexAt(QPoint(10, 10));
    // The record is remembered by its message because its row number changes. "row 100" sits in
    // row 99 of 200 and moves to row 104 once five newer records are above it.
    const std::string topMessage = section.model()->record(before.row())->message;
    for (int i = 200; i < 205; ++i)
        rig.buffer->add(logsTestRecord(i, LogLevel::Info, "kds", "row " + std::to_string(i)));
    ASSERT_TRUE(spinUntil([&] { return section.model()->rowCount() == 205; }));
    const QModelIndex after = section.list()->indexAt(QPoint(10, 10));
    EXPECT_EQ(section.model()->record(after.row())->message, topMessage);

    // On again: the newest record is in view at once.
    section.autoScrollButton()->click();
    // No spin in between: switching auto-scroll on jumps to the top itself and does not wait for
    // the next record.
    EXPECT_EQ(bar->value(), 0);
}

TEST(WindowLogs, AFolderThatCannotBeOpenedIsReported) {
    LogsRig rig;
    LogsSection section(rig.sources());
    section.show();
    runTask(section.openLogsFolder());
    // On success the notice shows the folder's path, so the operator can find it even if no file
    // manager comes to the front.
    EXPECT_EQ(rig.opened, "/tmp/kelmor-logs");
    EXPECT_EQ(logsNotice(section.window()), "/tmp/kelmor-logs");

    // The reason contains a token pair on purpose. The notice must give the failure in the
    // operator's words and leave the token's value out.
    rig.openFailure = "xdg-open not found; token=abc123";
    runTask(section.openLogsFolder());
    const QString notice = logsNotice(section.window());
    EXPECT_TRUE(notice.startsWith("Papkani ochib bo'lmadi: ")) << notice.toStdString();
    EXPECT_FALSE(notice.contains("abc123"));
}

TEST(WindowLogs, LevelsAreColouredBySeverity) {
    EXPECT_EQ(logLevelColour(LogLevel::Severe), QColor(0xEF, 0x53, 0x50));
    EXPECT_EQ(logLevelColour(LogLevel::Warning), QColor(0xFF, 0xA7, 0x26));
    EXPECT_EQ(logLevelColour(LogLevel::Info), QColor(0x64, 0xB5, 0xF6));
    EXPECT_EQ(logLevelColour(LogLevel::Fine), QColor(0x9E, 0x9E, 0x9E));
}

TEST(WindowLogs, ScreenshotOfTheSection) {
    LogsRig rig;
    const char* loggers[] = {"order_write_service", "cloud_ws", "fiscal_outbox", "kds_routes"};
    const LogLevel levels[] = {LogLevel::Info, LogLevel::Warning, LogLevel::Severe, LogLevel::Info};
    // One index picks both the logger and the level, so they stay paired: record 6 takes entry 2,
    // "fiscal_outbox" with Severe, 42 seconds after the base time. That makes ten records of each
    // logger. The test has no expectations; its result is the image.
    for (int i = 0; i < 40; ++i)
        rig.buffer->add(logsTestRecord(i * 7, levels[i % 4], loggers[i % 4],
                                       "record " + std::to_string(i) +
                                           " of the branch server, with some detail"));
    LogsSection section(rig.sources());
    section.resize(900, 640);
    section.show();
    test::saveScreenshot(&section, "logs_section");
}

}  // namespace
}  // namespace kelmor::ui
