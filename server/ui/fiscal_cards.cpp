/*
 * Builds the two fiscal cards of the sync section out of callbacks, so the widgets hold no
 * connection of their own to the module or the queue. Each card subscribes to its feed, keeps the
 * last face it was told and rebuilds its whole body from that in draw(). The buttons start
 * coroutines that await a source, check through a QPointer that the card still exists, and then
 * show a notice. Only the outbox card's actions change anything: they ask first, and busy_
 * disables both its buttons while a deletion or requeue runs. New counts and identity rows arrive
 * through the feeds, not through the results of the actions.
 */
#include "server/ui/fiscal_cards.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kFiscalCardsLog{"fiscal_cards"};

// The fiscal cards speak Uzbek in every locale, and so do the errors they show.
QString fiscalShownError(std::string_view error) {
    // Built on the first call and reused by the later ones, independently of the texts that retext
    // hands to the sections.
    static const ServerLocalizationsUz kUz;
    return shownError(kUz, error);
}

// Hands back two things: the layout as the result, for draw() to fill again and again, and the
// widget through `body`. That widget has no parent yet, so the caller has to pass it on, as both
// constructors do to their SectionCard.
QVBoxLayout* fiscalCardBody(QWidget*& body) {
    body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return layout;
}

// The single arg() fills both %1 markers, so text and border share the primary colour. `name`
// becomes the object name, which is how a button can be found again after draw() has replaced it.
QPushButton* fiscalOutlined(const QString& text, const QString& icon, const QString& name) {
    auto* button = new QPushButton(materialIcon(icon, palette::primary()), text);
    button->setObjectName(name);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; "
                                         "border-radius: 6px; padding: 5px 12px; "
                                         "background: white; } QPushButton:disabled { "
                                         "color: #A0A7AF; border-color: #D5D9DE; }")
                              .arg(palette::primary().name()));
    return button;
}

QString fiscalQ(const std::string& text) {
    return QString::fromStdString(text);
}

// The identity rows of the card and of the status dialog ("FM raqami" … "Manzil").
void addFiscalPresentRows(QVBoxLayout* body, const RahmatContragentInfo& info) {
    // The table points at the optionals inside `info` instead of copying them, which is fine
    // because it does not outlive the call. A row needs a value that is both present and
    // non-empty: with a name but an address of "" the list shows "Kontragent" and no "Manzil". The
    // module's own rows are added by the callers beforehand.
    const std::pair<const char*, const std::optional<std::string>*> rows[] = {
        {"Kontragent", &info.contragentName},
        {"STIR/PINFL", &info.tinOrPinfl},
        {"Filial", &info.tradepointName},
        {"Manzil", &info.tradepointAddress},
    };
    for (const auto& [label, value] : rows)
        if (*value && !(*value)->empty())
            body->addWidget(new KvRow(QString::fromUtf8(label), fiscalQ(**value)));
}

// {"p1", "p2"} becomes "p1, p2"; an empty list gives an empty string, so draw() tests for that
// before it adds the colon.
QString joinedPayments(const std::vector<std::string>& ids) {
    QStringList list;
    for (const std::string& id : ids)
        list << fiscalQ(id);
    return list.join(QStringLiteral(", "));
}

}  // namespace

// body_ has to be set before the subscription, because the callback draws into it. Without a
// module feed nothing would ever trigger a drawing, so the default face is drawn once instead.
FiscalModuleCard::FiscalModuleCard(FiscalCardsSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    setObjectName("FiscalModuleCard");
    QWidget* body = nullptr;
    body_ = fiscalCardBody(body);
    auto* refreshButton = fiscalOutlined(QStringLiteral("Yangilash"), "refresh", "fiscalRefresh");
    auto* card =
        new SectionCard(QStringLiteral("Soliq integratsiya"),
                        materialIcon("verified_user", palette::primary()), body, refreshButton);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    // The Task is dropped on purpose: a QCoro coroutine starts at once and runs on without its
    // handle. Only `this` is captured, and refresh() guards it itself.
    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    if (sources_.module)
        sources_.module(this, [this](const Face<FiscalModuleView>& face) {
            module_ = face;
            draw();
        });
    else
        draw();
}

