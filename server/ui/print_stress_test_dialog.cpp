/*
 * Sends a chosen number of test tickets through the print service and shows what becomes of each
 * one. The dialog opens on a waiting page, and the form is built once a port is set; the port's
 * callbacks are the way to the print queues. start() checks the input, asks the operator, builds
 * all the jobs, subscribes to outcomes and sends the first ticket, and a timer calls sendNext()
 * for the rest. Outcomes come back through onResult(), which fills the maps of statuses and errors
 * by job id, and refresh() redraws the form from that state. Questions, callbacks and the port
 * source can outlast the dialog, so they reach it through a QPointer.
 */
#include "server/ui/print_stress_test_dialog.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "printing/src/printer_test/print_stress_test_jobs.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"

#include <nlohmann/json.hpp>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace kelmor::ui {

namespace {

const Logger kStressDialogLog{"print_stress_test"};

const char* const kStressDefaultText = "KELMOR POS\nStress test cheki\nMatnni bu yerga qo'ying.";

// A ticket is waiting until an outcome is recorded for it, whether or not it has been sent yet.
enum class StressTile { waiting, completed, stale, failed };

// One numbered tile per ticket of the run, coloured by its outcome.
class StressJobGrid : public QWidget {
public:
    static constexpr int kTileWidth = 30;
    static constexpr int kTileHeight = 22;
    static constexpr int kGap = 4;

