/*
 * Builds a centred column with the logo, two fixed, untranslated lines naming the screen and the
 * sign-in request, and a button that runs the skip callback if one was given. That button is the
 * only translated part and the constructor leaves it blank, so retext() has to run before it shows
 * a label.
 */
#include "server/ui/login_placeholder.h"

#include "server/l10n/server_localizations.h"
#include "ui_kit/logo.h"
#include "ui_kit/palette.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

LoginPlaceholder::LoginPlaceholder(std::function<void()> skip, QWidget* parent) : Section(parent) {
    setObjectName("LoginScreen");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(new KelmorMark(36), 0, Qt::AlignHCenter);
    column->addWidget(new KelmorWordmark(20, KelmorWordmarkVariant::gradient), 0, Qt::AlignHCenter);
    auto* name = new QLabel(QStringLiteral("LoginScreen"));
    name->setObjectName("screenName");
    name->setAlignment(Qt::AlignHCenter);
    name->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto* how = new QLabel(QStringLiteral("POST /api/v1/pos/auth/login"));
    how->setObjectName("signInHint");
    how->setTextInteractionFlags(Qt::TextSelectableByMouse);
    how->setStyleSheet(
        QStringLiteral("color: %1; font-family: monospace;").arg(palette::secondaryText().name()));
    column->addWidget(how, 0, Qt::AlignHCenter);
    // An empty function leaves skip_ null, which retext() checks. The callback is moved into the
    // click handler, so the parameter must not be used after the connect.
    if (skip) {
        skip_ = new QPushButton;
        skip_->setObjectName("skipLogin");
        skip_->setMinimumWidth(320);
        connect(skip_, &QPushButton::clicked, this, [skip = std::move(skip)] { skip(); });
        column->addWidget(skip_, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
}

void LoginPlaceholder::retext(const ServerLocalizations& texts) {
    if (skip_) skip_->setText(QString::fromStdString(texts.loginSkip()));
}

}  // namespace kelmor::ui
