#!/usr/bin/env python3
"""Fails when a lambda expression is written inside a co_await expression.

GCC 12 destroys such a closure twice once the awaited coroutine resumes the caller: with captured
strings or shared pointers that is a double free, found only at run time and only on some paths.
A co_await that is an operand of a conditional expression ("?:") counts as the whole conditional,
so a lambda in its condition or in the other branch is refused too. Name the closure (or the task)
in its own statement first:

    auto read = [id](db::Db& c) { return OrdersDao().findById(c, id); };
    auto order = co_await database.run(read);

The same compiler has two more faults this script cannot see, so the code base keeps two more
habits everywhere (this is the one place they are written down): every awaited task or value is
named in a statement of its own before its co_await (GCC 12 may destroy a temporary of a
co_await expression twice), and names are unique within each coroutine (GCC 12 may give two
locals of one name in different scopes the same frame slot).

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


def opens_lambda(code, i, start):
    """Whether the '[' at i opens a lambda expression (start: where the expression begins)."""
    j = i - 1
    while j >= start and code[j].isspace():
        j -= 1
    if j < start:
        return True
    # '[' opening an argument or an operand is a lambda; after a name it subscripts.
    if code[j] in '(,{=?:!&|+-*/%<>~^':
        return not (code[j] == ':' and j > 0 and code[j - 1] == ':')
    return re.search(r'\b(return|co_return|co_await|co_yield)$', code[start:j + 1]) is not None


def is_assignment(code, i):
    """Whether the '=' at i is an assignment (plain or compound), not part of a comparison."""
    before = code[i - 1] if i > 0 else ''
    after = code[i + 1] if i + 1 < len(code) else ''
    if after == '=' or before in '=!':
        return False
    if before in '<>':
        return i > 1 and code[i - 2] == before  # "<<=" and ">>=" assign; "<=" and ">=" compare
    return True


def conditional_start(code, at):
    """Where the conditional expression holding the co_await at `at` begins, or None when the
    co_await is no operand of a "?:"."""
    depth = 0
    in_conditional = False
    i = at - 1
    while i >= 0:
        ch = code[i]
        if ch in ')]}':
            depth += 1
        elif ch in '([{':
            if depth == 0:
                break
            depth -= 1
        elif depth == 0:
            if ch in ';,':
                break
            if ch == '=' and is_assignment(code, i):
                break
            if ch == '?':
                in_conditional = True
            elif ch == ':' and code[i - 1:i] != ':' and code[i + 1:i + 2] != ':':
                in_conditional = True
        i -= 1
    return i + 1 if in_conditional else None


def closures_in_co_await(text):
    """Line numbers of co_await expressions that hold a lambda expression. A co_await that is an
    operand of a conditional expression counts as the whole conditional: GCC 12 mishandles the
    temporaries of every branch."""
    code = code_only(text)
    found = []
    for match in re.finditer(r'\bco_await\b', code):
        line = code.count('\n', 0, match.start()) + 1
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
            elif ch == '[' and opens_lambda(code, i, match.end()):
                found.append(line)
                break
            i += 1
        if found and found[-1] == line:
            continue
        start = conditional_start(code, match.start())
        if start is not None and any(
                code[k] == '[' and opens_lambda(code, k, start)
                for k in range(start, match.start())):
            found.append(line)
    return found


def report(folders, find, message):
    """Runs `find` over every source below `folders`; prints each hit with `message`."""
    problems = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS]
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for line in find(f.read()):
                        problems.append(f'{path}:{line}')
    for p in problems:
        print(f'{p}: {message}')
    return 1 if problems else 0


def main(folders):
    return report(folders, closures_in_co_await,
                  'lambda expression inside a co_await expression; name it in its own '
                  'statement first (GCC 12 destroys it twice)')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
