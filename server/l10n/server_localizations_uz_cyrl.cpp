/*
 * Supplies the window's Uzbek texts in Cyrillic script, through the same method and the same kind
 * of keyed table as the Latin-script class. Only the display strings differ in script: keys and
 * the names in braces stay in Latin letters, since code matches them byte for byte. A Cyrillic
 * letter that merely looks like a Latin one, such as "с" for "c" in a key, would make a different
 * key. Technical words such as Logout, sync and bootstrap pull are left in Latin letters inside
 * the Cyrillic sentences.
 */
#include "server/l10n/server_localizations.h"

namespace kelmor {

// Depends on no state of the object, so the script is chosen by choosing the class, not by a
// setting read here. The texts hold multi-byte characters: in UTF-8 "Тил" is 3 letters but 6
// bytes, so code that shortens or pads a text must not take its byte length for a number of
// letters, and a cut at an odd byte would split a letter.
const ServerLocalizations::Texts& ServerLocalizationsUzCyrl::texts() const {
    // Filled on the first call and kept from then on. "watch.errorPrefix" and "watch.mdns.error"
    // end in a colon and a space because the error's own text is meant to follow, while
    // "watch.errorLabel" is the bare word and stands alone; swapping them would glue words
    // together or leave a colon hanging. "role.cashier" and "watch.role.cashier" read the same but
    // are separate keys, one naming a staff role and the other a connected client's, so neither
    // should be removed as a duplicate of the other.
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
        {"settings.language.title", "Тил"},
        {"settings.language.description", "Server иловаси интерфейси учун тилни танланг."},
        {"guard.logout.title", "Чиқиш блокланди"},
        {"guard.logout.intro", "Чиқиш локал базани БУТУНЛАЙ ўчиради. Ҳозир қуйидагилар булутга "
                               "етказилмаган ёки ёпилмаган:"},
        {"guard.logout.outro", "Уларни Sync бўлимидан ҳал қилинг. Барибир чиқсангиз бу маълумот "
                               "ҚАЙТАРИБ БЎЛМАС тарзда йўқолади."},
        {"guard.logout.force", "Барибир чиқиш (маълумот йўқолади)"},
        {"guard.clear.title", "Тозалаш блокланди"},
        {"guard.clear.intro", "Тозалаш локал базани БУТУНЛАЙ ўчиради. Ҳозир қуйидагилар булутга "
                              "етказилмаган ёки ёпилмаган:"},
        {"guard.clear.outro", "Уларни Sync бўлимидан ҳал қилинг. Барибир тозаласангиз бу маълумот "
                              "ҚАЙТАРИБ БЎЛМАС тарзда йўқолади."},
        {"guard.clear.force", "Барибир тозалаш (маълумот йўқолади)"},
        {"guard.cancel", "Бекор қилиш"},
        {"guard.confirmPrompt", "Тасдиқлаш учун «{word}» деб ёзинг:"},
        {"status.logout.tooltip", "Logout"},
        {"status.logout.title", "Logout?"},
        {"status.logout.confirm", "Logout"},
        {"status.logout.body",
         "Cloud session ёпилади ва БАРЧА локал маълумотлар ўчирилади: токенлар, филиал, сменалар, "
         "буюртмалар, тўловлар ва sync навбати. Sync бўлмаган буюртмалар бутунлай йўқолади."},
        {"settings.clear.title", "Локал маълумотни тозалаш"},
        {"settings.clear.text",
         "Буюртма, смена, тўлов, қарз, касса ҳаракати, KDS ҳолати ва sync навбатини локал базадан "
         "ўчиради. Меню, столлар ва ходимлар булутдан қайтадан тортилади. Принтер созламалари, чек "
         "созламалари ва принтер гуруҳлари САҚЛАНАДИ."},
        {"settings.clear.button", "Тозалаш"},
        {"settings.clear.askTitle", "Локал маълумот ўчирилсинми?"},
        {"settings.clear.askText",
         "Буюртма, смена, тўлов, қарз ва касса ҳаракати локал базадан ҚАЙТАРИБ БЎЛМАС тарзда "
         "ўчади. Принтер созламалари, чек созламалари ва принтер гуруҳлари сақланади. Чиқилмайди — "
         "филиал ва логин жойида қолади."},
        {"settings.clear.askConfirm", "Ўчириш"},
        {"settings.clear.done", "Локал маълумот тозаланди — справочник булутдан қайта тортилмоқда"},
        // The gate's login placeholder, the window's close question and the signed-out
        // status screen.
        {"login.skip", "Ўтказиб юбориш (cached режим)"},
        {"stop.title", "Серверни тўхтатасизми?"},
        {"stop.body", "Сервер тўхтайди: кассалар, KDS ва sync серверга улана олмайди."},
        {"stop.confirm", "Серверни тўхтатиш"},
        {"status.signInRequired", "Бунинг учун cloud'га login қилинг"},
        // The watching sections: cloud, sync, connections, limits and discovery.
        {"watch.errorPrefix", "Хато: "},
        {"watch.errorLabel", "Хато"},
        {"watch.lastError", "Сўнгги хато"},
        {"watch.pull.paused", "Пауза"},
        {"watch.pull.running", "Тортилмоқда..."},
        {"watch.pull.none", "Ҳали bootstrap pull бажарилмаган"},
        {"watch.pull.total", "Жами ёзувлар"},
        {"watch.pull.duration", "Давомийлиги"},
        {"watch.pull.errors", "Хатолар:"},
        {"watch.cloud.reachTitle", "Cloud эришимлилиги"},
        {"watch.cloud.lastProbe", "Сўнгги probe"},
        {"watch.cloud.notSignedIn", "Login қилинмаган"},
        {"watch.cloud.wsConnecting", "Уланмоқда..."},
        {"watch.cloud.statusTime", "Ҳолат вақти"},
        {"watch.connections.title", "Уланган device'лар"},
        {"watch.connections.count", "{count} та"},
        {"watch.connections.empty", "Ҳозирча ҳеч бир клиент уланмаган"},
        {"watch.role.cashier", "Кассир"},
        {"watch.role.kitchen", "Ошхона"},
        {"watch.role.cfd", "Мижоз экрани"},
        {"watch.role.waiter", "Официант"},
        {"watch.limits.capacity", "{count} сўров"},
        {"watch.limits.current", "Ҳозир уланган"},
        {"watch.limits.recommended", "Тавсия этилган max"},
        {"watch.limits.recommendedValue", "70+ клиент (hub архитектураси)"},
        {"watch.limits.lifecycle", "Lifecycle интерваллари"},
        {"watch.mdns.active", "mDNS актив: {type}"},
        {"watch.mdns.disabled", "mDNS ўчирилган"},
        {"watch.mdns.error", "mDNS хато: "},
        {"watch.lan.title", "LAN манзиллари"},
        {"watch.lan.none", "LAN манзили топилмади: клиентлар бу серверга улана олмайди"},
        {"watch.qr.title", "QR fallback (manual уланиш)"},
        {"watch.qr.copy", "Payload нусха олиш"},
        {"watch.qr.copied", "Payload буферга кўчирилди"},
        {"watch.qr.hint", "Клиент app QR кодни ўқиб автоматик уланади."},
    };
    // Hands out the stored table itself, not a copy, so a reference kept by a caller stays good
    // after a switch to another language, but goes on showing Cyrillic texts until the caller asks
    // the new localization object for its own table.
    return kTexts;
}

}  // namespace kelmor
