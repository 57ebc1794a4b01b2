#include "server/l10n/server_localizations.h"

namespace kelmor {

const ServerLocalizations::Texts& ServerLocalizationsUzCyrl::texts() const {
    static const Texts kTexts = {
        {"splash.detectingBootMode", "Boot режими аниқланмоқда..."},
        {"splash.bootError", "Boot хато: {error}"},
        {"splash.initializingAuth", "Auth сервиси init қилинмоқда..."},
        {"splash.authError", "Auth хато: {error}"},
        {"migration.title", "Эски POS'дан кўчириш"},
        {"migration.readError", "Эски маълумотни ўқиб бўлмади"},
        {"migration.continue", "Давом этиш"},
        {"migration.running", "Кўчирилмоқда..."},
        {"migration.done", "Кўчириш якунланди"},
        {"migration.retry", "Хатоларни қайта уриниш"},
        {"migration.summary", "{created} та яратилди, {skipped} та ўтказилди, {errors} та хато"},
        {"role.client_owner", "Эгаси"},
        {"role.admin", "Администратор"},
        {"role.branch_manager", "Филиал менежери"},
        {"role.cashier", "Кассир"},
        {"role.waiter", "Официант"},
        {"role.cook", "Ошпаз"},
    };
    return kTexts;
}

}  // namespace kelmor
