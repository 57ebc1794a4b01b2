/*
 * Checks that root certificates given as PEM text end up in a TLS configuration, and that the
 * returned count is the number really taken in. The certificates are made once for the whole suite
 * by running the openssl program, which must be on the path, and the tests share them as strings.
 * A table of whole and broken texts is tried on an empty configuration, then two roots are added
 * to the process-wide default and a leaf is verified against it. The last test reads the roots
 * built into the program.
 */
#include "server/main/trust_roots.h"

#include "tests/support/temp_dir.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

// Two self-signed test roots and a leaf issued by the first, made once with the openssl CLI.
class TrustRoots : public ::testing::Test {
protected:
    // The order matters: path() needs the directory, and signing the leaf reads the key and
    // certificate of root A. Root B signs nothing, so it can only be trusted by being listed
    // itself.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        makeRoot("a", "Kelmor Test Root A");
        makeRoot("b", "Kelmor Test Root B");
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr"), "-subj",
                 "/CN=leaf.kelmor.test"});
        openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("a.pem"), "-CAkey",
                 path("a.key"), "-CAcreateserial", "-days", "2", "-out", path("leaf.pem")});
        rootA_ = read("a.pem");
        rootB_ = read("b.pem");
        leaf_ = read("leaf.pem");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static QString path(const char* name) { return dir_->qpath() + "/" + name; }
    static std::string read(const char* name) {
        QFile f(path(name));
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read test file");
        return f.readAll().toStdString();
    }
    static void openssl(const QStringList& args) {
        QProcess p;
        p.start("openssl", args);
        // This is false when the program could not be started as well as after 30 seconds without
        // an end. The exception then stops the suite's setup, before a test can run on missing
        // certificates.
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
        }
    }
    static void makeRoot(const std::string& name, const std::string& cn) {
        const QString n = QString::fromStdString(name);
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", dir_->qpath() + "/" + n + ".key", "-out",
                 dir_->qpath() + "/" + n + ".pem", "-days", "2", "-subj",
                 QString::fromStdString("/CN=" + cn)});
    }

    static QSslCertificate cert(const std::string& pem) {
        // Text that holds no readable certificate gives an empty list, and value(0) turns that
        // into a null certificate instead of an access out of range.
        return QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem).value(0);
    }
    // The PEM with the middle of its base64 cut out, so it no longer decodes to a certificate.
    static std::string damaged(const std::string& pem) {
        // Both boundary lines stay whole and only the first third of the body is kept, so the text
        // still looks like a block but its certificate data ends early.
        const auto firstLineEnd = pem.find('\n') + 1;
        const auto lastLineStart = pem.rfind("-----END");
        const std::string body = pem.substr(firstLineEnd, lastLineStart - firstLineEnd);
        return pem.substr(0, firstLineEnd) + body.substr(0, body.size() / 3) + "\n" +
               pem.substr(lastLineStart);
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string rootA_, rootB_, leaf_;
};

TEST_F(TrustRoots, CountsTheBlocksTheContextAccepted) {
    // Everything before the closing boundary: a block that opens and never ends.
    const std::string noEnd = rootA_.substr(0, rootA_.find("-----END"));
    struct Case {
        const char* name;
        std::string pem;
        int added;
        bool trustsA;
        bool trustsB;
    };
    // One bad block must not cost its neighbour, whichever comes first. In the last case the 27
    // characters skipped are the length of the BEGIN line, so the base64 is intact and only the
    // case of the boundaries is wrong.
    const Case cases[] = {
        {"two valid blocks with comment lines",
         "# ISRG roots\n" + rootA_ + "\nsome words between\n\n" + rootB_ + "# end\n", 2, true,
         true},
        {"damaged second block", rootA_ + damaged(rootB_), 1, true, false},
        {"damaged first block", damaged(rootA_) + rootB_, 1, false, true},
        {"begin boundary without an end", noEnd, 0, false, false},
        {"a good block then a begin without an end", rootB_ + noEnd, 1, false, true},
        {"empty", "", 0, false, false},
        {"boundaries in the wrong case",
         "-----begin certificate-----" + rootA_.substr(27, rootA_.find("-----END") - 27) +
             "-----end certificate-----\n",
         0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSslConfiguration config;
        // Emptied first, so that the final size can be compared with the returned count and no
        // root can come from anywhere else.
        config.setCaCertificates({});
        EXPECT_EQ(installTrustedRoots(config, c.pem), c.added);
        EXPECT_EQ(config.caCertificates().contains(cert(rootA_)), c.trustsA);
        EXPECT_EQ(config.caCertificates().contains(cert(rootB_)), c.trustsB);
        EXPECT_EQ(config.caCertificates().size(), c.added);
    }
}

TEST_F(TrustRoots, DefaultConfigurationTrustsTheExtrasAndKeepsTheSystemRoots) {
    // The default configuration is shared by the whole process, so it is put back at the end. The
    // one ASSERT stands before the change, and the later checks are EXPECTs, so a failed check
    // does not skip the restoring.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    ASSERT_FALSE(system.isEmpty());
    const QList<QSslCertificate> leafChain{cert(leaf_)};
    // verify() returns the list of errors, so an empty list means the chain is trusted. Failing
    // here first proves that the success below comes from the added roots.
    EXPECT_FALSE(QSslCertificate::verify(leafChain).isEmpty());  // unknown issuer before

    EXPECT_EQ(installTrustedRootsAsDefault("# test roots\n" + rootA_ + rootB_), 2);

    const QList<QSslCertificate> trusted =
        QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_TRUE(trusted.contains(cert(rootA_)));
    EXPECT_TRUE(trusted.contains(cert(rootB_)));
    // Adding to the default must not replace what was there, so each system root is looked up
    // again and the lost ones are counted.
    int missingSystemRoots = 0;
    for (const QSslCertificate& c : system)
        missingSystemRoots += trusted.contains(c) ? 0 : 1;
    EXPECT_EQ(missingSystemRoots, 0);
    EXPECT_TRUE(QSslCertificate::verify(leafChain).isEmpty());

    QSslConfiguration::setDefaultConfiguration(saved);
}

TEST_F(TrustRoots, BundledRootsAreCompiledIntoTheProgram) {
    const std::string pem = bundledTrustRootsPem();
    QSslConfiguration config;
    config.setCaCertificates({});
    EXPECT_EQ(installTrustedRoots(config, pem), 2);
    QStringList names;
    for (const QSslCertificate& c : config.caCertificates()) {
        names << c.subjectInfo(QSslCertificate::CommonName).value(0);
    }
    // Compared as a list, so the order of the two bundled roots is checked along with their names.
    EXPECT_EQ(names, (QStringList{"ISRG Root X1", "ISRG Root X2"}));
}

}  // namespace
}  // namespace kelmor
