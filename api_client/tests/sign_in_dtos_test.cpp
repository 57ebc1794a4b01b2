// The sign-in, profile and branch records as the cloud sends them and as the cache and the
// terminals get them back.
#include "api_client/src/models/branch_dto.h"
#include "api_client/src/models/profile_dto.h"
#include "api_client/src/models/token_response.h"

#include "core/tests/record_expect.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using test::expectDecodingErrors;
using test::rewritten;

// The input carries two oddities on purpose: a lifetime with a fraction, which is cut and not
// rounded (3599.9 becomes 3599), and an unknown "scope" key, which neither fails the read nor
// comes back out of toJson.
TEST(TokenResponse, ReadsWholeSecondsAndRefusesIncompleteAnswers) {
    const TokenResponse t = TokenResponse::fromJson(OrderedJson::parse(
        R"({"accessToken":"a-1","refreshToken":"r-1","expiresIn":3599.9,"scope":"pos"})"));
    EXPECT_EQ(t, (TokenResponse{.accessToken = "a-1", .refreshToken = "r-1", .expiresIn = 3599}));
    EXPECT_EQ(encodeJson(t.toJson()),
              R"({"accessToken":"a-1","refreshToken":"r-1","expiresIn":3599})");
    // A row holds the input, the full message and the key the error names. A missing key and a
    // null one give the same message, and "60" in quotes is refused instead of being converted, so
    // a kind mismatch cannot slip through as a number.
    expectDecodingErrors<TokenResponse>({
        {R"({"accessToken":"a","expiresIn":60})",
         R"("refreshToken" is required but missing or null)", "refreshToken"},
        {R"({"accessToken":"a","refreshToken":null,"expiresIn":60})",
         R"("refreshToken" is required but missing or null)", "refreshToken"},
        {R"({"accessToken":"a","refreshToken":"r","expiresIn":"60"})",
         R"("expiresIn" must be a number, got string)", "expiresIn"},
        {R"({"accessToken":7,"refreshToken":"r","expiresIn":60})",
         R"("accessToken" must be a string, got number)", "accessToken"},
    });
}

// The whole text is compared, not just searched for the two tokens, so a field newly added to
// toString also fails here and has to be considered before it can reach printed text.
TEST(TokenResponse, KeepsTheTokensOutOfItsTextForm) {
    const TokenResponse t{
        .accessToken = "secret-access", .refreshToken = "secret-refresh", .expiresIn = 60};
    EXPECT_EQ(t.toString(), "TokenResponse(expiresIn: 60)");
}

TEST(ProfileDto, WritesAllTwelveKeysAndReadsThemBack) {
    // Three keys go in and twelve come out: values that were not given are written as null, and
    // the tax flag as false. This differs from the request bodies, which leave most unset keys
    // out.
    EXPECT_EQ(rewritten<ProfileDto>(R"({"id":"u1","fullName":"Aziza","role":"OWNER"})"),
              R"({"id":"u1","keycloakUserId":null,"fullName":"Aziza","email":null,"phone":null,)"
              R"("role":"OWNER","roleDisplayName":null,"roleName":null,"tenantId":null,)"
              R"("organizationName":null,"branchId":null,"taxIntegrationEnabled":false})");
    // Every field is set to something other than its default, and no two texts are equal, so a
    // field that toJson or fromJson drops comes back as null or false and no longer matches.
    const ProfileDto full{.id = "u1",
                          .keycloakUserId = "kc-1",
                          .fullName = "Aziza",
                          .email = "a@example.uz",
                          .phone = "+998900000000",
                          .role = "OWNER",
                          .roleDisplayName = "Ega",
                          .roleName = "owner",
                          .tenantId = "t-1",
                          .organizationName = "Choyxona",
                          .branchId = "b-1",
                          .taxIntegrationEnabled = true};
    EXPECT_EQ(ProfileDto::fromJson(full.toJson()), full);
    // The hash is taken from two separate objects, because equal profiles must hash alike
    // whichever way they were built.
    EXPECT_EQ(ProfileDto::fromJson(full.toJson()).hashCode(), full.hashCode());
}

