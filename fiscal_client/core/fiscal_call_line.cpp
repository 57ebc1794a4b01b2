/*
 * Lets callers through one at a time. take() either claims an idle line at once or queues a ticket
 * and suspends until pass() grants it. The end of a Turn, or the loss of a ticket that was granted
 * but not taken, calls pass(), which grants the next live ticket. busy_ stays set during that
 * handover and clears only when no live ticket is left, so a newcomer cannot slip in between.
 */
#include "fiscal_client/core/fiscal_call_line.h"

#include <QCoroSignal>

#include <utility>

namespace kelmor {

FiscalCallTicket::~FiscalCallTicket() {
    // Let in and gone before it could take the turn: the next caller takes it.
    if (given_ && !taken_) {
        if (const std::shared_ptr<FiscalCallLine> line = line_.lock()) line->pass();
    }
}

FiscalCallLine::Turn& FiscalCallLine::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // The turn held so far must end first; overwriting line_ alone would drop it without
        // letting the next caller in.
        end();
        line_ = std::move(other.line_);
    }
    return *this;
}

FiscalCallLine::Turn::~Turn() {
    end();
}

void FiscalCallLine::Turn::end() {
    if (const std::shared_ptr<FiscalCallLine> line = std::exchange(line_, nullptr)) line->pass();
}

QCoro::Task<FiscalCallLine::Turn> FiscalCallLine::take() {
    std::shared_ptr<FiscalCallLine> self = shared_from_this();
    if (!busy_) {
        busy_ = true;
        co_return Turn(std::move(self));
    }
    // The suspended coroutine owns the ticket, so destroying the coroutine expires the weak entry
    // in the queue.
    const auto ticket = std::make_shared<FiscalCallTicket>();
    ticket->line_ = self;
    queue_.push_back(ticket);
    co_await qCoro(ticket.get(), &FiscalCallTicket::granted);
    ticket->taken_ = true;
    co_return Turn(std::move(self));
}

std::size_t FiscalCallLine::waiting() const {
    std::size_t live = 0;
    for (const std::weak_ptr<FiscalCallTicket>& ticket : queue_) {
        if (!ticket.expired()) ++live;
    }
    return live;
}

void FiscalCallLine::pass() {
    while (!queue_.empty()) {
        const std::shared_ptr<FiscalCallTicket> next = queue_.front().lock();
        queue_.pop_front();
        if (!next) continue;
        // Set before the signal is queued: if the ticket dies before delivery, its destructor sees
        // given_ without taken_ and passes the turn on.
        next->given_ = true;
        QMetaObject::invokeMethod(
            next.get(), [ticket = next.get()] { emit ticket->granted(); }, Qt::QueuedConnection);
        return;
    }
    busy_ = false;
}

}  // namespace kelmor
