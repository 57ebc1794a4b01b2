// The printer stress test: many tickets through the real print queues at a chosen pace, each
// with its sequence number and planned time on paper, and every ticket's outcome counted as it
// comes back. Everything it needs of the running server comes through a PrintStressTestPort.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTimer;
class QWidget;

namespace kelmor::ui {

struct PrintStressPrinterOption {
    std::string id;
    std::string label;
};

struct PrintStressTestPort {
    // Queues one ticket for printing behind the queues' real jobs.
    std::function<void(PrintJob)> dispatch;
    // Calls `onStatus` with the payload of every print outcome ("jobId", "status", …) from now
    // on; the returned function ends the subscription.
    std::function<std::function<void()>(std::function<void(const OrderedJson&)> onStatus)>
        subscribeStatuses;
    std::vector<PrintStressPrinterOption> printers;
    // Jobs waiting in all print queues now.
    std::function<std::int64_t()> queuedCount;
    // The printer a ticket for the chosen printer (none: automatic) would print on, and the
    // real jobs its queue holds now; none when no printer matches.
    std::function<std::optional<std::pair<std::string, std::int64_t>>(
        const std::optional<std::string>& printerId)>
        realJobsAhead;
    std::function<DateTime()> now = [] { return DateTime::now(); };
};

// The port once the print service is up; it may fail (no dispatcher).
using PrintStressTestPortSource = std::function<QCoro::Task<PrintStressTestPort>()>;

class PrintStressTestDialog : public QDialog {
    Q_OBJECT
public:
    // Without a port the dialog shows a progress indicator until setPort.
    explicit PrintStressTestDialog(std::optional<PrintStressTestPort> port,
                                   QWidget* parent = nullptr);
    ~PrintStressTestDialog() override;

    void setPort(PrintStressTestPort port);
    void setPortFailure(const QString& text);

    QLineEdit* countField() const { return count_; }
    QLineEdit* intervalField() const { return interval_; }
    QComboBox* printerChoice() const { return printer_; }
    QPlainTextEdit* textField() const { return text_; }
    QLabel* message() const { return message_; }
    // Shown while the chosen printer (or the automatic choice) reaches no printer.
    QLabel* routeWarning() const { return route_; }
    // Why tickets of the run failed, with their numbers; hidden while none failed.
    QLabel* failures() const { return failures_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    QLabel* counter(const QString& name) const;
    bool running() const { return running_; }
    int sent() const { return sent_; }
    int total() const { return total_; }
    bool timerActive() const;
    const std::vector<std::string>& jobIds() const { return jobIds_; }
    // The status of each job of the run; empty text while it waits.
    std::string statusOf(const std::string& jobId) const;

    // The start button: validates, asks when the printer's queue holds real jobs, then runs.
    QCoro::Task<void> start();
    void stop();

protected:
    void done(int result) override;

private:
    void buildForm();
    void sendNext();
    void onResult(const OrderedJson& payload);
    void refresh();
    void endSubscription();
    void release();
    // The printer the run would print on and the real jobs its queue holds now.
    std::optional<std::pair<std::string, std::int64_t>>
    realJobsAhead(const std::optional<std::string>& printerId) const;
    std::optional<std::string> chosenPrinter() const;
    // Why the chosen printer would print nothing (no printer matches it); none when it would.
    std::optional<QString> noRouteReason() const;
    void showRoute();
    // Shows the refusal and answers true when real jobs wait on the printer.
    bool refusedForRealJobs(const std::optional<std::pair<std::string, std::int64_t>>& ahead);

    std::optional<PrintStressTestPort> port_;
    QStackedLayout* pages_;
    QWidget* form_ = nullptr;
    QLabel* portFailure_ = nullptr;
    QLineEdit* count_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QComboBox* printer_ = nullptr;
    QLabel* printerLabel_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* route_ = nullptr;
    QLabel* failures_ = nullptr;
    QWidget* progressPanel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    std::map<QString, QLabel*> counters_;
    QLabel* startedAt_ = nullptr;
    QWidget* grid_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QTimer* timer_ = nullptr;
    std::function<void()> unsubscribe_;
    std::vector<PrintJob> jobs_;
    std::vector<std::string> jobIds_;
    std::map<std::string, std::string> statuses_;  // job id → status; absent: waiting
    std::map<std::string, std::string> errors_;    // job id → why it failed
    bool running_ = false;
    bool closed_ = false;
    bool starting_ = false;
    int sent_ = 0;
    int total_ = 0;
    int runs_ = 0;
    std::optional<DateTime> startedAtTime_;
};

// Opens the stress test over `parent` (window-modal, not awaited): a progress indicator while
// the source gives the port, then the dialog.
void openPrintStressTest(QWidget* parent, PrintStressTestPortSource source);

}  // namespace kelmor::ui
