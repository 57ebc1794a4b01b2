#include "server/main/log_file_writer.h"

#include "server/main/log_line_thread.h"

#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

namespace kelmor {
namespace {
namespace fs = std::filesystem;

DateTime local(int y, int mo, int d, int h, int mi, int s, int us = 0) {
    return dateTimeFromFields({y, mo, d, h, mi, s, us, 0}, false);
}

LogRecord record(DateTime time, std::string message) {
    return LogRecord{time, LogLevel::Info, "main", std::move(message), std::nullopt, std::nullopt};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every log file under the folder, concatenated in path order.
std::string readAllLogs(const std::string& folder) {
    std::vector<std::string> files;
    if (fs::exists(folder)) {
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files)
        all += readFile(f);
    return all;
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(LogFileWriter, FileForNamesTheLocalDayFolderAndHourFile) {
    struct Case {
        DateTime time;
        const char* file;
    };
    const Case cases[] = {
        {local(2024, 3, 3, 9, 41, 5, 123456), "2024-03-03/09.txt"},
        {local(2024, 12, 31, 23, 59, 59, 900000), "2024-12-31/23.txt"},
        {local(2025, 1, 1, 0, 0, 0, 100000), "2025-01-01/00.txt"},
    };
    const LogFileWriter writer("/var/logs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(writer.fileFor(c.time), std::string("/var/logs/") + c.file);
    }
}

TEST(LogFileWriter, AppendsOneLinePerRecordToTheHourFile) {
    test::TempDir tmp;
    LogFileWriter writer(tmp.file("logs"));
    writer.writeRecord(record(local(2024, 3, 3, 9, 41, 5, 123456), "x"));
    writer.writeRecord(record(local(2024, 3, 3, 9, 59, 0), "y"));
    EXPECT_EQ(readFile(tmp.file("logs/2024-03-03/09.txt")),
              "[2024-03-03T09:41:05.123456] INFO main: x\n"
              "[2024-03-03T09:59:00.000] INFO main: y\n");
}

// A logs folder copied out of the data folder for support keeps its own permissions: the
// files and folders are the owner's alone, whatever the process's umask, and an older file or
// folder made readable for others is narrowed.
TEST(LogFileWriter, FilesAndFoldersAreTheOwnersAlone) {
    test::TempDir tmp;
    const mode_t previous = ::umask(022);
    const std::string logs = tmp.file("data/logs");
    fs::create_directories(logs + "/2024-03-04");
    fs::permissions(logs, fs::perms(0755));
    { std::ofstream older(logs + "/2024-03-04/10.txt"); }
    fs::permissions(logs + "/2024-03-04/10.txt", fs::perms(0644));

    LogFileWriter writer(logs);
    writer.writeLine("new", local(2024, 3, 3, 9, 0, 0));
    writer.writeLine("old", local(2024, 3, 4, 10, 0, 0));
    ::umask(previous);
    const auto mode = [](const std::string& path) {
        return static_cast<int>(fs::status(path).permissions() & fs::perms::all);
    };
    EXPECT_EQ(mode(logs), 0700);
    EXPECT_EQ(mode(logs + "/2024-03-03"), 0700);
    EXPECT_EQ(mode(logs + "/2024-03-03/09.txt"), 0600);
    EXPECT_EQ(mode(logs + "/2024-03-04"), 0700);
    EXPECT_EQ(mode(logs + "/2024-03-04/10.txt"), 0600);
    EXPECT_EQ(readFile(logs + "/2024-03-03/09.txt"), "new\n");
}

TEST(LogFileWriter, RecordsAroundMidnightLandInTwoDayFolders) {
    test::TempDir tmp;
    LogFileWriter writer(tmp.file("logs"));
    writer.writeRecord(record(local(2024, 3, 3, 23, 59, 59, 900000), "late"));
    writer.writeRecord(record(local(2024, 3, 4, 0, 0, 0, 100000), "early"));
    EXPECT_EQ(readFile(tmp.file("logs/2024-03-03/23.txt")),
              "[2024-03-03T23:59:59.900] INFO main: late\n");
    EXPECT_EQ(readFile(tmp.file("logs/2024-03-04/00.txt")),
              "[2024-03-04T00:00:00.100] INFO main: early\n");
}

TEST(LogFileWriter, ClockSetBackAppendsToTheEarlierHourFile) {
    test::TempDir tmp;
    LogFileWriter writer(tmp.file("logs"));
    writer.writeLine("a", local(2024, 3, 3, 9, 59, 0));
    writer.writeLine("b", local(2024, 3, 3, 10, 0, 0));
    writer.writeLine("c", local(2024, 3, 3, 9, 0, 30));
    EXPECT_EQ(readFile(tmp.file("logs/2024-03-03/09.txt")), "a\nc\n");
    EXPECT_EQ(readFile(tmp.file("logs/2024-03-03/10.txt")), "b\n");
}

TEST(LogFileWriter, UnwritableFolderDropsTheLineAndTheNextRecordTriesAgain) {
    test::TempDir tmp;
    const std::string folder = tmp.file("logs");
    { std::ofstream blocker(folder); }  // a plain file where the folder should be
    LogFileWriter writer(folder);
    const DateTime t = local(2024, 3, 3, 9, 0, 0);

    EXPECT_NO_THROW(writer.writeLine("lost", t));
    EXPECT_TRUE(fs::is_regular_file(folder));

    fs::remove(folder);
    writer.writeLine("kept", t.addSeconds(1));
    EXPECT_EQ(readFile(folder + "/2024-03-03/09.txt"), "kept\n");
}

TEST(LogFileWriter, DeletedDayFolderIsMadeAnewAtTheNextExistenceCheck) {
    test::TempDir tmp;
    LogFileWriter writer(tmp.file("logs"));
    const DateTime t0 = local(2024, 3, 3, 9, 0, 0);
    const std::string day = tmp.file("logs/2024-03-03");

    writer.writeLine("first", t0);
    fs::remove_all(day);
    // Within 10 s of record time the open (deleted) file is still used: the line is lost.
    writer.writeLine("lost", t0.addMicros(9'999'999));
    EXPECT_FALSE(fs::exists(day));
    writer.writeLine("again", t0.addSeconds(10));
    EXPECT_EQ(readFile(day + "/09.txt"), "again\n");
}

TEST(LogFileWriter, StartFollowsTheRootStreamUntilDisposed) {
    test::TempDir tmp;
    const std::string folder = tmp.file("logs");
    LogFileWriter writer(folder);
    const Logger log{"main"};

    writer.start();
    writer.start();  // already subscribed: no second copy of each record
    log.info("one");
    log.fine("below the root level");
    writer.flush();
    EXPECT_EQ(occurrences(readAllLogs(folder), "INFO main: one\n"), 1);
    EXPECT_EQ(occurrences(readAllLogs(folder), "below the root level"), 0);

    writer.dispose();
    EXPECT_FALSE(writer.isStarted());
    log.info("while disposed");
    writer.start();
    log.info("two");
    writer.flush();
    const std::string all = readAllLogs(folder);
    EXPECT_EQ(occurrences(all, "while disposed"), 0);
    EXPECT_EQ(occurrences(all, "INFO main: two\n"), 1);
}

// The stream's records are written by the writer's own thread: every one of them, in order; a
// SEVERE one with all before it by the time the code that logged it goes on; what is still to be
// written when the writer is disposed, before it closes; a record written directly after the
// stream's records logged before it.
TEST(LogFileWriter, StreamRecordsReachTheFileInOrderAndASevereOneBeforeTheCallerGoesOn) {
    test::TempDir tmp;
    const std::string folder = tmp.file("logs");
    LogFileWriter writer(folder);
    const Logger log{"main"};
    writer.start();
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        log.info("line " + std::to_string(i));
        expected += "INFO main: line " + std::to_string(i) + "\n";
    }
    log.severe("boom");
    expected += "SEVERE main: boom\n";
    {
        std::string all = readAllLogs(folder);
        // Without the time in front of each line.
        std::string messages;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            messages += line.substr(line.find("] ") + 2) + "\n";
        EXPECT_TRUE(messages == expected)
            << "the file holds " << occurrences(all, "\n") << " lines of the 3001 logged";
    }

    log.info("handed over before dispose");
    writer.dispose();
    EXPECT_EQ(occurrences(readAllLogs(folder), "handed over before dispose"), 1);

    writer.start();
    log.info("from the stream");
    writer.writeRecord(record(DateTime::now(), "written directly"));
    const std::string all = readAllLogs(folder);
    const auto stream = all.find("from the stream");
    ASSERT_NE(stream, std::string::npos);
    EXPECT_GT(all.find("written directly"), stream);
    writer.dispose();
}

TEST(LogLineThread, RunsEveryWriteInOrderPastAFailingOneAndBeforeItStops) {
    std::vector<int> seen;  // touched on the line thread only, read after drain
    {
        LogLineThread lines;
        for (int i = 0; i < 10000; ++i) {
            lines.post([&seen, i] {
                if (i == 5000) throw std::runtime_error("disk full");
                seen.push_back(i);
            });
        }
        lines.drain();
        ASSERT_EQ(seen.size(), 9999u);
        for (std::size_t at = 0; at < seen.size(); ++at)
            ASSERT_EQ(seen[at], static_cast<int>(at < 5000 ? at : at + 1));
    }
    std::atomic<int> ran{0};
    {
        LogLineThread lines;
        for (int i = 0; i < 1000; ++i)
            lines.post([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1000);
}

// The file writer flushes once per turn: a turn's lines all ran before its end does, and a drain
// returns only after the end of the turn that ran what it waits for.
TEST(LogLineThread, EndsEachTurnAfterItsLinesAndBeforeADrainReturns) {
    std::vector<std::string> seen;  // touched on the line thread only, read after drain
    LogLineThread lines([&seen] { seen.push_back("end"); });
    for (int i = 0; i < 2000; ++i)
        lines.post([&seen] { seen.push_back("line"); });
    lines.drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "line");
    EXPECT_EQ(seen.back(), "end");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "line"), 2000);
    for (std::size_t at = 1; at < seen.size(); ++at)
        EXPECT_FALSE(seen[at] == "end" && seen[at - 1] == "end") << "a turn without lines";
}

class OpenInFileExplorer : public ::testing::Test {
protected:
    void SetUp() override { savedPath_ = qgetenv("PATH"); }
    void TearDown() override { qputenv("PATH", savedPath_); }

