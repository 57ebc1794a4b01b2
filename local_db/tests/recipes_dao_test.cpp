/*
 * Tests the stored recipes: which lines and which yield a product gets, how lines are joined with
 * their ingredients, and how a new set replaces the old one. Recipes and their lines are replaced
 * in one call and ingredients in another, so each can be stored without the other. The lookups
 * have to cope with lines whose ingredient is unknown. The fixture wraps these calls and adds a
 * plain row count, which also sees rows that no lookup returns.
 */
#include "local_db/src/dao/recipes_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const RecipesDao recipesDao;

RecipesCompanion recipe(const std::string& id, const std::string& productId, bool active = true,
                        double outputQuantity = 1.0,
                        std::optional<std::string> outputUom = std::nullopt) {
    // nullptr writes NULL into the column. A field left out of insert() is something else: it
    // takes the default of the column.
    return RecipesCompanion::insert({
        .id = id,
        .productId = productId,
        .ingredientId = nullptr,
        .outputQuantity = outputQuantity,
        .outputUom = outputUom,
        .active = active,
    });
}

// Lines made with the default sort order all tie at 0 and are then ordered by their id.
RecipeItemsCompanion line(const std::string& id, const std::string& recipeId,
                          const std::string& ingredientId, std::int64_t sortOrder = 0,
                          double gross = 0.2, double net = 0.15, bool optional = false) {
    return RecipeItemsCompanion::insert({
        .id = id,
        .recipeId = recipeId,
        .ingredientId = ingredientId,
        .grossQuantity = gross,
        .netQuantity = net,
        .sortOrder = sortOrder,
        .optional = optional,
    });
}

IngredientsCompanion ingredient(const std::string& id, const std::string& name,
                                std::optional<std::string> baseUom = "kg", bool hasRecipe = false) {
    return IngredientsCompanion::insert(
        {.id = id, .name = name, .baseUom = baseUom, .hasRecipe = hasRecipe});
}

// value() throws if there is no recipe, so a missing recipe fails the test instead of passing for
// an empty list.
std::vector<std::string> idsOf(const std::optional<std::vector<RecipeLine>>& lines) {
    std::vector<std::string> ids;
    for (const RecipeLine& l : lines.value())
        ids.push_back(l.ingredientId);
    return ids;
}

class RecipesDatabase : public TempDatabase {
public:
    RecipesDatabase() : TempDatabase(appSchemaHooks()) {}

    // Replaces the recipes and their lines together. What an earlier call stored is gone
    // afterwards, so a test must pass everything it needs at once.
    void replace(std::vector<RecipesCompanion> recipes, std::vector<RecipeItemsCompanion> lines) {
        run([=](Db& c) { recipesDao.replaceAll(c, recipes, lines); });
    }
    void replaceIngredients(std::vector<IngredientsCompanion> ingredients) {
        run([=](Db& c) { recipesDao.replaceIngredients(c, ingredients); });
    }
    // nullopt means that the product has no active recipe, while an empty list means that it has
    // one without lines.
    std::optional<std::vector<RecipeLine>> lines(const std::string& productId) {
        return run([=](Db& c) { return recipesDao.linesForProduct(c, productId); });
    }
    std::optional<RecipeOutput> output(const std::string& productId) {
        return run([=](Db& c) { return recipesDao.outputForProduct(c, productId); });
    }
    std::int64_t count(const std::string& table) {
        return run([=](Db& c) {
            // A table name cannot be bound as a parameter, so it is joined into the text; the
            // tests pass literals only.
            Statement st = c.query("SELECT COUNT(*) FROM " + table);
            // COUNT(*) gives one row even for an empty table, so there is a row to read after this
            // step.
            st.step();
            return st.int64At(0);
        });
    }
};

