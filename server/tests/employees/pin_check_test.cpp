// The PIN check itself (bcrypt with the fiscal padding, malformed hashes, the lookup value) and
// the pool that runs it: positions mapped back across the threads' shares, and the cap.
#include "server/features/employees/pin_check.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/features/employees/pin_lookup_prefix.h"
#include "server/tests/employees/bcrypt_test_hash.h"
#include "tests/support/event_loop.h"

#include <QThread>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kelmor;
using kelmor::test::bcryptHash;

namespace {

TEST(PinCheck, PadsShortPinsToSixDigits) {
    struct Case {
        const char* pin;
        const char* padded;
    };
    for (const Case& c : {Case{"1", "100000"}, Case{"1234", "123400"}, Case{"12345", "123450"},
                          Case{"123456", "123456"}, Case{"1234567", "1234567"}}) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(padFiscalPin(c.pin), c.padded);
    }
}

TEST(PinCheck, LookupIsBase64OfSha256OfPrefixAndPin) {
    // Computed independently: base64(sha256("k3lm0r-test-01" + "1234")).
    EXPECT_EQ(computePinLookup("k3lm0r-test-01", "1234"),
              "M1KmIR1pCDog69BbiGwPEJKVvvzcYvIVewOXguGgl5Y=");
    EXPECT_NE(computePinLookup("k3lm0r-test-01", "1235"),
              computePinLookup("k3lm0r-test-01", "1234"));
}

TEST(PinCheck, ChecksThePinThenItsPaddedForm) {
    const std::string ofPadded = bcryptHash("123400");
    const std::string ofShort = bcryptHash("1234");
    const std::string ofSix = bcryptHash("123456");
    struct Case {
        const char* pin;
        std::string hash;
        PinCheck expected;
    };
    const std::vector<Case> cases{
        {"1234", ofShort, PinCheck::match},
        {"1234", ofPadded, PinCheck::match},  // the cloud hashed the padded PIN
        {"123400", ofPadded, PinCheck::match},
        {"1235", ofPadded, PinCheck::noMatch},
        {"123456", ofSix, PinCheck::match},
        {"12345", ofSix, PinCheck::noMatch},     // "123450" is not "123456"
        {"123400", ofShort, PinCheck::noMatch},  // padding is never taken off
        {"1234", bcryptHash("1234", 4, "$2y$"), PinCheck::match},
        {"1234", bcryptHash("1234", 4, "$2a$"), PinCheck::match},
        {"1234", "", PinCheck::undecided},
        {"1234", "not-a-hash", PinCheck::undecided},
        {"1234", "$2b$10$tooshort", PinCheck::undecided},
        // A scheme other than bcrypt is not accepted, even one that would check.
        {"1234", "$1$abcdefgh$5gXMWGdBVXr1T3q5d3MKk.", PinCheck::undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pin) + " vs " + c.hash);
        EXPECT_EQ(checkPin(c.pin, c.hash), c.expected);
    }
}

TEST(PinCheck, APinWithANulInsideMatchesNothing) {
    // crypt reads C strings; "1234\0junk" must not pass as "1234".
    const std::string pin("1234\0junk", 9);
    EXPECT_EQ(checkPin(pin, bcryptHash("1234")), PinCheck::noMatch);
}

TEST(PinCheck, ConstantTimeEqualsIsPlainEquality) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("abc", ""));
    EXPECT_FALSE(constantTimeEquals(std::string("ab\0", 3), "ab"));
}

TEST(PinLookupPrefix, AcceptsOnlyFourteenPrintableAsciiCharacters) {
    EXPECT_TRUE(isPinLookupPrefix("k3lm0r-test-01"));
    EXPECT_TRUE(isPinLookupPrefix("a b~c!d@e#f$g%"));
    EXPECT_FALSE(isPinLookupPrefix(""));
    EXPECT_FALSE(isPinLookupPrefix("k3lm0r-test-0"));
    EXPECT_FALSE(isPinLookupPrefix("k3lm0r-test-012"));
    EXPECT_FALSE(isPinLookupPrefix("k3lm0r-test-0\n"));
    EXPECT_FALSE(isPinLookupPrefix("k3lm0r-test-\xc3\xa9"));
}

TEST(PinCheckPool, FindsEveryMatchAtItsPositionAcrossTheShares) {
    // Ten hashes over three threads: shares {0,3,6,9}, {1,4,7}, {2,5,8}. Matches sit in every
    // share and at the last position of one, so a wrong mapping back shows.
    std::vector<std::string> hashes;
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool match = i == 1 || i == 5 || i == 6 || i == 9;
        hashes.push_back(bcryptHash(match ? "2468" : "1357"));
        if (match) expected.push_back(i);
    }
    hashes[3] = "garbage";  // undecided, counted, and no match
    PinCheckPool pool(3);
    const PinMatches found = test::runTask(pool.findMatches("2468", hashes));
    EXPECT_EQ(found.positions, expected);
    EXPECT_EQ(found.undecided, 1u);
    EXPECT_EQ(pool.batchesInFlight(), 0);
}

TEST(PinCheckPool, NoHashesNeedNoThread) {
    PinCheckPool pool(1, 1);
    const PinMatches found = test::runTask(pool.findMatches("1234", {}));
    EXPECT_TRUE(found.positions.empty());
    EXPECT_EQ(found.undecided, 0u);
}

TEST(PinCheckPool, RefusesABatchBeyondTheCapAndTakesOneAgainAfterwards) {
    PinCheckPool pool(1, 2);
    // Slow enough that both first batches are still running when the third arrives.
    const std::vector<std::string> slow(3, bcryptHash("9999", 10));
    auto first = pool.findMatches("1111", slow);
    auto second = pool.findMatches("1111", slow);
    EXPECT_EQ(pool.batchesInFlight(), 2);
    EXPECT_THROW(pool.findMatches("1111", slow), PinCheckPoolFull);
    test::runTask(std::move(first), 60000);
    test::runTask(std::move(second), 60000);
    EXPECT_EQ(pool.batchesInFlight(), 0);
    const PinMatches again = test::runTask(pool.findMatches("9999", {slow.front()}), 60000);
    EXPECT_EQ(again.positions, std::vector<std::size_t>{0});
}

TEST(PinCheckPool, UsesOneThreadFewerThanTheCores) {
    EXPECT_EQ(PinCheckPool::defaultThreadCount(), std::max(1, QThread::idealThreadCount() - 1));
    EXPECT_EQ(PinCheckPool(0).threadCount(), 1);
}

}  // namespace
