// One page of a paged cloud list, read from whichever envelope the cloud answered with
// ("content" with Spring-style paging values, "data"."items" with a "pagination" object, a
// bare list, ...). Items that do not read are skipped, counted and logged instead of failing
// the page.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kelmor {

// The paging values of an envelope, with the defaults of a page that names none.
struct PageShape {
    std::int64_t totalPages = 1;
    std::int64_t size = 0;    // the page size; the raw item count when the envelope names none
    std::int64_t number = 0;  // the page index, as the cloud counts
    std::int64_t skipped = 0;
};

namespace detail {
// Hands every object item of the envelope to `readItem`; an item that is not an object, or
// whose read throws, is skipped with a WARNING on logger "PageResponse". Throws DecodingError
// when a paging value is not a number.
PageShape readPageEnvelope(const OrderedJson& envelope,
                           const std::function<void(const OrderedJson&)>& readItem);
}  // namespace detail

template <class T> struct PageResponse {
    std::vector<T> content;
    std::int64_t totalPages = 1;
    std::int64_t size = 0;
    std::int64_t number = 0;
    std::int64_t skipped = 0;  // raw items that were not read

    // `read` turns one item object into a T, throwing when it cannot.
    template <class Read> static PageResponse fromJson(const OrderedJson& envelope, Read read) {
        PageResponse page;
        const PageShape shape = detail::readPageEnvelope(
            envelope, [&](const OrderedJson& item) { page.content.push_back(read(item)); });
        page.totalPages = shape.totalPages;
        page.size = shape.size;
        page.number = shape.number;
        page.skipped = shape.skipped;
        return page;
    }
};

}  // namespace kelmor
