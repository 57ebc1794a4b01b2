/*
 * Builds three settings cards that show a stored value, pass the operator's change to an
 * asynchronous call and report the outcome in a notice. The bill switch is redrawn from the
 * configuration, the phone field is filled from it once, and the footer card is redrawn from its
 * notifier's state. A write raises busy_ and locks the controls, awaits the call, asks a QPointer
 * whether the card still exists, and then unlocks them again. The footer picture's file is read on
 * a worker thread, so the event loop stays free meanwhile.
 */
#include "server/ui/receipt_settings_cards.h"

#include "core/utils/logger.h"
#include "printing/src/logo/footer_logo_notifier.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <exception>
#include <variant>

namespace kelmor::ui {

namespace {

const Logger kReceiptCardsLog{"receipt_settings_cards"};

// Shown both for a file above the size cap and for bytes the notifier did not store; only the log
// tells a too large file apart.
const QString kUnreadablePicture = QStringLiteral("Rasmni o'qib bo'lmadi — boshqa fayl tanlang");

// Fills `self` with one card around `body`. The layout makes the card a child of `self`, so it is
// destroyed together with that widget.
QWidget* wrapInSettingsCard(QWidget* self, const QString& title, const QString& icon,
                            QWidget* body) {
    auto* card = new SectionCard(title, materialIcon(icon, palette::primary()), body);
    auto* outer = new QVBoxLayout(self);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    return card;
}

QLabel* cardExplanation(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // Plain text keeps characters such as < and & from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(palette::secondaryText().name()));
    return label;
}

// An exception_ptr cannot be inspected directly, so it is rethrown here to find its type. The
// catch-all turns anything not derived from std::exception into a fixed text instead of letting it
// escape into the calling coroutine.
QString cardErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return shownError(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// A picked file's bytes, read off the event loop; a file above the footer logo's cap is not read
// at all. An unreadable file is an error with the reason.
struct FooterPictureFile {
    bool tooLarge = false;
    QByteArray bytes;
    QString error;
};

// Runs on a thread pool thread, so it touches no widget and hands everything back in one struct. A
// failed open fills `error`, an excess sets `tooLarge` with `bytes` empty, and otherwise `bytes`
// holds what was read.
FooterPictureFile readFooterPictureFile(const QString& path) {
    FooterPictureFile file;
    const QFileInfo info(path);
    // Spares opening a file whose recorded size is already over the cap. A missing file passes
    // this test and fails at open(), which supplies the reason.
    if (info.exists() && info.size() > FooterLogoNotifier::kMaxFileBytes) {
        file.tooLarge = true;
        return file;
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        file.error = in.errorString();
        return file;
    }
    // Asking for one byte more than the cap reveals an excess even when the recorded size was too
    // small or the file grew meanwhile. With a cap of 1000, a read of 1000 bytes is accepted and
    // one of 1001 means too large; memory use stays bounded either way.
    file.bytes = in.read(FooterLogoNotifier::kMaxFileBytes + 1);
    if (file.bytes.size() > FooterLogoNotifier::kMaxFileBytes) {
        file.bytes.clear();
        file.tooLarge = true;
    }
    return file;
}

}  // namespace

// A missing name is replaced by the word "rasm", while a present but empty name is shown as it is.
QString footerLogoStatusText(const std::optional<std::string>& name, std::int64_t width,
                             std::int64_t height) {
    const QString shown = name ? QString::fromStdString(*name) : QStringLiteral("rasm");
    return QStringLiteral("O'rnatilgan: %1  (%2x%3)").arg(shown).arg(width).arg(height);
}

PreReceiptEnabledCard::PreReceiptEnabledCard(ReceiptSettingsSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), switch_(new QCheckBox) {
    setObjectName("PreReceiptEnabledCard");
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel("Pre-chek qog'ozi chiqsin");
    title->setStyleSheet("font-weight: 600;");
    texts->addWidget(title);
    texts->addWidget(cardExplanation("O'chirilsa kassirdagi \"HISOB\" tugmasi buyurtmani saqlab "
                                     "to'lovga tayyorlaydi, lekin qog'oz chiqmaydi."));
    row->addLayout(texts, 1);
    switch_->setObjectName("preReceiptSwitch");
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    wrapInSettingsCard(this, "Pre-chek chop etish", "receipt", body);
    // clicked fires for the operator's action but not for setChecked(), so showConfig() can
    // correct the switch without starting another write.
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) { apply(on); });
    if (sources_.watchConfig) sources_.watchConfig(this, [this] { showConfig(); });
    showConfig();
}

