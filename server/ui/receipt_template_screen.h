// The receipt template editor of the monitoring window: for the bill, the sales receipt and the
// kitchen ticket, which sections print, in which order and style, with a live preview beside the
// list and the receipt settings cards above it. Its texts are fixed Uzbek (Latin script).
#pragma once

#include "printing/src/template/receipt_template_notifier.h"
#include "server/ui/receipt_preview.h"
#include "server/ui/receipt_settings_cards.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace kelmor {

class FooterLogoNotifier;

namespace ui {

class SectionCard;

struct ReceiptEditorSources {
    // Makes the editor state over the template store and loads the receipt template with the
    // tax flag of the moment. A failure is shown in place of the editor.
    std::function<QCoro::Task<std::shared_ptr<ReceiptTemplateNotifier>>()> prepare;
    // The footer picture service; the footer card is disabled when it cannot be had.
    std::function<QCoro::Task<std::shared_ptr<FooterLogoNotifier>>()> footerLogo;
    ReceiptPreviewSources preview;
    ReceiptSettingsSources settings;
    // Opens the printer stress test over the window; no button without it.
    std::function<void(QWidget* parent)> openStressTest;
};

// The title the editor shows for a section id; an unknown id is shown as it is.
QString sectionDisplayName(const std::string& id);

// Where the body puts the section list and the preview side by side (3:2) instead of one above
// the other.
inline constexpr int kReceiptEditorSideBySideWidth = 900;
// The editor page's margin in the window, as the other sections have.
inline constexpr int kReceiptEditorPageMargin = 16;

// One row of the section list: drag handle, the switch (a locked tick for a fiscal section), the
// title and the section's controls.
class ReceiptSectionRow : public QWidget {
    Q_OBJECT
public:
    ReceiptSectionRow(ReceiptTemplateNotifier& notifier, const ReceiptSectionConfig& section,
                      bool fiscal, QWidget* parent = nullptr);

    const std::string& sectionId() const { return id_; }
    // The row's place in the list the operator sees; its drag handle reports it.
    void setListPosition(int position) { listPosition_ = position; }
    int listPosition() const { return listPosition_; }
    // Shows the section's current values; a field the operator is typing in keeps its cursor
    // unless the state corrected the text.
    void showSection(const ReceiptSectionConfig& section);

    QCheckBox* enabledBox() const { return enabled_; }
    QLabel* title() const { return title_; }
    QWidget* handle() const { return handle_; }
    QLineEdit* thanksField() const { return thanks_; }
    QLineEdit* rangeFromField() const { return rangeFrom_; }
    QLineEdit* rangeToField() const { return rangeTo_; }
    QAbstractButton* spaceMinus() const { return spaceMinus_; }
    QAbstractButton* spacePlus() const { return spacePlus_; }
    QLabel* spaceValue() const { return spaceValue_; }
    QComboBox* dividerPicker() const { return divider_; }
    QAbstractButton* sizeChoice(ReceiptSectionSize size) const;
    QAbstractButton* alignChoice(ReceiptAlign align) const;
    QAbstractButton* boldChip() const { return bold_; }

private:
    QPointer<ReceiptTemplateNotifier> notifier_;
    std::string id_;
    bool fiscal_;
    int listPosition_ = -1;
    QWidget* handle_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QLabel* title_ = nullptr;
    std::vector<QAbstractButton*> sizes_;
    std::vector<QAbstractButton*> aligns_;
    QAbstractButton* bold_ = nullptr;
    QLineEdit* thanks_ = nullptr;
    QLineEdit* rangeFrom_ = nullptr;
    QLineEdit* rangeTo_ = nullptr;
    QAbstractButton* spaceMinus_ = nullptr;
    QAbstractButton* spacePlus_ = nullptr;
    QLabel* spaceValue_ = nullptr;
    QComboBox* divider_ = nullptr;
    QAbstractButton* itemSpaceMinus_ = nullptr;
    QAbstractButton* itemSpacePlus_ = nullptr;
    QLabel* itemSpaceValue_ = nullptr;
    QComboBox* itemDivider_ = nullptr;
};

class ReceiptTemplateScreen : public QWidget {
    Q_OBJECT
public:
    ReceiptTemplateScreen(std::shared_ptr<ReceiptTemplateNotifier> notifier,
                          ReceiptEditorSources sources, QWidget* parent = nullptr);

    ReceiptTemplateNotifier& notifier() const { return *notifier_; }
    QTabBar* tabs() const { return tabs_; }
    QPushButton* saveButton() const { return save_; }
    QToolButton* resetButton() const { return reset_; }
    QAbstractButton* stressTestButton() const { return stress_; }
    SectionCard* sectionCard() const { return sectionCard_; }
    ReceiptPreview* preview() const { return preview_; }
    PreReceiptEnabledCard* preReceiptCard() const { return preReceiptCard_; }
    ShopPhoneCard* shopPhoneCard() const { return shopPhoneCard_; }
    FooterLogoCard* footerLogoCard() const { return footerLogoCard_; }
    // The rows in list order, and the template positions of the listed sections.
    const std::vector<ReceiptSectionRow*>& rows() const { return rows_; }
    const std::vector<int>& visiblePositions() const { return visible_; }
    ReceiptSectionRow* row(const std::string& id) const;
    bool sideBySide() const;
    bool saving() const { return saving_; }

    // A drop of the row at oldIndex at the list position newIndex (0..rows, rows = below the
    // last), as the drag handle reports it.
    void dropRow(int oldIndex, int newIndex);
    QCoro::Task<void> save();
    // Asks first; resets only on "Qaytarish".
    QCoro::Task<void> confirmReset();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showState();
    void showCardsOfTab();
    void rebuildRows();
    void arrange();
    void onTabChanged(int index);
    QCoro::Task<void> loadTab(PrintJobType type, bool tax);
    void showSaving();

    std::shared_ptr<ReceiptTemplateNotifier> notifier_;
    ReceiptEditorSources sources_;
    QTabBar* tabs_;
    QPushButton* save_;
    QToolButton* reset_;
    QAbstractButton* stress_ = nullptr;
    QWidget* body_;
    QBoxLayout* split_;
    SectionCard* sectionCard_;
    QWidget* rowsHost_;
    QVBoxLayout* rowsColumn_;
    ReceiptPreview* preview_;
    PreReceiptEnabledCard* preReceiptCard_;
    ShopPhoneCard* shopPhoneCard_;
    FooterLogoCard* footerLogoCard_;
    std::vector<ReceiptSectionRow*> rows_;
    std::vector<int> visible_;
    bool saving_ = false;
};

// What the rail shows for the receipt settings: a spinner while the editor is prepared, then the
// editor, or "Xatolik: " and the reason when it could not be prepared. One preparation per host.
class ReceiptTemplateHost : public QWidget {
    Q_OBJECT
public:
    explicit ReceiptTemplateHost(ReceiptEditorSources sources, QWidget* parent = nullptr);

    ReceiptTemplateScreen* screen() const { return screen_; }
    QLabel* failure() const { return failure_; }
    bool preparing() const { return preparing_; }

private:
    QCoro::Task<void> prepare();

    ReceiptEditorSources sources_;
    QStackedLayout* stack_;
    QLabel* failure_;
    ReceiptTemplateScreen* screen_ = nullptr;
    bool preparing_ = true;
};

}  // namespace ui
}  // namespace kelmor
