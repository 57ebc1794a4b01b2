// The back office's recipes and ingredients, page after page, as the raw objects the cloud
// sends.
#pragma once

#include <nlohmann/json.hpp>

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

struct RawItemList {
    std::vector<nlohmann::ordered_json> items;  // each a JSON object
    // The pull stopped at its page limit with more pages left: not the whole list, so nothing
    // may be pruned by it.
    bool truncated = false;
};

class RecipesEndpoint {
public:
    static constexpr const char* kRecipesPath = "/api/v1/back-office/recipes";
    static constexpr const char* kIngredientsPath = "/api/v1/back-office/ingredients";

    explicit RecipesEndpoint(std::shared_ptr<CloudClient> client,
                             std::string recipesPath = kRecipesPath,
                             std::string ingredientsPath = kIngredientsPath);

    // Pages 0 to 99 of 200 items, until one is marked last or comes back short; a cut list is
    // marked truncated, with a WARNING. CloudRefusedException for 401 and 403; CloudCallFailed
    // "Failed to load " + path + ": " + status for another answer than 200 with a body.
    QCoro::Task<RawItemList> fetchRecipes() const;
    QCoro::Task<RawItemList> fetchIngredients() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string recipesPath_;
    std::string ingredientsPath_;
};

}  // namespace kelmor
