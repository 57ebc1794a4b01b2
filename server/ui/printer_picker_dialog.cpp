/*
 * Lets the operator describe one printer, as a system print queue or as a TCP host and port, and
 * turns the answer into a PrinterConfig. listSystemPrintQueues() gets queue names by running a
 * program and parsing its output, while the dialog calls whatever lister it was given and can
 * repeat that on request. The chosen queue, paper width and encoding are kept in members beside
 * the widgets, so refilling the queue box does not lose a choice. save() checks the fields of the
 * selected mode, fills chosen_ and closes the dialog; an error keeps it open.
 */
#include "server/ui/printer_picker_dialog.h"

#include "core/utils/logger.h"
#include "core/utils/process_state_wait.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace kelmor::ui {

namespace {

const Logger kPrinterPickerLog{"printer_picker"};

// These are the encodings offered to everyone. They do not limit what can be kept: the constructor
// adds a stored encoding that is missing here.
const char* const kPickerEncodings[] = {"utf-8", "cp1251", "cp866", "cp1252", "latin1"};

QLabel* pickerErrorLabel() {
    auto* label = new QLabel;
    label->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    label->hide();
    return label;
}

// An empty text hides the label, which is how save() clears the messages of an earlier attempt.
void showPickerError(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

}  // namespace

// Takes the second word of each line that starts with "printer ": from "printer Kitchen is idle"
// it keeps "Kitchen". Other lines and empty names are skipped, so output without such lines gives
// an empty list.
std::vector<std::string> parseLpstatQueues(const QByteArray& output) {
    std::vector<std::string> names;
    const QString text = QString::fromUtf8(output);
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("printer "))) continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        const QString name = fields.size() >= 2 ? fields[1] : QString();
        if (!name.isEmpty()) names.push_back(name.toStdString());
    }
    return names;
}

// Waits with co_await, so the calling thread stays free while the program runs. A failed start or
// a run of more than 10 seconds ends in std::runtime_error, which loadSystemQueues() catches when
// its lister throws it.
QCoro::Task<std::vector<std::string>> listSystemPrintQueues(QString program) {
    using namespace std::chrono_literals;
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments({QStringLiteral("-p")});
    // With the null device as input, a program that reads gets end of file instead of waiting for
    // someone to type.
    process->setStandardInputFile(QProcess::nullDevice());
    // The lines are matched on the English word "printer".
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(environment);
    process->start(QIODevice::ReadOnly);
    // start() may return before the outcome is known, so a failed start can be told only after the
    // Starting state has been left.
    co_await ProcessStateLeft{*process, QProcess::Starting};
    // The state alone is not enough, because a program that has already finished is NotRunning
    // too. The error tells the two apart.
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart)
        throw std::runtime_error(program.toStdString() +
                                 " cannot be started: " + process->errorString().toStdString());
    const bool exited = co_await ProcessStateLeft{*process, QProcess::Running, 10s};
    if (!exited) {
        // kill() does not wait for the end. The QProcess destructor would block the thread until
        // the program is gone, so the end is awaited first, this time without a limit.
        process->kill();
        co_await ProcessStateLeft{*process, QProcess::Running};
        throw std::runtime_error(program.toStdString() + " did not end in time");
    }
    co_return parseLpstatQueues(process->readAllStandardOutput());
}

