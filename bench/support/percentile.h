// The value below which the given fraction of the samples lie (0.5: the median), by rank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelmor::bench {

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

}  // namespace kelmor::bench
