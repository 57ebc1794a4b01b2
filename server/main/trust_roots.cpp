#include "server/main/trust_roots.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <stdexcept>

namespace kelmor {

namespace {
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
}  // namespace

int installTrustedRoots(QSslConfiguration& config, std::string_view pemText) {
    int added = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t begin = pemText.find(kBegin, from);
        if (begin == std::string_view::npos) break;
        const std::size_t end = pemText.find(kEnd, begin + kBegin.size());
        if (end == std::string_view::npos) break;
        const std::size_t stop = end + kEnd.size();
        from = stop;

        const std::string_view block = pemText.substr(begin, stop - begin);
        const QList<QSslCertificate> certs = QSslCertificate::fromData(
            QByteArray(block.data(), static_cast<qsizetype>(block.size())), QSsl::Pem);
        // A damaged block yields no certificate (or a null one): it costs only itself.
        if (certs.size() != 1 || certs.front().isNull()) continue;
        config.addCaCertificates(certs);
        ++added;
    }
    return added;
}

int installTrustedRootsAsDefault(std::string_view pemText) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Setting any CA list on the default configuration switches off Qt's on-demand loading of
    // the system roots, so the system roots are put in the list explicitly to stay trusted.
    QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
    for (const QSslCertificate& c : config.caCertificates()) {
        if (!cas.contains(c)) cas.append(c);
    }
    config.setCaCertificates(cas);
    const int added = installTrustedRoots(config, pemText);
    QSslConfiguration::setDefaultConfiguration(config);
    return added;
}

std::string bundledTrustRootsPem() {
    QFile file(QStringLiteral(":/assets/ca/isrg_roots.pem"));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the bundled trust roots: " +
                                 file.errorString().toStdString());
    }
    return file.readAll().toStdString();
}

}  // namespace kelmor
