#include "server/ui/section.h"

#include "core/utils/redact.h"
#include "server/l10n/server_localizations.h"

namespace kelmor::ui {

QString uiText(const ServerLocalizations& texts, std::string_view key) {
    return QString::fromStdString(texts.text(key));
}

QString fill(QString text, const QString& name, const QString& value) {
    return text.replace("{" + name + "}", value);
}

QString shownError(std::string_view error) {
    return QString::fromStdString(redactSecrets(error));
}

}  // namespace kelmor::ui
