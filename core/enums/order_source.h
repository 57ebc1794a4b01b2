// Where an order was placed: the branch's own terminals or one of the outside channels.
// A record without a source reads as `own`.
#pragma once

#include "core/enums/enum_traits.h"

namespace kelmor {

KELMOR_ENUM(OrderSource, own, uzumTezkor, telegram, yandexEats);

// The delivery aggregators among the channels.
inline bool isAggregatorSource(OrderSource source) {
    return source == OrderSource::uzumTezkor || source == OrderSource::yandexEats;
}

}  // namespace kelmor
