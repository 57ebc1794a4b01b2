/*
 * Holds the template being edited and carries it between the store and the editor. A load fetches
 * the stored template, repairs it against the catalogue and publishes it; each edit copies the
 * current template, changes the copy and publishes that through one setter, which emits the change
 * signal. Saving and resetting go to the store as coroutines, and code that resumes after a wait
 * first checks that the object still exists before touching it. State changes must happen on the
 * event loop thread.
 */
#include "printing/src/template/receipt_template_notifier.h"

#include "core/utils/text.h"
#include "core/utils/thread_checks.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/receipt_template_store.h"

#include <QPointer>

#include <algorithm>

namespace kelmor {

namespace {

// The same range that reading from JSON enforces, so an edited value survives a save and a load: 5
// becomes 3, -2 becomes 0.
int spacingWithinRange(int lines) {
    return std::clamp(lines, 0, 3);
}

}  // namespace

// The first state is set directly, without the change signal, as nobody can be connected yet.
ReceiptTemplateNotifier::ReceiptTemplateNotifier(
    std::shared_ptr<PersistentReceiptTemplateStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)), state_{PrintJobType::receipt,
                                                        ReceiptTemplateCatalog::defaultTemplate(
                                                            PrintJobType::receipt),
                                                        true} {}

// The new state is in place before the signal, so a slot that calls state() sees it. There is no
// comparison with the old state.
void ReceiptTemplateNotifier::setState(ReceiptTemplateState next) {
    assertOnEventLoop();
    state_ = std::move(next);
    emit changed();
}

QCoro::Task<void> ReceiptTemplateNotifier::loadFor(PrintJobType type, bool taxIntegrationEnabled) {
    // The object can be destroyed while a wait is pending. The guarded pointer shows that
    // afterwards, and the local shared pointer below keeps the store alive until the coroutine
    // ends.
    QPointer<ReceiptTemplateNotifier> self(this);
    // Each load takes the next number before its first wait, so a later call makes this one
    // outdated.
    const std::uint64_t generation = ++loadGeneration_;
    std::shared_ptr<PersistentReceiptTemplateStore> store = store_;
    QCoro::Task<std::optional<ReceiptTemplate>> loading = store->load(type);
    std::optional<ReceiptTemplate> stored = co_await std::move(loading);
    ReceiptTemplate working;
    if (!stored) {
        // The default is only shown, not stored, so the store stays empty until a save.
        working = ReceiptTemplateCatalog::defaultTemplate(type);
    } else {
        working = ReceiptTemplateCatalog::reconcile(*stored, type);
        // A repaired template is stored at once, so printing and the editor read the same.
        if (!(working == *stored)) {
            QCoro::Task<void> saving = store->save(working);
            // A failed save throws from here, before the state is touched.
            co_await std::move(saving);
        }
    }
    // The pointer is tested first because loadGeneration_ is a member. If load 1 finishes after
    // load 2 has started, 1 differs from 2 and its result is discarded.
    if (!self || generation != loadGeneration_) co_return;
    setState({type, std::move(working), taxIntegrationEnabled});
}

// Applies the change to every section with the id, so repeated ids stay alike. An unknown id
// alters nothing but still emits the signal.
void ReceiptTemplateNotifier::updateSection(
    const std::string& id,
    const std::function<ReceiptSectionConfig(ReceiptSectionConfig)>& change) {
    ReceiptTemplate next = state_.receiptTemplate;
    for (ReceiptSectionConfig& section : next.sections) {
        if (section.id == id) section = change(section);
    }
    setState(state_.copyWith(std::move(next)));
}

void ReceiptTemplateNotifier::toggle(const std::string& id, bool enabled) {
    // Asks the catalogue, not the section's own locked flag, and returns before the setter, so a
    // refused toggle emits no signal.
    if (ReceiptTemplateCatalog::isFiscal(state_.type, id)) return;
    updateSection(id, [enabled](ReceiptSectionConfig s) {
        s.enabled = enabled;
        return s;
    });
}

void ReceiptTemplateNotifier::setSize(const std::string& id, ReceiptSectionSize size) {
    updateSection(id, [size](ReceiptSectionConfig s) {
        s.size = size;
        return s;
    });
}

void ReceiptTemplateNotifier::setAlign(const std::string& id, ReceiptAlign align) {
    updateSection(id, [align](ReceiptSectionConfig s) {
        s.align = align;
        return s;
    });
}

void ReceiptTemplateNotifier::setBold(const std::string& id, bool bold) {
    updateSection(id, [bold](ReceiptSectionConfig s) {
        s.bold = bold;
        return s;
    });
}

void ReceiptTemplateNotifier::setSpaceAfter(const std::string& id, int lines) {
    updateSection(id, [lines](ReceiptSectionConfig s) {
        s.spaceAfter = spacingWithinRange(lines);
        return s;
    });
}

void ReceiptTemplateNotifier::setDividerAfter(const std::string& id, ReceiptDivider divider) {
    updateSection(id, [divider](ReceiptSectionConfig s) {
        s.dividerAfter = divider;
        return s;
    });
}

