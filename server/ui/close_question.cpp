/*
 * Turns a close of the main window into a question and runs the stop callback on a yes.
 * eventFilter swallows each close event and starts ask, unless asking_ or stopping_ shows that one
 * is open or already answered with yes.
 */
#include "server/ui/close_question.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"

#include <QEvent>

namespace kelmor::ui {

namespace {
const Logger kCloseQuestionLog{"main"};
}  // namespace

CloseQuestion::CloseQuestion(QWidget* window, std::function<const ServerLocalizations&()> texts,
                             std::function<void()> stop)
    : QObject(window), window_(window), texts_(std::move(texts)), stop_(std::move(stop)) {
    window->installEventFilter(this);
}

bool CloseQuestion::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    // The window stays until the process ends: the shutdown, once chosen, ends it.
    event->ignore();
    if (!asking_ && !stopping_) ask();
    return true;
}

QCoro::Task<void> CloseQuestion::ask() {
    // Set before the first wait, so a second close during the question opens no second dialog.
    asking_ = true;
    QPointer<CloseQuestion> self(this);
    const ServerLocalizations& texts = texts_();
    kCloseQuestionLog.info("window close requested \u2014 asking whether to stop the server");
    bool yes = false;
    try {
        yes = co_await askYesNo(window_, QString::fromStdString(texts.stopTitle()),
                                QString::fromStdString(texts.stopBody()),
                                QString::fromStdString(texts.stopConfirm()),
                                QString::fromStdString(texts.cancel()), YesKind::destructive);
    } catch (...) {
        yes = false;
    }
    // This object is a child of the window and can be gone by the time the answer comes.
    if (!self) co_return;
    asking_ = false;
    if (!yes) {
        kCloseQuestionLog.info("the server keeps running");
        co_return;
    }
    // Set before stop_ runs and not reset afterwards, so closes during the shutdown are swallowed
    // without a question.
    stopping_ = true;
    kCloseQuestionLog.info("window closed \u2014 shutting down");
    if (stop_) stop_();
}

}  // namespace kelmor::ui
