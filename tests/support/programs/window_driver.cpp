/*
 * Takes text commands for the program's own Qt widgets over a loopback TCP connection and answers
 * each complete line with one line, "ok" or "error". A test calls listen() for the port; accept()
 * then gives a new socket an entry in pending_, which holds its unfinished input and also marks it
 * as still served. read() cuts that input into lines and hands them to answer(), which looks
 * widgets up by object name and reads, changes or draws them. Clicks are put off until control is
 * back in the event loop, so their "ok" means accepted, not finished.
 */
#include "tests/support/programs/window_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QValidator>
#include <QWidget>

#include <exception>

namespace kelmor::test {

namespace {

// A command line longer than this is refused and its connection closed.
constexpr qsizetype kDriverLineLimit = 64 * 1024;

// Escapes the value so that it stays on one reply line: a label with "a", a line break and "b"
// comes back as "ok a\nb", with a backslash and an n. An empty value gives a bare "ok".
QByteArray driverOk(const QString& value = QString()) {
    if (value.isEmpty()) return "ok";
    QByteArray out = "ok ";
    // Going byte by byte is enough: in UTF-8 the bytes of a multi-byte character are all 0x80 or
    // above, so none can be taken for a backslash or a line break.
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Line breaks become spaces here, since a reason may carry an exception's text or part of the
// command.
QByteArray driverError(const QString& reason) {
    QByteArray out = "error " + reason.toUtf8();
    out.replace('\n', ' ').replace('\r', ' ');
    return out;
}

// Every widget of that object name in the windows and dialogs: the active modal dialog's first,
// then the active window's, then the rest; shown ones before hidden ones.
QList<QWidget*> widgetsNamed(const QString& name) {
    QList<QWidget*> windows;
    if (QWidget* modal = QApplication::activeModalWidget()) windows.append(modal);
    if (QWidget* active = QApplication::activeWindow()) windows.append(active);
    windows.append(QApplication::topLevelWidgets());
    QList<QWidget*> shown;
    QList<QWidget*> hidden;
    // A window can be listed up to three times (modal, active, top-level), so a widget already
    // taken keeps its first place.
    const auto take = [&](QWidget* w) {
        if (shown.contains(w) || hidden.contains(w)) return;
        (w->isVisible() ? shown : hidden).append(w);
    };
    for (QWidget* window : windows) {
        if (window->objectName() == name) take(window);
        for (QWidget* child : window->findChildren<QWidget*>(name))
            take(child);
    }
    // Being shown outweighs the window order: a shown widget in a background window comes before a
    // hidden one in the modal dialog.
    return shown + hidden;
}

QWidget* widgetNamed(const QString& name) {
    const QList<QWidget*> all = widgetsNamed(name);
    return all.isEmpty() ? nullptr : all.first();
}

// The program's own window: the shown top-level window that has no parent.
QWidget* mainWindowShown() {
    // The exact type Qt::Window leaves out dialogs, popups and tool tips.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !w->parentWidget() && w->windowType() == Qt::Window) return w;
    }
    return QApplication::activeWindow();
}

// The text comes as the widget stores it, so a button's mnemonic mark stays in: "&Save", not
// "Save".
QString shownText(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    return w->accessibleName();
}

// The widget shows the text itself, or a label or button inside it does.
bool showsText(QWidget* w, const QString& text) {
    // The whole text must match, case included. Hidden labels and buttons inside do not count;
    // whether w itself is shown is left to the caller.
    if (shownText(w) == text) return true;
    for (QLabel* label : w->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text) return true;
    for (QAbstractButton* button : w->findChildren<QAbstractButton*>())
        if (button->isVisible() && button->text() == text) return true;
    return false;
}

// The file the grab may write: a ".png" whose folder is the grab folder or lies inside it, links
// resolved; empty with the reason otherwise.
QString grabTarget(const QString& folder, const QString& path, QString& why) {
    if (folder.isEmpty()) {
        why = "grabs are off: KELMOR_TEST_WINDOW_DRIVER_DIR is not set";
        return {};
    }
    const QFileInfo info(path);
    if (!info.isAbsolute() || !path.endsWith(".png", Qt::CaseInsensitive)) {
        why = "the path must be an absolute path of a .png file";
        return {};
    }
    // canonicalFilePath() is empty for a path that does not exist, so both folders must be there
    // already; none is created.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    // The added slash keeps sibling folders out: with root /tmp/shots, /tmp/shots/a passes but
    // /tmp/shots2 does not.
    if (root.isEmpty() || parent.isEmpty() || (parent != root && !parent.startsWith(root + '/'))) {
        why = "the path is not inside the grab folder";
        return {};
    }
    // Only the parent folder was resolved above, so a link in the last place would still lead the
    // write elsewhere.
    if (info.isSymLink()) {
        why = "the path is a link";
        return {};
    }
    return parent + '/' + info.fileName();
}

// Splits "<name> <argument>"; false when there is no space after the name.
bool splitNameArgument(const QString& rest, QString& name, QString& argument) {
    // Only the first space splits, so "note two words" gives "note" and "two words". The argument
    // may be empty: "set note " with its trailing space clears the field.
    const qsizetype space = rest.indexOf(' ');
    if (space <= 0) return false;
    name = rest.left(space);
    argument = rest.mid(space + 1);
    return true;
}

}  // namespace

WindowDriver::WindowDriver(QString grabFolder, QObject* parent)
    : QObject(parent), grabFolder_(std::move(grabFolder)) {
    connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
}

quint16 WindowDriver::listen() {
    // Port 0 lets the system choose a free port; a listening socket has a nonzero one, which
    // leaves 0 to mean failure.
    if (!server_.listen(QHostAddress::LocalHost, 0)) return 0;
    return server_.serverPort();
}

void WindowDriver::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // The entry must exist before data is read, because read() ignores a socket without one.
        pending_.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.remove(socket);
            // The signal can arrive while read() is still writing to this socket, so deletion
            // waits for the event loop.
            socket->deleteLater();
        });
    }
}

