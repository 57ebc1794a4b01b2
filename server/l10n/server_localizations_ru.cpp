#include "server/l10n/server_localizations.h"

namespace kelmor {

const ServerLocalizations::Texts& ServerLocalizationsRu::texts() const {
    static const Texts kTexts = {
        {"splash.detectingBootMode", "Определение режима запуска..."},
        {"splash.bootError", "Ошибка запуска: {error}"},
        {"splash.initializingAuth", "Инициализация сервиса авторизации..."},
        {"splash.authError", "Ошибка авторизации: {error}"},
        {"migration.title", "Импорт со старой POS"},
        {"migration.readError", "Не удалось прочитать старые данные"},
        {"migration.continue", "Продолжить"},
        {"migration.running", "Перенос..."},
        {"migration.done", "Перенос завершён"},
        {"migration.retry", "Повторить ошибки"},
        {"migration.summary", "{created} создано, {skipped} пропущено, {errors} с ошибкой"},
        {"role.client_owner", "Владелец"},
        {"role.admin", "Администратор"},
        {"role.branch_manager", "Менеджер филиала"},
        {"role.cashier", "Кассир"},
        {"role.waiter", "Официант"},
        {"role.cook", "Повар"},
    };
    return kTexts;
}

}  // namespace kelmor
