// The card that clears the local data: it asks first, then runs the guarded clear, and tells the
// operator how it went while the card is still shown.
#pragma once

#include "server/ui/guarded_actions.h"
#include "server/ui/section.h"

#include <QCoroTask>

class QLabel;
class QPushButton;

namespace kelmor::ui {

class SectionCard;
class StatusBadge;

class ClearDataCard : public Section {
    Q_OBJECT
public:
    explicit ClearDataCard(DangerousActions actions, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    SectionCard* card() const { return card_; }
    QPushButton* clearButton() const { return button_; }
    // Without a signed-in profile the clear is disabled, its tooltip saying why.
    void setSignedIn(bool signedIn);
    // The failure of the last clear, hidden while there is none.
    StatusBadge* errorBadge() const { return error_; }

    // What the button runs: the question, then the guarded clear; true when the data was cleared.
    QCoro::Task<bool> confirmAndClear();
    // Another change of the section that holds the card runs: the clear waits for it.
    void setExternallyBusy(bool busy);

signals:
    // The clear runs (true) or is over (false).
    void busyChanged(bool busy);
    // The data was cleared and the card is still shown.
    void cleared();

private:
    void setBusy(bool busy);

    DangerousActions actions_;
    SectionCard* card_;
    QLabel* text_;
    QPushButton* button_;
    StatusBadge* error_;
    bool signedIn_ = true;
    bool busy_ = false;
    bool externallyBusy_ = false;
};

}  // namespace kelmor::ui