    // updateGeometry() is needed besides update(), because the number of tiles changes the height
    // the layout has to give.
    void setTiles(std::vector<StressTile> tiles) {
        tiles_ = std::move(tiles);
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // The first division counts the tiles that fit: n tiles need only n - 1 gaps, so one gap is
    // added to the width before dividing. At width 400 that is 404 / 34 = 11 per row. The second
    // rounds up, so 500 tiles take 510 / 11 = 46 rows and 46 * 26 = 1196 pixels. max keeps a very
    // narrow widget from dividing by zero.
    int heightForWidth(int width) const override {
        if (tiles_.empty()) return 0;
        const int perRow = std::max(1, (width + kGap) / (kTileWidth + kGap));
        const int rows = (static_cast<int>(tiles_.size()) + perRow - 1) / perRow;
        return rows * (kTileHeight + kGap);
    }
    QSize sizeHint() const override { return {400, heightForWidth(400)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // This must stay the same formula as in heightForWidth(), or tiles would wrap at another
        // column than the height was reckoned for and the last rows could be cut off.
        const int perRow = std::max(1, (width() + kGap) / (kTileWidth + kGap));
        QFont small = font();
        small.setPointSizeF(7.5);
        painter.setFont(small);
        for (std::size_t i = 0; i < tiles_.size(); ++i) {
            // Tiles fill row by row. With 11 per row, index 12 lands in row 1, column 1, so its
            // corner is at x = 34, y = 26, and it carries the number 13.
            const int row = static_cast<int>(i) / perRow;
            const int col = static_cast<int>(i) % perRow;
            const QRect tile(col * (kTileWidth + kGap), row * (kTileHeight + kGap), kTileWidth,
                             kTileHeight);
            QColor fill(0xEC, 0xEE, 0xF1);
            QColor ink(0x5F, 0x67, 0x70);
            switch (tiles_[i]) {
                case StressTile::waiting: break;
                case StressTile::completed: fill = palette::running(); break;
                case StressTile::stale: fill = palette::attention(); break;
                case StressTile::failed: fill = palette::error(); break;
            }
            // The coloured fills take white digits; the pale waiting tile keeps the grey ink.
            if (tiles_[i] != StressTile::waiting) ink = Qt::white;
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(tile, 4, 4);
            painter.setPen(ink);
            painter.drawText(tile, Qt::AlignCenter, QString::number(i + 1));
        }
    }

private:
    std::vector<StressTile> tiles_;
};

// The dialog speaks Uzbek in every locale; so do the failure reasons it shows.
QString stressShownError(std::string_view error) {
    // Built on the first call and kept, so refresh() does not make a new table for every reason it
    // shows.
    static const ServerLocalizationsUz kUz;
    return shownError(kUz, error);
}

const char* const kStressNoRoute =
    "Kassa cheki printeri guruhi yo'q: avtomatik tanlovda cheklar hech qaysi printerga "
    "bormaydi. Ro'yxatdan printer tanlang yoki \"Printer guruhlari\" bo'limida kassa cheki "
    "guruhini yarating.";
const char* const kStressNoRoutePrinter =
    "Tanlangan printer endi printer guruhlarida yo'q: cheklar hech qaysi printerga bormaydi.";

// Gives none for empty text, for anything that is not a whole number and for a value too large for
// long long, so the caller picks the fallback that fails its own range check.
std::optional<long long> stressInteger(const QString& text) {
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// The two problem counters stay muted at zero and take their warning colour from the first such
// ticket on. Names are compared with the literal counter keys, so renaming a counter in
// buildForm() or refresh() means changing it here too.
QString stressCounterColour(const QString& name, int value) {
    if (value > 0 && name == "Xato") return palette::error().name();
    if (value > 0 && name == "Eskirgan") return palette::attention().name();
    if (name == "Xato" || name == "Eskirgan") return palette::inactive().name();
    return QStringLiteral("#202124");
}

}  // namespace

PrintStressTestDialog::PrintStressTestDialog(std::optional<PrintStressTestPort> port,
                                             QWidget* parent)
    : QDialog(parent), port_(std::move(port)), pages_(new QStackedLayout) {
    setObjectName("PrintStressTestDialog");
    setWindowTitle("⚡ Printer stress-test");
    setMinimumWidth(520);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(pages_);
    auto* waiting = new QWidget;
    waiting->setFixedHeight(80);
    auto* waitingColumn = new QVBoxLayout(waiting);
    auto* spinner = new QProgressBar;
    // An equal minimum and maximum of zero makes Qt show a moving busy bar instead of a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    waitingColumn->addWidget(spinner, 0, Qt::AlignCenter);
    // The first page added to a stacked layout becomes the current one, so the waiting page has to
    // be added before the failure page.
    pages_->addWidget(waiting);
    portFailure_ = new QLabel;
    portFailure_->setWordWrap(true);
    portFailure_->setObjectName("portFailure");
    pages_->addWidget(portFailure_);
    if (port_) buildForm();
}

// A dialog can be destroyed without passing through done(), for instance together with its parent,
// so the timer and the subscription are ended here as well. After done() this second release()
// finds nothing left to end.
PrintStressTestDialog::~PrintStressTestDialog() {
    release();
}

// Only the first port counts. A second one would build another form and leave the member pointers
// on the new widgets while the old page stayed in the stack.
void PrintStressTestDialog::setPort(PrintStressTestPort port) {
    if (port_) return;
    port_ = std::move(port);
    buildForm();
}

void PrintStressTestDialog::setPortFailure(const QString& text) {
    portFailure_->setText("Xatolik: " + text);
    pages_->setCurrentWidget(portFailure_);
}

// Runs once, after port_ is set, since the printer list is read from it. Until then form_, timer_
// and the form's fields are null, which is why showRoute(), refresh(), stop() and release() test
// for null.
void PrintStressTestDialog::buildForm() {
    form_ = new QWidget;
    auto* formColumn = new QVBoxLayout(form_);
    formColumn->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    auto* title = new QLabel("⚡ Printer stress-test");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);
    auto* explanation = new QLabel(
        "Cheklar haqiqiy navbat orqali ketadi. Har chek pastida tartib raqami va "
        "millisekundgacha vaqt chiqadi — qog'ozdan qaysi biri tushib qolgani ko'rinadi.");
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    auto* numbers = new QHBoxLayout;
    const auto digitsField = [&](const QString& label, const QString& hint, const QString& value,
                                 const char* name) {
        auto* box = new QVBoxLayout;
        box->addWidget(new QLabel(label));
        auto* field = new QLineEdit(value);
        field->setObjectName(name);
        field->setPlaceholderText(hint);
        // The validator keeps signs and letters from being typed but lets an empty field through
        // and knows no range; start() checks both.
        field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field));
        box->addWidget(field);
        numbers->addLayout(box, 1);
        return field;
    };
    count_ = digitsField("Nechta chek", "1..500", "10", "stressCount");
    interval_ = digitsField("Interval (ms)", "1000 = har 1 s", "1000", "stressInterval");
    column->addLayout(numbers);

