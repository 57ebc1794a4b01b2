// Dialogs and notices of the window. A dialog is opened with open() and awaited: the event loop
// keeps running, no nested loop. Closing a dialog in any way but its "yes" button answers no,
// and so does its parent going away while it is open.
#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QObject>
#include <QString>

class QLabel;

namespace kelmor::ui {

// Hands a dialog's end to whoever awaits it, also when the dialog dies unanswered.
class DialogRelay : public QObject {
    Q_OBJECT
public:
    explicit DialogRelay(QDialog* dialog);
signals:
    void done(int result);
};

// Opens the dialog (window-modal) and completes with its result once it is closed. The caller
// keeps owning it; a dialog destroyed while open answers QDialog::Rejected.
QCoro::Task<int> openAndAwait(QDialog* dialog);

// How much a question's yes weighs. A destructive yes (it stops the server, erases data, signs
// out, or sends something that cannot be called back) is drawn red and is never the default:
// Enter answers no, so a key pressed in passing changes nothing.
enum class YesKind { plain, destructive };

// A question with two answers: true only for `yes`.
QCoro::Task<bool> askYesNo(QWidget* parent, QString title, QString text, QString yes, QString no,
                           YesKind kind = YesKind::plain);

// A short message at the bottom of the window that goes by itself after `durationMs`; a new one
// replaces the one shown.
QLabel* showNotice(QWidget* window, const QString& text, int durationMs = 4000);

}  // namespace kelmor::ui
