/*
 * Supplies the Russian wording for the window as one table from fixed keys to display texts. The
 * bundle is chosen by the language "ru" alone, and the inherited text() then searches the table
 * through texts(). Keys and placeholder names stay in English because code matches on them; only
 * the words around them are translated. Product terms such as KDS, Sync and WS are left in Latin
 * letters inside the Russian sentences.
 */
#include "server/l10n/server_localizations.h"

namespace kelmor {

// Overrides the one step that differs between languages when a text is looked up; the search, the
// error for an unknown key and the filling in of values are shared in the base class. An unknown
// key therefore throws here too, and no other language's text is used in its place.
const ServerLocalizations::Texts& ServerLocalizationsRu::texts() const {
    // The map is filled on the first call, and the language guarantees that this happens once even
    // if two threads arrive together. Later calls skip straight to the return. The map sorts by
    // key, so the order and grouping of the entries serve the reader only and may change freely. A
    // Cyrillic letter takes two bytes in UTF-8, so the size() of "Язык" is 8 and not 4; widths or
    // cuts must not be worked out from it.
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
        {"settings.language.title", "Язык"},
        {"settings.language.description", "Выберите язык интерфейса серверного приложения."},
        {"guard.logout.title", "Выход заблокирован"},
        {"guard.logout.intro", "Выход ПОЛНОСТЬЮ удаляет локальную базу. Сейчас следующее не "
                               "отправлено в облако или не закрыто:"},
        {"guard.logout.outro", "Решите это в разделе Sync. Если всё равно выйти, эти данные будут "
                               "потеряны БЕЗВОЗВРАТНО."},
        {"guard.logout.force", "Всё равно выйти (данные будут потеряны)"},
        {"guard.clear.title", "Очистка заблокирована"},
        {"guard.clear.intro", "Очистка ПОЛНОСТЬЮ удаляет локальную базу. Сейчас следующее не "
                              "отправлено в облако или не закрыто:"},
        {"guard.clear.outro", "Решите это в разделе Sync. Если всё равно очистить, эти данные "
                              "будут потеряны БЕЗВОЗВРАТНО."},
        {"guard.clear.force", "Всё равно очистить (данные будут потеряны)"},
        {"guard.cancel", "Отмена"},
        {"guard.confirmPrompt", "Для подтверждения введите «{word}»:"},
        {"status.logout.tooltip", "Выйти"},
        {"status.logout.title", "Выйти?"},
        {"status.logout.confirm", "Выйти"},
        {"status.logout.body", "Cloud-сессия будет закрыта, и ВСЕ локальные данные будут удалены: "
                               "токены, филиал, смены, заказы, платежи и очередь синхронизации. "
                               "Несинхронизированные заказы будут потеряны безвозвратно."},
        {"settings.clear.title", "Очистка локальных данных"},
        {"settings.clear.text",
         "Удаляет из локальной базы заказы, смены, платежи, долги, движения кассы, состояние KDS и "
         "очередь синхронизации. Меню, столы и сотрудники будут заново загружены из облака. "
         "Настройки принтеров, настройки чека и группы принтеров СОХРАНЯЮТСЯ."},
        {"settings.clear.button", "Очистить"},
        {"settings.clear.askTitle", "Удалить локальные данные?"},
        {"settings.clear.askText",
         "Заказы, смены, платежи, долги и движения кассы будут удалены из локальной базы "
         "БЕЗВОЗВРАТНО. Настройки принтеров, настройки чека и группы принтеров сохраняются. Выход "
         "не выполняется — филиал и вход остаются."},
        {"settings.clear.askConfirm", "Удалить"},
        {"settings.clear.done", "Локальные данные очищены — справочники загружаются из облака"},
        // The gate's login placeholder, the window's close question and the signed-out
        // status screen.
        {"login.skip", "Пропустить (cached режим)"},
        {"stop.title", "Остановить сервер?"},
        {"stop.body",
         "Сервер остановится: кассы, KDS и синхронизация не смогут к нему подключиться."},
        {"stop.confirm", "Остановить сервер"},
        {"status.signInRequired", "Для этого войдите в cloud"},
        // The settings, logs and updates sections.
        {"settings.bind.title", "Настройки bind"},
        {"settings.bind.currentPort", "Текущий порт"},
        {"settings.bind.currentHost", "Текущий host"},
        {"settings.bind.port", "Порт"},
        {"settings.bind.hostHint", "0.0.0.0 (LAN открыт) или 127.0.0.1"},
        {"settings.bind.warning", "При применении REST proxy и WS hub перезапускаются. "
                                  "Подключенные клиенты отключатся и должны подключиться снова."},
        {"settings.bind.restored",
         "Прежнее значение восстановлено, сервер снова работает на {value}"},
        {"settings.error", "Ошибка"},
        {"settings.cloudWs.current", "Текущий URL"},
        {"settings.cloudWs.hintSuffix", " (пусто = off)"},
        {"settings.cloudWs.note", "Если оставить пустым, cloud WS subscribe отключается. При вводе "
                                  "URL подключение идет с auto reconnect."},
        {"settings.onlyPin.title", "Режим сотрудника (только PIN)"},
        {"settings.onlyPin.subtitle", "Когда включено, кассир пропускает сетку сотрудников — для "
                                      "входа сотрудник просто вводит свой PIN."},
        {"settings.forceClose.title", "Принудительное закрытие заказа (кассир)"},
        {"settings.forceClose.subtitle",
         "Когда включено, кассир может закрыть и принять оплату по ЛЮБОМУ заказу — даже если он "
         "принадлежит другому официанту или открыт на другом терминале. Сначала показывается "
         "короткое предупреждение. Редактирование позиций, отмена и пречек остаются защищёнными. "
         "Каждое принудительное закрытие пишется в лог сервера."},
        {"settings.intervals.title", "Lifecycle интервалы"},
        {"settings.reset.text", "Очищает все сохраненные настройки (порт, host, cloud WS, "
                                "интервалы) и возвращает значения по умолчанию."},
        {"settings.interval.drain", "Outbox drain (сек)"},
        {"settings.interval.drainHint", "скорость cloud push"},
        {"settings.interval.pull", "Cloud pull (секунды)"},
        {"settings.interval.pullHint", "интервал delta sync"},
        {"settings.interval.heartbeat", "WS heartbeat (сек)"},
        {"settings.interval.heartbeatHint", "интервал ping"},
        {"settings.interval.lockTtl", "Lock TTL (сек)"},
        {"settings.interval.lockTtlHint", "срок order lock"},
        {"settings.interval.idempotency", "Idempotency TTL (часы)"},
        {"settings.interval.idempotencyHint", "срок duplicate cache"},
        {"settings.interval.kdsAge", "Возрастная граница доски KDS (часы)"},
        {"settings.interval.kdsAgeHint", "заказы старше этого не появляются на доске"},
        {"settings.msg.portRestarted", "Сервер перезапущен на порту {port}"},
        {"settings.msg.portNotInteger", "Порт должен быть целым числом"},
        {"settings.msg.hostSet", "Host установлен: {host}"},
        {"settings.msg.hostEmpty", "Host не должен быть пустым"},
        {"settings.msg.cloudWsUpdated", "Cloud WS URL обновлен: {url}"},
        {"settings.msg.cloudWsOff", "Cloud WS отключен"},
        {"settings.msg.updated", "{name} обновлен: {value}"},
        {"settings.msg.notInteger", "{name}: введите целое число"},
        {"settings.msg.onlyPinOn", "Режим сотрудника включён (только PIN)"},
        {"settings.msg.onlyPinOff", "Режим сотрудника отключен"},
        {"settings.msg.forceCloseOn", "Принудительное закрытие включено"},
        {"settings.msg.forceCloseOff", "Принудительное закрытие выключено"},
        {"settings.msg.reset", "Значения по умолчанию восстановлены"},
        {"settings.reset.askTitle", "Сбросить настройки?"},
        {"settings.reset.askText",
         "Все настройки вернутся к значениям по умолчанию, REST/WS перезапустится."},
        {"settings.reset.keys", "Удаляемые ключи:"},
        {"settings.fiscal.disableTitle", "Отключить обязательный фискал"},
        {"settings.fiscal.disableText",
         "Налоговая интеграция включена. Если отключить, кассиры смогут продавать без фискального "
         "чека — это нарушает требование налоговой. Продолжить?"},
        {"settings.fiscal.continue", "Продолжить"},
        {"settings.fiscal.title", "Обязательный фискальный модуль"},
        {"settings.fiscal.subtitle", "Если фискальный модуль отключён или неисправен, кассиры "
                                     "будут заблокированы (требование налоговой)."},
        {"settings.fiscal.blocked",
         "Фискальный модуль заблокирован (неисправен/переполнена память)"},
        {"settings.fiscal.clear", "Снять блокировку"},
        {"settings.fiscal.cleared", "Блокировка снята"},
        {"settings.fiscal.clearAsk", "Вы уверены, что неисправность модуля устранена? После снятия "
                                     "блокировки кассиры снова смогут продавать."},
        {"logs.title", "Логи сервера"},
        {"logs.autoScrollOn", "Auto-scroll включен"},
        {"logs.autoScrollOff", "Auto-scroll выключен"},
        {"logs.openFolder", "Открыть папку логов"},
        {"logs.clear", "Очистить"},
        {"logs.search", "Поиск по имени logger или сообщению..."},
        {"logs.error", "Ошибка: "},
        {"logs.none", "Записей нет"},
        {"logs.copyFiltered", "Скопировать отфильтрованные логи"},
        {"logs.copyAll", "Скопировать все логи"},
        {"logs.empty", "Лог пуст"},
        {"logs.copied", "{count} записей скопировано"},
        {"logs.noMatch", "Нет записей по фильтру"},
        {"logs.copyRow", "Скопировать эту строку"},
        {"logs.rowCopied", "Строка скопирована"},
        {"logs.openFailed", "Не удалось открыть папку"},
        {"updates.title", "Обновления"},
        {"updates.check", "Проверить обновления"},
        {"updates.current", "Текущая версия"},
        {"updates.ready", "Доступна новая версия ({version})"},
        {"updates.error", "Ошибка"},
        {"updates.versions", "Версии приложения"},
        {"updates.versionsFailed", "Не удалось загрузить версии"},
        {"updates.switch", "Переключиться на эту версию"},
        {"updates.switchTitle", "Смена версии"},
        {"updates.switchAsk", "Переключиться на версию {version}? Сервер перезапустится."},
        {"updates.switchWarning",
         "Обновление сервера временно отключит подключённые кассы. Продолжить?"},
        {"updates.switchConfirm", "Переключить"},
        {"updates.switchFailed", "Не удалось переключить версию"},
    };
    // Edits to the wording have a few limits. fill() has no plural forms, so phrases beside a
    // number must read acceptably for any count: "{created} создано" gives "1 создано" and "5
    // создано". The space that opens " (пусто = off)" lets it be appended to other text. The
    // labels under "settings.interval." state the unit of their number, hours for "idempotency"
    // and "kdsAge" and seconds for the other four, so a label must change together with the unit
    // the code uses. The heading has the similar but separate prefix "settings.intervals.".
    return kTexts;
}

}  // namespace kelmor
