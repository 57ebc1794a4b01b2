/*
 * Builds the stop card and runs its one action: a click asks for confirmation and, on yes, awaits
 * the stop callback given at construction. The action is a coroutine that can outlive the card, so
 * it checks a guarded pointer after the question and works on a copy of the callback. Until retext
 * hands it another bundle, the card speaks the built-in default one.
 */
#include "server/ui/server_control_card.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace kelmor::ui {

namespace {

const Logger kServerControlLog{"server_control_card"};

const ServerLocalizations& serverControlDefaultTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

}  // namespace

ServerControlCard::ServerControlCard(std::function<QCoro::Task<void>()> stop, QWidget* parent)
    : Section(parent), stopAction_(std::move(stop)), texts_(&serverControlDefaultTexts()),
      text_(new QLabel), stop_(new QPushButton) {
    setObjectName("ServerControlCard");
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    text_->setWordWrap(true);
    text_->setObjectName("controlText");
    row->addWidget(text_, 1);
    stop_->setObjectName("stopServer");
    stop_->setIcon(materialIcon("power_settings_new", palette::error()));
    stop_->setCursor(Qt::PointingHandCursor);
    stop_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; "
                                        "border-radius: 8px; padding: 8px 16px; background: "
                                        "white; }")
                             .arg(palette::error().name()));
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    card_ = new SectionCard({}, materialIcon("power_settings_new", palette::primary()), body);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card_);
    connect(stop_, &QPushButton::clicked, this, [this] { confirmAndStop(); });
    // Comes last: retext writes to card_, text_ and stop_, which must all exist by now.
    retext(*texts_);
}

void ServerControlCard::retext(const ServerLocalizations& texts) {
    // Kept for the question asked later, so the bundle must live until the next retext or as long
    // as the card.
    texts_ = &texts;
    card_->setTitle(uiText(texts, "control.title"));
    text_->setText(uiText(texts, "control.text"));
    stop_->setText(uiText(texts, "stop.confirm"));
}

QCoro::Task<bool> ServerControlCard::confirmAndStop() {
    QPointer<ServerControlCard> self(this);
    const ServerLocalizations& texts = *texts_;
    const bool yes = co_await askYesNo(window(), uiText(texts, "stop.title"),
                                       uiText(texts, "control.text"), uiText(texts, "stop.confirm"),
                                       uiText(texts, "guard.cancel"), YesKind::destructive);
    // The card may be gone once the dialog closes, so `self` is tested before the member
    // stopAction_ is read.
    if (!yes || !self || !stopAction_) co_return false;
    auto stop = stopAction_;
    try {
        co_await stop();
    } catch (...) {
        // A failed stop is only logged, and the result is still true: it says that the stop was
        // run, not that it succeeded.
        kServerControlLog.severe("the server could not be stopped");
    }
    co_return true;
}

}  // namespace kelmor::ui
