/*
 * Shows the stored server configuration as cards and writes the operator's changes back to it.
 * refresh() copies the current configuration into the widgets, while the input fields are filled
 * once and then belong to the operator. The apply methods shape a change from an input and pass it
 * to withGuard, which stores it through the controller, restarts the LAN server where asked and
 * reports the outcome. busy_ keeps a second change from starting during a running one. Since the
 * section may be destroyed during a wait, coroutines that use it afterwards check a guarded
 * pointer first.
 */
#include "server/ui/settings_section.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/core/config/server_config_controller.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/card_body.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/language_card.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>

namespace kelmor::ui {

namespace {

const Logger kSettingsSectionLog{"settings_section"};

// One lifecycle interval field: its object name, its texts, the name its messages give it, its
// value in the configuration and the controller's operation that stores it.
struct SettingsInterval {
    const char* name;
    const char* label;
    const char* hint;
    // Shown as it stands in messages, whatever the language: a fixed text, unlike label and hint,
    // which are bundle keys.
    const char* messageName;
    // Gives the value in the unit that `store` takes, seconds or hours, so that the number in the
    // field can be stored back as it stands.
    int (*current)(const ServerConfig&);
    QCoro::Task<void> (ServerConfigController::*store)(int);
};

int wholeSeconds(std::chrono::seconds value) {
    return static_cast<int>(value.count());
}

// Rows and entries are paired by position: the constructor makes one row per entry in this order,
// and retext, initFields and applyInterval use the same index for both.
const SettingsInterval kSettingsIntervals[] = {
    {"outboxDrain", "settings.interval.drain", "settings.interval.drainHint",
     "Outbox drain interval",
     [](const ServerConfig& c) { return wholeSeconds(c.outboxDrainInterval); },
     &ServerConfigController::updateOutboxDrainSeconds},
    {"cloudPull", "settings.interval.pull", "settings.interval.pullHint", "Cloud pull interval",
     [](const ServerConfig& c) { return wholeSeconds(c.cloudPullInterval); },
     &ServerConfigController::updateCloudPullSeconds},
    {"wsHeartbeat", "settings.interval.heartbeat", "settings.interval.heartbeatHint",
     "WS heartbeat", [](const ServerConfig& c) { return wholeSeconds(c.wsHeartbeatInterval); },
     &ServerConfigController::updateWsHeartbeatSeconds},
    {"lockTtl", "settings.interval.lockTtl", "settings.interval.lockTtlHint", "Lock TTL",
     [](const ServerConfig& c) { return wholeSeconds(c.lockTtl); },
     &ServerConfigController::updateLockTtlSeconds},
    {"idempotencyTtl", "settings.interval.idempotency", "settings.interval.idempotencyHint",
     "Idempotency TTL",
     [](const ServerConfig& c) {
         // The cast drops a started hour: 90 minutes would show as 1.
         return static_cast<int>(
             std::chrono::duration_cast<std::chrono::hours>(c.idempotencyTtl).count());
     },
     &ServerConfigController::updateIdempotencyHours},
    {"kdsMaxAge", "settings.interval.kdsAge", "settings.interval.kdsAgeHint", "KDS board max age",
     [](const ServerConfig& c) { return c.kdsActiveMaxAgeHours; },
     &ServerConfigController::updateKdsActiveMaxAgeHours},
};

// A decimal integer, surrounding blanks ignored; none for anything else.
std::optional<int> parseSettingsInt(const QString& text) {
    // toInt fails on an empty text, on letters and on a number too large for int: " 8080 " gives
    // 8080, while "80a" and "99999999999" give none. The range is not checked here, so "0" passes.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// Makes a card body without a parent and points `column` at its layout: the caller adds rows to
// the layout and gives the body to a SectionCard.
QWidget* settingsColumn(QVBoxLayout*& column, int spacing = 12) {
    auto* body = new QWidget;
    column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return body;
}

QLabel* mutedSettingsLabel(double scale) {
    auto* label = new QLabel;
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    return label;
}

const QString kSettingsSwitchStyle =
    QStringLiteral("QCheckBox::indicator { width: 22px; height: 22px; }");

// The cloud's WebSocket endpoint beside its API: "https://api.example" → "wss://api.example/ws".
QString cloudWsExample(const std::string& cloudBaseUrl) {
    QUrl url(QString::fromStdString(cloudBaseUrl));
    // A base without a scheme, such as "api.example", parses as a path and has no host, so it gets
    // the placeholder.
    if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("wss://<cloud>/ws");
    // Plain http maps to ws, any other scheme to wss. The port is kept and the path replaced: a
    // base on port 8080 with the path /v1 stays on 8080 and ends in /ws.
    url.setScheme(url.scheme() == "http" ? "ws" : "wss");
    url.setPath("/ws");
    return url.toString();
}

// A switch with its title and subtitle; the switch's object name is `name`.
QWidget* settingsSwitchRow(const QString& name, QLabel*& title, QLabel*& subtitle,
                           QCheckBox*& toggle) {
    // The labels and the switch go back through the reference parameters, because their texts come
    // later from retext and the state from refresh.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title = new QLabel;
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    subtitle = mutedSettingsLabel(0.95);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    toggle = new QCheckBox;
    toggle->setObjectName(name);
    toggle->setStyleSheet(kSettingsSwitchStyle);
    layout->addWidget(toggle, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

}  // namespace

InputApply::InputApply(const QString& name, bool digitsOnly, QWidget* parent)
    : QWidget(parent), label_(new QLabel), field_(new QLineEdit), apply_(new QPushButton("Apply")) {
    // The name is the handle for lookups: SettingsSection::input finds the row by it, and the
    // children carry it with a suffix, as in "portField" and "portApply".
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QFont small = label_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label_->setFont(small);
    label_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    column->addWidget(label_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    field_->setObjectName(name + "Field");
    field_->setClearButtonEnabled(false);
    if (digitsOnly) {
        // Lets digits through in any number, and an empty text too, so the value still has to be
        // parsed when it is applied.
        field_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field_));
        field_->setInputMethodHints(Qt::ImhDigitsOnly);
    }
    row->addWidget(field_, 1);
    apply_->setObjectName(name + "Apply");
    apply_->setIcon(materialIcon("check", Qt::white));
    apply_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; "
                                         "border-radius: 6px; padding: 6px 14px; }"
                                         "QPushButton:disabled { background: #A9C6F2; }")
                              .arg(palette::primary().name()));
    row->addWidget(apply_);
    column->addLayout(row);
    connect(apply_, &QPushButton::clicked, this, &InputApply::applied);
    // The field stays editable while a change runs, so Enter has to respect the disabled button;
    // without the test it would emit applied in the middle of a change.
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (apply_->isEnabled()) emit applied();
    });
}

