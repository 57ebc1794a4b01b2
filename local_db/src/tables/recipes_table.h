// The recipes table: one row per recipe of the cloud back office, naming the product it makes
// and its yield. No JSON: the columns are the whole content.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// ingredient_id: the cloud's value, stored unchanged and read by nothing.
#define KELMOR_RECIPES_COLUMNS(COL)                                                                \
    COL(id, Text, Key)                                                                             \
    COL(productId, Text, Nullable)                                                                 \
    COL(ingredientId, Text, Nullable)                                                              \
    COL(outputQuantity, Real, Default, 1.0)                                                        \
    COL(outputUom, Text, Nullable)                                                                 \
    COL(active, Bool, Default, true)                                                               \
    COL(updatedAt, DateTime, DefaultNow)

KELMOR_TABLE(RecipesTable, "recipes", RecipeRow, RecipesCompanion, KELMOR_RECIPES_COLUMNS)

}  // namespace kelmor::db