    // With no printers in the port, printer_ stays null and chosenPrinter() answers with the
    // automatic choice.
    if (!port_->printers.empty()) {
        printerLabel_ = new QLabel("Printer");
        column->addWidget(printerLabel_);
        printer_ = new QComboBox;
        printer_->setObjectName("stressPrinter");
        // The first entry carries no data and stands for the automatic choice; the others carry
        // their printer id, which chosenPrinter() reads back.
        printer_->addItem("Avtomatik (kassa cheki printeri)");
        for (const PrintStressPrinterOption& option : port_->printers)
            printer_->addItem(QString::fromStdString(option.label),
                              QString::fromStdString(option.id));
        column->addWidget(printer_);
        // Connected after the entries are added, because adding the first one already changes the
        // current index and route_ does not exist yet at this point.
        connect(printer_, &QComboBox::currentIndexChanged, this, [this] { showRoute(); });
    }
    // Said before anything starts: a choice that reaches no printer would fail every ticket.
    route_ = new QLabel;
    route_->setObjectName("stressRoute");
    route_->setWordWrap(true);
    route_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    route_->hide();
    column->addWidget(route_);

    column->addWidget(new QLabel("Chek matni (paste)"));
    text_ = new QPlainTextEdit(kStressDefaultText);
    text_->setObjectName("stressText");
    text_->setFixedHeight(text_->fontMetrics().lineSpacing() * 5 + 12);
    column->addWidget(text_);

    message_ = new QLabel;
    message_->setObjectName("stressMessage");
    message_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    message_->setWordWrap(true);
    message_->hide();
    column->addWidget(message_);

    progressPanel_ = new QWidget;
    auto* panel = new QVBoxLayout(progressPanel_);
    panel->setContentsMargins(0, 0, 0, 0);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    panel->addWidget(line);
    progress_ = new QProgressBar;
    progress_->setObjectName("stressProgress");
    progress_->setTextVisible(false);
    panel->addWidget(progress_);
    auto* countersGrid = new QGridLayout;
    // These names are the keys of counters_, and refresh() looks the labels up by the same
    // strings. A name missing here would give it a null label. The grid has three columns, so the
    // sixth name, index 5, goes to row 1, column 2.
    const QStringList names = {"Yuborildi", "Chiqdi", "Xato", "Eskirgan", "Kutilmoqda", "Navbatda"};
    for (int i = 0; i < names.size(); ++i) {
        auto* label = new QLabel;
        label->setObjectName("counter_" + names[i]);
        counters_[names[i]] = label;
        countersGrid->addWidget(label, i / 3, i % 3);
    }
    panel->addLayout(countersGrid);
    startedAt_ = new QLabel;
    startedAt_->setObjectName("stressStartedAt");
    panel->addWidget(startedAt_);
    // Why tickets failed comes before the tiles, which a long run makes tall.
    failures_ = new QLabel;
    failures_->setObjectName("stressFailures");
    failures_->setWordWrap(true);
    // Plain text keeps markup inside a printer's error message from being rendered.
    failures_->setTextFormat(Qt::PlainText);
    failures_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failures_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    failures_->hide();
    panel->addWidget(failures_);
    auto* grid = new StressJobGrid;
    grid->setObjectName("stressJobGrid");
    grid_ = grid;
    panel->addWidget(grid_);
    progressPanel_->hide();
    column->addWidget(progressPanel_);
    column->addStretch(1);
    scroll->setWidget(content);
    formColumn->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* close = new QPushButton("Yopish");
    close->setObjectName("stressClose");
    actions->addWidget(close);
    start_ = new QPushButton("Stress testni boshlash");
    start_->setObjectName("stressStart");
    start_->setIcon(materialIcon("play_arrow", palette::primary()));
    actions->addWidget(start_);
    stop_ = new QPushButton("To'xtatish");
    stop_->setObjectName("stressStop");
    stop_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    actions->addWidget(stop_);
    formColumn->addLayout(actions);
    // reject() ends in done(), so closing by this button also stops the timer and the
    // subscription.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QPushButton::clicked, this, [this] { start(); });
    connect(stop_, &QPushButton::clicked, this, [this] { stop(); });

