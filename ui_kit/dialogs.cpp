#include "ui_kit/dialogs.h"

#include <QCoroSignal>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace kelmor::ui {

DialogRelay::DialogRelay(QDialog* dialog) {
    // Queued: the awaiting screen resumes from the event loop, never from inside a destructor.
    connect(dialog, &QDialog::finished, this, &DialogRelay::done, Qt::QueuedConnection);
    connect(
        dialog, &QObject::destroyed, this, [this] { emit done(QDialog::Rejected); },
        Qt::QueuedConnection);
}

QCoro::Task<int> openAndAwait(QDialog* dialog) {
    auto relay = std::make_unique<DialogRelay>(dialog);
    dialog->open();
    const int result = co_await qCoro(relay.get(), &DialogRelay::done);
    co_return result;
}

QCoro::Task<bool> askYesNo(QWidget* parent, QString title, QString text, QString yes, QString no) {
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
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    const int result = co_await openAndAwait(dialog);
    if (dialog) dialog->deleteLater();
    co_return result == QDialog::Accepted;
}

QLabel* showNotice(QWidget* window, const QString& text, int durationMs) {
    if (auto* shown = window->findChild<QLabel*>("Notice", Qt::FindDirectChildrenOnly))
        delete shown;
    auto* notice = new QLabel(text, window);
    notice->setObjectName("Notice");
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("#Notice { background: rgba(32,33,36,235); color: white; "
                                         "border-radius: 6px; padding: 10px 16px; }"));
    notice->setMaximumWidth(std::max(200, window->width() - 48));
    notice->adjustSize();
    notice->move((window->width() - notice->width()) / 2, window->height() - notice->height() - 24);
    notice->show();
    notice->raise();
    QTimer::singleShot(durationMs, notice, &QObject::deleteLater);
    return notice;
}

}  // namespace kelmor::ui
