// The part of the outbox drainer that the operator's dangerous actions need: while it is paused
// its timer ticks push nothing, so no entry leaves between the safety check and the wipe.
#pragma once

namespace kelmor {

class PausableDrainer {
public:
    virtual ~PausableDrainer() = default;
    virtual bool paused() const = 0;
    virtual void setPaused(bool paused) = 0;
};

}  // namespace kelmor
