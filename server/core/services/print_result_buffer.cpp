#include "server/core/services/print_result_buffer.h"

#include "core/utils/date_time.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "server/core/services/event_bus.h"

namespace kelmor {

namespace {
const Logger kPrintResultBufferLog{"print_result_buffer"};
}  // namespace

PrintResultBuffer::PrintResultBuffer(QObject* parent) : QObject(parent) {}

QMetaObject::Connection PrintResultBuffer::attach(EventBus& bus) {
    return bus.listen(this, [this](const WsMessage& message) {
        if (message.type != wireName(WsEventType::printStatus) || !message.payload) return;
        OrderedJson result = *message.payload;
        result["at"] = DateTime::now().toIsoString();
        add(std::move(result));
    });
}

void PrintResultBuffer::add(OrderedJson result) {
    assertOnEventLoop();
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(std::move(result));
    if (!disposed_) Q_EMIT resultAdded(queue_.back());
}

void PrintResultBuffer::logListenerFailure() noexcept {
    kPrintResultBufferLog.severe("a listener of print results failed", currentExceptionText());
}

void PrintResultBuffer::dispose() {
    disposed_ = true;
    queue_.clear();
}

}  // namespace kelmor
