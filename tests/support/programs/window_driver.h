// Drives the windows of the program it lives in from another process: a loopback TCP port that
// takes one command per line and answers one line each, so that a process test can sign in,
// press buttons and photograph screens of a separately started program. Only the program built
// for the tests creates one; the shipped program has no such port.
//
// Commands (a widget is found by object name in the top-level windows and dialogs, a shown one
// before a hidden one, the active modal dialog first):
//   text <name>             the text of a label, line edit or button; else its accessible name
//   set <name> <text>       puts the text into a line edit
//   click <name>            clicks a button, after the answer (a dialog it opens is not awaited)
//   pick <name> <text>      presses (left mouse button) the widget of that name that shows the
//                           text itself or in a label or button inside it, after the answer
//   visible <name>          "true" or "false"
//   grab <name|window> <path.png>
//                           saves the widget (or the active window) as PNG; the path must lie
//                           in the folder named by KELMOR_TEST_WINDOW_DRIVER_DIR
// Answers: "ok", "ok <value>" ("ok" alone for an empty value) or "error <reason>"; a backslash, a
// newline or a carriage return in a value is written as "\\", "\n" or "\r".
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace kelmor::test {

class WindowDriver : public QObject {
public:
    // `grabFolder`: where grabs may be saved; empty refuses every grab.
    explicit WindowDriver(QString grabFolder, QObject* parent = nullptr);

    // Listens on 127.0.0.1 on a port the system chooses; 0 when it cannot.
    quint16 listen();

    // One command line (without its end of line) to its answer line (without one).
    QByteArray answer(const QByteArray& line);

private:
    void accept();
    void read(QTcpSocket* socket);

    QTcpServer server_;
    QString grabFolder_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

}  // namespace kelmor::test
