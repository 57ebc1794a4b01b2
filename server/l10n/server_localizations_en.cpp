/*
 * Supplies the English wording for the window as one table from fixed keys to display texts. The
 * inherited text() calls texts(), searches the table and copies out the entry it finds, so code
 * elsewhere depends on the keys and not on the wording. Texts may therefore be reworded freely,
 * while renaming a key breaks the members that ask for it. Some entries are templates whose
 * placeholders are replaced after the lookup.
 */
#include "server/l10n/server_localizations.h"

namespace kelmor {

// Reached through the virtual call in text(), which means once for every text asked for. That is
// why it hands out a reference to one shared table instead of building or copying a map each time.
const ServerLocalizations::Texts& ServerLocalizationsEn::texts() const {
    // Keys and texts are views onto string literals, which live as long as the program; a view
    // onto a temporary std::string would dangle. Neighbouring literals are joined with nothing
    // between them, so the space that ends a piece, as in "is not " before "delivered", keeps the
    // words apart. A key entered twice raises no error: the map simply keeps one of the two.
    // Spaces at the end of a text, as in "Error: ", belong to it, since text() neither trims nor
    // adds any.
    static const Texts kTexts = {
        {"splash.detectingBootMode", "Detecting boot mode..."},
        {"splash.bootError", "Boot error: {error}"},
        {"splash.initializingAuth", "Initializing auth service..."},
        {"splash.authError", "Auth error: {error}"},
        {"migration.title", "Import from old POS"},
        {"migration.readError", "Couldn't read old data"},
        {"migration.continue", "Continue"},
        {"migration.running", "Importing..."},
        {"migration.done", "Import complete"},
        {"migration.retry", "Retry failed"},
        {"migration.summary", "{created} created, {skipped} skipped, {errors} failed"},
        {"role.client_owner", "Owner"},
        {"role.admin", "Administrator"},
        {"role.branch_manager", "Branch manager"},
        {"role.cashier", "Cashier"},
        {"role.waiter", "Waiter"},
        {"role.cook", "Cook"},
        {"settings.language.title", "Language"},
        {"settings.language.description", "Choose the server app interface language."},
        {"guard.logout.title", "Logout blocked"},
        {"guard.logout.intro", "Logout wipes the local database COMPLETELY. The following is not "
                               "delivered to the cloud or still open:"},
        {"guard.logout.outro", "Resolve them in the Sync section. If you log out anyway, this data "
                               "is lost IRRECOVERABLY."},
        {"guard.logout.force", "Log out anyway (data will be lost)"},
        {"guard.clear.title", "Clear blocked"},
        {"guard.clear.intro", "Clearing wipes the local database COMPLETELY. The following is not "
                              "delivered to the cloud or still open:"},
        {"guard.clear.outro",
         "Resolve them in the Sync section. If you clear anyway, this data is lost IRRECOVERABLY."},
        {"guard.clear.force", "Clear anyway (data will be lost)"},
        {"guard.cancel", "Cancel"},
        {"guard.confirmPrompt", "To confirm, type “{word}”:"},
        {"status.logout.tooltip", "Logout"},
        {"status.logout.title", "Logout?"},
        {"status.logout.confirm", "Logout"},
        {"status.logout.body", "The cloud session will be closed and ALL local data will be "
                               "erased: tokens, branch, shifts, orders, payments and the pending "
                               "sync queue. Unsynced orders will be lost permanently."},
        {"settings.clear.title", "Clear local data"},
        {"settings.clear.text",
         "Deletes orders, shifts, payments, debts, cash movements, KDS state and the sync queue "
         "from the local database. Menu, tables and employees are pulled again from the cloud. "
         "Printer settings, receipt settings and printer groups are KEPT."},
        {"settings.clear.button", "Clear"},
        {"settings.clear.askTitle", "Delete local data?"},
        {"settings.clear.askText",
         "Orders, shifts, payments, debts and cash movements are deleted from the local database "
         "IRRECOVERABLY. Printer settings, receipt settings and printer groups are kept. You are "
         "not logged out — branch and login stay."},
        {"settings.clear.askConfirm", "Delete"},
        {"settings.clear.done",
         "Local data cleared — reference data is being pulled from the cloud"},
        // The gate's login placeholder, the window's close question and the signed-out
        // status screen.
        {"login.skip", "Skip (cached mode)"},
        {"stop.title", "Stop the server?"},
        {"stop.body", "The server stops: registers, KDS and sync can no longer reach it."},
        {"stop.confirm", "Stop server"},
        {"status.signInRequired", "Log in to the cloud to do this"},
        // The watching sections: cloud, sync, connections, limits and discovery.
        {"watch.errorPrefix", "Error: "},
        {"watch.errorLabel", "Error"},
        {"watch.lastError", "Last error"},
        {"watch.pull.paused", "Paused"},
        {"watch.pull.running", "Pulling..."},
        {"watch.pull.none", "Bootstrap pull has not run yet"},
        {"watch.pull.total", "Total records"},
        {"watch.pull.duration", "Duration"},
        {"watch.pull.errors", "Errors:"},
        {"watch.cloud.reachTitle", "Cloud reachability"},
        {"watch.cloud.lastProbe", "Last probe"},
        {"watch.cloud.notSignedIn", "Not logged in"},
        {"watch.cloud.wsConnecting", "Connecting..."},
        {"watch.cloud.statusTime", "Status time"},
        {"watch.connections.title", "Connected devices"},
        {"watch.connections.count", "{count}"},
        {"watch.connections.empty", "No clients connected yet"},
        {"watch.role.cashier", "Cashier"},
        {"watch.role.kitchen", "Kitchen"},
        {"watch.role.cfd", "Customer display"},
        {"watch.role.waiter", "Waiter"},
        {"watch.limits.capacity", "{count} requests"},
        {"watch.limits.current", "Currently connected"},
        {"watch.limits.recommended", "Recommended max"},
        {"watch.limits.recommendedValue", "70+ clients (hub architecture)"},
        {"watch.limits.lifecycle", "Lifecycle intervals"},
        {"watch.mdns.active", "mDNS active: {type}"},
        {"watch.mdns.disabled", "mDNS disabled"},
        {"watch.mdns.error", "mDNS error: "},
        {"watch.lan.title", "LAN addresses"},
        {"watch.lan.none", "No LAN address found: clients cannot reach this server"},
        {"watch.qr.title", "QR fallback (manual connection)"},
        {"watch.qr.copy", "Copy payload"},
        {"watch.qr.copied", "Payload copied to clipboard"},
        {"watch.qr.hint", "The client app scans the QR code and connects automatically."},
    };
    // Some of these keys are tied to code by more than a plain lookup. roleLabel() builds its key
    // from the role name, so "cook" reads "role.cook" and gives "Cook"; the "watch.role." entries
    // are a separate set that it does not touch. cancel() reads "guard.cancel", so a new wording
    // there also shows wherever that member is used. "{error}", "{created}", "{skipped}" and
    // "{errors}" must keep exactly this spelling, because fill() compares character by character
    // and would leave "{Error}" on the screen.
    return kTexts;
}

}  // namespace kelmor