void InputApply::setLabel(const QString& label, const QString& hint) {
    label_->setText(label);
    field_->setPlaceholderText(hint);
}

void InputApply::setBusy(bool busy) {
    apply_->setEnabled(!busy);
    apply_->setIcon(materialIcon(busy ? "hourglass_top" : "check", Qt::white));
}

SettingsSection::SettingsSection(SettingsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("SettingsSection");
    // Its cards are taller than the window: they scroll, as every section's do, instead of
    // being squeezed until the fields cannot be seen.
    QVBoxLayout* outer = scrollingSectionColumn(this, "SettingsSectionPage");

    if (sources_.locale) {
        language_ = new LanguageCard(*sources_.locale);
        outer->addWidget(language_);
    }

    // Points at the layout of the card being built. Each settingsColumn call moves it to a new
    // one, so a card's rows must be added before the next call.
    QVBoxLayout* column = nullptr;
    QWidget* bindBody = settingsColumn(column);
    bindState_ = new QLabel;
    bindState_->setObjectName("bindState");
    bindState_->setWordWrap(true);
    column->addWidget(bindState_);
    // Created empty: retext sets the labels and refresh the values.
    currentPort_ = new KvRow(QString(), QString());
    currentHost_ = new KvRow(QString(), QString());
    column->addWidget(currentPort_);
    column->addWidget(currentHost_);
    port_ = new InputApply("port", true);
    host_ = new InputApply("host", false);
    column->addWidget(port_);
    column->addWidget(host_);
    auto* warningBox = new QFrame;
    warningBox->setObjectName("bindWarningBox");
    warningBox->setStyleSheet("#bindWarningBox { background: #FFF4E5; border-radius: 8px; }");
    auto* warningRow = new QHBoxLayout(warningBox);
    warningRow->setContentsMargins(12, 10, 12, 10);
    auto* warningIcon = new QLabel;
    warningIcon->setPixmap(materialIcon("warning", palette::attention()).pixmap(20, 20));
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    bindWarning_ = new QLabel;
    bindWarning_->setWordWrap(true);
    warningRow->addWidget(bindWarning_, 1);
    column->addWidget(warningBox);
    bindCard_ = new SectionCard(QString(), materialIcon("lan", palette::primary()), bindBody);
    outer->addWidget(bindCard_);

    QWidget* cloudBody = settingsColumn(column);
    currentUrl_ = new KvRow(QString(), QString());
    column->addWidget(currentUrl_);
    cloudWs_ = new InputApply("cloudWs", false);
    column->addWidget(cloudWs_);
    cloudNote_ = mutedSettingsLabel(0.88);
    column->addWidget(cloudNote_);
    cloudCard_ = new SectionCard("Cloud WebSocket", materialIcon("cloud_sync", palette::primary()),
                                 cloudBody);
    outer->addWidget(cloudCard_);

    onlyPinCard_ =
        new SectionCard(QString(), materialIcon("pin", palette::primary()),
                        settingsSwitchRow("onlyPin", onlyPinTitle_, onlyPinSubtitle_, onlyPin_));
    outer->addWidget(onlyPinCard_);
    forceCloseCard_ = new SectionCard(
        QString(), materialIcon("lock_open", palette::primary()),
        settingsSwitchRow("forceCloseOrders", forceCloseTitle_, forceCloseSubtitle_, forceClose_));
    outer->addWidget(forceCloseCard_);

    fiscal_ =
        new FiscalMandatoryCard(sources_.fiscal, [this](bool on) { applyFiscalMandatory(on); });
    outer->addWidget(fiscal_);

    QWidget* intervalsBody = settingsColumn(column);
    for (const SettingsInterval& interval : kSettingsIntervals) {
        auto* row = new InputApply(interval.name, true);
        intervals_.push_back(row);
        column->addWidget(row);
    }
    intervalsCard_ =
        new SectionCard(QString(), materialIcon("timer", palette::primary()), intervalsBody);
    outer->addWidget(intervalsCard_);

    error_ = new StatusBadge(QString(), palette::error());
    error_->setObjectName("settingsError");
    error_->hide();
    outer->addWidget(error_, 0, Qt::AlignLeft);

    // The clear card needs both callbacks. Without them it is not made, which is why the other
    // methods test clear_ before using it.
    if (sources_.dangerous.clearLocalData && sources_.dangerous.texts) {
        clear_ = new ClearDataCard(sources_.dangerous);
        clear_->setSignedIn(sources_.signedIn);
        outer->addWidget(clear_);
        // While the clear card works, the rest of the section is blocked too; setBusy hands the
        // same state back to the card as external.
        connect(clear_, &ClearDataCard::busyChanged, this, [this](bool busy) { setBusy(busy); });
        connect(clear_, &ClearDataCard::cleared, this, [this] {
            if (sources_.pullAfterClear) sources_.pullAfterClear();
        });
    }

    QWidget* resetBody = settingsColumn(column);
    auto* resetRow = new QHBoxLayout;
    resetText_ = new QLabel;
    resetText_->setWordWrap(true);
    resetRow->addWidget(resetText_, 1);
    reset_ = new QPushButton("Reset to defaults");
    reset_->setObjectName("resetDefaults");
    reset_->setIcon(materialIcon("refresh", palette::primary()));
    resetRow->addWidget(reset_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(resetRow);
    resetCard_ =
        new SectionCard("Reset", materialIcon("restart_alt", palette::primary()), resetBody);
    outer->addWidget(resetCard_);
    outer->addStretch(1);

    // The handlers start coroutines and drop the returned Task: QCoro runs them at once up to the
    // first wait and lets them finish on their own.
    connect(port_, &InputApply::applied, this, [this] { applyPort(); });
    connect(host_, &InputApply::applied, this, [this] { applyHost(); });
    connect(cloudWs_, &InputApply::applied, this, [this] { applyCloudWs(); });
    // `i` is captured by value, so each row keeps its own index into intervals_ and
    // kSettingsIntervals.
    for (int i = 0; i < static_cast<int>(intervals_.size()); ++i)
        connect(intervals_[i], &InputApply::applied, this, [this, i] { applyInterval(i); });
    // setChecked does not emit clicked, so refresh() can move the switch without starting another
    // change. `on` still holds the wanted state after the switch has jumped back.
    connect(onlyPin_, &QCheckBox::clicked, this, [this](bool on) {
        refresh();  // the switch shows what is stored until the change is
        applyOnlyPin(on);
    });
    connect(forceClose_, &QCheckBox::clicked, this, [this](bool on) {
        refresh();
        applyForceCloseOrders(on);
    });
    connect(reset_, &QPushButton::clicked, this, [this] { confirmAndReset(); });

    // The section is its own context, so the callback, which captures `this`, is bound to its
    // lifetime.
    if (sources_.watchConfig) sources_.watchConfig(this, [this] { refresh(); });
    if (sources_.fiscal.watchTaxIntegration)
        sources_.fiscal.watchTaxIntegration(this, [this] { refresh(); });
    if (sources_.texts) retext(sources_.texts());
    // retext already ends in a refresh; this call covers sources that have no texts.
    refresh();
}

InputApply* SettingsSection::input(const QString& name) const {
    // Searches all descendants, so the card a row sits in does not matter. A name that no row has
    // gives null.
    return findChild<InputApply*>(name);
}

// Replaces titles, labels and hints. The refresh at the end leaves the input fields alone once
// they have been filled, so a language switch does not lose typed text.
void SettingsSection::retext(const ServerLocalizations& t) {
    if (language_) language_->retext(t);
    bindCard_->setTitle(uiText(t, "settings.bind.title"));
    currentPort_->setLabel(uiText(t, "settings.bind.currentPort"));
    currentHost_->setLabel(uiText(t, "settings.bind.currentHost"));
    port_->setLabel(uiText(t, "settings.bind.port"), "1..65535");
    host_->setLabel("Host (bind address)", uiText(t, "settings.bind.hostHint"));
    bindWarning_->setText(uiText(t, "settings.bind.warning"));
    currentUrl_->setLabel(uiText(t, "settings.cloudWs.current"));
    // The example in the hint follows the configured cloud; while no configuration is loaded it is
    // built from the default base URL.
    const SettingsConfig now = sources_.config ? sources_.config() : SettingsConfig{};
    cloudWs_->setLabel("Cloud WS URL",
                       cloudWsExample(now.config ? now.config->cloudBaseUrl
                                                 : ServerConfig::defaultCloudBaseUrl()) +
                           uiText(t, "settings.cloudWs.hintSuffix"));
    cloudNote_->setText(uiText(t, "settings.cloudWs.note"));
    onlyPinCard_->setTitle(uiText(t, "settings.onlyPin.title"));
    onlyPinTitle_->setText(uiText(t, "settings.onlyPin.title"));
    onlyPinSubtitle_->setText(uiText(t, "settings.onlyPin.subtitle"));
    forceCloseCard_->setTitle(uiText(t, "settings.forceClose.title"));
    forceCloseTitle_->setText(uiText(t, "settings.forceClose.title"));
    forceCloseSubtitle_->setText(uiText(t, "settings.forceClose.subtitle"));
    fiscal_->retext(t);
    intervalsCard_->setTitle(uiText(t, "settings.intervals.title"));
    for (std::size_t i = 0; i < intervals_.size(); ++i)
        intervals_[i]->setLabel(uiText(t, kSettingsIntervals[i].label),
                                uiText(t, kSettingsIntervals[i].hint));
    if (clear_) clear_->retext(t);
    resetText_->setText(uiText(t, "settings.reset.text"));
    // A load error in bindState_ is translated text as well, so it has to be built again.
    refresh();
}

// Shows one of three states: a loaded configuration; without one, the load error; with neither,
// "…" for loading. A configuration wins over an error that comes along with it. This runs after
// each configuration change, so it leaves the input fields to initFields, which fills them once.
void SettingsSection::refresh() {
    const SettingsConfig now = sources_.config ? sources_.config() : SettingsConfig{};
    const ServerConfig* config = now.config.get();
    const bool failed = !config && !now.error.empty();
    if (failed && sources_.texts)
        bindState_->setText(uiText(texts(), "settings.error") + ": " +
                            shownError(texts(), now.error));
    else
        bindState_->setText(config ? QString() : QStringLiteral("…"));
    bindState_->setVisible(!config);
    // Only the rows are hidden, so the card itself stays and bindState_ can tell in it why they
    // are missing.
    for (QWidget* loaded :
         std::initializer_list<QWidget*>{currentPort_, currentHost_, port_, host_})
        loaded->setVisible(config != nullptr);
    cloudCard_->body()->setVisible(config != nullptr);
    intervalsCard_->body()->setVisible(config != nullptr);
    onlyPin_->setChecked(config && config->onlyPin);
    forceClose_->setChecked(config && config->forceCloseOrders);
    // With nothing loaded this one shows on, while the two switches above show off.
    fiscal_->setMandatory(!config || config->fiscalMandatory);
    // The card is hidden when there is no tax integration and also when no callback was given to
    // ask for one.
    fiscal_->setVisible(sources_.fiscal.taxIntegration && sources_.fiscal.taxIntegration());
    if (!config) return;
    currentPort_->setValue(QString::number(config->port));
    currentHost_->setValue(QString::fromStdString(config->host));
    if (config->cloudWsUrl) {
        // A URL can carry a token, so it is shown through the redaction.
        currentUrl_->setValue(shownError(*config->cloudWsUrl));
        currentUrl_->valueView()->setFont(QFont("monospace"));
    } else {
        currentUrl_->setValue(QStringLiteral("— (off)"));
        // Undoes the monospace font that an earlier refresh may have set for a URL.
        currentUrl_->valueView()->setFont(font());
    }
    initFields(*config);
}

// Needs a loaded configuration: refresh returns before this call without one, so initialised_
// cannot be set by an empty showing. confirmAndReset clears the flag to have the fields filled
// again.
void SettingsSection::initFields(const ServerConfig& config) {
    // Once per showing: what the operator typed and has not applied survives reloads.
    if (initialised_) return;
    port_->field()->setText(QString::number(config.port));
    host_->field()->setText(QString::fromStdString(config.host));
    // No URL gives an empty field, which applyCloudWs reads back as off.
    cloudWs_->field()->setText(QString::fromStdString(config.cloudWsUrl.value_or("")));
    for (std::size_t i = 0; i < intervals_.size(); ++i)
        intervals_[i]->field()->setText(QString::number(kSettingsIntervals[i].current(config)));
    initialised_ = true;
}

// busy_ is what the apply methods test; the disabled widgets are its visible side. findChildren
// reaches the port, host, cloud and interval rows in one loop, so a further InputApply in the
// section is covered without being listed.
void SettingsSection::setBusy(bool busy) {
    busy_ = busy;
    for (InputApply* input : findChildren<InputApply*>())
        input->setBusy(busy);
    onlyPin_->setEnabled(!busy);
    forceClose_->setEnabled(!busy);
    fiscal_->setBusy(busy);
    reset_->setEnabled(!busy);
    if (clear_) clear_->setExternallyBusy(busy);
}

void SettingsSection::showError(const QString& text) {
    error_->setText(text);
    // An empty text hides the badge; withGuard uses this to clear the last error before a new
    // change.
    error_->setVisible(!text.isEmpty());
}

// Runs one change from start to report: stops the server if restartHttp asks for it, stores the
// change, starts the server again and, if that fails, puts the old value back through `restore`.
// The parameters are taken by value because the coroutine's frame must own them across its waits.
// The result is true when neither storing nor restarting failed; a failed stop is only logged and
// the change goes on.
QCoro::Task<bool> SettingsSection::withGuard(Change change, bool restartHttp, QString success,
                                             Change restore, QString restored) {
    QPointer<SettingsSection> self(this);
    SettingsSources sources = sources_;  // the section may go while the change runs
    setBusy(true);
    showError(QString());
    if (restartHttp && sources.stopServer) {
        try {
            QCoro::Task<void> stopping = sources.stopServer();
            co_await std::move(stopping);
        } catch (...) {
            kSettingsSectionLog.warning("stopping the LAN server failed", currentExceptionText());
        }
    }
    std::string failure;
    bool changed = false;
    try {
        QCoro::Task<std::shared_ptr<ServerConfigController>> finding = sources.controller();
        std::shared_ptr<ServerConfigController> controller = co_await std::move(finding);
        QCoro::Task<void> storing = change(*controller);
        co_await std::move(storing);
        // Reached only when the store has finished, so the restore below does not run for a value
        // that was not stored.
        changed = true;
    } catch (...) {
        // Kept as text because co_await is not allowed inside a handler, and the restart below has
        // to be awaited.
        failure = currentExceptionText();
    }
    // Runs after a failed store as well: the server was stopped for this change and would
    // otherwise stay down.
    if (restartHttp && sources.restartServer) {
        std::string restartFailure;
        try {
            QCoro::Task<void> restarting = sources.restartServer();
            co_await std::move(restarting);
        } catch (...) {
            restartFailure = currentExceptionText();
        }
        if (!restartFailure.empty()) {
            kSettingsSectionLog.warning("the LAN server did not start again", restartFailure);
            // A store error came first and is the one the operator sees; the restart error is then
            // found in the log only.
            if (failure.empty()) failure = restartFailure;
        }
        // The new value could not be served: the old one is put back, so the branch's terminals
        // find the server where they knew it.
        if (!restartFailure.empty() && changed && restore) {
            // Say the port went from 8080 to 9090 and the restart failed: the controller is asked
            // for again, 8080 is stored through it and the server is started once more.
            try {
                QCoro::Task<std::shared_ptr<ServerConfigController>> again = sources.controller();
                std::shared_ptr<ServerConfigController> back = co_await std::move(again);
                QCoro::Task<void> restoring = restore(*back);
                co_await std::move(restoring);
                QCoro::Task<void> rebinding = sources.restartServer();
                co_await std::move(rebinding);
                // Reached only when the old value is stored and the second restart went through.
                // The result stays a failure, since the new value did not take effect. If a step
                // here throws, the first restart error remains as the message.
                failure = restartFailure + " — " + restored.toStdString();
            } catch (...) {
                kSettingsSectionLog.severe("the previous bind address could not be restored",
                                           currentExceptionText());
            }
        }
    }
    // Since the first wait only locals and the copied sources were used. From here on members and
    // widgets are touched, which a destroyed section no longer has.
    if (!self) co_return failure.empty();
    if (failure.empty() && !success.isEmpty()) showNotice(window(), success);
    if (!failure.empty()) showError(shownError(texts(), failure));
    setBusy(false);
    co_return failure.empty();
}

QCoro::Task<void> SettingsSection::applyPort() {
    const std::optional<int> port = parseSettingsInt(port_->field()->text());
    if (!port) {
        showError(uiText(texts(), "settings.msg.portNotInteger"));
        co_return;
    }
    // The host is the stored one, not what stands unapplied in the host field; applyHost treats
    // the port the same way.
    const SettingsConfig now = sources_.config ? sources_.config() : SettingsConfig{};
    const std::string host = now.config ? now.config->host : std::string("0.0.0.0");
    co_await applyBind(host, *port, true);
}

QCoro::Task<void> SettingsSection::applyHost() {
    const QString host = host_->field()->text().trimmed();
    if (host.isEmpty()) {
        showError(uiText(texts(), "settings.msg.hostEmpty"));
        co_return;
    }
    const SettingsConfig now = sources_.config ? sources_.config() : SettingsConfig{};
    const int port = now.config ? now.config->port : ServerConfig{}.port;
    co_await applyBind(host.toStdString(), port, false);
}

// Checks the address, then stores and serves it with a way back. portChange tells which of the two
// values is new, and so which one is stored, restored and named in the messages; the other serves
// only the check.
QCoro::Task<void> SettingsSection::applyBind(std::string host, int port, bool portChange) {
    if (busy_) co_return;
    QPointer<SettingsSection> self(this);
    // Taken before anything changes, because the old port and host for the way back come from it.
    const SettingsConfig now = sources_.config ? sources_.config() : SettingsConfig{};
    // Refused before anything is stopped or stored: a port out of range, a reserved port, a
    // host that is not this machine's, an address another program holds.
    if (sources_.checkBind) {
        std::string refusal;
        setBusy(true);
        try {
            // checkBind refuses by throwing, and the text of the exception becomes the refusal.
            QCoro::Task<void> checking = sources_.checkBind(host, port);
            co_await std::move(checking);
        } catch (...) {
            refusal = currentExceptionText();
        }
        if (!self) co_return;
        // A refusal must leave the section usable. When the check passes, no wait lies between
        // here and withGuard, which sets busy again at its start, so no other change can slip in.
        setBusy(false);
        if (!refusal.empty()) {
            showError(shownError(texts(), refusal));
            co_return;
        }
    }
    const ServerLocalizations& t = texts();
    const int oldPort = now.config ? now.config->port : ServerConfig{}.port;
    const std::string oldHost = now.config ? now.config->host : ServerConfig{}.host;
    // Names only the value that is put back: the old port after a port change, the old host after
    // a host change.
    const QString restored =
        fill(uiText(t, "settings.bind.restored"), "value",
             portChange ? QString::number(oldPort) : QString::fromStdString(oldHost));
    if (portChange) {
        const QString success =
            fill(uiText(t, "settings.msg.portRestarted"), "port", QString::number(port));
        // Both changes capture copies: they run after waits, when the section and its fields may
        // be gone.
        Change update = [port](ServerConfigController& c) { return c.updatePort(port); };
        Change back = [oldPort](ServerConfigController& c) { return c.updatePort(oldPort); };
        co_await withGuard(std::move(update), true, success, std::move(back), restored);
    } else {
        const QString success =
            fill(uiText(t, "settings.msg.hostSet"), "host", QString::fromStdString(host));
        Change update = [host](ServerConfigController& c) { return c.updateHost(host); };
        Change back = [oldHost](ServerConfigController& c) { return c.updateHost(oldHost); };
        co_await withGuard(std::move(update), true, success, std::move(back), restored);
    }
}

QCoro::Task<void> SettingsSection::applyCloudWs() {
    if (busy_) co_return;
    const QString url = cloudWs_->field()->text().trimmed();
    const ServerLocalizations& t = texts();
    std::optional<std::string> stored;
    // An empty field is stored as no URL, which means off, and not as an empty string.
    if (!url.isEmpty()) stored = url.toStdString();
    // The notice shows the URL redacted, while `stored` keeps it as typed.
    const QString success = url.isEmpty() ? uiText(t, "settings.msg.cloudWsOff")
                                          : fill(uiText(t, "settings.msg.cloudWsUpdated"), "url",
                                                 shownError(url.toStdString()));
    Change update = [stored](ServerConfigController& c) { return c.updateCloudWsUrl(stored); };
    co_await withGuard(std::move(update), false, success);
}

QCoro::Task<void> SettingsSection::applyInterval(int index) {
    if (busy_ || index < 0 || index >= static_cast<int>(intervals_.size())) co_return;
    const SettingsInterval& interval = kSettingsIntervals[index];
    const QString name = QString::fromLatin1(interval.messageName);
    const std::optional<int> value = parseSettingsInt(intervals_[index]->field()->text());
    const ServerLocalizations& t = texts();
    if (!value) {
        showError(fill(uiText(t, "settings.msg.notInteger"), "name", name));
        co_return;
    }
    // The name goes in first, then the value: "15" applied to the first row puts "Outbox drain
    // interval" and "15" into the bundle's sentence.
    const QString success = fill(fill(uiText(t, "settings.msg.updated"), "name", name), "value",
                                 QString::number(*value));
    auto store = interval.store;
    const int v = *value;
    // The copied member pointer is called on the controller that withGuard obtains, so one handler
    // serves all rows.
    Change update = [store, v](ServerConfigController& c) { return (c.*store)(v); };
    co_await withGuard(std::move(update), false, success);
}

QCoro::Task<void> SettingsSection::applyOnlyPin(bool on) {
    if (busy_) co_return;
    const QString success =
        uiText(texts(), on ? "settings.msg.onlyPinOn" : "settings.msg.onlyPinOff");
    Change update = [on](ServerConfigController& c) { return c.updateOnlyPin(on); };
    // Restarts the LAN server, unlike applyForceCloseOrders. No restore is given, so after a
    // failed restart the error is shown and the new value stays stored.
    co_await withGuard(std::move(update), true, success);
}

QCoro::Task<void> SettingsSection::applyForceCloseOrders(bool on) {
    if (busy_) co_return;
    const QString success =
        uiText(texts(), on ? "settings.msg.forceCloseOn" : "settings.msg.forceCloseOff");
    Change update = [on](ServerConfigController& c) { return c.updateForceCloseOrders(on); };
    co_await withGuard(std::move(update), false, success);
}

QCoro::Task<void> SettingsSection::applyFiscalMandatory(bool on) {
    if (busy_) co_return;
    QPointer<SettingsSection> self(this);
    // Only switching off asks first; switching on is stored straight away.
    if (!on) {
        const ServerLocalizations& t = texts();
        const bool yes = co_await askYesNo(window(), uiText(t, "settings.fiscal.disableTitle"),
                                           uiText(t, "settings.fiscal.disableText"),
                                           uiText(t, "settings.fiscal.continue"),
                                           uiText(t, "guard.cancel"), YesKind::destructive);
        // The section can be destroyed while the question is open, and withGuard is its member, so
        // `self` is checked before the call.
        if (!yes || !self) co_return;
    }
    Change update = [on](ServerConfigController& c) { return c.updateFiscalMandatory(on); };
    // The empty success text makes withGuard skip the notice; errors are still shown.
    co_await withGuard(std::move(update), false, QString());
}

QCoro::Task<void> SettingsSection::confirmAndReset() {
    if (busy_) co_return;
    QPointer<SettingsSection> self(this);
    const ServerLocalizations& t = texts();
    QString question = uiText(t, "settings.reset.askText");
    // The keys only tell the operator what is affected; the reset itself is left to
    // resetToDefaults and does not use this list.
    if (!sources_.resetKeys.empty()) {
        question += "\n\n" + uiText(t, "settings.reset.keys");
        for (const std::string& key : sources_.resetKeys)
            question += "\n• " + QString::fromStdString(key);
    }
    const bool yes =
        co_await askYesNo(window(), uiText(t, "settings.reset.askTitle"), question,
                          QStringLiteral("Reset"), uiText(t, "guard.cancel"), YesKind::destructive);
    if (!yes || !self) co_return;
    Change update = [](ServerConfigController& c) { return c.resetToDefaults(); };
    const bool done = co_await withGuard(std::move(update), true, uiText(t, "settings.msg.reset"));
    // withGuard can return its result after the section is gone, so this check comes before the
    // members are touched.
    if (!self) co_return;
    // After a failed reset the flag is left alone and the fields keep what was typed.
    if (done) {
        // The fields show the defaults now that the reloaded configuration holds them.
        initialised_ = false;
        refresh();
    }
}

}  // namespace kelmor::ui