TEST(RecipesDao, LinesJoinTheirIngredients) {
    RecipesDatabase db;
    db.replaceIngredients({ingredient("rice", "Rice"), ingredient("sauce", "Sauce", "l", true),
                           ingredient("salt", "Salt", std::nullopt)});
    // The lines are passed out of order. l1 and l2 share sort order 1 and are settled by id, then
    // follow l3 with 2, l4 with 3 and l5 with 4. "ghost" has no ingredient row, so a join that
    // drops unmatched lines would lose l3.
    db.replace({recipe("r1", "plov", true, 2.5, std::nullopt)},
               {line("l3", "r1", "ghost", 2, 0.01, 0.01, true), line("l2", "r1", "sauce", 1),
                line("l1", "r1", "rice", 1, 0.3, 0.25), line("l4", "r1", "rice", 3, 0.1, 0.1),
                line("l5", "r1", "salt", 4, 0.005, 0.005)});

    const std::optional<std::vector<RecipeLine>> lines = db.lines("plov");
    // By sort order, then line id; an ingredient named twice gives two lines.
    ASSERT_EQ(idsOf(lines), (std::vector<std::string>{"rice", "sauce", "ghost", "rice", "salt"}));
    const RecipeLine& rice = lines->at(0);
    EXPECT_EQ(rice.ingredientName, "Rice");
    EXPECT_EQ(rice.grossQuantity, 0.3);
    EXPECT_EQ(rice.netQuantity, 0.25);
    EXPECT_EQ(rice.baseUom, "kg");
    EXPECT_FALSE(rice.optional);
    EXPECT_FALSE(rice.hasRecipe);
    EXPECT_EQ(lines->at(1).baseUom, "l");
    EXPECT_TRUE(lines->at(1).hasRecipe);
    // An ingredient that is not stored: its id as the name, no unit, not semi-finished.
    const RecipeLine& ghost = lines->at(2);
    EXPECT_EQ(ghost.ingredientName, "ghost");
    EXPECT_EQ(ghost.baseUom, std::nullopt);
    EXPECT_FALSE(ghost.hasRecipe);
    EXPECT_TRUE(ghost.optional);
    // Here the ingredient row exists but has no unit. That gives the same empty value as the
    // unknown ingredient above, so the unit alone does not tell the two apart.
    EXPECT_EQ(lines->at(4).baseUom, std::nullopt);  // stored without a unit

    const std::optional<RecipeOutput> output = db.output("plov");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->quantity, 2.5);
    EXPECT_EQ(output->uom, std::nullopt);
}

TEST(RecipesDao, WhatHasNoActiveRecipeGivesNothing) {
    RecipesDatabase db;
    // r-off is inactive but has a line, r-empty is active but has none, and the stray line belongs
    // to a recipe that does not exist.
    db.replace({recipe("r-off", "soup", false), recipe("r-empty", "tea", true, 1.0, "cup")},
               {line("l1", "r-off", "beet"), line("stray", "r-none", "beet")});

    for (const char* product : {"soup", "unknown"}) {
        SCOPED_TRACE(product);
        // An inactive recipe looks the same to the caller as an unknown product, even though its
        // line is stored.
        EXPECT_EQ(db.lines(product), std::nullopt);
        EXPECT_FALSE(db.output(product).has_value());
    }
    // An active recipe without lines: a list, empty, and its yield.
    EXPECT_EQ(db.lines("tea").value().size(), 0u);
    EXPECT_EQ(db.output("tea")->uom, "cup");
    // The stray line is stored all the same; counting includes inactive recipes.
    EXPECT_EQ(db.count("recipe_items"), 2);
    EXPECT_EQ(db.run([](Db& c) { return recipesDao.countRecipes(c); }), 2);
}

TEST(RecipesDao, BothLookupsTakeTheSameOfTwoActiveRecipes) {
    // Inserts the two recipes in both orders, so the agreement cannot rest on which row was
    // written first.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        RecipesDatabase db;
        std::vector<RecipesCompanion> recipes{recipe("r-b", "plov", true, 2.0, "kg"),
                                              recipe("r-a", "plov", true, 3.0, "portion")};
        if (reversed) std::swap(recipes[0], recipes[1]);
        db.replace(recipes, {line("lb", "r-b", "rice"), line("la", "r-a", "carrot")});

        const std::string chosen = db.lines("plov").value().at(0).ingredientId;
        const double quantity = db.output("plov")->quantity;
        // carrot belongs to r-a with a yield of 3, rice to r-b with 2. Either choice passes; what
        // must not happen is the lines of one recipe with the yield of the other.
        EXPECT_EQ(chosen == "carrot" ? 3.0 : 2.0, quantity);
    }
}

