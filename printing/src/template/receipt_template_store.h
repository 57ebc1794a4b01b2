// Where the operator's layout of each document type is kept: one JSON text per type in the
// platform preferences store. Printing works without any stored template (the catalogue
// defaults apply), so a missing or damaged entry is never an error.
#pragma once

#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class Preferences;

// What printing needs: the stored template of a document type, or none.
class ReceiptTemplateStore {
public:
    virtual ~ReceiptTemplateStore() = default;
    virtual QCoro::Task<std::optional<ReceiptTemplate>> load(PrintJobType type) = 0;
};

// Reads every entry again on each load and keeps no copy, so a template the editor saves is
// used by the next print job.
class PersistentReceiptTemplateStore final : public ReceiptTemplateStore {
public:
    explicit PersistentReceiptTemplateStore(std::shared_ptr<Preferences> preferences);

    // The template as stored, never reconciled with the catalogue and never written back: only
    // the editor stores templates. None for no entry and for an entry that does not read as a
    // template (not JSON, not an object, an unreadable section); such an entry stays as it is
    // until a save or reset replaces it.
    QCoro::Task<std::optional<ReceiptTemplate>> load(PrintJobType type) override;

    // Writes the template's JSON under the key of its own type. Failures of the preferences
    // store reach the caller.
    QCoro::Task<void> save(ReceiptTemplate receiptTemplate);

    // Removes the type's entry; the next load gives none.
    QCoro::Task<void> reset(PrintJobType type);

    // "receipt_template:" and the type's member name ("receipt_template:preReceipt").
    static std::string templateKey(PrintJobType type);

private:
    std::shared_ptr<Preferences> preferences_;
};

}  // namespace kelmor
