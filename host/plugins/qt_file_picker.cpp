/*
 * Shows a file dialog and suspends the coroutine until it finishes, while the event loop keeps
 * running; the result is the chosen path, or nullopt when nothing was accepted.
 */
#include "host/plugins/qt_file_picker.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QStringList>

namespace kelmor {

namespace {

// Qt separates the patterns of one filter by spaces: {"*.png", "*.jpg"} becomes "*.png *.jpg".
QString nameFilterOf(const std::vector<std::string>& patterns) {
    QStringList list;
    for (const std::string& pattern : patterns)
        list << QString::fromStdString(pattern);
    return list.join(' ');
}

}  // namespace

QCoro::Task<std::optional<std::string>> QtFilePicker::pickFile(FilePickRequest request) {
    // Without a parent: a parent closed while the dialog is open would take it along unanswered.
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr, QString::fromStdString(request.title));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.patterns.empty()) dialog->setNameFilter(nameFilterOf(request.patterns));
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    std::optional<std::string> chosen;
    // The QPointer turns null if the dialog was destroyed during the wait.
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst().toStdString();
    // Deferred, since this may resume from within the dialog's own signal.
    if (dialog) dialog->deleteLater();
    co_return chosen;
}

}  // namespace kelmor
