// A clock that says what the test tells it to.
#pragma once

#include "core/utils/clock.h"

namespace kelmor::test {

class FixedClock final : public Clock {
public:
    explicit FixedClock(DateTime at) : at_(at) {}
    DateTime now() const override { return at_; }
    void set(DateTime at) { at_ = at; }

private:
    DateTime at_;
};

}  // namespace kelmor::test
