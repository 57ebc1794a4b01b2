/*
 * Runs a table of log-style texts through redactSecrets and checks that the value after a
 * secret-looking key becomes ***, while the key, its punctuation and the text around it stay as
 * they were.
 */
#include "core/utils/redact.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

TEST(RedactSecrets, HidesSecretValuesAndKeepsTheRest) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // PIN counts as a word of its own: the same letters inside "mapping" and "shopping" must not
    // hide the numbers after them.
    const Case cases[] = {
        {"login failed: password=hunter2 for admin", "login failed: password=*** for admin"},
        {R"({"refresh_token":"abc.def","branch":"7"})", R"({"refresh_token":"***","branch":"7"})"},
        {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer ***"},
        {"url?api_key=123&page=2", "url?api_key=***&page=2"},
        {"fiscal PIN: 4321", "fiscal PIN: ***"},
        {"clientSecret = 's3 cr3t' end", "clientSecret = '***' end"},
        {"connection refused (host 10.0.0.5:28080)", "connection refused (host 10.0.0.5:28080)"},
        {"ochiq smena: 1", "ochiq smena: 1"},
        {"mapping: 3 shopping=4", "mapping: 3 shopping=4"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redactSecrets(c.text), c.expected);
    }
}

}  // namespace
}  // namespace kelmor
