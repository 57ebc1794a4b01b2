#!/usr/bin/env python3
"""Cases of check_json_reads.py: what it must find, and what it must leave alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_json_reads as check  # noqa: E402

FOUND = [
    ('library type', 'auto v = nlohmann::json::parse(body);'),
    ('key-ordered type', 'nlohmann::ordered_json::parse(text, nullptr, false)'),
    ('alias', 'const OrderedJson stored = OrderedJson::parse(job.requestJson);'),
    ('local alias', 'return FdsJson::parse(answer.body);'),
    ('spaced', 'Json :: parse (text)'),
    ('over lines', 'value = OrderedJson::\n    parse(\n        request.body);'),
    ('template', 'nlohmann::basic_json<std::map, std::vector>::parse(text)'),
    ('validity check', 'if (!nlohmann::json::accept(frame)) return;'),
    ('binary format', 'auto v = json::from_cbor(bytes);'),
    ('event reader', 'json::sax_parse(text, &handler);'),
    ('literal', 'const auto v = R"({"a":1})"_json;'),
    ('Qt reader', 'const auto doc = QJsonDocument::fromJson(bytes);'),
]

LEFT_ALONE = [
    ('the one reader', 'OrderedJson v = parseJson(body);'),
    ('without exception', 'auto v = parseJsonOrDiscarded(text);'),
    ('another parse', 'return AccountingDayEnd::parse(text);'),
    ('a member parse', 'simdjson::ondemand::document doc = json_.parse(row);'),
    ('a record reader', 'ReleaseVersion::fromJson(element);'),
    ('writing', 'const std::string text = OrderedJson::object().dump();'),
    ('in a comment', '// nlohmann::json::parse(body) would take any depth'),
    ('in a string', 'log("OrderedJson::parse(text) failed");'),
    ('a name ending so', 'const auto last_json = read();'),
]


class JsonReads(unittest.TestCase):
    def test_found(self):
        for name, code in FOUND:
            with self.subTest(name):
                self.assertNotEqual(check.direct_reads(code), [])

    def test_left_alone(self):
        for name, code in LEFT_ALONE:
            with self.subTest(name):
                self.assertEqual(check.direct_reads(code), [])

    def test_line_of_the_read(self):
        self.assertEqual(check.direct_reads('int a;\n\nauto v =\n  Json::parse(t);\n'), [4])

    def test_where_it_looks(self):
        cases = [
            ('server/rest/routes/fiscal_routes.cpp', True),
            ('api_client/src/cloud_http_client.cpp', True),
            ('core/utils/json_text.cpp', True),
            ('core/utils/json_parse.cpp', False),
            ('host/plugins/file_secure_storage.cpp', False),
            ('server/tests/fiscal/fiscal_routes_test.cpp', False),
            ('core/tests/json_parse_test.cpp', False),
        ]
        for path, looked_at in cases:
            with self.subTest(path):
                self.assertEqual(check.checked(path), looked_at)


if __name__ == '__main__':
    unittest.main()
