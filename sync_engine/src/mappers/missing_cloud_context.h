// What a write needs from the cloud side is not known yet: a payment or order stored while no
// cashier session was open has none to be booked under until one opens. Unlike MapperRefusal
// this heals by itself, so the outbox pusher defers such an entry and tries again; it never
// parks it in the dead letters, which would leave money the cloud never learns of.
#pragma once

#include <stdexcept>

namespace kelmor {

class MissingCloudContext : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kelmor
