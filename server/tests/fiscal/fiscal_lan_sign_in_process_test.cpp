// A terminal signs the built program in over the LAN to an account with the tax integration on;
// the fiscal routes take it up at once, without a restart. The program is the one built for the
// tests (its cloud is a fake cloud in this process), the fiscal module the fake as a program.
#include "server/tests/fiscal/fiscal_process.h"
#include "tests/support/fake_cloud.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor::test {
namespace {

const char* const kLanSignInTaxProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":null,"role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":true})";

std::string lanSignInSale(const std::string& paymentId) {
    return R"({"paymentId":")" + paymentId +
           R"(","cashierName":"Ali","items":[{"productId":"p-1","productName":"Osh",)"
           R"("mxik":"10202001001000000","packageCode":"1500001","unitPrice":25000,)"
           R"("quantity":2}],"payment":{"cash":50000}})";
}

TEST(FiscalLanSignIn, ASignInOverTheLanTurnsTheFiscalRoutesOnWithoutARestart) {
    FakeCloud cloud;
    cloud.script("POST", "/api/v1/pos/auth/login",
                 {FakeAnswer::json(200, R"({"accessToken":"access-1",)"
                                        R"("refreshToken":"refresh-1","expiresIn":86400})")});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kLanSignInTaxProfile)});
    // A server that was never signed in: no profile, no tokens.
    FiscalHome home({.taxIntegration = false});
    FakeRahmatProgram module(home.rahmatPort, home.journal());
    ASSERT_TRUE(module.running());
    QProcessEnvironment env = home.environment();
    env.insert("KELMOR_TEST_CLOUD_URL", QString::fromStdString(cloud.baseUrl()));
    QProcess server;
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(KELMOR_SERVER_UNDER_TEST_BINARY, {});
    ASSERT_TRUE(server.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return healthStatus(home.restPort) == 200; }, 30000))
        << server.readAll().toStdString();
    const RawResponse before =
        call(home.restPort, "POST", "/local/fiscal/sale", lanSignInSale("p-0"));
    EXPECT_EQ(before.status, 403) << before.body;

    const RawResponse login = call(home.restPort, "POST", "/api/v1/pos/auth/login",
                                   R"({"email":"aziza@kelmor.uz","password":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const RawResponse sale =
        call(home.restPort, "POST", "/local/fiscal/sale", lanSignInSale("p-1"));
    EXPECT_EQ(sale.status, 200) << sale.body << "\n" << server.readAll().toStdString();
    EXPECT_EQ(bodyOf(sale).value("success", false), true) << sale.body;
    ASSERT_TRUE(spinUntil([&] { return !module.journal().empty(); }, 10000));

    server.terminate();
    EXPECT_TRUE(server.waitForFinished(30000));
}

}  // namespace
}  // namespace kelmor::test
