#include "server/l10n/server_localizations.h"

namespace kelmor {

const ServerLocalizations::Texts& ServerLocalizationsUz::texts() const {
    static const Texts kTexts = {
        {"splash.detectingBootMode", "Boot rejimi aniqlanmoqda..."},
        {"splash.bootError", "Boot xato: {error}"},
        {"splash.initializingAuth", "Auth servisi init qilinmoqda..."},
        {"splash.authError", "Auth xato: {error}"},
        {"migration.title", "Eski POS'dan ko'chirish"},
        {"migration.readError", "Eski ma'lumotni o'qib bo'lmadi"},
        {"migration.continue", "Davom etish"},
        {"migration.running", "Ko'chirilmoqda..."},
        {"migration.done", "Ko'chirish yakunlandi"},
        {"migration.retry", "Xatolarni qayta urinish"},
        {"migration.summary", "{created} ta yaratildi, {skipped} ta o'tkazildi, {errors} ta xato"},
        {"role.client_owner", "Egasi"},
        {"role.admin", "Administrator"},
        {"role.branch_manager", "Filial menejeri"},
        {"role.cashier", "Kassir"},
        {"role.waiter", "Ofitsiant"},
        {"role.cook", "Oshpaz"},
    };
    return kTexts;
}

}  // namespace kelmor
