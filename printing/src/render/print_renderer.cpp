/*
 * Runs render inside a coroutine whose by-value parameters stay alive until it ends.
 */
#include "printing/src/render/print_renderer.h"

namespace kelmor {

QCoro::Task<QByteArray>
PrintRenderer::renderAsync(PrintJob job, std::optional<ReceiptTemplate> receiptTemplate) const {
    co_return render(job, receiptTemplate ? &*receiptTemplate : nullptr);
}

}  // namespace kelmor
