/*
 * Turns bundle keys and raw error texts into the strings the window shows. An error is redacted
 * first; the overload with texts then looks for known phrases in the redacted text and wraps the
 * first match in the bundle's sentence, while an unmatched error comes back redacted but
 * untranslated.
 */
#include "server/ui/section.h"

#include "core/utils/redact.h"
#include "server/l10n/server_localizations.h"

#include <vector>

namespace kelmor::ui {

QString uiText(const ServerLocalizations& texts, std::string_view key) {
    return QString::fromStdString(texts.text(key));
}

// `text` is a copy, so the caller's template stays as it was. Each occurrence is replaced: with
// name "port" and value "8080", "Port {port}" becomes "Port 8080". A text without the placeholder
// comes back unchanged.
QString fill(QString text, const QString& name, const QString& value) {
    return text.replace("{" + name + "}", value);
}

QString shownError(std::string_view error) {
    return QString::fromStdString(redactSecrets(error));
}

namespace {

// What lower layers say (their own words, mostly English) and what it means for the operator.
// The first rule whose phrase the error holds decides; the more particular ones come first.
struct ErrorMeaning {
    std::vector<const char*> phrases;
    const char* key;
};

// Order matters where phrases overlap: "SSL handshake timed out" holds both "timed out" and "SSL"
// and gets error.timeout, whose rule stands first.
const std::vector<ErrorMeaning>& errorMeanings() {
    static const std::vector<ErrorMeaning> kMeanings = {
        {{"no cloud session"}, "error.noSession"},
        {{"versions request failed"}, "error.versions"},
        {{"AuthException(401)", "Unauthorized", "HTTP 401", "status 401"}, "error.unauthorized"},
        {{"AuthException(403)", "Forbidden", "HTTP 403", "status 403"}, "error.forbidden"},
        {{"already in use"}, "error.addressInUse"},
        {{"address is protected"}, "error.addressProtected"},
        {{"Daemon not running"}, "error.mdnsDaemon"},
        {{"no DNS-SD registration"}, "error.mdnsUnavailable"},
        {{"Connection refused"}, "error.connectionRefused"},
        {{"Host not found", "could not resolve", "Name or service not known"},
         "error.hostNotFound"},
        {{"timed out", "timeout"}, "error.timeout"},
        {{"Network unreachable", "network is unreachable", "Network access is disabled"},
         "error.networkUnreachable"},
        {{"SSL", "TLS handshake"}, "error.ssl"},
    };
    return kMeanings;
}

}  // namespace

QString shownError(const ServerLocalizations& texts, std::string_view error) {
    const QString detail = shownError(error);
    for (const ErrorMeaning& meaning : errorMeanings()) {
        for (const char* phrase : meaning.phrases) {
            if (!detail.contains(QLatin1String(phrase), Qt::CaseInsensitive)) continue;
            QString text = uiText(texts, "error.detail");
            text.replace("{detail}", detail);
            return text.replace("{text}", uiText(texts, meaning.key));
        }
    }
    return detail;
}

}  // namespace kelmor::ui
