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


def sources_of(entry):
    """The sources one compile command compiles: a batch file of a unity build stands for the
    sources it includes."""
    path = os.path.normpath(os.path.join(entry.get('directory', ''), entry['file']))
    if os.path.basename(os.path.dirname(path)) != 'Unity':
        return [path]
    with open(path, encoding='utf-8') as f:
        return [line.split('"')[1] for line in f if line.startswith('#include "')]


def offenders(root, build, entries):
    found = []
    for entry in entries:
        for path in sources_of(entry):
            found.extend(offender(root, build, entry, path))
    return sorted(found)


def offender(root, build, entry, path):
    relative = os.path.relpath(path, root).replace(os.sep, '/')
    # Files the build generates (moc, resources) belong to the target that made them.
    if relative.startswith('..') or os.path.commonpath([path, build]) == build:
        return []
    command = entry.get('command') or ' '.join(entry.get('arguments', []))
    if must_be_widget_free(relative) and any(m in command for m in WIDGETS_MARKERS):
        return [relative]
    return []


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
    sources = [path for e in entries for path in sources_of(e)]
    checked = sum(1 for path in sources if path.endswith('.cpp'))
    print('%d compiled files read, %d with Qt Widgets where none may be' % (checked, len(bad)))
    # An empty database would pass anything: the LAN server's sources must be among them.
    if not any('/server/rest/' in path for path in sources):
        print('no source of server/rest/ in %s' % build)
        return 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
