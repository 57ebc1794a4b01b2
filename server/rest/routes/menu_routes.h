// GET "/categories", "/products", "/combos", "/products/<id>/variants" and
// "/products/<id>/modifier-groups" under "/api/v1/pos/menu": the branch's catalogue
// (MenuService).
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class MenuService;

// Paths relative to the mount point "/api/v1/pos/menu".
Router buildMenuRouter(std::shared_ptr<MenuService> menu);

}  // namespace kelmor
