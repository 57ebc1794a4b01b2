/*
 * Encodes ids as one JSON array text that SQLite's json_each unfolds into rows.
 */
#include "local_db/src/dao/dao_helpers.h"

#include "core/utils/json_text.h"

#include <nlohmann/json.hpp>

namespace kelmor::db {

std::string idListJson(const std::vector<std::string>& ids) {
    return encodeJson(OrderedJson(ids));
}

}  // namespace kelmor::db
