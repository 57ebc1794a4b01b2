// The working copy of one document type's receipt template while the operator edits it: loaded
// through the template store (repaired to the catalogue on the way), changed in memory by every
// edit, and written back only on save or reset. Printing never reads it; renderers read the
// stored templates.
#pragma once

#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"

#include <QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

class PersistentReceiptTemplateStore;

struct ReceiptTemplateState {
    PrintJobType type = PrintJobType::receipt;
    ReceiptTemplate receiptTemplate;
    // The tenant's tax integration as read when the editor opened; fiscal sections are hidden
    // and the preview leaves fiscal data out while it is off.
    bool taxIntegrationEnabled = true;

    bool operator==(const ReceiptTemplateState&) const = default;

    ReceiptTemplateState copyWith(ReceiptTemplate other) const {
        return {type, std::move(other), taxIntegrationEnabled};
    }
};

class ReceiptTemplateNotifier : public QObject {
    Q_OBJECT
public:
    // Starts on the catalogue's receipt template; reads nothing until loadFor.
    explicit ReceiptTemplateNotifier(std::shared_ptr<PersistentReceiptTemplateStore> store,
                                     QObject* parent = nullptr);

    const ReceiptTemplateState& state() const { return state_; }

    // The stored template of the type (the catalogue default when none or unreadable). A stored
    // template whose section ids differ from the catalogue's is repaired and written back before
    // the state changes. A store failure leaves the state as it was and reaches the caller. When
    // loads overlap, the one started last decides the state.
    QCoro::Task<void> loadFor(PrintJobType type, bool taxIntegrationEnabled);

    // Edits: each replaces the working copy and notifies, also when nothing changed; none of
    // them stores anything. Fiscal sections of the current type cannot be switched off or on.
    void toggle(const std::string& id, bool enabled);
    void setSize(const std::string& id, ReceiptSectionSize size);
    void setAlign(const std::string& id, ReceiptAlign align);
    void setBold(const std::string& id, bool bold);
    void setSpaceAfter(const std::string& id, int lines);  // kept within 0..3
    void setDividerAfter(const std::string& id, ReceiptDivider divider);
    void setItemSpaceAfter(const std::string& id, int lines);  // kept within 0..3
    void setItemDivider(const std::string& id, ReceiptDivider divider);
    // Of the section "thanks": none, or a text blank after trimming, clears it; any other is
    // kept exactly as typed.
    void setThanksText(std::optional<std::string> text);
    // Of the section "split_table": none clears the bound.
    void setSplitRangeFrom(std::optional<std::int64_t> count);
    void setSplitRangeTo(std::optional<std::int64_t> count);
    // Moves the section at `from` to `to` of the list without it; orders become 0..n-1.
    // Positions outside the list change nothing.
    void reorder(int from, int to);

    // Stores the working copy as it is when called; no notification.
    QCoro::Task<void> saveChanges();
    // Removes the stored template of the current type and loads again (the catalogue default,
    // not stored until a save). A failed removal does not load.
    QCoro::Task<void> resetToDefault();

signals:
    void changed();

private:
    void setState(ReceiptTemplateState next);
    void updateSection(const std::string& id,
                       const std::function<ReceiptSectionConfig(ReceiptSectionConfig)>& change);

    std::shared_ptr<PersistentReceiptTemplateStore> store_;
    ReceiptTemplateState state_;
    std::uint64_t loadGeneration_ = 0;
};

// How a drop in the list the operator sees (fiscal sections may be hidden) becomes a move in the
// whole template: `visible` holds the template positions of the listed sections in order,
// `oldIndex` and `newIndex` are positions in that list as the drop reports them (newIndex may
// be visible.size(), below the last row). The section lands directly before the listed section
// that follows the drop point, or at the template's very end when dropped below the last row.
// None when the indexes are outside the list.
std::optional<std::pair<int, int>> reorderForVisibleDrop(const std::vector<int>& visible,
                                                         int oldIndex, int newIndex,
                                                         int sectionCount);

}  // namespace kelmor