    // A repeating timer: sendNext() stops it when it takes the last ticket, and stop() and
    // release() stop it earlier.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { sendNext(); });
    pages_->addWidget(form_);
    pages_->setCurrentWidget(form_);
    resize(560, 640);
    // Both calls come last because they read and set widgets created above; refresh() also picks
    // which of the start and stop buttons is visible.
    showRoute();
    refresh();
}

// A port without the realJobsAhead callback cannot tell whether a route exists, and this then
// gives no reason, so the run is not held back. Otherwise an empty answer means no printer
// matches, and the text depends on whether a printer was picked or the choice was automatic.
std::optional<QString> PrintStressTestDialog::noRouteReason() const {
    if (!port_ || !port_->realJobsAhead) return std::nullopt;
    const std::optional<std::string> printerId = chosenPrinter();
    if (port_->realJobsAhead(printerId)) return std::nullopt;
    return QString::fromUtf8(printerId ? kStressNoRoutePrinter : kStressNoRoute);
}

std::optional<std::string> PrintStressTestDialog::chosenPrinter() const {
    // Index 0 is the automatic entry and -1 means nothing is selected; both give none.
    if (printer_ && printer_->currentIndex() > 0)
        return printer_->currentData().toString().toStdString();
    return std::nullopt;
}

void PrintStressTestDialog::showRoute() {
    if (!route_) return;
    const std::optional<QString> reason = noRouteReason();
    route_->setText(reason.value_or(QString()));
    route_->setVisible(reason.has_value());
}

QLabel* PrintStressTestDialog::counter(const QString& name) const {
    const auto it = counters_.find(name);
    return it == counters_.end() ? nullptr : it->second;
}

bool PrintStressTestDialog::timerActive() const {
    return timer_ && timer_->isActive();
}

// Empty text is also the answer for an id that does not belong to the run.
std::string PrintStressTestDialog::statusOf(const std::string& jobId) const {
    const auto it = statuses_.find(jobId);
    return it == statuses_.end() ? std::string() : it->second;
}

std::optional<std::pair<std::string, std::int64_t>>
PrintStressTestDialog::realJobsAhead(const std::optional<std::string>& printerId) const {
    if (!port_ || !port_->realJobsAhead) return std::nullopt;
    return port_->realJobsAhead(printerId);
}

bool PrintStressTestDialog::refusedForRealJobs(
    const std::optional<std::pair<std::string, std::int64_t>>& ahead) {
    // No answer about the queue does not refuse the run; a missing route is reported by
    // noRouteReason() instead.
    if (!ahead || ahead->second <= 0) return false;
    message_->setText(QStringLiteral("\"%1\" printeri navbatida %2 ta haqiqiy chek bor \u2014 ular "
                                     "chiqqandan keyin qayta urinib ko'ring")
                          .arg(QString::fromStdString(ahead->first))
                          .arg(ahead->second));
    message_->show();
    return true;
}