// existing_ has to be declared ahead of encodingValue_ and paperWidth_, whose initialisers read
// it. A new printer starts with utf-8 and 80 mm. Two error texts are stored as strings because
// save() needs them after the constructor's texts argument is out of reach.
PrinterPickerDialog::PrinterPickerDialog(std::optional<PrinterConfig> existing,
                                         QueueLister listQueues, const ServerLocalizations& texts,
                                         QWidget* parent)
    : QDialog(parent), existing_(std::move(existing)), listQueues_(std::move(listQueues)),
      encodingValue_(existing_ ? existing_->encoding : "utf-8"),
      paperWidth_(existing_ ? existing_->paperWidthMm : 80),
      queueRequired_(uiText(texts, "printerPicker.queueRequired")),
      portRange_(uiText(texts, "printerPicker.portRange")) {
    setObjectName("printerPicker");
    setWindowTitle(uiText(texts, "printerPicker.title"));
    // Null for a new printer as well as for one without TCP; the TCP fields then start with an
    // empty host and port 9100.
    const TcpPrinterTransport* tcpSettings =
        existing_ ? std::get_if<TcpPrinterTransport>(&existing_->transport.settings) : nullptr;
    // The stored queue is remembered by name, before any list is there, so showQueues() can select
    // it once the names arrive.
    if (existing_)
        if (const auto* system =
                std::get_if<SystemPrinterTransport>(&existing_->transport.settings))
            chosenQueue_ = system->queue;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* title = new QLabel(uiText(texts, "printerPicker.title"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);

    auto* modes = new QHBoxLayout;
    modes->setSpacing(0);
    auto* modeGroup = new QButtonGroup(this);
    systemMode_ = segmentButton(uiText(texts, "printerPicker.system"), "modeSystem");
    tcpMode_ = segmentButton(uiText(texts, "printerPicker.tcp"), "modeTcp");
    modeGroup->addButton(systemMode_);
    modeGroup->addButton(tcpMode_);
    modes->addWidget(systemMode_, 1);
    modes->addWidget(tcpMode_, 1);
    column->addLayout(modes);

    // The order of the pages matters: the mode handling further down uses index 0 for the system
    // queue and 1 for TCP.
    pages_ = new QStackedWidget;
    auto* systemPage = new QWidget;
    auto* systemColumn = new QVBoxLayout(systemPage);
    systemColumn->setContentsMargins(0, 0, 0, 0);
    systemColumn->addWidget(new QLabel(uiText(texts, "printerPicker.queue")));
    auto* queueRow = new QHBoxLayout;
    queueBox_ = new QComboBox;
    queueBox_->setObjectName("queue");
    queueRow->addWidget(queueBox_, 1);
    queueLoading_ = new QLabel(QStringLiteral("…"));
    queueLoading_->setObjectName("queueLoading");
    queueRow->addWidget(queueLoading_);
    refresh_ = new QToolButton;
    refresh_->setObjectName("refreshQueues");
    refresh_->setToolTip(uiText(texts, "printerPicker.refresh"));
    refresh_->setIcon(materialIcon("refresh", palette::primary()));
    refresh_->setText(QStringLiteral("⟳"));
    refresh_->setAutoRaise(true);
    queueRow->addWidget(refresh_);
    systemColumn->addLayout(queueRow);
    queueError_ = pickerErrorLabel();
    queueError_->setObjectName("queueError");
    systemColumn->addWidget(queueError_);
    pages_->addWidget(systemPage);

    auto* tcpPage = new QWidget;
    auto* tcpRow = new QHBoxLayout(tcpPage);
    tcpRow->setContentsMargins(0, 0, 0, 0);
    auto* hostColumn = new QVBoxLayout;
    hostColumn->addWidget(new QLabel(QStringLiteral("Host")));
    host_ = new QLineEdit(tcpSettings ? QString::fromStdString(tcpSettings->host) : QString());
    host_->setObjectName("host");
    host_->setPlaceholderText(QStringLiteral("192.168.1.50"));
    hostColumn->addWidget(host_);
    hostError_ = pickerErrorLabel();
    hostError_->setObjectName("hostError");
    hostColumn->addWidget(hostError_);
    hostColumn->addStretch(1);
    tcpRow->addLayout(hostColumn, 3);
    auto* portColumn = new QVBoxLayout;
    portColumn->addWidget(new QLabel(QStringLiteral("Port")));
    port_ =
        new QLineEdit(tcpSettings ? QString::number(tcpSettings->port) : QStringLiteral("9100"));
    port_->setObjectName("port");
    // The validator keeps out anything but digits, yet lets an empty text or 70000 through. The
    // range is checked in save().
    port_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
    port_->setInputMethodHints(Qt::ImhDigitsOnly);
    portColumn->addWidget(port_);
    portError_ = pickerErrorLabel();
    portError_->setObjectName("portError");
    portError_->setWordWrap(true);
    portColumn->addWidget(portError_);
    portColumn->addStretch(1);
    tcpRow->addLayout(portColumn, 1);
    pages_->addWidget(tcpPage);
    column->addWidget(pages_);

    auto* advancedToggle = new QToolButton;
    advancedToggle->setObjectName("advanced");
    advancedToggle->setText(uiText(texts, "printerPicker.advanced"));
    advancedToggle->setCheckable(true);
    advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle->setArrowType(Qt::RightArrow);
    advancedToggle->setAutoRaise(true);
    column->addWidget(advancedToggle);
    auto* advanced = new QWidget;
    auto* advancedColumn = new QVBoxLayout(advanced);
    advancedColumn->setContentsMargins(16, 0, 0, 0);
    auto* paperRow = new QHBoxLayout;
    paperRow->setSpacing(0);
    auto* paperGroup = new QButtonGroup(this);
    paper58_ = segmentButton(QStringLiteral("58 mm"), "paper58");
    paper80_ = segmentButton(QStringLiteral("80 mm"), "paper80");
    paperGroup->addButton(paper58_);
    paperGroup->addButton(paper80_);
    // Another stored width, say 72, checks neither button and is kept until one of them is
    // clicked.
    paper58_->setChecked(paperWidth_ == 58);
    paper80_->setChecked(paperWidth_ == 80);
    paperRow->addWidget(paper58_, 1);
    paperRow->addWidget(paper80_, 1);
    advancedColumn->addLayout(paperRow);
    advancedColumn->addWidget(new QLabel(QStringLiteral("Encoding")));
    encoding_ = new QComboBox;
    encoding_->setObjectName("encoding");
    // A stored encoding such as koi8-r is appended as a sixth entry. Without that,
    // setCurrentText() would find no match and the box would go on showing utf-8, its first entry.
    bool listed = false;
    for (const char* name : kPickerEncodings) {
        encoding_->addItem(QString::fromLatin1(name));
        listed = listed || encodingValue_ == name;
    }
    if (!listed) encoding_->addItem(QString::fromStdString(encodingValue_));
    encoding_->setCurrentText(QString::fromStdString(encodingValue_));
    advancedColumn->addWidget(encoding_);
    advanced->hide();
    column->addWidget(advanced);
    column->addStretch(1);
    connect(advancedToggle, &QToolButton::toggled, advanced, [advancedToggle, advanced](bool on) {
        advancedToggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        advanced->setVisible(on);
    });

    auto* buttons = new QDialogButtonBox;
    QPushButton* cancel =
        buttons->addButton(uiText(texts, "printerPicker.cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancel");
    save_ = buttons->addButton(uiText(texts, "printerPicker.save"), QDialogButtonBox::AcceptRole);
    save_->setObjectName("save");
    save_->setDefault(true);
    column->addWidget(buttons);
    // Cancel closes the dialog directly. Save is wired to save() instead, which calls accept()
    // only after its checks pass.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });

    // Watching one button is enough because the group makes the two exclusive: system mode off
    // means TCP mode on.
    connect(systemMode_, &QAbstractButton::toggled, this,
            [this](bool on) { pages_->setCurrentIndex(on ? 0 : 1); });
    (tcpSettings ? tcpMode_ : systemMode_)->setChecked(true);
    // Needed for a TCP printer: systemMode_ was not checked before, so checking tcpMode_ does not
    // toggle it and the handler above does not switch the page.
    pages_->setCurrentIndex(tcpSettings ? 1 : 0);
    // activated is sent for a choice by the user, not for the clear() and setCurrentIndex() calls
    // in showQueues(), so refilling the box leaves chosenQueue_ alone. The index fits queues_
    // because the box is filled in the same order.
    connect(queueBox_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(queues_.size())) chosenQueue_ = queues_[index];
    });
    connect(paper58_, &QAbstractButton::clicked, this, [this] { paperWidth_ = 58; });
    connect(paper80_, &QAbstractButton::clicked, this, [this] { paperWidth_ = 80; });
    // Connected after the box was filled. Adding the first entry to an empty box selects it, and a
    // handler already in place would have overwritten the stored encoding with utf-8.
    connect(encoding_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        encodingValue_ = text.isEmpty() ? std::string("utf-8") : text.toStdString();
    });
    connect(refresh_, &QToolButton::clicked, this, [this] { loadSystemQueues(); });

    // Fits the dialog to a narrow window. The 48 equals the left and right margins of 24: a window
    // of 400 gives 352 and a minimum width of 400 again, one of 220 gives 200 and 248. Without a
    // parent, or from 520 up, it is 440 and 488.
    const int width = parent && parent->window()->width() < 520
                          ? std::max(200, parent->window()->width() - 48)
                          : 440;
    setMinimumWidth(width + 48);
    showQueues();
    // The task is dropped and continues on its own, so the dialog can be used while the names are
    // still being fetched.
    loadSystemQueues();
}