void ReceiptTemplateNotifier::setItemSpaceAfter(const std::string& id, int lines) {
    updateSection(id, [lines](ReceiptSectionConfig s) {
        s.itemSpaceAfter = spacingWithinRange(lines);
        return s;
    });
}

void ReceiptTemplateNotifier::setItemDivider(const std::string& id, ReceiptDivider divider) {
    updateSection(id, [divider](ReceiptSectionConfig s) {
        s.itemDivider = divider;
        return s;
    });
}

void ReceiptTemplateNotifier::setThanksText(std::optional<std::string> text) {
    // Trimming serves only this test: "  " clears the text, while " Thank you " keeps its blanks.
    if (text && trimWhitespace(*text).empty()) text.reset();
    // Capturing by reference works because updateSection calls the function before it returns and
    // does not keep it. The text is copied, not moved, since more than one section may match.
    updateSection("thanks", [&text](ReceiptSectionConfig s) {
        s.text = text;
        return s;
    });
}

void ReceiptTemplateNotifier::setSplitRangeFrom(std::optional<std::int64_t> count) {
    // The kitchen ticket's catalogue has no such section, so there this edit only emits the
    // signal.
    updateSection("split_table", [count](ReceiptSectionConfig s) {
        s.rangeFrom = count;
        return s;
    });
}

void ReceiptTemplateNotifier::setSplitRangeTo(std::optional<std::int64_t> count) {
    updateSection("split_table", [count](ReceiptSectionConfig s) {
        s.rangeTo = count;
        return s;
    });
}

void ReceiptTemplateNotifier::reorder(int from, int to) {
    std::vector<ReceiptSectionConfig> sections = state_.receiptTemplate.sections;
    const int count = static_cast<int>(sections.size());
    // Also covers an empty list, where no position is valid. Only the local copy exists so far, so
    // returning leaves the state and its listeners alone.
    if (from < 0 || from >= count || to < 0 || to >= count) return;
    ReceiptSectionConfig moved = std::move(sections[static_cast<std::size_t>(from)]);
    sections.erase(sections.begin() + from);
    // The target counts in the list after the removal: moving 0 to 2 in a, b, c, d gives b, c, a,
    // d. The largest allowed target equals the shortened size and appends.
    sections.insert(sections.begin() + to, std::move(moved));
    // Printing follows the order values, so they must be rewritten to match the new positions.
    for (std::size_t i = 0; i < sections.size(); ++i)
        sections[i].order = static_cast<std::int64_t>(i);
    ReceiptTemplate next = state_.receiptTemplate;
    next.sections = std::move(sections);
    setState(state_.copyWith(std::move(next)));
}

QCoro::Task<void> ReceiptTemplateNotifier::saveChanges() {
    std::shared_ptr<PersistentReceiptTemplateStore> store = store_;
    // Copied before the first wait, so later edits do not slip into this save. Nothing after the
    // wait uses the object, which is why no guard is needed.
    ReceiptTemplate working = state_.receiptTemplate;
    QCoro::Task<void> saving = store->save(std::move(working));
    co_await std::move(saving);
}

QCoro::Task<void> ReceiptTemplateNotifier::resetToDefault() {
    QPointer<ReceiptTemplateNotifier> self(this);
    std::shared_ptr<PersistentReceiptTemplateStore> store = store_;
    // Type and tax flag are read before the wait, since another load could change the state
    // meanwhile and the reload must be for the type that was removed.
    const PrintJobType type = state_.type;
    const bool tax = state_.taxIntegrationEnabled;
    QCoro::Task<void> removing = store->reset(type);
    co_await std::move(removing);
    if (!self) co_return;
    QCoro::Task<void> loading = loadFor(type, tax);
    co_await std::move(loading);
}

// Takes visible {0, 2, 5} of 7 sections. Dropping row 0 at 2 aims at section 5 and gives the move
// 0 to 4; dropping it at 3, below the last row, gives 0 to 6; dragging row 2 to 0 gives 5 to 0.
std::optional<std::pair<int, int>> reorderForVisibleDrop(const std::vector<int>& visible,
                                                         int oldIndex, int newIndex,
                                                         int sectionCount) {
    const int shown = static_cast<int>(visible.size());
    if (oldIndex < 0 || oldIndex >= shown || newIndex < 0 || newIndex > shown) return std::nullopt;
    const int from = visible[static_cast<std::size_t>(oldIndex)];
    std::vector<int> rest = visible;
    rest.erase(rest.begin() + oldIndex);
    // The drop index still counts the dragged row, so a downward drop shifts by one once that row
    // is taken out.
    if (oldIndex < newIndex) --newIndex;
    const int target = newIndex < static_cast<int>(rest.size())
                           ? rest[static_cast<std::size_t>(newIndex)]
                           : sectionCount;
    // The result is meant for reorder, whose target counts without the moved section; a target
    // behind it therefore moves up by one.
    return std::pair{from, from < target ? target - 1 : target};
}

}  // namespace kelmor
