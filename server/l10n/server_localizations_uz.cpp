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
        {"status.logout.tooltip", "Logout"},
        {"status.logout.title", "Logout?"},
        {"status.logout.confirm", "Logout"},
        {"status.logout.body", "Cloud session yopiladi va BARCHA lokal ma'lumotlar o'chiriladi: "
                               "tokenlar, filial, smenalar, buyurtmalar, to'lovlar va sync "
                               "navbati. Sync bo'lmagan buyurtmalar butunlay yo'qoladi."},
        {"settings.clear.title", "Lokal ma'lumotni tozalash"},
        {"settings.clear.text",
         "Buyurtma, smena, to'lov, qarz, kassa harakati, KDS holati va sync navbatini lokal "
         "bazadan o'chiradi. Menyu, stollar va xodimlar bulutdan qaytadan tortiladi. Printer "
         "sozlamalari, chek sozlamalari va printer guruhlari SAQLANADI."},
        {"settings.clear.button", "Tozalash"},
        {"settings.clear.askTitle", "Lokal ma'lumot o'chirilsinmi?"},
        {"settings.clear.askText",
         "Buyurtma, smena, to'lov, qarz va kassa harakati lokal bazadan QAYTARIB BO'LMAS tarzda "
         "o'chadi. Printer sozlamalari, chek sozlamalari va printer guruhlari saqlanadi. "
         "Chiqilmaydi — filial va login joyida qoladi."},
        {"settings.clear.askConfirm", "O'chirish"},
        {"settings.clear.done",
         "Lokal ma'lumot tozalandi — spravochnik bulutdan qayta tortilmoqda"},
        // The gate's login placeholder, the window's close question and the signed-out
        // status screen.
        {"login.skip", "O'tkazib yuborish (cached rejim)"},
        {"stop.title", "Serverni to'xtatasizmi?"},
        {"stop.body", "Server to'xtaydi: kassalar, KDS va sync serverga ulana olmaydi."},
        {"stop.confirm", "Serverni to'xtatish"},
        {"status.signInRequired", "Buning uchun cloud'ga login qiling"},
        // The watching sections: cloud, sync, connections, limits and discovery.
        {"watch.errorPrefix", "Xato: "},
        {"watch.errorLabel", "Xato"},
        {"watch.lastError", "So'nggi xato"},
        {"watch.pull.paused", "Pauza"},
        {"watch.pull.running", "Tortilmoqda..."},
        {"watch.pull.none", "Hali bootstrap pull bajarilmagan"},
        {"watch.pull.total", "Jami yozuvlar"},
        {"watch.pull.duration", "Davomiyligi"},
        {"watch.pull.errors", "Xatolar:"},
        {"watch.cloud.reachTitle", "Cloud erishimliligi"},
        {"watch.cloud.lastProbe", "So'nggi probe"},
        {"watch.cloud.notSignedIn", "Login qilinmagan"},
        {"watch.cloud.wsConnecting", "Ulanmoqda..."},
        {"watch.cloud.statusTime", "Holat vaqti"},
        {"watch.connections.title", "Ulangan device'lar"},
        {"watch.connections.count", "{count} ta"},
        {"watch.connections.empty", "Hozircha hech bir klient ulanmagan"},
        {"watch.role.cashier", "Kassir"},
        {"watch.role.kitchen", "Oshxona"},
        {"watch.role.cfd", "Mijoz ekrani"},
        {"watch.role.waiter", "Ofitsiant"},
        {"watch.limits.capacity", "{count} so'rov"},
        {"watch.limits.current", "Hozir ulangan"},
        {"watch.limits.recommended", "Tavsiya etilgan max"},
        {"watch.limits.recommendedValue", "70+ klient (hub arxitekturasi)"},
        {"watch.limits.lifecycle", "Lifecycle interval'lari"},
        {"watch.mdns.active", "mDNS aktiv: {type}"},
        {"watch.mdns.disabled", "mDNS o'chirilgan"},
        {"watch.mdns.error", "mDNS xato: "},
        {"watch.lan.title", "LAN manzillari"},
        {"watch.lan.none", "LAN manzili topilmadi: klientlar bu serverga ulana olmaydi"},
        {"watch.qr.title", "QR fallback (manual ulanish)"},
        {"watch.qr.copy", "Payload nusxa olish"},
        {"watch.qr.copied", "Payload buferga ko'chirildi"},
        {"watch.qr.hint", "Klient app QR kodni o'qib avtomatik ulanadi."},
    };
    return kTexts;
}

}  // namespace kelmor
