// TLS towards the cloud: the peer is always verified, and a certificate authority counts only
// when it is among the client's roots. The authority here is made for the test by openssl.
#include "api_client/src/cloud_client.h"

#include "api_client/tests/cloud_client_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

using namespace kelmor;
using namespace kelmor::test;

TEST(CloudClientTls, TrustsTheCloudOnlyThroughAnAddedRoot) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    TempDir dir;
    const TestCertificates certs = makeThrowAwayCertificates(dir.qpath());
    FakeCloud cloud(FakeCloudTls{certs.serverCertificatePem, certs.serverKeyPem});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, R"({"id":"u1"})")});
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->set("tok", 3600);

    struct Case {
        const char* name;
        bool addRoot;
    };
    for (const Case c : {Case{"default roots", false}, Case{"test CA added", true}}) {
        SCOPED_TRACE(c.name);
        CloudClientSettings s;
        s.http.baseUrl = cloud.baseUrl();
        if (c.addRoot) s.http.extraTrustRootsPem = certs.caPem.toStdString();
        CloudClient client(
            s, tokens, []() -> QCoro::Task<bool> { co_return false; },
            [] { return std::string("b-1"); });
        const std::size_t before = cloud.requests().size();
        std::optional<CloudClientError> error;
        std::optional<CloudResponse> answer;
        try {
            answer = runTask(client.http().get("/api/v1/pos/me"));
        } catch (const CloudClientError& e) {
            error = e;
        }
        if (c.addRoot) {
            ASSERT_TRUE(answer) << (error ? error->what() : "");
            EXPECT_EQ(answer->status, 200);
            ASSERT_EQ(cloud.requests().size(), before + 1);
            EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer tok");
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), CloudErrorKind::other) << error->what();
            EXPECT_EQ(cloud.requests().size(), before);  // nothing reached the peer
        }
    }
}

// The process's default roots are read when a request is made, not when the client is: start-up
// installs the shipped roots while the first clients are already being made.
TEST(CloudClientTls, RootsMadeDefaultAfterTheClientCountForItsNextRequest) {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    TempDir dir;
    const TestCertificates certs = makeThrowAwayCertificates(dir.qpath());
    FakeCloud cloud(FakeCloudTls{certs.serverCertificatePem, certs.serverKeyPem});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, R"({"id":"u1"})")});
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->set("tok", 3600);
    CloudClientSettings s;
    s.http.baseUrl = cloud.baseUrl();
    CloudClient client(
        s, tokens, []() -> QCoro::Task<bool> { co_return false; },
        [] { return std::string("b-1"); });

    struct DefaultRestored {
        QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        ~DefaultRestored() { QSslConfiguration::setDefaultConfiguration(saved); }
    } restored;
    QSslConfiguration withTestCa = QSslConfiguration::defaultConfiguration();
    withTestCa.addCaCertificates(QSslCertificate::fromData(certs.caPem, QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(withTestCa);
    const CloudResponse answer = runTask(client.http().get("/api/v1/pos/me"));
    EXPECT_EQ(answer.status, 200);
}
