/*
 * Runs the openssl command three times in one folder to make a certificate authority and a server
 * certificate it signs, then returns the PEM files as bytes. The order is fixed because each step
 * reads files that an earlier one left there: signing needs the authority's key, the server's
 * request and the extension file. The helpers turn failures into exceptions.
 */
#include "tests/support/test_certificates.h"

#include "tests/support/event_loop.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <stdexcept>
#include <string>

namespace kelmor::test {

namespace {

void openssl(const QString& dir, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(dir);
    // openssl reports its errors on stderr; merging the channels lets the single readAll() below
    // put them into the exception text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() +
                                 " failed: " + process.readAll().toStdString() +
                                 process.errorString().toStdString());
    }
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    // A short write counts as a failure too, so openssl is not handed a cut-off extension file.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace

TestCertificates makeThrowAwayCertificates(const QString& dir) {
    // P-256 keys; -nodes leaves them unencrypted, so no step stops to ask for a passphrase.
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes"};
    // With -x509, req writes a self-signed certificate instead of a signing request.
    openssl(dir, QStringList{"req", "-x509"} + ecKey +
                     QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                 "/CN=Kelmor throw-away test CA", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(dir, QStringList{"req"} + ecKey +
                     QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                 "/CN=localhost"});
    // The names a client checks stand in subjectAltName, and signing takes them from this file,
    // not from the request's subject.
    writeFile(QDir(dir).filePath("server.ext"),
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    const QDir d(dir);
    return TestCertificates{readFile(d.filePath("ca.pem")), readFile(d.filePath("server.pem")),
                            readFile(d.filePath("server.key"))};
}

}  // namespace kelmor::test
