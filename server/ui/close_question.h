// Closing the main window stops the whole server, so it asks first, with the stop button's
// question: yes runs the stop (the graceful shutdown, then the process ends), no keeps the
// server and its window running. Signals still stop the server without asking.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace kelmor {

class ServerLocalizations;

namespace ui {

class CloseQuestion : public QObject {
    Q_OBJECT
public:
    // Watches `window`'s close; `stop` runs once, on the first yes.
    CloseQuestion(QWidget* window, std::function<const ServerLocalizations&()> texts,
                  std::function<void()> stop);

    bool asking() const { return asking_; }
    bool stopping() const { return stopping_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> ask();

    QPointer<QWidget> window_;
    std::function<const ServerLocalizations&()> texts_;
    std::function<void()> stop_;
    bool asking_ = false;
    bool stopping_ = false;
};

}  // namespace ui
}  // namespace kelmor
