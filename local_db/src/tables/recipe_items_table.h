// The recipe_items table: the ingredient lines of the recipes, with gross and net quantities
// in the ingredient's base unit.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_RECIPE_ITEMS_COLUMNS(COL)                                                           \
    COL(id, Text, Key)                                                                             \
    COL(recipeId, Text, Required)                                                                  \
    COL(ingredientId, Text, Required)                                                              \
    COL(grossQuantity, Real, Default, 0.0)                                                         \
    COL(netQuantity, Real, Default, 0.0)                                                           \
    COL(sortOrder, Integer, Default, 0)                                                            \
    COL(optional, Bool, Default, false)

KELMOR_TABLE(RecipeItemsTable, "recipe_items", RecipeItemRow, RecipeItemsCompanion,
             KELMOR_RECIPE_ITEMS_COLUMNS)

}  // namespace kelmor::db
