// The settings card that decides whether fiscal receipts are mandatory, and that shows a block
// set by a fault of the fiscal module with the one manual way to lift it.
#pragma once

#include "server/core/ports/fiscal_block.h"
#include "server/ui/section.h"
#include "server/ui/section_watch.h"

#include <QCoroTask>

#include <functional>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

namespace kelmor::ui {

class SectionCard;

struct FiscalMandatorySources {
    // The tax integration is on: only then is the card shown.
    std::function<bool()> taxIntegration;
    SectionWatch watchTaxIntegration;
    // The block as it stands (none while the block state is not built yet), and its changes.
    std::function<std::optional<FiscalBlockStatus>()> blockStatus;
    SectionWatch watchBlock;
    // Removes the kept module-fault block, then lifts it.
    std::function<QCoro::Task<void>()> clearBlock;
};

class FiscalMandatoryCard : public Section {
    Q_OBJECT
public:
    // `change` is called with the switch's new value; the switch itself always shows `stored`.
    FiscalMandatoryCard(FiscalMandatorySources sources, std::function<void(bool)> change,
                        QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;
    // The stored setting (on while the configuration is not loaded) and the section's busy flag.
    void setMandatory(bool on);
    void setBusy(bool busy);
    // Shows the block box while the module-fault block holds.
    void showBlock();

    QCheckBox* mandatorySwitch() const { return switch_; }
    QFrame* blockBox() const { return box_; }
    QPushButton* clearButton() const { return clear_; }

    // The clear button: asks (repeating the fault), then lifts the block; true when lifted.
    QCoro::Task<bool> confirmAndClear();

signals:
    void blockCleared();

private:
    FiscalMandatorySources sources_;
    std::function<void(bool)> change_;
    const ServerLocalizations* texts_ = nullptr;
    bool mandatory_ = true;
    SectionCard* card_;
    QLabel* switchTitle_;
    QLabel* switchSubtitle_;
    QCheckBox* switch_;
    QFrame* box_;
    QLabel* boxTitle_;
    QLabel* boxError_;
    QLabel* boxTime_;
    QPushButton* clear_;
};

}  // namespace kelmor::ui