// Sets the switch to the stored value and locks it while a write is running. Without a
// configuration the switch stands at on.
void PreReceiptEnabledCard::showConfig() {
    const auto config = sources_.config ? sources_.config() : nullptr;
    switch_->setChecked(config ? config->preReceiptEnabled : true);
    switch_->setEnabled(!busy_);
}

// `on` carries the wanted value, because the switch itself is set back at once. Calling an empty
// update function throws inside the try, so that case ends in the error notice like a failed
// write.
QCoro::Task<void> PreReceiptEnabledCard::apply(bool on) {
    QPointer<PreReceiptEnabledCard> self(this);
    busy_ = true;
    showConfig();  // the switch follows the stored value, not the tap
    QString message;
    try {
        QCoro::Task<void> updating = sources_.updatePreReceiptEnabled(on);
        co_await std::move(updating);
        message = on ? "Pre-chek chop etish yoqildi" : "Pre-chek chop etish o'chirildi";
    } catch (...) {
        message = "Saqlashda xatolik: " + cardErrorText(std::current_exception());
    }
    // The card may have been destroyed during the await, so no member may be touched before this
    // test.
    if (!self) co_return;
    busy_ = false;
    showConfig();
    showNotice(window(), message);
}

ShopPhoneCard::ShopPhoneCard(ReceiptSettingsSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), field_(new QLineEdit),
      save_(new QPushButton("Saqlash")) {
    setObjectName("ShopPhoneCard");
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* label = new QLabel("Aloqa telefon raqami");
    label->setStyleSheet("font-weight: 600;");
    column->addWidget(label);
    field_->setObjectName("shopPhone");
    field_->setPlaceholderText("+998 90 123 45 67");
    field_->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    column->addWidget(field_);
    column->addWidget(cardExplanation("Chekda shu raqam chiqadi — back-office filial telefonidan "
                                      "MUSTAQIL, faqat shu yerdan boshqariladi."));
    row->addLayout(column, 1);
    save_->setObjectName("saveShopPhone");
    row->addWidget(save_, 0, Qt::AlignTop);
    wrapInSettingsCard(this, "Chek telefon raqami", "phone", body);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    if (sources_.watchConfig) sources_.watchConfig(this, [this] { seed(); });
    seed();
}

// Takes the phone from the first configuration that has one and ignores later ones, so a reload,
// including one that follows the card's own save, does not replace what the operator is typing. A
// configuration without a phone leaves seeded_ false, and the next reload tries again.
void ShopPhoneCard::seed() {
    if (seeded_) return;
    const auto config = sources_.config ? sources_.config() : nullptr;
    if (!config || !config->shopPhone) return;
    field_->setText(QString::fromStdString(*config->shopPhone));
    seeded_ = true;
}

QCoro::Task<void> ShopPhoneCard::save() {
    if (busy_) co_return;
    QPointer<ShopPhoneCard> self(this);
    busy_ = true;
    save_->setEnabled(false);
    save_->setText("…");
    QString message;
    try {
        // The text is sent as it stands in the field, neither trimmed nor checked here.
        QCoro::Task<void> updating = sources_.updateShopPhone(field_->text().toStdString());
        co_await std::move(updating);
        message = "Telefon raqami saqlandi";
    } catch (...) {
        message = "Saqlashda xatolik: " + cardErrorText(std::current_exception());
    }
    if (!self) co_return;
    busy_ = false;
    save_->setEnabled(true);
    save_->setText("Saqlash");
    showNotice(window(), message);
}