void WindowDriver::read(QTcpSocket* socket) {
    if (!pending_.contains(socket)) return;
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    qsizetype end;
    // One chunk may hold several commands or part of one: after "text a\nvis" the first is
    // answered and "vis" waits for more bytes.
    while ((end = buffer.indexOf('\n')) >= 0) {
        QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        if (line.endsWith('\r')) line.chop(1);
        QByteArray reply;
        try {
            reply = answer(line);
        } catch (const std::exception& e) {
            reply = driverError(QString("the command failed: ") + e.what());
        } catch (...) {
            reply = driverError("the command failed");
        }
        socket->write(reply + '\n');
        socket->flush();
        // A write that finds the peer gone drops the connection (and its buffer) at once.
        if (!pending_.contains(socket)) return;
    }
    // Measures what is left without a line end: 65536 bytes may still wait, one more ends the
    // connection.
    if (buffer.size() > kDriverLineLimit) {
        socket->write(driverError("the line is too long").append('\n'));
        socket->flush();
        // With the entry gone, bytes that still arrive during the disconnect are dropped by the
        // check at the top of read().
        pending_.remove(socket);
        socket->disconnectFromHost();
    }
}

QByteArray WindowDriver::answer(const QByteArray& line) {
    const QString text = QString::fromUtf8(line);
    const qsizetype space = text.indexOf(' ');
    const QString verb = space < 0 ? text : text.left(space);
    const QString rest = space < 0 ? QString() : text.mid(space + 1);

    if (verb == "text" || verb == "visible" || verb == "click") {
        if (rest.isEmpty() || rest.contains(' ')) return driverError("usage: " + verb + " <name>");
        QWidget* w = widgetNamed(rest);
        if (!w) return driverError("no widget named " + rest);
        if (verb == "text") return driverOk(shownText(w));
        // A hidden widget is a normal "ok false"; the error is kept for a name that is not found.
        if (verb == "visible") return driverOk(w->isVisible() ? "true" : "false");
        auto* button = qobject_cast<QAbstractButton*>(w);
        if (!button) return driverError(rest + " is not a button");
        if (!button->isVisible()) return driverError(rest + " is not shown");
        // click() does nothing on a disabled button, so without this check the client would get
        // "ok" for no effect.
        if (!button->isEnabled()) return driverError(rest + " is disabled");
        // After the answer: a click may open a dialog and await it.
        QTimer::singleShot(0, button, [target = QPointer<QAbstractButton>(button)] {
            if (target) target->click();
        });
        return driverOk();
    }

    if (verb == "set") {
        QString name, value;
        if (!splitNameArgument(rest, name, value)) return driverError("usage: set <name> <text>");
        QWidget* w = widgetNamed(name);
        if (!w) return driverError("no widget named " + name);
        auto* edit = qobject_cast<QLineEdit*>(w);
        if (!edit) return driverError(name + " is not a text field");
        if (!edit->isEnabled() || edit->isReadOnly()) return driverError(name + " is read-only");
        // What the field would not let a person type is refused, as typing it would be.
        if (const QValidator* validator = edit->validator()) {
            // validate() may change its arguments, so it works on a copy. Intermediate text
            // passes: for a 10 to 99 integer validator, "5" is accepted.
            QString checked = value;
            int position = 0;
            if (validator->validate(checked, position) == QValidator::Invalid)
                return driverError(name + " does not take that text");
        }
        // setText() emits textChanged but not textEdited, so code that listens for textEdited does
        // not run.
        edit->setText(value);
        return driverOk();
    }

    if (verb == "pick") {
        QString name, shown;
        if (!splitNameArgument(rest, name, shown) || shown.isEmpty())
            return driverError("usage: pick <name> <text>");
        // Widgets may share an object name, as rows of a list can; the text they show decides
        // which one is meant.
        const QList<QWidget*> all = widgetsNamed(name);
        if (all.isEmpty()) return driverError("no widget named " + name);
        QWidget* target = nullptr;
        for (QWidget* w : all) {
            if (w->isVisible() && w->isEnabled() && showsText(w, shown)) {
                target = w;
                break;
            }
        }
        if (!target) return driverError("no shown " + name + " shows \"" + shown + "\"");
        QTimer::singleShot(0, target, [w = QPointer<QWidget>(target)] {
            if (!w) return;
            // The events go straight to this widget, not to a child lying under its centre. For a
            // 100 by 40 widget the point is (50, 20).
            const QPointF centre = QRectF(w->rect()).center();
            const QPointF global = w->mapToGlobal(centre);
            QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w, &press);
            // Handling the press may delete the widget, so the pointer is checked again before the
            // release.
            if (!w) return;
            QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(w, &release);
        });
        return driverOk();
    }

    if (verb == "grab") {
        QString name, path;
        if (!splitNameArgument(rest, name, path) || path.isEmpty())
            return driverError("usage: grab <name|window> <path.png>");
        QString why;
        const QString file = grabTarget(grabFolder_, path, why);
        if (file.isEmpty()) return driverError(why);
        // "window" is reserved here, so a widget with that object name cannot be grabbed by it.
        QWidget* w = name == "window" ? mainWindowShown() : widgetNamed(name);
        if (!w) return driverError("no widget named " + name);
        if (!w->isVisible()) return driverError(name + " is not shown");
        if (!w->grab().save(file, "PNG")) return driverError("cannot write " + file);
        // The reply carries the resolved path, which differs from the one asked for when a folder
        // in it is a link.
        return driverOk(file);
    }

    return driverError("unknown command \"" + verb + "\" (text, set, click, pick, visible, grab)");
}

}  // namespace kelmor::test
