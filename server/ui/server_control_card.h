// The card that stops the server: one line saying what stopping means and the red button,
// which asks first and then runs the graceful shutdown (the process ends with it).
#pragma once

#include "server/ui/section.h"

#include <QCoroTask>

#include <functional>

class QLabel;
class QPushButton;

namespace kelmor::ui {

class SectionCard;

class ServerControlCard : public Section {
    Q_OBJECT
public:
    // `stop` awaits the shutdown and ends the process; it returns only when that failed.
    explicit ServerControlCard(std::function<QCoro::Task<void>()> stop, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    SectionCard* card() const { return card_; }
    QPushButton* stopButton() const { return stop_; }

    // The question, then the stop on yes; true when the stop was run.
    QCoro::Task<bool> confirmAndStop();

private:
    std::function<QCoro::Task<void>()> stopAction_;
    const ServerLocalizations* texts_;
    SectionCard* card_;
    QLabel* text_;
    QPushButton* stop_;
};

}  // namespace kelmor::ui
