/*
 * Opens a small dialog with a notice and one close button in place of the print stress screen, and
 * finishes once the dialog has been answered.
 */
#include "server/ui/print_stress_entry.h"

#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelmor::ui {

QCoro::Task<void> openPrintStressPlaceholder(QWidget* parent, const ServerLocalizations& texts) {
    // The parent may delete the dialog during the wait; the QPointer then turns null.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName("printStressPlaceholder");
    dialog->setWindowTitle(uiText(texts, "printers.stress"));
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    auto* text = new QLabel(uiText(texts, "printers.stressSoon"));
    text->setWordWrap(true);
    column->addWidget(text);
    auto* buttons = new QDialogButtonBox;
    QPushButton* close =
        buttons->addButton(uiText(texts, "printTest.close"), QDialogButtonBox::AcceptRole);
    close->setObjectName("close");
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    column->addWidget(buttons);
    auto answering = openAndAwait(dialog);
    co_await std::move(answering);
    // Deletion is left to the event loop, so the dialog is not destroyed while its own signal may
    // still be running.
    if (dialog) dialog->deleteLater();
}

}  // namespace kelmor::ui
