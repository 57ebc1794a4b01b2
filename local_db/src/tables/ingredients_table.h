// The ingredients table: the ingredients the recipe lines name, with their base unit.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// has_recipe: the ingredient is a semi-finished product with a recipe of its own.
#define KELMOR_INGREDIENTS_COLUMNS(COL)                                                            \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(baseUom, Text, Nullable)                                                                   \
    COL(hasRecipe, Bool, Default, false)                                                           \
    COL(updatedAt, DateTime, DefaultNow)

KELMOR_TABLE(IngredientsTable, "ingredients", IngredientRow, IngredientsCompanion,
             KELMOR_INGREDIENTS_COLUMNS)

}  // namespace kelmor::db
