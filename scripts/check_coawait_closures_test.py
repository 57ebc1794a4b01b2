#!/usr/bin/env python3
"""Cases of check_coawait_closures.py: what it must find, and what it must leave alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_coawait_closures as check  # noqa: E402

FOUND = [
    ('lambda argument', 'auto x = co_await db.run([a](Db&) { return 1; });', [1]),
    ('lambda operand', 'co_await [&]() -> Task<> { co_return; }();', [1]),
    ('lambda in a branch after the co_await',
     'auto x = co_await db.run(ok ? [a](Db&) { return 1; } : other);', [1]),
    ('co_await in the true branch', 'auto x = ok ? co_await db.run([a](Db&) { return 1; }) : 0;',
     [1]),
    ('lambda in the true branch, co_await in the false one',
     'auto x = ok ? [a] { return 1; }() : co_await task;', [1]),
    ('lambda in the condition', 'auto x = [&] { return ok; }() ? co_await a : 0;', [1]),
    ('lambda in the condition of a co_return',
     'co_return [&] { return ok; }() ? co_await a : b;', [1]),
    ('lambda in a comparison of the condition',
     'auto x = a == [=] { return 1; }() ? 1 : co_await g();', [1]),
    ('conditional over lines', 'auto x = ok\n    ? cached([=] { return 1; })\n    : co_await db.run(read);',
     [3]),
    ('conditional inside an argument', 'auto x = f(ok ? ([=] { return 1; })() : co_await g());', [1]),
]

LEFT_ALONE = [
    ('named closure', 'auto read = [id](Db& c) { return 1; };\nauto order = co_await database.run(read);'),
    ('lambda in the statement before', 'auto f = [=] { return 1; };\nauto x = ok ? f() : co_await g();'),
    ('lambda in an argument before', 'h([=] { return 1; }, ok ? 1 : co_await g());'),
    ('lambda left of an assignment', 'v[[&] { return 0; }()] = ok ? 1 : co_await g();'),
    ('co_await in parentheses as the condition', 'auto x = (co_await ready()) ? 1 : [a] { return 2; }();'),
    ('subscript in the condition', 'auto x = v[0] ? 1 : co_await g();'),
    ('scope operators', 'auto y = Foo::bar([=] {});\nauto z = co_await Foo::baz();'),
    ('range for', 'for (auto x : co_await g()) {}'),
    ('case label', 'switch (k) { case 1: co_await g(); break; }'),
    ('brackets in a string or a comment', 'auto x = ok ? "[a]" : co_await g(); // [=] {}'),
]


class CoAwaitClosures(unittest.TestCase):
    def test_found(self):
        for name, code, lines in FOUND:
            with self.subTest(name):
                self.assertEqual(check.closures_in_co_await(code), lines)

    def test_left_alone(self):
        for name, code in LEFT_ALONE:
            with self.subTest(name):
                self.assertEqual(check.closures_in_co_await(code), [])


if __name__ == '__main__':
    unittest.main()