// Every return before the run state is set leaves the counters and tiles of the previous run as
// they were. The flags shut out a second run, a second question while one is open, and a start
// after closing.
QCoro::Task<void> PrintStressTestDialog::start() {
    if (!port_ || running_ || starting_ || closed_) co_return;
    // The fallbacks lie outside the accepted ranges, 0 for the count and -1 for the interval, so
    // unreadable input gets the same message as a number out of range. An interval of 0 is valid.
    const long long count = stressInteger(count_->text()).value_or(0);
    if (count < 1 || count > 500) {
        message_->setText("Chek soni 1..500 oralig'ida bo'lsin");
        message_->show();
        co_return;
    }
    const long long interval = stressInteger(interval_->text()).value_or(-1);
    if (interval < 0 || interval > 60000) {
        message_->setText("Interval 0..60000 ms oralig'ida bo'lsin");
        message_->show();
        co_return;
    }
    const std::optional<std::string> printerId = chosenPrinter();
    // Asked again here although showRoute() ran when the choice changed, since the printer groups
    // may have changed in the meantime.
    if (const std::optional<QString> reason = noRouteReason()) {
        showRoute();
        message_->setText(*reason);
        message_->show();
        co_return;
    }

    // The stress tickets give way to real ones, but their paper would mix with a customer's
    // receipt or a kitchen ticket still waiting: a printer with real jobs queued is refused, and
    // the operator confirms every run, since it spends paper. The queue is read again after the
    // answer, because jobs may have arrived while the question was open.
    QPointer<PrintStressTestDialog> self(this);
    const auto ahead = realJobsAhead(printerId);
    if (refusedForRealJobs(ahead)) co_return;
    const QString printerName =
        ahead ? QString::fromStdString(ahead->first)
              : (printer_ ? printer_->currentText() : QStringLiteral("Avtomatik printer"));
    // Set before the question opens, so another click on start while it is open returns at the
    // top.
    starting_ = true;
    QCoro::Task<bool> asking =
        askYesNo(this, "Stress test boshlansinmi?",
                 QStringLiteral("\"%1\" printeriga %2 ta test cheki yuboriladi. Boshlansinmi?")
                     .arg(printerName)
                     .arg(count),
                 "Boshlash", "Bekor qilish");
    const bool yes = co_await std::move(asking);
    // The dialog may have been destroyed while the question was open. No member may be touched
    // before this test, not even to reset starting_.
    if (!self) co_return;
    starting_ = false;
    // The state is checked anew after the wait, since the dialog may have been closed in the
    // meantime.
    if (!yes || closed_ || running_ || !port_) co_return;
    if (refusedForRealJobs(realJobsAhead(printerId))) co_return;

    const DateTime startedAt = port_->now ? port_->now() : DateTime::now();
    // The run number becomes part of each job id, so a late outcome from run 1, such as
    // "stress-1-4", is not found among the ids of run 2 and is dropped by onResult().
    const int run = ++runs_;
    jobs_ = PrintStressTestJobs::buildAll(
        static_cast<int>(count), static_cast<int>(interval),
        [run](int i) { return "stress-" + std::to_string(run) + "-" + std::to_string(i); },
        startedAt, printerId, text_->toPlainText().toStdString());
    message_->clear();
    message_->hide();
    running_ = true;
    sent_ = 0;
    total_ = static_cast<int>(count);
    startedAtTime_ = startedAt;
    statuses_.clear();
    errors_.clear();
    jobIds_.clear();
    for (const PrintJob& job : jobs_)
        jobIds_.push_back(job.id);
    // The subscription of an earlier run outlives stop(), so it is ended here; otherwise each
    // outcome would be delivered twice.
    endSubscription();
    // Subscribed before the first ticket goes out, so that an outcome reported at once is not
    // missed. It also follows the filling of jobIds_, which onResult() matches against.
    if (port_->subscribeStatuses) {
        unsubscribe_ = port_->subscribeStatuses([self](const OrderedJson& payload) {
            if (self) self->onResult(payload);
        });
    }
    // The first ticket goes out at once and the timer paces the others: 10 tickets at 1000 ms take
    // about 9 seconds, not 10. An interval of 0 becomes 1 ms, so the event loop still spaces the
    // sends.
    sendNext();
    if (count > 1 && running_) timer_->start(static_cast<int>(std::max<long long>(interval, 1)));
    refresh();
}

void PrintStressTestDialog::sendNext() {
    if (closed_ || !running_ || sent_ >= static_cast<int>(jobs_.size())) return;
    // A copy is handed over, and jobs_ keeps its own until the next run replaces the list.
    PrintJob job = jobs_[static_cast<std::size_t>(sent_)];
    // Counted before the dispatch, so a ticket whose dispatch throws is not tried again and the
    // next tick goes on with the following one.
    ++sent_;
    if (sent_ >= static_cast<int>(jobs_.size())) timer_->stop();
    try {
        if (port_->dispatch) port_->dispatch(std::move(job));
    } catch (...) {
        kStressDialogLog.warning("a stress ticket could not be queued", currentExceptionText());
    }
    refresh();
}

