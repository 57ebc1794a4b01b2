// The settings section: the language, the LAN server's bind address, the cloud WebSocket, the
// employee and closing switches, mandatory fiscal receipts, the lifecycle intervals, clearing
// the local data and the reset to defaults. Every change runs one at a time through a guard that
// disables the section's change controls while it runs; a change of how the LAN server binds
// stops it first and starts it again afterwards.
#pragma once

#include "server/core/config/server_config.h"
#include "server/ui/fiscal_mandatory_card.h"
#include "server/ui/guarded_actions.h"
#include "server/ui/section.h"
#include "server/ui/section_watch.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kelmor {

class LocaleController;
class ServerConfigController;

namespace ui {

class ClearDataCard;
class KvRow;
class LanguageCard;
class SectionCard;
class StatusBadge;

// The configuration as the section sees it: none while it loads, with the failure's text when
// loading failed.
struct SettingsConfig {
    std::shared_ptr<const ServerConfig> config;
    std::string error;
};

struct SettingsSources {
    std::function<const ServerLocalizations&()> texts;
    // The language card; none: no card.
    std::shared_ptr<LocaleController> locale;
    // The clear-data card; without the actions: no card.
    DangerousActions dangerous;
    bool signedIn = true;
    std::function<SettingsConfig()> config;
    SectionWatch watchConfig;
    std::function<QCoro::Task<std::shared_ptr<ServerConfigController>>()> controller;
    // Stop the LAN server (letting requests in flight finish) and bind it again with the
    // configuration now; the restart fails when it cannot bind.
    std::function<QCoro::Task<void>()> stopServer;
    std::function<QCoro::Task<void>()> restartServer;
    // Refuses (std::invalid_argument, operator text) a bind address the LAN server must not or
    // cannot take, before anything is stopped or stored.
    std::function<QCoro::Task<void>(std::string host, int port)> checkBind;
    // Starts the bootstrap pull after a clear, not awaited.
    std::function<void()> pullAfterClear;
    // The preference keys a reset removes, named in its question.
    std::vector<std::string> resetKeys;
    FiscalMandatorySources fiscal;
};

// A text setting: the field and its "Apply" button, which shows it is busy while a change runs.
class InputApply : public QWidget {
    Q_OBJECT
public:
    InputApply(const QString& name, bool digitsOnly, QWidget* parent = nullptr);
    void setLabel(const QString& label, const QString& hint);
    void setBusy(bool busy);
    QLineEdit* field() const { return field_; }
    QPushButton* applyButton() const { return apply_; }

signals:
    void applied();

private:
    QLabel* label_;
    QLineEdit* field_;
    QPushButton* apply_;
};

class SettingsSection : public Section {
    Q_OBJECT
public:
    explicit SettingsSection(SettingsSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    // The controls, for the window's tests.
    InputApply* input(const QString& name) const;
    QCheckBox* onlyPinSwitch() const { return onlyPin_; }
    QCheckBox* forceCloseSwitch() const { return forceClose_; }
    QPushButton* resetButton() const { return reset_; }
    StatusBadge* errorBadge() const { return error_; }
    FiscalMandatoryCard* fiscalCard() const { return fiscal_; }
    LanguageCard* languageCard() const { return language_; }
    ClearDataCard* clearDataCard() const { return clear_; }
    bool isBusy() const { return busy_; }

    // What the controls run; each completes once the change and its notice are done.
    QCoro::Task<void> applyPort();
    QCoro::Task<void> applyHost();
    QCoro::Task<void> applyCloudWs();
    QCoro::Task<void> applyInterval(int index);
    QCoro::Task<void> applyOnlyPin(bool on);
    QCoro::Task<void> applyForceCloseOrders(bool on);
    QCoro::Task<void> applyFiscalMandatory(bool on);
    QCoro::Task<void> confirmAndReset();

private:
    using Change = std::function<QCoro::Task<void>(ServerConfigController&)>;
    // The guard: busy, optional stop, the change, optional restart, notice or red badge. With a
    // `restore`, a restart that fails after the change is answered by putting the old value
    // back and starting the server on it.
    QCoro::Task<bool> withGuard(Change change, bool restartHttp, QString success,
                                Change restore = {}, QString restored = {});
    QCoro::Task<void> applyBind(std::string host, int port, bool portChange);
    void refresh();
    void initFields(const ServerConfig& config);
    void setBusy(bool busy);
    void showError(const QString& text);
    const ServerLocalizations& texts() const { return sources_.texts(); }

    SettingsSources sources_;
    bool busy_ = false;
    bool initialised_ = false;
    LanguageCard* language_ = nullptr;
    SectionCard* bindCard_;
    QLabel* bindState_;
    KvRow* currentPort_;
    KvRow* currentHost_;
    InputApply* port_;
    InputApply* host_;
    QLabel* bindWarning_;
    SectionCard* cloudCard_;
    KvRow* currentUrl_;
    InputApply* cloudWs_;
    QLabel* cloudNote_;
    SectionCard* onlyPinCard_;
    QLabel* onlyPinTitle_;
    QLabel* onlyPinSubtitle_;
    QCheckBox* onlyPin_;
    SectionCard* forceCloseCard_;
    QLabel* forceCloseTitle_;
    QLabel* forceCloseSubtitle_;
    QCheckBox* forceClose_;
    FiscalMandatoryCard* fiscal_;
    SectionCard* intervalsCard_;
    std::vector<InputApply*> intervals_;
    StatusBadge* error_;
    ClearDataCard* clear_ = nullptr;
    SectionCard* resetCard_;
    QLabel* resetText_;
    QPushButton* reset_;
};

}  // namespace ui
}  // namespace kelmor
