// Three small cards of the receipt template editor with receipt settings that are not part of a
// template: whether bills are printed, the phone on receipts, and the receipt's footer picture.
// Each reads and writes its own setting and leaves the template alone.
#pragma once

#include "server/core/config/server_config.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelmor {

class FooterLogoNotifier;

namespace ui {

struct ReceiptSettingsSources {
    // The configuration now; null while none is available.
    std::function<std::shared_ptr<const ServerConfig>()> config;
    // Calls `changed` after every reload of the configuration, until `context` is destroyed.
    std::function<void(QObject* context, std::function<void()> changed)> watchConfig;
    // Store the setting and reload the configuration; failures reach the card.
    std::function<QCoro::Task<void>(bool)> updatePreReceiptEnabled;
    std::function<QCoro::Task<void>(std::string)> updateShopPhone;
    // The footer picture; the card shows nothing of it while null.
    std::shared_ptr<FooterLogoNotifier> footerLogo;
    // The platform's file picker: the chosen file's path, none when the operator cancelled.
    std::function<QCoro::Task<std::optional<std::string>>()> pickImageFile;
};

// "Pre-chek chop etish": the bill switch.
class PreReceiptEnabledCard : public QWidget {
    Q_OBJECT
public:
    explicit PreReceiptEnabledCard(ReceiptSettingsSources sources, QWidget* parent = nullptr);
    QCheckBox* toggle() const { return switch_; }

private:
    void showConfig();
    QCoro::Task<void> apply(bool on);

    ReceiptSettingsSources sources_;
    QCheckBox* switch_;
    bool busy_ = false;
};

// "Chek telefon raqami": the phone printed on receipts, seeded once from the configuration.
class ShopPhoneCard : public QWidget {
    Q_OBJECT
public:
    explicit ShopPhoneCard(ReceiptSettingsSources sources, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }
    QPushButton* saveButton() const { return save_; }

private:
    void seed();
    QCoro::Task<void> save();

    ReceiptSettingsSources sources_;
    QLineEdit* field_;
    QPushButton* save_;
    bool busy_ = false;
    bool seeded_ = false;
};

// "Chek footer rasmi": the picture printed at the very end of receipts, picked from a file.
class FooterLogoCard : public QWidget {
    Q_OBJECT
public:
    explicit FooterLogoCard(ReceiptSettingsSources sources, QWidget* parent = nullptr);
    QLabel* status() const { return status_; }
    QPushButton* pickButton() const { return pick_; }
    QPushButton* clearButton() const { return clear_; }
    // Picks a file and stores it as the footer picture; the card's own button runs this.
    QCoro::Task<void> pick();
    QCoro::Task<void> clear();

private:
    void showLogo();
    void setBusy(bool busy);

    ReceiptSettingsSources sources_;
    QLabel* status_;
    QPushButton* pick_;
    QPushButton* clear_;
    bool busy_ = false;
};

// The text the footer card shows for a stored picture: "O'rnatilgan: <name>  (<w>x<h>)".
QString footerLogoStatusText(const std::optional<std::string>& name, std::int64_t width,
                             std::int64_t height);

}  // namespace ui
}  // namespace kelmor