// Ends the sending only. Tickets already dispatched are not recalled, and the subscription stays
// open, so their outcomes are still counted until a new run starts or the dialog closes.
void PrintStressTestDialog::stop() {
    if (timer_) timer_->stop();
    running_ = false;
    refresh();
}

void PrintStressTestDialog::onResult(const OrderedJson& payload) {
    if (closed_ || !payload.is_object()) return;
    const auto id = payload.find("jobId");
    if (id == payload.end() || !id->is_string()) return;
    const std::string jobId = id->get<std::string>();
    // The subscription brings the outcome of every print job, real receipts included, so ids
    // outside this run are ignored.
    if (std::find(jobIds_.begin(), jobIds_.end(), jobId) == jobIds_.end()) return;
    const auto status = payload.find("status");
    // A payload without a readable status is recorded as "unknown", which counts as failed, as
    // does any status other than "completed" and "stale".
    const std::string outcome =
        status != payload.end() && status->is_string() ? status->get<std::string>() : "unknown";
    statuses_[jobId] = outcome;
    if (outcome != "completed" && outcome != "stale") {
        const auto error = payload.find("error");
        std::string reason = error != payload.end() && error->is_string()
                                 ? error->get<std::string>()
                                 : "no reason given (" + outcome + ")";
        // One log line per reason and run, not one per ticket.
        bool seen = false;
        // The comparison has to run before the reason is stored below, or it would find itself and
        // nothing would be logged.
        for (const auto& [id, known] : errors_)
            seen = seen || known == reason;
        if (!seen) kStressDialogLog.warning("stress ticket " + jobId + " failed: " + reason);
        errors_[jobId] = std::move(reason);
    }
    refresh();
}

// Rebuilds everything shown from the members, so it can be called after any change and in any
// state. Before the first run total_ is 0 and only the fields and buttons are set.
void PrintStressTestDialog::refresh() {
    if (!form_) return;
    count_->setEnabled(!running_);
    interval_->setEnabled(!running_);
    text_->setReadOnly(running_);
    if (printer_) printer_->setEnabled(!running_);
    start_->setVisible(!running_);
    stop_->setVisible(running_);
    progressPanel_->setVisible(total_ > 0);
    if (total_ == 0) return;
    int completed = 0, stale = 0, failed = 0, waiting = 0;
    std::vector<StressTile> tiles;
    tiles.reserve(jobIds_.size());
    // Walking jobIds_ rather than statuses_ keeps the tiles in ticket order. With 10 tickets, 4
    // sent and 3 completed, 7 count as waiting: the one on its way and the six not yet sent.
    for (const std::string& id : jobIds_) {
        const auto it = statuses_.find(id);
        if (it == statuses_.end()) {
            ++waiting;
            tiles.push_back(StressTile::waiting);
        } else if (it->second == "completed") {
            ++completed;
            tiles.push_back(StressTile::completed);
        } else if (it->second == "stale") {
            ++stale;
            tiles.push_back(StressTile::stale);
        } else {
            ++failed;
            tiles.push_back(StressTile::failed);
        }
    }
    progress_->setRange(0, total_);
    // The bar follows tickets sent, not tickets printed.
    progress_->setValue(sent_);
    const std::int64_t queued = port_->queuedCount ? port_->queuedCount() : 0;
    const std::map<QString, QString> values = {
        {"Yuborildi", QString("%1 / %2").arg(sent_).arg(total_)},
        {"Chiqdi", QString::number(completed)},
        {"Xato", QString::number(failed)},
        {"Eskirgan", QString::number(stale)},
        {"Kutilmoqda", QString::number(waiting)},
        {"Navbatda", QString::number(queued)}};
    // Only these two counters change colour with their value; the others pass 0 and get the normal
    // text colour.
    const std::map<QString, int> numbers = {{"Xato", failed}, {"Eskirgan", stale}};
    for (const auto& [name, value] : values) {
        QLabel* label = counters_[name];
        label->setText(name + ": " + value);
        const auto number = numbers.find(name);
        label->setStyleSheet(
            QStringLiteral("color: %1; font-weight: 600;")
                .arg(stressCounterColour(name, number == numbers.end() ? 0 : number->second)));
    }
    startedAt_->setVisible(startedAtTime_.has_value());
    if (startedAtTime_)
        startedAt_->setText(QString::fromStdString(
            "Boshlandi: " + PrintStressTestJobs::formatStamp(*startedAtTime_)));
    // The cast holds because buildForm() stores nothing but a StressJobGrid in grid_.
    static_cast<StressJobGrid*>(grid_)->setTiles(std::move(tiles));
    // Why tickets failed, each reason once with its tickets' numbers.
    std::vector<std::pair<std::string, QStringList>> reasons;
    for (std::size_t i = 0; i < jobIds_.size(); ++i) {
        const auto it = errors_.find(jobIds_[i]);
        if (it == errors_.end()) continue;
        auto found = std::find_if(reasons.begin(), reasons.end(),
                                  [&](const auto& r) { return r.first == it->second; });
        // Reasons keep the order of the first ticket that met them. insert() returns a valid
        // iterator to the new entry, where the old one may dangle after the vector grows.
        if (found == reasons.end()) found = reasons.insert(reasons.end(), {it->second, {}});
        found->second << "#" + QString::number(i + 1);
    }
    QStringList lines;
    // Tickets 1 and 3 failing alike give one line with the count 2 and "#1, #3". Beyond eight
    // tickets only the first eight numbers are listed, while the count stays complete. The error
    // text is filled in last, so a percent sign in it is not taken for a placeholder.
    for (const auto& [reason, numbers] : reasons)
        lines << QStringLiteral("• %1 ta chek (%2): %3")
                     .arg(numbers.size())
                     .arg(numbers.size() > 8 ? numbers.mid(0, 8).join(", ") + ", …"
                                             : numbers.join(", "))
                     .arg(stressShownError(reason));
    failures_->setText(lines.isEmpty() ? QString() : "Xato sababi:\n" + lines.join('\n'));
    failures_->setVisible(!lines.isEmpty());
}