TEST(ProfileDto, RefusesMissingRequiredKeysAndValuesOfAnotherKind) {
    // The last row has an empty key name because the failure concerns the document itself: an
    // array is turned down before any key is looked up.
    expectDecodingErrors<ProfileDto>({
        {R"({"id":"u1","role":"OWNER"})", R"("fullName" is required but missing or null)",
         "fullName"},
        {R"({"id":"u1","fullName":"A"})", R"("role" is required but missing or null)", "role"},
        {R"({"id":"u1","fullName":"A","role":"OWNER","taxIntegrationEnabled":"true"})",
         R"("taxIntegrationEnabled" must be true or false, got string)", "taxIntegrationEnabled"},
        {R"({"id":"u1","fullName":"A","role":"OWNER","branchId":12})",
         R"("branchId" must be a string, got number)", "branchId"},
        {R"(["u1"])", "ProfileDto must be a JSON object, got array", ""},
    });
    // A null flag reads as false, just as a missing one does, while the text "true" in the table
    // above is an error.
    const ProfileDto noBranch =
        ProfileDto::fromJson(OrderedJson::parse(R"({"id":"u1","fullName":"A","role":"R",)"
                                                R"("taxIntegrationEnabled":null})"));
    EXPECT_EQ(noBranch.branchId, std::nullopt);
    EXPECT_FALSE(noBranch.taxIntegrationEnabled);
}

TEST(BranchDto, ReadsDefaultsAndCreationTimes) {
    struct Case {
        const char* json;
        const char* written;
    };
    // Without "active" a branch counts as active, but an explicit false is kept. Times are brought
    // to UTC with milliseconds: 15:00:00.250 at +05:00 is written as 10:00:00.250Z, and a time
    // without a fraction gains .000.
    const Case cases[] = {
        {R"({"id":"b1","name":"Chilonzor"})",
         R"({"id":"b1","name":"Chilonzor","address":null,"phone":null,"active":true,"createdAt":null})"},
        {R"({"id":"b1","name":"Chilonzor","active":false,"createdAt":null})",
         R"({"id":"b1","name":"Chilonzor","address":null,"phone":null,"active":false,"createdAt":null})"},
        {R"({"id":"b1","name":"C","address":"Bunyodkor 1","phone":"+998","createdAt":"2024-03-01T10:00:00Z"})",
         R"({"id":"b1","name":"C","address":"Bunyodkor 1","phone":"+998","active":true,"createdAt":"2024-03-01T10:00:00.000Z"})"},
        {R"({"id":"b1","name":"C","createdAt":"2024-03-01T15:00:00.250+05:00"})",
         R"({"id":"b1","name":"C","address":null,"phone":null,"active":true,"createdAt":"2024-03-01T10:00:00.250Z"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(rewritten<BranchDto>(c.json), c.written);
        const BranchDto b = BranchDto::fromJson(OrderedJson::parse(c.json));
        // Reading the written form must give an equal branch, so a time that arrived with an
        // offset has to equal the same instant read back from its Z form.
        EXPECT_EQ(BranchDto::fromJson(b.toJson()), b);
    }
    // A null "createdAt" is accepted above, but text that is no date-time fails the whole record,
    // and the message quotes that text.
    expectDecodingErrors<BranchDto>({
        {R"({"id":"b1","name":"C","createdAt":"x"})",
         R"("createdAt" is not an ISO-8601 date-time: "x")", "createdAt"},
        {R"({"id":"b1","name":"C","active":"yes"})",
         R"("active" must be true or false, got string)", "active"},
        {R"({"id":"b1"})", R"("name" is required but missing or null)", "name"},
    });
}

}  // namespace
}  // namespace kelmor
