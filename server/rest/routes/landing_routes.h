// The last two entries of the route table: the favicon, and the catch-all that shows browsers
// the landing page and refuses everything else with 404 problem+json.
#pragma once

#include "server/rest/router.h"

namespace kelmor {

Router buildLandingRouter();

}  // namespace kelmor
