#!/usr/bin/env python3
"""Cases of check_layering.refusal: the arrows between floors, faces and wings it lets through and
the ones it refuses."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import refusal, statement_refusal, widgets_refusal  # noqa: E402

CASES = [
    # (source, include, refused)
    ('server/rest/routes/x.cpp', 'server/features/payments/payment_service.h', False),
    ('server/rest/routes/x.cpp', 'server/core/ports/reconciliation_sweeper.h', False),
    ('server/rest/rest_server.h', 'server/sync/outbox_drainer.h', True),
    ('server/rest/routes/x.cpp', 'server/fiscal/fiscal_block_state.h', True),
    ('server/rest/routes/x.cpp', 'server/ui/status_screen.h', True),
    ('server/ui/sections/x.cpp', 'server/rest/rest_server.h', True),
    ('server/ui/sections/x.cpp', 'server/ws/ws_hub.h', True),
    ('server/ui/sections/x.cpp', 'server/sync/outbox_drainer.h', True),
    ('server/ui/sections/x.cpp', 'server/features/orders/order_write_service.h', False),
    ('server/sync/outbox_pusher.cpp', 'server/features/orders/order_write_service.h', False),
    ('server/sync/outbox_pusher.cpp', 'server/fiscal/fiscal_outbox.h', True),
    ('server/fiscal/sale_receipts.cpp', 'server/sync/cloud_ws_client.h', True),
    ('server/fiscal/sale_receipts.cpp', 'server/features/kitchen/kds_service.h', False),
    ('server/features/payments/payment_service.cpp', 'server/sync/outbox_pusher.h', True),
    ('server/features/payments/payment_service.cpp', 'server/fiscal/sale_receipts.h', True),
    ('server/features/payments/payment_service.cpp', 'server/rest/api_exception.h', True),
    ('server/bootstrap/sync_providers.cpp', 'server/sync/outbox_drainer.h', False),
    ('server/bootstrap/x.cpp', 'server/ui/main_window.h', False),
    ('server/tests/x.cpp', 'server/sync/outbox_drainer.h', False),
    ('fiscal_client/rahmat_client.cpp', 'core/models/order.h', False),
    ('fiscal_client/rahmat_client.cpp', 'platform/secure_storage.h', False),
    ('fiscal_client/rahmat_client.cpp', 'local_db/src/dao/orders_dao.h', True),
    ('fiscal_client/rahmat_client.cpp', 'api_client/src/cloud_client.h', True),
    ('fiscal_client/rahmat_client.cpp', 'server/core/refusals.h', True),
    ('fiscal_client/tests/x.cpp', 'tests/support/fake_fiscal.h', False),
    ('fiscal_client/tests/x.cpp', 'host/plugins/ini_preferences.h', False),
    ('ui_kit/card.cpp', 'core/utils/text.h', False),
    ('ui_kit/card.cpp', 'platform/preferences.h', True),
    ('server/sync/x.cpp', 'fiscal_client/rahmat_client.h', False),
    # The composition root reaches the database only through the wings.
    ('server/bootstrap/routing_screens_providers.cpp', 'local_db/src/dao/kds_groups_dao.h', True),
    ('server/bootstrap/sync_providers.h', 'local_db/src/dao/outbox_dao.h', True),
    ('server/bootstrap/shell_providers.cpp', 'local_db/src/database/app_database.h', False),
    ('server/features/kitchen/kds_group_store.cpp', 'local_db/src/dao/kds_groups_dao.h', False),
    ('server/main/app_main.cpp', 'local_db/src/database/app_database.h', False),
    ('server/tests/x.cpp', 'local_db/src/dao/orders_dao.h', False),
]

# (source, line, refused): a statement of the composition root's own.
STATEMENT_CASES = [
    ('server/bootstrap/x.cpp', '    auto read = [](db::Db& c) { return c.userVersion(); };', True),
    ('server/bootstrap/x.cpp', '        auto check = [folder](Db &c) {', True),
    ('server/bootstrap/x.cpp', '    auto st = c.query("SELECT id FROM shifts WHERE status = ?1");',
     True),
    ('server/bootstrap/x.cpp', 'const char* kSql = "INSERT INTO outbox (id) VALUES (?1)";', True),
    ('server/bootstrap/x.cpp', '    c.execute("PRAGMA user_version = 3");', True),
    ('server/bootstrap/x.h', '    "UPDATE shifts SET status = \'closed\'"', True),
    ('server/bootstrap/x.cpp', '    auto database = co_await scope.watch(databaseProvider());', False),
    ('server/bootstrap/x.cpp', '    if (database && !database->isClosed()) co_await database->close();',
     False),
    ('server/bootstrap/x.cpp', '    kLog.info("UPDATE the address from the settings screen");', False),
    ('server/bootstrap/x.cpp', '    kLog.info("select a branch from the list");', False),
    ('server/bootstrap/x.cpp', '// a closure on the db::Db& of the worker belongs to a wing', False),
    ('server/bootstrap/x.cpp', 'void show(const DbStatus& status);', False),
    ('server/features/x.cpp', '    auto read = [](db::Db& c) { return c.userVersion(); };', False),
    ('server/main/app_main.cpp', '    c.execute("PRAGMA user_version = 3");', False),
]

# (source, library header, refused)
WIDGETS_CASES = [
    ('server/rest/routes/x.cpp', 'QWidget', True),
    ('server/rest/rest_server.h', 'QtWidgets/QLabel', True),
    ('server/features/x.cpp', 'QVBoxLayout', True),
    ('server/bootstrap/ui_providers.cpp', 'QMainWindow', True),
    ('core/utils/x.h', 'QApplication', True),
    ('server/rest/routes/x.cpp', 'QJsonObject', False),
    ('server/rest/routes/x.cpp', 'QCoroTask', False),
    ('server/rest/routes/x.cpp', 'QHttpServerView', False),
    ('local_db/src/dao/x.cpp', 'QByteArrayView', False),
    ('server/features/x.cpp', 'QStyleHints', False),
    ('server/features/x.cpp', 'QHBoxLayout', True),
    ('server/ui/sections/x.cpp', 'QPushButton', False),
    ('ui_kit/card.cpp', 'QSvgRenderer', False),
    ('server/main/app_main.cpp', 'QApplication', False),
    ('server/tests/x.cpp', 'QDialog', False),
    ('server/rest/routes/x.cpp', 'QUrlQuery', False),
]


def main():
    failures = 0
    checks = [(s, t, r, refusal) for s, t, r in CASES] + \
             [(s, t, r, widgets_refusal) for s, t, r in WIDGETS_CASES] + \
             [(s, t, r, statement_refusal) for s, t, r in STATEMENT_CASES]
    for source, target, refused, rule in checks:
        reason = rule(source, target)
        if bool(reason) != refused:
            failures += 1
            print('%s -> %s: expected %s, got %r' %
                  (source, target, 'refused' if refused else 'allowed', reason))
    print('%d of %d cases as expected' % (len(checks) - failures, len(checks)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
