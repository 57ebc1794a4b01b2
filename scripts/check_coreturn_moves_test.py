#!/usr/bin/env python3
"""Cases of check_coreturn_moves.py: what it must find, and what it must leave alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_coreturn_moves as check  # noqa: E402

FOUND = [
    ('member', 'co_return config_;'),
    ('member part', 'co_return state_.ready;'),
    ('member pointee part', 'co_return *settings_->branch;'),
    ('member element', 'co_return rows_[i];'),
    ('through this', 'co_return this->config;'),
    ('pointee part', 'co_return config->branchId;'),
    ('pointee of an awaited result', 'co_return *co_await container->get(def());'),
    ('over lines', 'if (done)\n    co_return\n        cache_;'),
]

LEFT_ALONE = [
    ('local', 'Config copy = config_;\nco_return copy;'),
    ('said move', 'co_return std::move(config_);'),
    ('prvalue', 'co_return bool(state_.ready);'),
    ('call on a member', 'co_return cache_.value();'),
    ('expression', 'co_return count_ + 1;'),
    ('awaited value', 'co_return co_await service->execute(plan);'),
    ('local pointee', 'co_return *id;'),
    ('void', 'co_return;'),
    ('in a comment or string', '// co_return config_;\nlog("co_return state_;"); co_return 0;'),
]


class CoReturnMoves(unittest.TestCase):
    def test_found(self):
        for name, code in FOUND:
            with self.subTest(name):
                self.assertNotEqual(check.borrowed_returns(code), [])

    def test_left_alone(self):
        for name, code in LEFT_ALONE:
            with self.subTest(name):
                self.assertEqual(check.borrowed_returns(code), [])


if __name__ == '__main__':
    unittest.main()
