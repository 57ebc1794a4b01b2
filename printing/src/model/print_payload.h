// The document data of a print job: a JSON object shared read-only between the copies of a
// job (the queue, the result, the retries), so that copying a job never copies the document.
#pragma once

#include "core/utils/json_fwd.h"

#include <memory>

namespace kelmor {

class PrintPayload {
public:
    // An empty object.
    PrintPayload();
    // Throws std::invalid_argument when the value is not a JSON object.
    explicit PrintPayload(OrderedJson object);

    const OrderedJson& json() const { return *json_; }
    const OrderedJson& operator*() const { return *json_; }
    const OrderedJson* operator->() const { return json_.get(); }

    // By JSON value.
    bool operator==(const PrintPayload& other) const;

private:
    std::shared_ptr<const OrderedJson> json_;
};

}  // namespace kelmor
