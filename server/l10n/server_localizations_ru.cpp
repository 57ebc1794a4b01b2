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
        // The watching sections: cloud, sync, connections, limits and discovery.
        {"watch.errorPrefix", "Ошибка: "},
        {"watch.errorLabel", "Ошибка"},
        {"watch.lastError", "Последняя ошибка"},
        {"watch.pull.paused", "Пауза"},
        {"watch.pull.running", "Загрузка..."},
        {"watch.pull.none", "Bootstrap pull еще не выполнялся"},
        {"watch.pull.total", "Всего записей"},
        {"watch.pull.duration", "Длительность"},
        {"watch.pull.errors", "Ошибки:"},
        {"watch.cloud.reachTitle", "Доступность cloud"},
        {"watch.cloud.lastProbe", "Последняя probe"},
        {"watch.cloud.notSignedIn", "Вход не выполнен"},
        {"watch.cloud.wsConnecting", "Подключение..."},
        {"watch.cloud.statusTime", "Время статуса"},
        {"watch.connections.title", "Подключенные устройства"},
        {"watch.connections.count", "{count}"},
        {"watch.connections.empty", "Пока нет подключенных клиентов"},
        {"watch.role.cashier", "Кассир"},
        {"watch.role.kitchen", "Кухня"},
        {"watch.role.cfd", "Экран клиента"},
        {"watch.role.waiter", "Официант"},
        {"watch.limits.capacity", "{count} запросов"},
        {"watch.limits.current", "Сейчас подключено"},
        {"watch.limits.recommended", "Рекомендуемый максимум"},
        {"watch.limits.recommendedValue", "70+ клиентов (hub архитектура)"},
        {"watch.limits.lifecycle", "Lifecycle интервалы"},
        {"watch.mdns.active", "mDNS активен: {type}"},
        {"watch.mdns.disabled", "mDNS отключен"},
        {"watch.mdns.error", "Ошибка mDNS: "},
        {"watch.lan.title", "LAN адреса"},
        {"watch.lan.none", "LAN-адрес не найден: клиенты не могут подключиться к серверу"},
        {"watch.qr.title", "QR fallback (ручное подключение)"},
        {"watch.qr.copy", "Скопировать payload"},
        {"watch.qr.copied", "Payload скопирован в буфер"},
        {"watch.qr.hint", "Клиентское приложение сканирует QR-код и подключается автоматически."},
    };
    return kTexts;
}

}  // namespace kelmor
