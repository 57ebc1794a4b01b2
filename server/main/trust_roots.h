// Extra TLS trust roots: the certificates of a PEM text added to a TLS configuration's trusted
// authorities, and the start-up step that makes the shipped roots trusted process-wide.
#pragma once

#include <string>
#include <string_view>

class QSslConfiguration;

namespace kelmor {

// Adds the certificate of every "-----BEGIN CERTIFICATE-----" … "-----END CERTIFICATE-----"
// block of the text (text around and between blocks is ignored) to the configuration's CA list.
// A block that does not hold a readable certificate is skipped. Returns the number added.
int installTrustedRoots(QSslConfiguration& config, std::string_view pemText);

// Makes the process-wide default TLS configuration trust the system's roots plus the
// certificates of the PEM text; returns the number of certificates of the text that were added.
int installTrustedRootsAsDefault(std::string_view pemText);

// The PEM text of the roots compiled into the program (resource ":/assets/ca/isrg_roots.pem").
// Throws std::runtime_error when the resource cannot be read.
std::string bundledTrustRootsPem();

}  // namespace kelmor
