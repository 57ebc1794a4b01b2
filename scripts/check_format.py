#!/usr/bin/env python3
"""Fails when a tracked C++ source differs from what clang-format makes of it.

Runs `clang-format --dry-run -Werror` with the repository's .clang-format over every .h and .cpp
file git tracks (every one below the root outside a build folder when the tree is not a git
checkout), and prints clang-format's findings. Fix them with `clang-format -i <file>`.

Usage: check_format.py [repository root] [clang-format program]
"""
import os
import subprocess
import sys

SOURCE_SUFFIXES = ('.cpp', '.h')
BATCH = 200


def tracked_sources(root):
    try:
        out = subprocess.run(['git', 'ls-files', '-z', '--', '*.cpp', '*.h'], cwd=root,
                             check=True, capture_output=True).stdout
        return [p for p in out.decode('utf-8').split('\0') if p]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = sorted(d for d in subfolders
                                   if not d.startswith(('.', 'build')))
            found += [os.path.relpath(os.path.join(folder, f), root)
                      for f in sorted(files) if f.endswith(SOURCE_SUFFIXES)]
        return found


def main(root, program):
    files = [f for f in tracked_sources(root) if os.path.isfile(os.path.join(root, f))]
    failed = False
    for start in range(0, len(files), BATCH):
        result = subprocess.run([program, '--dry-run', '-Werror', *files[start:start + BATCH]],
                                cwd=root)
        failed = failed or result.returncode != 0
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.',
                  sys.argv[2] if len(sys.argv) > 2 else 'clang-format'))