FooterLogoCard::FooterLogoCard(ReceiptSettingsSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), status_(new QLabel), pick_(new QPushButton),
      clear_(new QPushButton("Olib tashlash")) {
    setObjectName("FooterLogoCard");
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    status_->setObjectName("footerLogoStatus");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setStyleSheet("font-weight: 600;");
    column->addWidget(status_);
    column->addWidget(cardExplanation(
        "Chekning eng oxirida, ilova versiyasidan TEPADA bosiladi. Sarlavha logotipidan "
        "MUSTAQIL: u back-office filial sozlamalaridan keladi, bu esa faqat shu terminalda "
        "saqlanadi."));
    auto* buttons = new QHBoxLayout;
    pick_->setObjectName("pickFooterLogo");
    pick_->setIcon(materialIcon("upload", palette::primary()));
    clear_->setObjectName("clearFooterLogo");
    clear_->setIcon(materialIcon("delete", palette::error()));
    buttons->addWidget(pick_);
    buttons->addWidget(clear_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    wrapInSettingsCard(this, "Chek footer rasmi", "image", body);
    connect(pick_, &QPushButton::clicked, this, [this] { pick(); });
    connect(clear_, &QPushButton::clicked, this, [this] { clear(); });
    // Without a notifier the card still appears, with the text for no picture, a disabled pick
    // button and a hidden clear button.
    if (sources_.footerLogo) {
        connect(sources_.footerLogo.get(), &FooterLogoNotifier::changed, this,
                [this] { showLogo(); });
    }
    showLogo();
}

void FooterLogoCard::showLogo() {
    const FooterLogo state = sources_.footerLogo ? sources_.footerLogo->state() : FooterLogo{};
    const bool set = state.bits.has_value();
    status_->setText(
        set ? footerLogoStatusText(state.name, state.bits->width, state.bits->height)
            : QStringLiteral("Rasm qo'yilmagan — chek footerida faqat versiya chiqadi."));
    pick_->setText(set ? "Almashtirish" : "Rasm tanlash");
    clear_->setVisible(set);
    // Which actions are available depends on the sources as well as on busy_, so this works them
    // out again with busy_ unchanged. A change reported in the middle of a pick therefore does not
    // unlock the buttons.
    setBusy(busy_);
}

void FooterLogoCard::setBusy(bool busy) {
    busy_ = busy;
    pick_->setEnabled(!busy && sources_.footerLogo && sources_.pickImageFile);
    clear_->setEnabled(!busy && sources_.footerLogo);
}

// Awaits three steps in turn: the operator's choice, the read on a worker thread and the storing
// by the notifier. A cancelled choice leaves `message` empty, which unlocks the card without a
// notice.
QCoro::Task<void> FooterLogoCard::pick() {
    if (busy_ || !sources_.footerLogo || !sources_.pickImageFile) co_return;
    QPointer<FooterLogoCard> self(this);
    // The coroutine's own shared pointer keeps the notifier alive if the card, and sources_ with
    // it, is destroyed during an await.
    std::shared_ptr<FooterLogoNotifier> logo = sources_.footerLogo;
    setBusy(true);
    QString message;
    try {
        QCoro::Task<std::optional<std::string>> picking = sources_.pickImageFile();
        const std::optional<std::string> path = co_await std::move(picking);
        // A card closed while the picker was open ends the work here. Once reading has begun, the
        // picture is still stored after the card is gone, since the steps below use locals only.
        if (path && self) {
            const QString filePath = QString::fromStdString(*path);
            QFuture<FooterPictureFile> reading =
                QtConcurrent::run(&readFooterPictureFile, filePath);
            FooterPictureFile file = co_await reading;
            if (!file.error.isEmpty()) {
                message = "Xatolik: " + file.error;
            } else if (file.tooLarge) {
                kReceiptCardsLog.warning("footer picture refused: the file is larger than " +
                                         std::to_string(FooterLogoNotifier::kMaxFileBytes) +
                                         " bytes");
                message = kUnreadablePicture;
            } else {
                QCoro::Task<bool> storing = logo->setFromBytes(
                    std::move(file.bytes), QFileInfo(filePath).fileName().toStdString());
                const bool stored = co_await std::move(storing);
                message = stored ? QStringLiteral("Footer rasmi saqlandi") : kUnreadablePicture;
            }
        }
    } catch (...) {
        message = "Xatolik: " + cardErrorText(std::current_exception());
    }
    if (!self) co_return;
    setBusy(false);
    if (!message.isEmpty()) showNotice(window(), message);
}

QCoro::Task<void> FooterLogoCard::clear() {
    if (busy_ || !sources_.footerLogo) co_return;
    QPointer<FooterLogoCard> self(this);
    // As in pick(), this copy must outlast the card until the clearing has ended. The status text
    // is not redrawn here; that is left to the notifier's changed signal.
    std::shared_ptr<FooterLogoNotifier> logo = sources_.footerLogo;
    setBusy(true);
    QCoro::Task<void> clearing = logo->clear();
    co_await std::move(clearing);
    if (!self) co_return;
    setBusy(false);
    showNotice(window(), "Footer rasmi olib tashlandi");
}

}  // namespace kelmor::ui