TEST(RecipesDao, ReplacementsAreWhole) {
    RecipesDatabase db;
    db.replaceIngredients({ingredient("rice", "Rice")});
    db.replace({recipe("r1", "plov"), recipe("r2", "soup")}, {line("l1", "r1", "rice")});

    // A repeated id keeps the later value set; absent columns take their defaults.
    db.replace(
        {recipe("r3", "plov", true, 1.0, "kg"), recipe("r3", "plov", true, 4.0, "kg")},
        {line("l9", "r3", "rice"),
         RecipeItemsCompanion::insert({.id = "l8", .recipeId = "r3", .ingredientId = "rice"})});
    // r1 and r2 are gone, and the two entries for r3 make one row, whose quantity of 4 comes from
    // the later entry.
    EXPECT_EQ(db.run([](Db& c) { return recipesDao.countRecipes(c); }), 1);
    EXPECT_EQ(db.output("plov")->quantity, 4.0);
    EXPECT_EQ(db.output("soup"), std::nullopt);
    const std::vector<RecipeLine> lines = db.lines("plov").value();
    // l8 and l9 both have sort order 0, so l8 comes first by id although it was passed second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].grossQuantity, 0.0);  // l8: sort order 0 and no quantities given
    EXPECT_FALSE(lines[0].optional);

    // Both entries share one id, so one row remains, and the ingredient "rice" that the lines
    // refer to is no longer stored.
    db.replaceIngredients({ingredient("rice2", "Rice", "g"), ingredient("rice2", "Basmati")});
    EXPECT_EQ(db.count("ingredients"), 1);
    // The recipe lines survive a replacement of the ingredients. Their ingredient is now unknown,
    // so the name falls back from "Rice" to the id "rice".
    EXPECT_EQ(db.lines("plov").value().at(0).ingredientName, "rice");

    // Empty lists are a valid set and clear the tables.
    db.replace({}, {});
    db.replaceIngredients({});
    EXPECT_EQ(db.count("recipes"), 0);
    EXPECT_EQ(db.count("recipe_items"), 0);
    EXPECT_EQ(db.count("ingredients"), 0);
    EXPECT_EQ(db.run([](Db& c) { return recipesDao.countRecipes(c); }), 0);
}

TEST(RecipesDao, FailedReplacementKeepsThePreviousRows) {
    RecipesDatabase db;
    db.replaceIngredients({ingredient("rice", "Rice")});
    db.replace({recipe("r1", "plov")}, {line("l1", "r1", "rice")});

    // A line without its ingredient id violates NOT NULL; a bad flag violates the CHECK.
    RecipeItemsCompanion broken = line("l2", "r2", "rice");
    broken.ingredientId = nullptr;
    // The recipe r2 and the line l3 are valid by themselves. They must not remain when the broken
    // line fails.
    EXPECT_ANY_THROW(db.replace({recipe("r2", "soup")}, {line("l3", "r2", "rice"), broken}));
    EXPECT_ANY_THROW(db.run([](Db& c) {
        c.executeScript("CREATE TRIGGER refuse_bad BEFORE INSERT ON ingredients WHEN NEW.id = "
                        "'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        // carrot comes before the refused row, so the failure can strike after the old ingredients
        // are gone and a new one is in.
        recipesDao.replaceIngredients(c,
                                      {ingredient("carrot", "Carrot"), ingredient("bad", "Bad")});
    }));

    EXPECT_EQ(idsOf(db.lines("plov")), std::vector<std::string>{"rice"});
    // The name proves that the old ingredient row is back in force: without it the line would show
    // the id "rice".
    EXPECT_EQ(db.lines("plov")->at(0).ingredientName, "Rice");
    EXPECT_EQ(db.output("soup"), std::nullopt);
}

}  // namespace
}  // namespace kelmor::db
