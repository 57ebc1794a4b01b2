/*
 * Supplies the window's Uzbek texts in Latin script, as a table that pairs dotted keys with
 * display strings. The one method hands the table out by reference; looking up a key and filling
 * in a placeholder are left to whoever reads it. The start-up code keeps an instance of this class
 * as its fallback, so the question asked on closing the window has these texts until the locale
 * controller exists. Several entries tell the operator what an action destroys or keeps, for
 * example that clearing local data spares the printer settings, so a change to such an action
 * needs its wording here changed as well.
 */
#include "server/l10n/server_localizations.h"

namespace kelmor {

// Gives the same table for every instance, the start-up fallback included, because it reads no
// member. Placeholders come back unfilled: with 12 created, 3 skipped and 1 error,
// "migration.summary" still reads "{created} ta yaratildi, ..." here, and only after substitution
// by the reader "12 ta yaratildi, 3 ta o'tkazildi, 1 ta xato". The names in braces are therefore
// matched as text and must not be translated or respelled, though they may move within the
// sentence to suit the grammar. The table is const, so a reader fills in a copy of the text and
// the next use finds the braces intact.
const ServerLocalizations::Texts& ServerLocalizationsUz::texts() const {
    // Built once, on the first call; should two threads arrive together, the language makes one
    // wait for the other. Long texts are adjacent literals that the compiler joins with nothing
    // between them, so the space ending a piece matters: without it "bulutga " and "yetkazilmagan"
    // would run together. The edge spaces in "logs.error" and "settings.cloudWs.hintSuffix"
    // likewise leave room for text put beside them. Interval labels carry their unit: drain, pull,
    // heartbeat and lock TTL are in seconds (sek, soniya), idempotency and the KDS age in hours
    // (soat), so a setting that changes unit needs its label changed too.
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
        // The settings, logs and updates sections.
        {"settings.bind.title", "Bind sozlamalari"},
        {"settings.bind.currentPort", "Hozirgi port"},
        {"settings.bind.currentHost", "Hozirgi host"},
        {"settings.bind.port", "Port"},
        {"settings.bind.hostHint", "0.0.0.0 (LAN ochiq) yoki 127.0.0.1"},
        {"settings.bind.warning", "Apply bosilganda REST proxy va WS hub qayta ishga tushadi. "
                                  "Ulangan klientlar uziladi va qayta ulanishi kerak."},
        {"settings.bind.restored", "Oldingi qiymat tiklandi, server yana {value} da ishlayapti"},
        {"settings.error", "Xato"},
        {"settings.cloudWs.current", "Hozirgi URL"},
        {"settings.cloudWs.hintSuffix", " (bo'sh = off)"},
        {"settings.cloudWs.note", "Bo'sh qoldirilsa cloud WS subscribe o'chiriladi. URL kiritilsa "
                                  "avtomatik reconnect bilan ulanadi."},
        {"settings.onlyPin.title", "Xodim rejimi (faqat PIN)"},
        {"settings.onlyPin.subtitle", "Yoqilganda kassir xodim grid'ini o'tkazib yuboradi — xodim "
                                      "kirish uchun shunchaki PIN'ini teradi."},
        {"settings.forceClose.title", "Majburiy buyurtmani yopish (kassir)"},
        {"settings.forceClose.subtitle",
         "Yoqilganda kassir HAR QANDAY buyurtmani to'lab yopa oladi — boshqa ofitsiantniki bo'lsa "
         "ham, boshqa terminal ochib turgan bo'lsa ham. Avval qisqa ogohlantirish chiqadi. "
         "Qatorlarni tahrirlash, bekor qilish va hisob cheki himoyada qoladi. Har majburiy yopish "
         "server logiga yoziladi."},
        {"settings.intervals.title", "Lifecycle interval'lari"},
        {"settings.reset.text", "Saqlangan barcha sozlamalarni (port, host, cloud WS, "
                                "interval'lar) tozalab default qiymatlarga qaytaradi."},
        {"settings.interval.drain", "Outbox drain (sek)"},
        {"settings.interval.drainHint", "cloud push tezligi"},
        {"settings.interval.pull", "Cloud pull (soniya)"},
        {"settings.interval.pullHint", "delta sync intervali"},
        {"settings.interval.heartbeat", "WS heartbeat (sek)"},
        {"settings.interval.heartbeatHint", "pinglar oralig'i"},
        {"settings.interval.lockTtl", "Lock TTL (sek)"},
        {"settings.interval.lockTtlHint", "order lock muddati"},
        {"settings.interval.idempotency", "Idempotency TTL (soat)"},
        {"settings.interval.idempotencyHint", "duplicate cache muddati"},
        {"settings.interval.kdsAge", "KDS taxta yosh chegarasi (soat)"},
        {"settings.interval.kdsAgeHint", "shu chegaradan eski buyurtma taxtaga chiqmaydi"},
        {"settings.msg.portRestarted", "Server {port} portda qayta ishga tushdi"},
        {"settings.msg.portNotInteger", "Port butun son bo'lishi kerak"},
        {"settings.msg.hostSet", "Host {host} ga o'rnatildi"},
        {"settings.msg.hostEmpty", "Host bo'sh bo'lmasligi kerak"},
        {"settings.msg.cloudWsUpdated", "Cloud WS URL yangilandi: {url}"},
        {"settings.msg.cloudWsOff", "Cloud WS o'chirildi"},
        {"settings.msg.updated", "{name} yangilandi: {value}"},
        {"settings.msg.notInteger", "{name}: butun son kiriting"},
        {"settings.msg.onlyPinOn", "Xodim rejimi yoqildi (faqat PIN)"},
        {"settings.msg.onlyPinOff", "Xodim rejimi o'chirildi"},
        {"settings.msg.forceCloseOn", "Majburiy yopish yoqildi"},
        {"settings.msg.forceCloseOff", "Majburiy yopish o'chirildi"},
        {"settings.msg.reset", "Default qiymatlarga qaytarildi"},
        {"settings.reset.askTitle", "Reset to defaults?"},
        {"settings.reset.askText",
         "Barcha sozlamalar default qiymatlarga qaytariladi va REST/WS qayta ishga tushadi."},
        {"settings.reset.keys", "O'chiriladigan kalitlar:"},
        {"settings.fiscal.disableTitle", "Majburiy fiskalni o'chirish"},
        {"settings.fiscal.disableText",
         "Soliq integratsiyasi yoqilgan. O'chirsangiz kassirlar fiskal cheksiz sotadi — bu Soliq "
         "talabini buzadi. Davom etilsinmi?"},
        {"settings.fiscal.continue", "Davom etish"},
        {"settings.fiscal.title", "Majburiy fiskal modul"},
        {"settings.fiscal.subtitle",
         "Fiskal modul ulanmagan yoki nosoz bo'lsa kassirlar bloklanadi (Soliq talabi)."},
        {"settings.fiscal.blocked", "Fiskal modul bloklangan (nosoz/xotira)"},
        {"settings.fiscal.clear", "Blokni ko'tarish"},
        {"settings.fiscal.cleared", "Blok ko'tarildi"},
        {"settings.fiscal.clearAsk", "Modul xatosi bartaraf etilganiga ishonchingiz komilmi? Blok "
                                     "ko'tarilgach kassirlar yana sotadi."},
        {"logs.title", "Server loglari"},
        {"logs.autoScrollOn", "Auto-scroll yoq"},
        {"logs.autoScrollOff", "Auto-scroll o'chir"},
        {"logs.openFolder", "Loglar papkasini ochish"},
        {"logs.clear", "Tozalash"},
        {"logs.search", "Logger nomi yoki xabarda qidirish..."},
        {"logs.error", "Xato: "},
        {"logs.none", "Hech qanday yozuv yo'q"},
        {"logs.copyFiltered", "Filtrlangan loglarni nusxa olish"},
        {"logs.copyAll", "Hammasini nusxa olish"},
        {"logs.empty", "Log bo'sh"},
        {"logs.copied", "{count} ta yozuv nusxa olindi"},
        {"logs.noMatch", "Filtrga mos yozuv yo'q"},
        {"logs.copyRow", "Bu qatorni nusxa olish"},
        {"logs.rowCopied", "Qator nusxa olindi"},
        {"logs.openFailed", "Papkani ochib bo'lmadi"},
        {"updates.title", "Yangilanishlar"},
        {"updates.check", "Yangilanishni tekshirish"},
        {"updates.current", "Joriy versiya"},
        {"updates.ready", "Yangi versiya ({version}) tayyor"},
        {"updates.error", "Xato"},
        {"updates.versions", "Ilova versiyalari"},
        {"updates.versionsFailed", "Versiyalarni yuklab bo'lmadi"},
        {"updates.switch", "Shu versiyaga o'tish"},
        {"updates.switchTitle", "Versiyani almashtirish"},
        {"updates.switchAsk", "{version} versiyasiga o'tilsinmi? Server qayta ishga tushadi."},
        {"updates.switchWarning",
         "Server yangilanishi ulangan kassalarni vaqtincha uzadi. Davom etilsinmi?"},
        {"updates.switchConfirm", "O'tish"},
        {"updates.switchFailed", "Versiyaga o'tib bo'lmadi"},
    };
    // The table has static storage, so the reference outlives the call and the object it was
    // called on, and holds until static objects are destroyed at process exit. Were the table an
    // ordinary local, the reference would dangle as soon as the method returned. Equal texts under
    // different keys are deliberate entries of their own: "migration.continue" and
    // "settings.fiscal.continue" both read "Davom etish", yet each can be reworded without
    // touching the other's screen.
    return kTexts;
}

}  // namespace kelmor