bool PrinterPickerDialog::tcp() const {
    return tcpMode_->isChecked();
}

// Brings the queue box, the loading mark and the refresh button in line with queues_, chosenQueue_
// and loading_. It has to run after a change of queues_ or loading_.
void PrinterPickerDialog::showQueues() {
    queueBox_->clear();
    for (const std::string& name : queues_)
        queueBox_->addItem(QString::fromStdString(name));
    // Stays -1, which selects nothing, when no queue is chosen or the chosen one is not listed.
    // chosenQueue_ itself is kept: with "Bar" stored and only "Kitchen" listed the box looks
    // empty, yet save() still stores "Bar".
    int shown = -1;
    for (std::size_t i = 0; chosenQueue_ && i < queues_.size(); ++i)
        if (queues_[i] == *chosenQueue_) shown = static_cast<int>(i);
    // Must follow the filling, because adding the first entry to an empty box selects that entry
    // by itself.
    queueBox_->setCurrentIndex(shown);
    queueLoading_->setVisible(loading_);
    refresh_->setVisible(!loading_);
}

QCoro::Task<void> PrinterPickerDialog::loadSystemQueues() {
    // One listing at a time. The flag is set before the first wait, so a second call during the
    // listing returns here.
    if (loading_) co_return;
    QPointer<PrinterPickerDialog> self(this);
    loading_ = true;
    showQueues();
    std::optional<std::vector<std::string>> listed;
    try {
        // The copy lives in the coroutine, so the lister and whatever it captured outlast the
        // dialog if that is closed during the wait.
        auto list = listQueues_;
        auto listing = list();
        listed = co_await std::move(listing);
    } catch (const std::exception& e) {
        // The list keeps what it had: the operator can still choose TCP.
        kPrinterPickerLog.info(std::string("the system print queues could not be listed: ") +
                               e.what());
    }
    // The dialog may be gone by now, so this test has to come before the first use of a member
    // after the wait.
    if (!self) co_return;
    // A failed listing left listed without a value and the old names stay. A listing that
    // succeeded with no names does empty the box.
    if (listed) queues_ = std::move(*listed);
    loading_ = false;
    showQueues();
}

