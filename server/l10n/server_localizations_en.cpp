#include "server/l10n/server_localizations.h"

namespace kelmor {

const ServerLocalizations::Texts& ServerLocalizationsEn::texts() const {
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
    };
    return kTexts;
}

}  // namespace kelmor
