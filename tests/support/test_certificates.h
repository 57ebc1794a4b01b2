// A certificate authority made for one test and a server certificate it signed for "localhost"
// and 127.0.0.1, made with the openssl command in a folder the test owns. Nothing here is
// trusted by the system.
#pragma once

#include <QByteArray>
#include <QString>

namespace kelmor::test {

struct TestCertificates {
    QByteArray caPem;
    QByteArray serverCertificatePem;
    QByteArray serverKeyPem;
};

// Throws std::runtime_error with openssl's output when a step fails.
TestCertificates makeThrowAwayCertificates(const QString& dir);

}  // namespace kelmor::test