    // Puts a fake opener first on PATH that records its arguments, one per line, then fails.
    std::string installFakeOpener() {
        const std::string bin = tmp_.file("bin");
        fs::create_directories(bin);
        const std::string out = tmp_.file("opener-args.txt");
        const std::string script = bin + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out
                              << "'\nexit 3\n";
        fs::permissions(script, fs::perms::owner_all);
        qputenv("PATH", QByteArray::fromStdString(bin) + ":" + savedPath_);
        return out;
    }

    test::TempDir tmp_;
    QByteArray savedPath_;
};

TEST_F(OpenInFileExplorer, PassesThePathAsTheOpenersOnlyArgument) {
    const std::string out = installFakeOpener();
    const std::string trap = tmp_.file("trap");
    const std::string path = tmp_.file("logs dir; touch " + trap + " $(touch " + trap + ")");

    EXPECT_NO_THROW(test::runTask(openInFileExplorer(path)));  // exit status 3 is ignored
    EXPECT_EQ(readFile(out), "1\n" + path + "\n");
    EXPECT_FALSE(fs::exists(trap));
}

TEST_F(OpenInFileExplorer, OpenerThatCannotStartReachesTheCaller) {
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "opener not executable" : "no opener on PATH");
        const std::string bin = tmp_.file(present ? "bin-noexec" : "bin-empty");
        fs::create_directories(bin);
        if (present) {
            std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
            fs::permissions(bin + "/xdg-open", fs::perms::owner_read | fs::perms::owner_write);
        }
        qputenv("PATH", QByteArray::fromStdString(bin));
        try {
            test::runTask(openInFileExplorer(tmp_.path()), 5000);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot start xdg-open: ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace kelmor
