#!/usr/bin/env python3
"""Fails when an #include of ours points up the floors the packages stand on.

Every `#include "pkg/..."` line of the packages' sources and tests is read, and these arrows are
refused:

- a package's sources -> a package on a higher floor (PACKAGE_FLOORS);
- core -> any other package of ours (core stands on Qt Core and nlohmann alone; its tests may
  use tests/support);
- local_db -> server, and inside local_db/src an upward include: sqlite/ -> tables/ ->
  database/ -> dao/;
- every package above local_db -> local_db/src/tables/ or local_db/src/sqlite/: those reach the
  database through app_database.h and the DAO headers;
- inside server/, a lower folder -> a higher one (SERVER_FLOORS; server/tests stands on top);
- inside server/, the arrows between neighbours that SERVER_SIBLINGS refuses: the two faces
  (rest/, the LAN server, and ui/, the monitoring window) never include each other, nor the
  wings (sync/, fiscal/) directly: what the faces may know of the wings is in core/ports/; the
  two wings never include each other; the window reaches the terminals' WebSocket hub (ws/)
  through the services, not directly;
- printing -> server or local_db; api_client -> local_db; host -> server;
- fiscal_client -> anything of ours but core and platform; ui_kit -> anything but core;
- a Qt Widgets header outside ui_kit, server/ui, server/main, host, app and the tests;
- server/bootstrap -> a DAO header (local_db/src/dao/), and in server/bootstrap a statement of
  its own: a closure run on the database (one that takes a db::Db&) or SQL text. The container's
  providers construct, connect and hand over; what reads or writes the database is a wing's.

A server folder missing from SERVER_FLOORS is refused too, so that a new folder gets its floor
when it is made. Folders named here that do not exist yet (server/sync, server/ui, ui_kit) get
their floors when they are made.

Usage: check_layering.py [repository root]
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.h')
# Our top-level folders: an include whose first part is not one of them is a library's.
OURS = {'core', 'platform', 'local_db', 'api_client', 'fiscal_client', 'sync_engine', 'printing',
        'updater', 'ui_kit', 'server', 'app', 'host', 'tests', 'bench', 'fuzz'}
# The folders whose files are checked; bench, fuzz and tests/support may reach anything.
CHECKED = OURS - {'tests', 'bench', 'fuzz'}
ABOVE_LOCAL_DB = CHECKED - {'core', 'local_db'}

# An include may point to its own floor or lower ones.
PACKAGE_FLOORS = {
    'core': 0,
    'platform': 1, 'local_db': 1, 'api_client': 1, 'fiscal_client': 1, 'printing': 1,
    'updater': 1, 'ui_kit': 1,
    'sync_engine': 2,
    'server': 3,
    'app': 4, 'host': 4,
}
SERVER_FLOORS = {
    'core': 0, 'auth': 0, 'l10n': 0,
    'features': 1, 'ws': 1, 'discovery': 1, 'reports': 1, 'print': 1,
    # The wings: they may call the features; no feature calls them.
    'sync': 2, 'fiscal': 2,
    # The faces.
    'rest': 3, 'ui': 3,
    'bootstrap': 4,
    'main': 5,
    'app': 6,
}
# Arrows between server folders that the floors alone would let through.
SERVER_SIBLINGS = {
    ('rest', 'ui'): 'the two faces never include each other',
    ('ui', 'rest'): 'the two faces never include each other',
    ('rest', 'sync'): 'a face knows the wings only through server/core/ports',
    ('rest', 'fiscal'): 'a face knows the wings only through server/core/ports',
    ('ui', 'sync'): 'a face knows the wings only through server/core/ports',
    ('ui', 'fiscal'): 'a face knows the wings only through server/core/ports',
    ('sync', 'fiscal'): 'the two wings never include each other',
    ('fiscal', 'sync'): 'the two wings never include each other',
    ('ui', 'ws'): 'the window reaches the WebSocket hub through the services',
}
# Top-level packages that may include only some of the packages below them.
PACKAGE_ALLOWED = {
    'fiscal_client': {'core', 'platform'},
    'ui_kit': {'core'},
}
LOCAL_DB_FLOORS = {'sqlite': 0, 'tables': 1, 'database': 2, 'dao': 3}
# The composition root: it only wires, and the database's statements are the wings'.
WIRING_ONLY = ('server', 'bootstrap')
# What a statement of its own looks like there: a closure for the database worker (every
# statement runs on a db::Db&) or SQL text in a string.
STATEMENT = re.compile(
    r'\b(db::)?Db\s*&|"[^"]*\b(SELECT|INSERT|UPDATE|DELETE|REPLACE|CREATE|DROP|ALTER|PRAGMA)\s'
    r'[^"]*\b(FROM|INTO|SET|TABLE|INDEX|WHERE|VALUES|user_version|journal_mode)\b')

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
# Qt Widgets headers: only the window's own code draws with them, so that the LAN server, the
# wings and the features never come to need a display.
WIDGETS_HEADER = re.compile(
    r'^(QtWidgets|QtSvgWidgets)(/.*)?$|^(QWidget|QApplication|QMainWindow|QDialog\w*|QLabel|'
    r'Q\w*Button|QButtonGroup|QLineEdit|QTextEdit|QPlainTextEdit|QMessageBox|QVBoxLayout|'
    r'QHBoxLayout|QBoxLayout|QGridLayout|QFormLayout|QStackedLayout|QFrame|QScrollArea|'
    r'QStackedWidget|QTabWidget|QCheckBox|QComboBox|Q\w*SpinBox|QSlider|QListWidget|'
    r'QTableWidget|QTreeWidget|QListView|QTableView|QTreeView|QHeaderView|QAbstractItemView|'
    r'QSystemTrayIcon|QMenu\w*|QToolBar|QStatusBar|QSplitter|QGraphics\w+|QStyle|'
    r'QStyleOption\w*|QStylePainter|QStyleFactory|QStyledItemDelegate|QSvgWidget|QProgressBar|'
    r'QGroupBox|QSizePolicy|QSpacerItem|QFileDialog|QInputDialog|QColorDialog)(\.h)?$')
# Where Qt Widgets may be included: the kit, the window, the program's entry and the host that
# makes the window, and every test folder.
WIDGETS_ALLOWED = (('ui_kit',), ('server', 'ui'), ('server', 'main'), ('host',), ('app',))


def parts(path):
    return path.replace(os.sep, '/').split('/')


def server_floor(path_parts):
    """The floor of a file under server/, None for server/tests, KeyError for an unknown folder."""
    folder = path_parts[1] if len(path_parts) > 2 else ''
    if folder == 'tests':
        return None
    return SERVER_FLOORS[folder]


def local_db_floor(path_parts):
    if len(path_parts) > 3 and path_parts[1] == 'src':
        return LOCAL_DB_FLOORS.get(path_parts[2])
    return None


def refusal(source, target):
    """Why the include of `target` from the file `source` is refused, or None."""
    src, dst = parts(source), parts(target)
    if dst[0] not in OURS:
        return None
    here, there = src[0], dst[0]
    if here == 'core':
        if there == 'core' or (there == 'tests' and src[1] == 'tests'):
            return None
        return 'core includes nothing of ours but core'
    if here == 'local_db' and there == 'server':
        return 'local_db stands below server'
    # A package's tests may use what stands above it (the host's plugins as real stores, say).
    if there in PACKAGE_FLOORS and PACKAGE_FLOORS[there] > PACKAGE_FLOORS[here] \
            and 'tests' not in src[1:-1]:
        return '%s stands below %s' % (here, there)
    if here in ABOVE_LOCAL_DB and there == 'local_db' and len(dst) > 3 and dst[1] == 'src' \
            and dst[2] in ('tables', 'sqlite'):
        return 'outside local_db the database is reached through app_database.h and the DAOs'
    if tuple(src[:2]) == WIRING_ONLY and dst[:3] == ['local_db', 'src', 'dao']:
        return 'server/bootstrap only wires: the wing that reads or writes the database ' \
               'holds the DAO'
    if here == 'local_db' and there == 'local_db':
        a, b = local_db_floor(src), local_db_floor(dst)
        if a is not None and b is not None and b > a:
            return 'local_db/src/%s stands below local_db/src/%s' % (src[2], dst[2])
    if here == 'server' and there == 'server':
        try:
            a = server_floor(src)
        except KeyError:
            return 'server/%s has no floor in scripts/check_layering.py' % src[1]
        try:
            b = server_floor(dst)
        except KeyError:
            return 'server/%s has no floor in scripts/check_layering.py' % dst[1]
        if a is not None and b is not None and b > a:
            return 'server/%s stands below server/%s' % (src[1], dst[1])
        if a is not None and b is not None and (src[1], dst[1]) in SERVER_SIBLINGS:
            return 'server/%s -> server/%s: %s' % (src[1], dst[1],
                                                  SERVER_SIBLINGS[(src[1], dst[1])])
    if here == 'printing' and there in ('server', 'local_db'):
        return 'printing takes values and knows no database or server'
    if here == 'api_client' and there == 'local_db':
        return 'api_client knows no database'
    if here == 'host' and there == 'server':
        return 'host knows only platform'
    if here in PACKAGE_ALLOWED and there != here and there not in PACKAGE_ALLOWED[here] \
            and 'tests' not in src[1:-1]:
        return '%s knows only %s' % (here, ' and '.join(sorted(PACKAGE_ALLOWED[here])))
    return None


def widgets_refusal(source, header):
    """Why the include of the library header <header> from `source` is refused, or None."""
    if not WIDGETS_HEADER.match(header):
        return None
    src = parts(source)
    if 'tests' in src[:-1] or src[0] in ('bench', 'fuzz'):
        return None
    if any(tuple(src[:len(prefix)]) == prefix for prefix in WIDGETS_ALLOWED):
        return None
    return 'Qt Widgets belong to ui_kit and server/ui (and the entry that shows the window)'


def statement_refusal(source, line):
    """Why the line of `source` is refused as a statement of the composition root's own, or
    None."""
    if tuple(parts(source)[:2]) != WIRING_ONLY or line.lstrip().startswith('//'):
        return None
    if STATEMENT.search(line):
        return 'server/bootstrap only wires: a statement on the database belongs to a wing'
    return None


def sources(root):
    for package in sorted(CHECKED):
        top = os.path.join(root, package)
        for folder, subfolders, files in os.walk(top):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(folder, name)
                    yield path, os.path.relpath(path, root)


def main(root):
    failures = []
    for path, relative in sources(root):
        with open(path, encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                statement = statement_refusal(relative, line)
                if statement:
                    failures.append('%s:%d: %s: %s' % (relative, number, line.strip(), statement))
                    continue
                match = INCLUDE.match(line)
                if match:
                    reason = refusal(relative, match.group(1))
                else:
                    match = SYSTEM_INCLUDE.match(line)
                    if not match:
                        continue
                    reason = widgets_refusal(relative, match.group(1))
                if reason:
                    failures.append('%s:%d: #include "%s": %s' %
                                    (relative, number, match.group(1), reason))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
