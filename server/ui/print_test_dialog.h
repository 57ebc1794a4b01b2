// The test print of a printer group: a test ticket on each printer, one after another, each
// row showing its printer's outcome as it arrives. Closing is possible once every printer
// answered.
#pragma once

#include "printing/src/model/printer_group.h"
#include "printing/src/printer_test/printer_test_service.h"

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace kelmor {

class ServerLocalizations;

namespace ui {

// Prints the test ticket on the group's printers in order, handing each result on while
// `listener` lives; completes after the last.
using GroupTester = std::function<QCoro::Task<void>(PrinterGroup group, const QObject* listener,
                                                    PrinterTestService::ResultCallback onResult)>;

class PrintTestDialog : public QDialog {
    Q_OBJECT
public:
    PrintTestDialog(PrinterGroup group, GroupTester tester, const ServerLocalizations& texts,
                    QWidget* parent = nullptr);

    // Every printer answered (or the run ended): the close button is enabled.
    bool allAnswered() const { return done_; }
    QPushButton* closeButton() const { return close_; }
    // The subtitle of a printer's row: "Yuborilmoqda...", "Ishladi" or "Xato: …".
    QString rowText(const std::string& printerId) const;

private:
    QCoro::Task<void> run(GroupTester tester);
    void showRow(const PrinterConfig& printer);

    PrinterGroup group_;
    std::map<std::string, std::optional<PrinterTestResult>> results_;
    bool done_ = false;
    QString sending_;
    QString ok_;
    QString failed_;
    QPushButton* close_;
};

}  // namespace ui
}  // namespace kelmor
