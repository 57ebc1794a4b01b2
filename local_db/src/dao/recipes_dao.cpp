/*
 * Answers what a product is made of and how much its recipe yields, and replaces the stored
 * recipes and ingredients in bulk. Both product lookups go through activeRecipe, which keeps lines
 * and yield on the same recipe. Lines refer to ingredients by id and are joined to them in memory,
 * so a line survives even when its ingredient is not stored.
 */
#include "local_db/src/dao/recipes_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

#include <algorithm>
#include <map>

namespace kelmor::db {

namespace {

// The product's active recipe. A product with several takes the one with the smallest id, so
// that the lines and the yield always come from the same recipe.
std::optional<RecipeRow> activeRecipe(Db& db, std::string_view productId) {
    // The ordering makes the choice repeatable: with active recipes r2 and r1, every call picks
    // r1.
    return RecipesTable::selectOne(
        db, "WHERE product_id = ? AND active = 1 ORDER BY id ASC LIMIT 1", productId);
}

// Takes two reads, the items in display order and then their ingredients in one query, instead of
// a query per line.
std::vector<RecipeLine> linesOf(Db& db, const std::string& recipeId) {
    const std::vector<RecipeItemRow> items = RecipeItemsTable::select(
        db, "WHERE recipe_id = ? ORDER BY sort_order ASC, id ASC", recipeId);
    if (items.empty()) return {};

    // An ingredient used on several lines is asked for once; each of those lines finds it again in
    // the map below.
    std::vector<std::string> ingredientIds;
    for (const RecipeItemRow& item : items) {
        if (std::find(ingredientIds.begin(), ingredientIds.end(), item.ingredientId) ==
            ingredientIds.end())
            ingredientIds.push_back(item.ingredientId);
    }
    static const std::string byIds = "WHERE id" + std::string(kInIdList);
    std::map<std::string, IngredientRow, std::less<>> ingredients;
    for (IngredientRow& row : IngredientsTable::select(db, byIds, idListJson(ingredientIds))) {
        // The key is a copy, so the row moved into the map keeps its own id.
        std::string id = row.id;
        ingredients.emplace(std::move(id), std::move(row));
    }

    std::vector<RecipeLine> lines;
    lines.reserve(items.size());
    // Walking the items, not the ingredients, preserves the sort order and yields exactly one line
    // per item.
    for (const RecipeItemRow& item : items) {
        const auto found = ingredients.find(item.ingredientId);
        // Null when the ingredient is not stored. The line then shows the id as its name, has no
        // unit and counts as having no recipe.
        const IngredientRow* ingredient = found == ingredients.end() ? nullptr : &found->second;
        lines.push_back({
            .ingredientId = item.ingredientId,
            .ingredientName = ingredient ? ingredient->name : item.ingredientId,
            .grossQuantity = item.grossQuantity,
            .netQuantity = item.netQuantity,
            .baseUom = ingredient ? ingredient->baseUom : std::nullopt,
            .optional = item.optional,
            .hasRecipe = ingredient && ingredient->hasRecipe,
        });
    }
    return lines;
}

}  // namespace

std::optional<std::vector<RecipeLine>>
RecipesDao::linesForProduct(Db& db, std::string_view productId) const {
    const std::optional<RecipeRow> recipe = activeRecipe(db, productId);
    // No active recipe gives nullopt, which callers can tell apart from the empty list of a recipe
    // without lines.
    if (!recipe) return std::nullopt;
    return linesOf(db, recipe->id);
}

std::optional<RecipeOutput> RecipesDao::outputForProduct(Db& db, std::string_view productId) const {
    const std::optional<RecipeRow> recipe = activeRecipe(db, productId);
    if (!recipe) return std::nullopt;
    return RecipeOutput{.quantity = recipe->outputQuantity, .uom = recipe->outputUom};
}

void RecipesDao::replaceAll(Db& db, const std::vector<RecipesCompanion>& recipes,
                            const std::vector<RecipeItemsCompanion>& lines) const {
    // Deletes and inserts share one transaction, so a failed insert brings the old recipes back.
    // Empty arguments leave both tables empty.
    db.transaction([&](Db& c) {
        c.execute("DELETE FROM recipe_items");
        c.execute("DELETE FROM recipes");
        for (const RecipesCompanion& recipe : recipes)
            RecipesTable::insertOrReplace(c, recipe);
        for (const RecipeItemsCompanion& line : lines)
            RecipeItemsTable::insertOrReplace(c, line);
    });
}

void RecipesDao::replaceIngredients(Db& db,
                                    const std::vector<IngredientsCompanion>& ingredients) const {
    // Recipe lines are not touched here; those naming an ingredient absent from the new set fall
    // back to its id when read.
    db.transaction([&](Db& c) {
        c.execute("DELETE FROM ingredients");
        for (const IngredientsCompanion& ingredient : ingredients)
            IngredientsTable::insertOrReplace(c, ingredient);
    });
}

std::int64_t RecipesDao::countRecipes(Db& db) const {
    Statement st = db.query("SELECT COUNT(id) FROM recipes");
    // The result of step is not needed, since COUNT without GROUP BY yields one row even for an
    // empty table, giving 0.
    st.step();
    return st.int64At(0);
}

}  // namespace kelmor::db
