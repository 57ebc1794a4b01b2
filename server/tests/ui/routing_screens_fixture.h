// The printer groups and KDS groups screens over a real database file with the whole schema,
// their sources made by the composition root's own functions, and helpers that find and answer
// the dialogs they open.
#pragma once

#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/bootstrap/routing_screens_providers.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace kelmor::test {

inline const ServerLocalizations& uzbekTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

class RoutingScreensFixture {
public:
    TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<db::AppDatabase> database{&temp.db(), [](db::AppDatabase*) {}};
    UiTexts texts = []() -> const ServerLocalizations& { return uzbekTexts(); };

    template <typename F> auto run(F action) { return temp.run(std::move(action)); }

    // Products "<prefix>1".."<prefix>n" in the category, with names "<name> 1".. in that order.
    void products(const std::string& categoryId, const std::string& prefix, int count,
                  const std::string& name) {
        run([=](db::Db& c) {
            for (int i = 1; i <= count; ++i)
                db::ProductsDao{}.upsert(c, Product{.id = prefix + std::to_string(i),
                                                    .name = name + " " + std::to_string(i),
                                                    .categoryId = categoryId,
                                                    .sortOrder = i});
        });
    }
    void category(const std::string& id, const std::string& name,
                  std::optional<std::int64_t> sortOrder) {
        run([=](db::Db& c) {
            db::CategoriesDao{}.upsertAll(
                c, {Category{.id = id, .name = name, .sortOrder = sortOrder}});
        });
    }
    int count(const std::string& sql) {
        return run([sql](db::Db& c) {
            auto statement = c.prepare(sql);
            statement.step();
            return static_cast<int>(statement.int64At(0));
        });
    }
};

// The visible dialog of that class and object name under root, waiting for it to open.
template <typename D = QDialog> D* openDialog(QWidget* root, const char* name) {
    D* found = nullptr;
    spinUntil([&] {
        for (D* dialog : root->findChildren<D*>(name))
            if (dialog->isVisible()) found = dialog;
        return found != nullptr;
    });
    return found;
}

inline QString noticeText(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice ? notice->text() : QString();
}

// Answers the open yes/no question under root.
inline bool answerQuestion(QWidget* root, bool yes) {
    QDialog* question = openDialog(root, "askYesNo");
    if (!question) return false;
    question->findChild<QPushButton*>(yes ? "yes" : "no")->click();
    return true;
}

}  // namespace kelmor::test
