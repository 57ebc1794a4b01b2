// The argument error of the mappers: an input that no retry can ever turn into a request or a
// record (an unknown status word, a payload without its key, a shift closed without counted
// cash). The outbox pusher parks such an entry in the dead letters at once; a payload value of
// the wrong JSON kind raises DecodingError instead, which the pusher retries.
#pragma once

#include <stdexcept>

namespace kelmor {

class MapperRefusal : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace kelmor