// Reads the fields as they are and relies on save() having checked them first. An empty port text
// fails to convert and becomes 9100; the connection timeout is 4 seconds.
PrinterTransportConfig PrinterPickerDialog::buildTransport() const {
    if (tcp()) {
        bool ok = false;
        const int port = port_->text().trimmed().toInt(&ok);
        return {TcpPrinterTransport{.host = host_->text().trimmed().toStdString(),
                                    .port = ok ? port : 9100,
                                    .connectTimeout = std::chrono::milliseconds(4000)}};
    }
    return {SystemPrinterTransport{.queue = chosenQueue_.value_or(std::string())}};
}

// Host kitchen gives "TCP kitchen", without the port; a system printer takes the name of its
// queue. The fallback "Printer" is not reached from save(), which refuses a missing queue earlier.
std::string PrinterPickerDialog::displayName() const {
    if (tcp()) return "TCP " + host_->text().trimmed().toStdString();
    return chosenQueue_ && !chosenQueue_->empty() ? *chosenQueue_ : std::string("Printer");
}

bool PrinterPickerDialog::save() {
    bool valid = true;
    // Old messages are cleared first, also those of the mode not selected now. The checks then run
    // to the end, so a missing host and a bad port are reported together.
    showPickerError(queueError_, QString());
    showPickerError(hostError_, QString());
    showPickerError(portError_, QString());
    if (tcp()) {
        if (host_->text().trimmed().isEmpty()) {
            showPickerError(hostError_, QStringLiteral("Host"));
            valid = false;
        }
        const QString portText = port_->text().trimmed();
        // An empty port is accepted, as buildTransport() puts 9100 in its place. 0 and 65536 are
        // refused by the range, and a number too large for int by the failed conversion.
        if (!portText.isEmpty()) {
            bool ok = false;
            const int port = portText.toInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                showPickerError(portError_, portRange_);
                valid = false;
            }
        }
    } else if (!chosenQueue_ || chosenQueue_->empty()) {
        showPickerError(queueError_, queueRequired_);
        valid = false;
    }
    if (!valid) return false;
    PrinterConfig printer;
    // An edited printer keeps its id, by which the group editor finds the entry to replace.
    printer.id = existing_ ? existing_->id
                           : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    printer.name = displayName();
    printer.role = PrinterRole::kitchen;
    printer.stationId = std::nullopt;
    printer.transport = buildTransport();
    printer.encoding = encodingValue_;
    printer.paperWidthMm = paperWidth_;
    // chosen_ is filled before accept(), because the group editor reads chosen() once the dialog
    // has closed.
    chosen_ = std::move(printer);
    accept();
    return true;
}

}  // namespace kelmor::ui
