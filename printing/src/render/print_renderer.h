// Turns a print job, with the stored template of its document type, into the bytes one printer
// takes. Rendering is pure: it reads the job and the template and never touches a printer.
#pragma once

#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"

#include <QByteArray>
#include <QCoroTask>

#include <optional>

namespace kelmor {

class PrintRenderer {
public:
    virtual ~PrintRenderer() = default;

    // `receiptTemplate` may be null: the catalogue defaults apply. Throws when a payload value
    // has the wrong kind; nothing of such a job is printed.
    virtual QByteArray render(const PrintJob& job,
                              const ReceiptTemplate* receiptTemplate) const = 0;

    // The same bytes as a task: the form the print dispatcher awaits.
    virtual QCoro::Task<QByteArray>
    renderAsync(PrintJob job, std::optional<ReceiptTemplate> receiptTemplate) const;
};

}  // namespace kelmor