// Every call throws the old rows and buttons away, so no pointer to them may be kept between
// calls. The badge comes first in each state; loading and error stop after it, which keeps
// module_.value from being read when there is no data.
void FiscalModuleCard::draw() {
    clearLayout(body_);
    auto* badge = new StatusBadge(QString(), palette::attention());
    badge->setObjectName("fiscalModuleBadge");
    body_->addWidget(badge, 0, Qt::AlignLeft);
    if (module_.isLoading()) {
        badge->setText(QStringLiteral("Yuklanmoqda..."));
        return;
    }
    if (module_.isError()) {
        badge->setText(QStringLiteral("Xato: ") + fiscalShownError(module_.error));
        badge->setColour(palette::error());
        return;
    }
    const FiscalModuleView& m = module_.value;
    badge->setText(m.online ? QStringLiteral("MK Fiskal: online")
                            : QStringLiteral("MK Fiskal: offline"));
    badge->setColour(m.online ? palette::running() : palette::error());
    // The error is shown only when there is no identity to show. With online false, an error and a
    // known identity, the card reads "MK Fiskal: offline" above the identity rows and leaves the
    // error text out.
    if (!m.info && m.error && !m.error->empty()) {
        auto* error = new QLabel(fiscalShownError(*m.error));
        error->setObjectName("fiscalModuleError");
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        error->setStyleSheet(
            QStringLiteral("color: %1; font-size: 12px;").arg(palette::error().name()));
        body_->addWidget(error);
    }
    if (m.info) {
        const RahmatContragentInfo& info = *m.info;
        body_->addWidget(new KvRow(QStringLiteral("FM raqami"), fiscalQ(info.moduleGnkTerminalId)));
        // Asked anew on each drawing, so a serial stored later appears with the next face. It
        // stands directly above the serial the module reports, which lets the operator compare the
        // two.
        const std::optional<std::string> serial =
            sources_.localSerial ? sources_.localSerial() : std::nullopt;
        if (serial && !serial->empty())
            body_->addWidget(
                new KvRow(QStringLiteral("Virtual kassa S/R (lokal)"), fiscalQ(*serial)));
        body_->addWidget(new KvRow(QStringLiteral("Virtual kassa S/R (MK Fiskal)"),
                                   fiscalQ(info.moduleTerminalId)));
        body_->addWidget(new KvRow(QStringLiteral("Modul nomi"), fiscalQ(info.moduleName)));
        addFiscalPresentRows(body_, info);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* status = fiscalOutlined(QStringLiteral("FM Status"), "info", "fiscalStatus");
    // Status needs an answer from the module, hence the tie to `online`. Sync stays enabled even
    // when offline because it only explains itself.
    status->setEnabled(m.online);
    connect(status, &QPushButton::clicked, this, [this] { showStatus(); });
    auto* sync = fiscalOutlined(QStringLiteral("Sync"), "sync", "fiscalSync");
    connect(sync, &QPushButton::clicked, this, [this] {
        // Nothing is started from here: the queue's own timer sends pending receipts.
        showNotice(window(),
                   QStringLiteral("Bu tugma hech narsa yubormaydi: PENDING cheklarni "
                                  "fiskal outbox'ning 30 soniyalik fon taymeri "
                                  "yuboradi. Natijani Fiskal outbox kartochkasida "
                                  "ko'rasiz."),
                   4000);
    });
    auto* zReport =
        fiscalOutlined(QStringLiteral("Z-Hisobot yopish"), "lock_clock", "fiscalZReport");
    zReport->setEnabled(m.online);
    connect(zReport, &QPushButton::clicked, this, [this] {
        // No fiscal shift is closed from the window: say so instead of asking.
        showNotice(window(),
                   QStringLiteral("Z-Hisobot bu yerdan yopilmaydi: smena cashier app "
                                  "orqali yopiladi (Smena modali)."),
                   4000);
    });
    row->addWidget(status);
    row->addWidget(sync);
    row->addWidget(zReport);
    row->addStretch(1);
    body_->addLayout(row);
}

// Asks the module and reports the outcome in a notice only. module_ is left alone, so the rows on
// the card change when the module feed tells a new face, not here.
QCoro::Task<void> FiscalModuleCard::refresh() {
    if (!sources_.refreshIdentity) co_return;
    QPointer<FiscalModuleCard> self(this);
    std::optional<RahmatContragentInfo> info;
    try {
        info = co_await sources_.refreshIdentity();
    } catch (const std::exception& e) {
        // A thrown error leaves `info` empty, exactly like a module that did not answer, so both
        // end in the same notice below; the log is what tells them apart.
        kFiscalCardsLog.warning("the module's identity could not be refreshed", e.what());
    }
    // The card can be destroyed while the module is being asked. This test must come before
    // window() or any member is used.
    if (!self) co_return;
    if (!info) {
        showNotice(window(), QStringLiteral("MK Fiskal javob bermadi"));
        co_return;
    }
    showNotice(window(), QStringLiteral("Kontragent yangilandi: ") +
                             (info->contragentName && !info->contragentName->empty()
                                  ? fiscalQ(*info->contragentName)
                                  : QStringLiteral("—")));
}

// Asks the module afresh instead of showing module_.value, so the dialog reflects an answer given
// now. No answer still opens the dialog, with one line of text in place of the rows.
QCoro::Task<void> FiscalModuleCard::showStatus() {
    if (!sources_.refreshIdentity) co_return;
    QPointer<FiscalModuleCard> self(this);
    std::optional<RahmatContragentInfo> info;
    try {
        info = co_await sources_.refreshIdentity();
    } catch (const std::exception& e) {
        kFiscalCardsLog.warning("the module's status could not be read", e.what());
    }
    if (!self) co_return;
    // The dialog is a child of the window and goes when the window goes, possibly while the
    // coroutine is waiting on it. The QPointer turns null in that case.
    QPointer<QDialog> dialog = new QDialog(window());
    dialog->setObjectName("fiscalStatusDialog");
    dialog->setWindowTitle(QStringLiteral("FM Status"));
    auto* column = new QVBoxLayout(dialog);
    if (!info) {
        column->addWidget(new QLabel(QStringLiteral("MK Fiskal javob bermadi.")));
    } else {
        auto* rows = new QWidget;
        rows->setFixedWidth(480);
        auto* list = new QVBoxLayout(rows);
        list->setContentsMargins(0, 0, 0, 0);
        list->addWidget(new KvRow(QStringLiteral("FM raqami"), fiscalQ(info->moduleGnkTerminalId)));
        list->addWidget(new KvRow(QStringLiteral("Modul nomi"), fiscalQ(info->moduleName)));
        list->addWidget(new KvRow(QStringLiteral("Modul ID"), fiscalQ(info->moduleId)));
        list->addWidget(new KvRow(QStringLiteral("Module GNK ID"), fiscalQ(info->moduleGnkId)));
        addFiscalPresentRows(list, *info);
        column->addWidget(rows);
    }
    auto* buttons = new QDialogButtonBox;
    // The reject role makes a click come out as the box's rejected signal, which is connected to
    // the dialog's reject below; without the role the button would close nothing.
    QPushButton* close = buttons->addButton(QStringLiteral("Yopish"), QDialogButtonBox::RejectRole);
    close->setObjectName("close");
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    co_await openAndAwait(dialog);
    // After the wait only the dialog is touched, not the card, so this is the only pointer left to
    // check. deleteLater puts the deletion off to the event loop, as the dialog may still be
    // inside its own closing signal.
    if (dialog) dialog->deleteLater();
}

FiscalOutboxCard::FiscalOutboxCard(FiscalCardsSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    setObjectName("FiscalOutboxCard");
    QWidget* body = nullptr;
    body_ = fiscalCardBody(body);
    auto* card = new SectionCard(QStringLiteral("Fiskal outbox"),
                                 materialIcon("receipt_long", palette::primary()), body);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    if (sources_.stats)
        sources_.stats(this, [this](const Face<FiscalOutboxStats>& face) {
            stats_ = face;
            // The ids belong to a positive count, so they go before drawing once the count is 0 or
            // unknown. Otherwise the old ids stay until the new list arrives: when the count goes
            // from 2 to 3, the row first reads "3 ta: p1, p2" and is completed by loadInDoubt.
            // Drawing first keeps the counts from waiting for that list.
            if (!stats_.isData() || stats_.value.inDoubt == 0) inDoubt_.clear();
            draw();
            if (stats_.isData() && stats_.value.inDoubt > 0) loadInDoubt();
        });
    else
        draw();
}

// Fetches the payments behind the in-doubt count. It is started by the stats callback and not by
// draw(), so the drawing at its end cannot start it again. On an error the previous list stays as
// it is.
QCoro::Task<void> FiscalOutboxCard::loadInDoubt() {
    if (!sources_.inDoubtPayments) co_return;
    QPointer<FiscalOutboxCard> self(this);
    std::vector<std::string> ids;
    try {
        ids = co_await sources_.inDoubtPayments();
    } catch (const std::exception& e) {
        kFiscalCardsLog.warning("the jobs held in doubt could not be listed", e.what());
        co_return;
    }
    // An unchanged list ends here, which spares the rebuild and leaves the existing buttons in
    // place.
    if (!self || ids == inDoubt_) co_return;
    inDoubt_ = std::move(ids);
    draw();
}

// Decides the enabled state of the buttons at the time of drawing. Code that changes busy_, stats_
// or inDoubt_ therefore has to call draw() afterwards, or the buttons keep their old state.
void FiscalOutboxCard::draw() {
    clearLayout(body_);
    if (stats_.isLoading() || stats_.isError()) {
        auto* badge = new StatusBadge(stats_.isLoading() ? QStringLiteral("Yuklanmoqda...")
                                                         : QStringLiteral("Xato: ") +
                                                               fiscalShownError(stats_.error),
                                      stats_.isLoading() ? palette::attention() : palette::error());
        badge->setObjectName("fiscalStatsBadge");
        body_->addWidget(badge, 0, Qt::AlignLeft);
        return;
    }
    const FiscalOutboxStats& s = stats_.value;
    auto* badges = new QHBoxLayout;
    badges->setSpacing(8);
    // Pending and failed change colour as soon as they are above 0; the success count has a fixed
    // colour, since its size calls for no action.
    auto* pending = new StatusBadge(QStringLiteral("PENDING: %1").arg(s.pending),
                                    s.pending > 0 ? palette::attention() : palette::running());
    pending->setObjectName("fiscalPending");
    auto* failed = new StatusBadge(QStringLiteral("FAILED: %1").arg(s.failed),
                                   s.failed > 0 ? palette::error() : palette::running());
    failed->setObjectName("fiscalFailed");
    auto* success =
        new StatusBadge(QStringLiteral("SUCCESS: %1").arg(s.success), QColor(0x60, 0x7D, 0x8B));
    success->setObjectName("fiscalSuccess");
    badges->addWidget(pending);
    badges->addWidget(failed);
    badges->addWidget(success);
    badges->addStretch(1);
    body_->addLayout(badges);
    body_->addWidget(new KvRow(QStringLiteral("Izoh"),
                               QStringLiteral("PENDING — kutilayotgan, FAILED — abadiy xato (MXIK "
                                              "noto'g'ri, paket kodi yo'q va h.k.)")));
    if (s.inDoubt > 0) {
        // Reads "2 ta" while the ids are still being fetched and "2 ta: p1, p2" once they are
        // there.
        auto* doubt = new KvRow(
            QStringLiteral("Noaniq (modulga yuborilgan, javob yo'q)"),
            QStringLiteral("%1 ta").arg(s.inDoubt) +
                (inDoubt_.empty() ? QString() : QStringLiteral(": ") + joinedPayments(inDoubt_)),
            false);
        doubt->setObjectName("fiscalInDoubt");
        body_->addWidget(doubt);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* clear = fiscalOutlined(QStringLiteral("FAILED tozalash"), "delete", "clearFailed");
    clear->setEnabled(s.failed > 0 && !busy_ && sources_.clearFailed != nullptr);
    connect(clear, &QPushButton::clicked, this, [this] { confirmAndClearFailed(); });
    row->addWidget(clear);
    if (s.inDoubt > 0) {
        auto* requeue =
            fiscalOutlined(QStringLiteral("Qayta yuborish"), "replay", "requeueInDoubt");
        // The row appears with the count, but the button waits for the ids: the question has to
        // name the payments, and the same ids are what the source is given.
        requeue->setEnabled(!inDoubt_.empty() && !busy_ && sources_.requeueInDoubt != nullptr);
        connect(requeue, &QPushButton::clicked, this, [this] { confirmAndRequeue(); });
        row->addWidget(requeue);
    }
    row->addStretch(1);
    body_->addLayout(row);
}

// Repeats the conditions of the button, because the method is public and can be called without it.
// Nothing is deleted before the operator agrees.
QCoro::Task<std::int64_t> FiscalOutboxCard::confirmAndClearFailed() {
    if (busy_ || !stats_.isData() || stats_.value.failed <= 0 || !sources_.clearFailed) co_return 0;
    QPointer<FiscalOutboxCard> self(this);
    // A copy, since the feed may replace stats_ while the question is open. The question quotes
    // these counts, whereas the final notice quotes what clearFailed answered, so the two numbers
    // can differ.
    const FiscalOutboxStats seen = stats_.value;
    QString text = QStringLiteral("Outbox'dagi %1 ta FAILED yozuv butunlay o'chiriladi. Bu cheklar "
                                  "fiskallashtirilmagan bo'lishi mumkin; bu amalni qaytarib "
                                  "bo'lmaydi.")
                       .arg(seen.failed);
    // This sentence fills its own %1 before it is appended, so the two counts cannot get into each
    // other's place.
    if (seen.inDoubt > 0)
        text += QStringLiteral(" Ulardan %1 tasi noaniq: modul ularni allaqachon qabul qilgan "
                               "bo'lishi mumkin.")
                    .arg(seen.inDoubt);
    const bool yes = co_await askYesNo(window(), QStringLiteral("FAILED tozalansinmi?"), text,
                                       QStringLiteral("Tozalash"), QStringLiteral("Bekor"),
                                       YesKind::destructive);
    if (!yes || !self) co_return 0;
    // Set and drawn before the deletion starts, so that both buttons are disabled for as long as
    // it runs.
    busy_ = true;
    draw();
    std::int64_t removed = 0;
    bool ok = true;
    try {
        removed = co_await sources_.clearFailed();
    } catch (const std::exception& e) {
        ok = false;
        kFiscalCardsLog.warning("clearing the failed fiscal jobs failed", e.what());
    }
    // The deletion is over even if the card is gone, so the caller still gets the number; only the
    // card's own state and the notice are skipped.
    if (!self) co_return removed;
    // Reached after success and failure alike, because the catch falls through; otherwise an error
    // would leave both buttons disabled for good.
    busy_ = false;
    draw();
    // `ok` separates a failure from a run that found nothing: both return 0, but only the second
    // says "0 ta".
    if (ok) showNotice(window(), QStringLiteral("%1 ta FAILED yozuv o'chirildi").arg(removed));
    co_return removed;
}

QCoro::Task<std::int64_t> FiscalOutboxCard::confirmAndRequeue() {
    if (busy_ || inDoubt_.empty() || !sources_.requeueInDoubt) co_return 0;
    QPointer<FiscalOutboxCard> self(this);
    // Fixes the list before the question. loadInDoubt may replace inDoubt_ while the operator
    // checks the journal, and only the payments named in the question may be sent again.
    const std::vector<std::string> ids = inDoubt_;
    const QString text =
        QStringLiteral("Bu to'lovlarning cheklari modulga yuborilgan, lekin javob kelmagan: %1. "
                       "Modul ularni allaqachon ro'yxatdan o'tkazgan bo'lishi mumkin. Avval "
                       "modul jurnalini tekshiring: faqat jurnalda YO'Q bo'lsa qayta yuboring, "
                       "aks holda chek ikki marta fiskallashtiriladi.")
            .arg(joinedPayments(ids));
    const bool yes = co_await askYesNo(window(), QStringLiteral("Qayta yuborilsinmi?"), text,
                                       QStringLiteral("Qayta yuborish"), QStringLiteral("Bekor"),
                                       YesKind::destructive);
    if (!yes || !self) co_return 0;
    busy_ = true;
    draw();
    std::int64_t queued = 0;
    bool ok = true;
    try {
        // Passes the copied ids and not the current inDoubt_, which keeps the request equal to
        // what was confirmed.
        queued = co_await sources_.requeueInDoubt(ids);
    } catch (const std::exception& e) {
        ok = false;
        kFiscalCardsLog.warning("requeueing the jobs held in doubt failed", e.what());
    }
    if (!self) co_return queued;
    busy_ = false;
    draw();
    if (ok) showNotice(window(), QStringLiteral("%1 ta chek qayta navbatga qo'yildi").arg(queued));
    co_return queued;
}

// Each card gets its own copy of the sources and subscribes to its own feed. The cards are created
// without a parent; adding them to the column makes them children of this section.
FiscalCards::FiscalCards(FiscalCardsSources sources, QWidget* parent)
    : Section(parent), module_(new FiscalModuleCard(sources)),
      outbox_(new FiscalOutboxCard(sources)) {
    setObjectName("FiscalCards");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(module_);
    column->addWidget(outbox_);
}

}  // namespace kelmor::ui