void PrintStressTestDialog::endSubscription() {
    // The member is emptied before the call, so a second or nested call does nothing and the
    // subscription is ended exactly once.
    if (auto unsubscribe = std::exchange(unsubscribe_, {})) unsubscribe();
}

void PrintStressTestDialog::release() {
    // Set first, so an outcome delivered while the subscription is being ended is already ignored
    // by onResult().
    closed_ = true;
    if (timer_) timer_->stop();
    endSubscription();
}

void PrintStressTestDialog::done(int result) {
    // Tickets already handed over still print; nothing more is sent or counted.
    release();
    QDialog::done(result);
}

namespace {

// Nobody awaits this task, so both parameters are taken by value and live in the coroutine's frame
// until it ends. That also keeps alive whatever the source has captured while its own task runs.
// Failures are caught here, as no caller could receive them.
QCoro::Task<void> fillStressPort(QPointer<PrintStressTestDialog> dialog,
                                 PrintStressTestPortSource source) {
    std::optional<PrintStressTestPort> port;
    QString failure;
    try {
        QCoro::Task<PrintStressTestPort> getting = source();
        port = co_await std::move(getting);
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // The dialog deletes itself on closing, so it may be gone by the time the port arrives; the
    // port is then dropped.
    if (!dialog) co_return;
    if (port) {
        dialog->setPort(std::move(*port));
    } else {
        kStressDialogLog.warning("the stress test cannot reach the print service: " +
                                 failure.toStdString());
        dialog->setPortFailure(failure);
    }
}

}  // namespace

// open() returns at once, so the waiting page can be seen while the port is fetched. The dialog
// owns itself through WA_DeleteOnClose, and callers get no pointer to it.
void openPrintStressTest(QWidget* parent, PrintStressTestPortSource source) {
    auto* dialog = new PrintStressTestDialog(std::nullopt, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    if (source) {
        fillStressPort(dialog, std::move(source));
    } else {
        dialog->setPortFailure("print service is not available");
    }
}

}  // namespace kelmor::ui
