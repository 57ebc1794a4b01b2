#!/usr/bin/env python3
"""Fails when the program's code reads JSON text with anything but core/utils/json_parse.

JSON text reaches the program from outside: a terminal's body or WebSocket frame, an answer of
the cloud or of a fiscal module, a record read back from the database. The library's own reader
takes text nested as deep as it comes, and the value it gives recurses once per level when it
is copied or compared: one body of a few hundred kilobytes of brackets ends the process.
`parseJson` and `parseJsonOrDiscarded` (core/utils/json_parse.h) refuse such text first, so
every text goes through them; a direct read of the library (`json::parse`, `::accept`, the
binary formats, the `_json` literal) or of Qt's reader is refused everywhere else.

The tests, benchmarks and fuzz targets are not checked: what they read, they wrote or mean to
throw at the program. ALLOWED names the files that may read directly, each with its reason.

Usage: check_json_reads.py <folder>...
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_coawait_closures import SKIPPED_FOLDERS, SOURCE_SUFFIXES, code_only  # noqa: E402

ALLOWED = {
    'core/utils/json_parse.cpp': 'the one reader: it hands the library only text it has checked',
    'host/plugins/file_secure_storage.cpp':
        "the host's own owner-only file; the host reaches nothing of ours but platform/",
}
# Folders of code that is not the program's.
UNCHECKED_FOLDERS = {'tests', 'bench', 'fuzz'}

READER = r'(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)'
DIRECT_READ = re.compile(
    # nlohmann's readers, through any name of a JSON type: json, ordered_json, OrderedJson, ...
    r'\b\w*json\w*\s*::\s*' + READER + r'\s*\('
    r'|\bbasic_json\s*<[^;{}]*>\s*::\s*' + READER + r'\s*\('
    # The user-defined literal: "{...}"_json (the string itself is blanked before this runs).
    r'|(?<!\w)_json\b'
    r'|\bQJsonDocument\s*::\s*fromJson\s*\(',
    re.IGNORECASE)


def direct_reads(text):
    """Line numbers of the direct JSON reads in a source text."""
    code = code_only(text)
    return [code.count('\n', 0, m.start()) + 1 for m in DIRECT_READ.finditer(code)]


def checked(path):
    """Whether a path (relative to the repository root) is the program's code, not allowed."""
    parts = path.replace(os.sep, '/').split('/')
    if any(part in UNCHECKED_FOLDERS for part in parts):
        return False
    return '/'.join(parts) not in ALLOWED


def main(folders):
    problems = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                path = os.path.relpath(os.path.join(root, name))
                if not name.endswith(SOURCE_SUFFIXES) or not checked(path):
                    continue
                with open(path, encoding='utf-8', errors='replace') as f:
                    for line in direct_reads(f.read()):
                        problems.append(f'{path}:{line}')
    for p in problems:
        print(f'{p}: JSON read past core/utils/json_parse; use parseJson or parseJsonOrDiscarded, '
              'which refuse text nested too deep to be handled')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
