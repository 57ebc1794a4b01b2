// The dialog that makes or edits one printer of a printer group: a print queue of this machine
// (as "lpstat -p" lists them) or a network printer on raw TCP, with its paper and code page.
#pragma once

#include "printing/src/model/printer_config.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kelmor {

class ServerLocalizations;

namespace ui {

// The queue names of "lpstat -p" output, in output order: the second space-separated field of
// every line that begins with "printer "; empty names are dropped.
std::vector<std::string> parseLpstatQueues(const QByteArray& output);

// Runs `program` (found on PATH) with the single argument "-p", no shell, no input, and parses
// what it prints. Throws when the program cannot be started or does not end within 10 s.
QCoro::Task<std::vector<std::string>> listSystemPrintQueues(QString program = "lpstat");

using QueueLister = std::function<QCoro::Task<std::vector<std::string>>()>;

class PrinterPickerDialog : public QDialog {
    Q_OBJECT
public:
    PrinterPickerDialog(std::optional<PrinterConfig> existing, QueueLister listQueues,
                        const ServerLocalizations& texts, QWidget* parent = nullptr);

    // The printer the dialog closed with; none while open or after a cancel.
    const std::optional<PrinterConfig>& chosen() const { return chosen_; }

    // Reads the queue list again; started when the dialog opens and by the refresh button.
    QCoro::Task<void> loadSystemQueues();
    // Checks the fields and closes with the printer; false (dialog open, errors shown) when a
    // field is refused.
    bool save();

    bool loading() const { return loading_; }
    const std::vector<std::string>& queues() const { return queues_; }
    QAbstractButton* systemMode() const { return systemMode_; }
    QAbstractButton* tcpMode() const { return tcpMode_; }
    QComboBox* queueBox() const { return queueBox_; }
    QLineEdit* hostField() const { return host_; }
    QLineEdit* portField() const { return port_; }
    QComboBox* encodingBox() const { return encoding_; }
    QAbstractButton* paper58() const { return paper58_; }
    QAbstractButton* paper80() const { return paper80_; }
    QPushButton* saveButton() const { return save_; }

private:
    bool tcp() const;
    void showQueues();
    PrinterTransportConfig buildTransport() const;
    std::string displayName() const;

    std::optional<PrinterConfig> existing_;
    QueueLister listQueues_;
    std::optional<std::string> chosenQueue_;
    std::vector<std::string> queues_;
    bool loading_ = false;
    std::string encodingValue_;
    std::int64_t paperWidth_;
    std::optional<PrinterConfig> chosen_;

    QString queueRequired_;
    QString portRange_;
    QAbstractButton* systemMode_;
    QAbstractButton* tcpMode_;
    QStackedWidget* pages_;
    QComboBox* queueBox_;
    QToolButton* refresh_;
    QLabel* queueLoading_;
    QLabel* queueError_;
    QLineEdit* host_;
    QLineEdit* port_;
    QLabel* hostError_;
    QLabel* portError_;
    QComboBox* encoding_;
    QAbstractButton* paper58_;
    QAbstractButton* paper80_;
    QPushButton* save_;
};

}  // namespace ui
}  // namespace kelmor
