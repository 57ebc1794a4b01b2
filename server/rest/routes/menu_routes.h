// GET "/categories", "/products", "/combos", "/products/<id>/variants" and
// "/products/<id>/modifier-groups" under "/api/v1/pos/menu": the branch's catalogue from the
// local database. A product without variants has them looked up in the cloud once; a
// non-empty answer is stored on the product, so later requests stay local.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}
class MenuEndpoint;

struct MenuRouteSources {
    std::shared_ptr<db::AppDatabase> database;
    // None while the server has no cloud client: variant lookups then answer 503
    // "variants-upstream-unreachable" and everything else still answers from the database.
    std::shared_ptr<MenuEndpoint> menuEndpoint;
};

// Paths relative to the mount point "/api/v1/pos/menu".
Router buildMenuRouter(MenuRouteSources sources);

}  // namespace kelmor
