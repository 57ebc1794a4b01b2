// The fake module as the program that process tests and kill -9 runs start: it answers the
// identity and registers sales over real HTTP, and journals each operation it received.
#include "fiscal_client/rahmat/rahmat_client.h"

#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QProcess>

#include <regex>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::runTask;

// Starts the fake module's binary as a child process and talks to it over loopback HTTP through
// the real client. The process wrapper owns the child: it starts it on construction, learns the
// port from its output and kills it on destruction. The sales test needs that port before it can
// build a client, and afterwards compares the receipts it got with the journal file the program
// wrote. The refusal test makes no HTTP call and only waits for the exit code.
class FakeRahmatProcess {
public:
    explicit FakeRahmatProcess(QStringList arguments) {
        process_.start(KELMOR_FAKE_RAHMAT_BINARY, arguments);
        EXPECT_TRUE(process_.waitForStarted(5000));
    }
    ~FakeRahmatProcess() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // The port it reports once it listens; 0 when it never does.
    quint16 port() {
        static const std::regex line(R"(kelmor_fake_rahmat listening on 127\.0\.0\.1:(\d+))");
        std::smatch m;
        test::spinUntil(
            [&] {
                // The pipe may hand the line over in pieces, so each poll appends to the earlier
                // output and searches the whole text. The match points into output_, so it has to
                // be read before anything more is appended.
                output_ += process_.readAllStandardOutput().toStdString();
                return std::regex_search(output_, m, line);
            },
            10000);
        // A search that found nothing leaves the match empty, which is how the timeout turns into
        // 0.
        return m.empty() ? 0 : static_cast<quint16>(std::stoi(m[1]));
    }
    std::optional<int> exitCode(int timeoutMs) {
        if (!process_.waitForFinished(timeoutMs)) return std::nullopt;
        return process_.exitCode();
    }

private:
    QProcess process_;
    std::string output_;
};

std::vector<nlohmann::ordered_json> journalLines(const QString& path) {
    QFile file(path);
    std::vector<nlohmann::ordered_json> lines;
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A final newline makes split() return an empty last piece, which would not parse as JSON.
        if (!line.isEmpty()) lines.push_back(nlohmann::ordered_json::parse(line.toStdString()));
    }
    return lines;
}

TEST(FakeRahmatProgram, AnswersTheIdentityRegistersSalesAndJournalsThem) {
    test::TempDir dir;
    const QString journal = dir.qpath() + "/journal.jsonl";
    FakeRahmatProcess fake({"--port", "0", "--journal", journal, "--latency-ms", "20"});
    // The program is started with port 0, so the number to connect to is known only from its
    // output.
    const quint16 port = fake.port();
    ASSERT_NE(port, 0);

    RahmatClient client("http://127.0.0.1:" + std::to_string(port));
    const auto identity = runTask(client.getContragents());
    ASSERT_TRUE(identity.success) << identity.message.value_or("");
    EXPECT_FALSE(identity.data->moduleGnkTerminalId.empty());

    std::vector<std::string> sequences;
    for (int i = 0; i < 3; ++i) {
        RahmatOperationRequest sale{.moduleOperationType = kRahmatSale,
                                    .receiptGnkReceivedCash = 1000 * (i + 1),
                                    .receiptGnkTime = "2024-03-01 10:00:0" + std::to_string(i)};
        sale.receiptSaleId = "sale-" + std::to_string(i);
        const auto receipt = runTask(client.operationWithReceipt(sale));
        ASSERT_TRUE(receipt.success) << receipt.message.value_or("");
        EXPECT_FALSE(receipt.data->fiscalSign.empty());
        sequences.push_back(receipt.data->receiptSeq);
    }
    EXPECT_EQ(sequences, (std::vector<std::string>{"1", "2", "3"}));

    // One line per operation (the identity call is not one), each with the body received.
    const auto lines = journalLines(journal);
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The journal counts from 1, so the line at index 0 has n equal to 1.
        EXPECT_EQ(lines[i]["n"], i + 1);
        EXPECT_EQ(lines[i]["type"], kRahmatSale);
        EXPECT_EQ(lines[i]["body"]["receipt_sale_id"], "sale-" + std::to_string(i));
    }
}

TEST(FakeRahmatProgram, RefusesAMissingJournal) {
    FakeRahmatProcess fake({"--port", "0"});
    EXPECT_EQ(fake.exitCode(5000), 2);
}

}  // namespace
}  // namespace kelmor
