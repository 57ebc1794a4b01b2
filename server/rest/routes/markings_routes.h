// The branch's register of product marking codes under "/api/v1/pos/markings": look a code
// up, report codes in bulk, change a code's status (MarkingService). Local only: nothing is
// queued or announced.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class MarkingService;

// Paths relative to the mount point "/api/v1/pos/markings".
Router buildMarkingsRouter(std::shared_ptr<MarkingService> markings);

}  // namespace kelmor
