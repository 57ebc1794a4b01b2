/*
 * Asks questions and shows short messages without blocking the event loop. askYesNo() builds a
 * dialog and awaits openAndAwait(), which waits on a DialogRelay that turns both closing and
 * destruction into one signal. Since the dialog can vanish during that wait, it is held by a
 * guarded pointer and tested afterwards. showNotice() works apart from this, with a label that
 * deletes itself.
 */
#include "ui_kit/dialogs.h"

#include "ui_kit/palette.h"

#include <QCoroSignal>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace kelmor::ui {

DialogRelay::DialogRelay(QDialog* dialog) {
    // Queued: the awaiting screen resumes from the event loop, never from inside a destructor.
    connect(dialog, &QDialog::finished, this, &DialogRelay::done, Qt::QueuedConnection);
    // If the dialog finishes first and is destroyed later, the await has the real result from the
    // first done.
    connect(
        dialog, &QObject::destroyed, this, [this] { emit done(QDialog::Rejected); },
        Qt::QueuedConnection);
}

QCoro::Task<int> openAndAwait(QDialog* dialog) {
    // Connected before open(), so no end of the dialog is missed; the coroutine keeps the relay
    // alive while suspended.
    auto relay = std::make_unique<DialogRelay>(dialog);
    dialog->open();
    const int result = co_await qCoro(relay.get(), &DialogRelay::done);
    co_return result;
}

QCoro::Task<bool> askYesNo(QWidget* parent, QString title, QString text, QString yes, QString no,
                           YesKind kind) {
    // Becomes null if the parent deletes the dialog during the await.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName("askYesNo");
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* message = new QLabel(text);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    column->addWidget(message);
    auto* buttons = new QDialogButtonBox;
    QPushButton* noButton = buttons->addButton(no, QDialogButtonBox::RejectRole);
    QPushButton* yesButton = buttons->addButton(yes, QDialogButtonBox::AcceptRole);
    noButton->setObjectName("no");
    yesButton->setObjectName("yes");
    if (kind == YesKind::destructive) {
        // The button box makes its first accepting button the default unless one already is.
        noButton->setDefault(true);
        noButton->setFocus();
        // An auto-default button turns into the default when it gets focus; switching this off
        // keeps "no" the default even after tabbing to "yes".
        yesButton->setAutoDefault(false);
        yesButton->setStyleSheet(
            QStringLiteral("QPushButton#yes { background: %1; color: white; border: none; "
                           "border-radius: 6px; padding: 6px 16px; font-weight: 600; }")
                .arg(palette::error().name()));
    }
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    const int result = co_await openAndAwait(dialog);
    // Null here means the dialog died while open; the result is then Rejected, so the answer is
    // false.
    if (dialog) dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

QLabel* showNotice(QWidget* window, const QString& text, int durationMs) {
    // Deleted at once, so the window has no second child named "Notice" when the new one is made.
    if (auto* shown = window->findChild<QLabel*>("Notice", Qt::FindDirectChildrenOnly))
        delete shown;
    auto* notice = new QLabel(text, window);
    notice->setObjectName("Notice");
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("#Notice { background: rgba(32,33,36,235); color: white; "
                                         "border-radius: 6px; padding: 10px 16px; }"));
    // As wide as its text wants (within the window), so that a sentence is not folded into a
    // narrow column.
    const int room = std::max(200, window->width() - 48);
    const int wanted = notice->fontMetrics().horizontalAdvance(text) + 40;
    // In a 1000 pixel wide window room is 952: text 300 wide gives a notice of 340, text 900 wide
    // stops at 720 and wraps.
    notice->setFixedWidth(std::min({wanted, room, 720}));
    // The height follows from the fixed width, and the move below needs it.
    notice->adjustSize();
    notice->move((window->width() - notice->width()) / 2, window->height() - notice->height() - 24);
    notice->show();
    notice->raise();
    // The notice is the timer's context, so a notice replaced early takes its pending deletion
    // with it.
    QTimer::singleShot(durationMs, notice, &QObject::deleteLater);
    return notice;
}

}  // namespace kelmor::ui
