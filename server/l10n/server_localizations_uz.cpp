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
        {"settings.language.title", "Til"},
        {"settings.language.description", "Server ilovasi interfeysi uchun tilni tanlang."},
        {"guard.logout.title", "Chiqish bloklandi"},
        {"guard.logout.intro", "Chiqish lokal bazani BUTUNLAY o'chiradi. Hozir quyidagilar bulutga "
                               "yetkazilmagan yoki yopilmagan:"},
        {"guard.logout.outro", "Ularni Sync bo'limidan hal qiling. Baribir chiqsangiz bu ma'lumot "
                               "QAYTARIB BO'LMAS tarzda yo'qoladi."},
        {"guard.logout.force", "Baribir chiqish (ma'lumot yo'qoladi)"},
        {"guard.clear.title", "Tozalash bloklandi"},
        {"guard.clear.intro", "Tozalash lokal bazani BUTUNLAY o'chiradi. Hozir quyidagilar bulutga "
                              "yetkazilmagan yoki yopilmagan:"},
        {"guard.clear.outro", "Ularni Sync bo'limidan hal qiling. Baribir tozalasangiz bu ma'lumot "
                              "QAYTARIB BO'LMAS tarzda yo'qoladi."},
        {"guard.clear.force", "Baribir tozalash (ma'lumot yo'qoladi)"},
        {"guard.cancel", "Bekor qilish"},
        {"guard.confirmPrompt", "Tasdiqlash uchun «{word}» deb yozing:"},
    };
    return kTexts;
}

}  // namespace kelmor
