#!/usr/bin/env python3
"""Fails when a lambda expression is written inside a co_await expression.

GCC 12 destroys such a closure twice once the awaited coroutine resumes the caller: with captured
strings or shared pointers that is a double free, found only at run time and only on some paths.
Name the closure (or the task) in its own statement first:

    auto read = [id](db::Db& c) { return OrdersDao().findById(c, id); };
    auto order = co_await database.run(read);

Usage: check_coawait_closures.py <folder>...
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.h')
SKIPPED_FOLDERS = {'.git', 'build', 'build-ubsan', 'build-asan'}


def code_only(text):
    """The text with comments and string literals blanked, line breaks kept."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', blank, text, flags=re.S)
    text = re.sub(r'//[^\n]*|/\*.*?\*/', blank, text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"|\'(\\.|[^\'\\\n])*\'', blank, text)
    return text


def closures_in_co_await(text):
    """Line numbers of co_await expressions that hold a lambda expression."""
    code = code_only(text)
    found = []
    for match in re.finditer(r'\bco_await\b', code):
        depth = 0
        i = match.end()
        while i < len(code):
            ch = code[i]
            if ch in '({':
                depth += 1
            elif ch in ')}':
                if depth == 0:
                    break
                depth -= 1
            elif ch in ';,' and depth == 0:
                break
            elif ch == '[':
                j = i - 1
                while j >= 0 and code[j].isspace():
                    j -= 1
                # '[' opening an argument or an operand is a lambda; after a name it subscripts.
                if j >= 0 and code[j] in '(,{=?:' or j < match.end():
                    found.append(code.count('\n', 0, match.start()) + 1)
                    break
            i += 1
    return found


def main(folders):
    problems = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS]
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for line in closures_in_co_await(f.read()):
                        problems.append(f'{path}:{line}')
    for p in problems:
        print(f'{p}: lambda expression inside a co_await expression; name it in its own '
              'statement first (GCC 12 destroys it twice)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
