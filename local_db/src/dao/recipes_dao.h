// The recipes of the menu's products, their ingredient lines and the ingredients, as the cloud
// back office keeps them: the kitchen display reads the active recipe of a product, and the
// recipe pull replaces the three tables whole. Rows and value sets only (no record JSON).
// Stateless; methods run on the database worker with the connection the closure received.
#pragma once

#include "local_db/src/tables/ingredients_table.h"
#include "local_db/src/tables/recipe_items_table.h"
#include "local_db/src/tables/recipes_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// One ingredient line of a recipe, with what the kitchen needs to know of its ingredient. The
// quantities are those of the recipe's yield, not of an ordered quantity.
struct RecipeLine {
    std::string ingredientId;
    std::string ingredientName;  // the ingredient id when the ingredient is not stored
    double grossQuantity = 0.0;
    double netQuantity = 0.0;
    std::optional<std::string> baseUom;  // none when the ingredient is not stored or has none
    bool optional = false;
    bool hasRecipe = false;  // a semi-finished ingredient; false when not stored
};

// What one recipe makes.
struct RecipeOutput {
    double quantity = 1.0;
    std::optional<std::string> uom;
};

class RecipesDao {
public:
    // The lines of the product's active recipe in line order (sort order, then line id);
    // nothing when the product has no active recipe, an empty list when the recipe has no line.
    std::optional<std::vector<RecipeLine>> linesForProduct(Db& db,
                                                           std::string_view productId) const;
    // The yield of the same recipe that linesForProduct takes, or nothing.
    std::optional<RecipeOutput> outputForProduct(Db& db, std::string_view productId) const;

    // Replaces recipes and recipe_items whole with the value sets as given (absent columns take
    // their defaults; a repeated id keeps the later one). One transaction.
    void replaceAll(Db& db, const std::vector<RecipesCompanion>& recipes,
                    const std::vector<RecipeItemsCompanion>& lines) const;
    // Replaces ingredients whole, likewise.
    void replaceIngredients(Db& db, const std::vector<IngredientsCompanion>& ingredients) const;
    // Every stored recipe, active or not.
    std::int64_t countRecipes(Db& db) const;
};

}  // namespace kelmor::db
