// A part of the monitoring window that shows texts of the current language. When the language
// changes, the window calls retext on every section it holds: the widgets stay, so what the
// operator typed and has not applied yet survives the switch.
#pragma once

#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

namespace kelmor {

class ServerLocalizations;

namespace ui {

class Section : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void retext(const ServerLocalizations& texts) = 0;
};

// The bundle's text under `key` as a QString.
QString uiText(const ServerLocalizations& texts, std::string_view key);
// `text` with "{name}" replaced by `value`.
QString fill(QString text, const QString& name, const QString& value);
// An error as the operator may see it: secrets hidden.
QString shownError(std::string_view error);
// An error from a lower layer (the cloud client, a socket, the platform) in the window's
// language: what it means for the operator, with the original text as detail; secrets hidden.
// A text the window does not recognise is shown as it is.
QString shownError(const ServerLocalizations& texts, std::string_view error);

}  // namespace ui
}  // namespace kelmor
