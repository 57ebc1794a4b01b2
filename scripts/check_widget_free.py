#!/usr/bin/env python3
"""Fails when a source that must run without a display compiles with Qt Widgets in reach.

The include check (check_layering.py) sees only the headers a file names; this one reads how the
build compiles each file (compile_commands.json), so a library that links Qt Widgets and hands
it down to the LAN server, a wing or a lower package is caught too. Only the window's folders,
the program's entry and composition root, the host, the app library and the tests may compile
with it.

Usage: check_widget_free.py <repository root> <build folder>
"""
import json
import os
import sys

# Folders (as path prefixes under the repository root) whose sources may see Qt Widgets.
ALLOWED = ('ui_kit/', 'server/ui/', 'server/bootstrap/', 'server/main/', 'host/', 'app/',
           'tests/', 'bench/', 'fuzz/')
WIDGETS_MARKERS = ('QtWidgets', 'QT_WIDGETS_LIB', 'QtSvgWidgets')


def must_be_widget_free(relative):
    parts = relative.split('/')
    if 'tests' in parts or parts[-2:-1] == ['tools']:
        return False
    return not relative.startswith(ALLOWED)


def offenders(root, build, entries):
    found = []
    for entry in entries:
        path = os.path.normpath(os.path.join(entry.get('directory', ''), entry['file']))
        relative = os.path.relpath(path, root).replace(os.sep, '/')
        # Files the build generates (moc, resources) belong to the target that made them.
        if relative.startswith('..') or os.path.commonpath([path, build]) == build:
            continue
        command = entry.get('command') or ' '.join(entry.get('arguments', []))
        if must_be_widget_free(relative) and any(m in command for m in WIDGETS_MARKERS):
            found.append(relative)
    return sorted(found)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    root, build = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        entries = json.load(f)
    bad = offenders(root, build, entries)
    for relative in bad:
        print('%s compiles with Qt Widgets in reach' % relative)
    checked = sum(1 for e in entries if e['file'].endswith('.cpp'))
    print('%d compiled files read, %d with Qt Widgets where none may be' % (checked, len(bad)))
    # An empty database would pass anything: the LAN server's sources must be among them.
    if not any('/server/rest/' in e['file'] for e in entries):
        print('no source of server/rest/ in %s' % build)
        return 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
