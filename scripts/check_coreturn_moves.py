#!/usr/bin/env python3
"""Fails when a coroutine co_returns an object it does not own by name.

QCoro's promise takes the co_return operand as a forwarding reference and moves from it, lvalue
or not: `co_return config_;` leaves the member empty, `co_return *shared;` empties the object
every other holder of the pointer still reads. Both showed up as values that vanished on their
second use. Return a copy (`Config copy = config_; co_return copy;`, or a prvalue such as
`co_return bool(ready_);`) or say the move (`co_return std::move(config_);`).

Only what the code itself marks as not the coroutine's own is refused: data members (the
trailing underscore of this code base, or `this->`), what a pointer points at (a shared
object, as a rule) and the pointee of an awaited result.

Usage: check_coreturn_moves.py <folder>...
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_coawait_closures import code_only, report  # noqa: E402

MEMBER = r'[A-Za-z_]\w*_'
# An lvalue naming a member, a member's part or a member's pointee, up to the end of the operand.
BORROWED = re.compile(
    r'\*?\s*(?:this\s*->\s*\w+|' + MEMBER + r'|\w+\s*->\s*\w+)'
    r'(?:\s*(?:\.|->)\s*\w+|\s*\[[^\]]*\])*\s*$'
    r'|\*\s*\(?\s*co_await\b')


def operand_of(code, start):
    """The co_return operand starting at `start`, up to its semicolon at depth zero."""
    depth = 0
    i = start
    while i < len(code):
        ch = code[i]
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
        elif ch == ';' and depth == 0:
            break
        i += 1
    return code[start:i]


def borrowed_returns(text):
    """Line numbers of co_return statements whose operand the promise would move from."""
    code = code_only(text)
    found = []
    for match in re.finditer(r'\bco_return\b', code):
        operand = operand_of(code, match.end()).strip()
        if operand and BORROWED.match(operand):
            found.append(code.count('\n', 0, match.start()) + 1)
    return found


def main(folders):
    return report(folders, borrowed_returns,
                  'co_return moves from an object the coroutine does not own; return a copy '
                  'or write std::move')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
