/*
 * Shows a test print of a printer group, one row per printer, while the test runs. The constructor
 * builds all rows in the waiting state and then starts run(), which hands the group to the tester
 * and receives one result at a time. Each result is stored in results_ by printer id and drawn by
 * showRow(), which finds the row's labels by object name. The close button becomes usable when the
 * tester has ended, with or without an error.
 */
#include "server/ui/print_test_dialog.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace kelmor::ui {

namespace {

const Logger kPrintTestDialogLog{"print_test_dialog"};

// The constructor, showRow() and rowText() all go through this name, so a row can be found again
// by its printer id without keeping pointers to it.
QString printTestRowName(const std::string& printerId) {
    return QString::fromStdString("printer-" + printerId);
}

}  // namespace

// The row texts are fetched now and kept as members, because results arrive after the constructor
// has returned and texts is not stored.
PrintTestDialog::PrintTestDialog(PrinterGroup group, GroupTester tester,
                                 const ServerLocalizations& texts, QWidget* parent)
    : QDialog(parent), group_(std::move(group)), sending_(uiText(texts, "printTest.sending")),
      ok_(uiText(texts, "printTest.ok")), failed_(uiText(texts, "printTest.failed")) {
    setObjectName("printTestDialog");
    const QString title = uiText(texts, "printTest.title") + QString::fromStdString(group_.name);
    setWindowTitle(title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    auto* heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.2);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    column->addWidget(heading);

    auto* rows = new QWidget;
    rows->setFixedWidth(420);
    auto* rowColumn = new QVBoxLayout(rows);
    rowColumn->setContentsMargins(0, 8, 0, 8);
    for (const PrinterConfig& printer : group_.printers) {
        // An empty entry means that no result has come yet, and showRow() draws it as sending.
        results_[printer.id] = std::nullopt;
        auto* row = new QWidget;
        row->setObjectName(printTestRowName(printer.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* icon = new QLabel;
        icon->setObjectName("icon");
        icon->setFixedSize(22, 22);
        line->addWidget(icon);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(0);
        auto* name = new QLabel(QString::fromStdString(printer.name));
        name->setTextFormat(Qt::PlainText);
        lines->addWidget(name);
        auto* subtitle = new QLabel;
        subtitle->setObjectName("subtitle");
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setWordWrap(true);
        lines->addWidget(subtitle);
        line->addLayout(lines, 1);
        rowColumn->addWidget(row);
    }
    rowColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(rows);
    scroll->setWidgetResizable(false);
    scroll->setMinimumWidth(440);
    // About 60 pixels per printer up to a limit: two printers give 140, while six would give 380
    // and are held at 360, after which the area scrolls.
    scroll->setMinimumHeight(std::min(360, 60 * static_cast<int>(group_.printers.size()) + 20));
    column->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox;
    close_ = buttons->addButton(uiText(texts, "printTest.close"), QDialogButtonBox::AcceptRole);
    close_->setObjectName("close");
    close_->setEnabled(false);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(buttons);
    // findChild() only sees descendants of the dialog, so this has to wait until the rows are in
    // the scroll area and that is in the dialog's layout.
    for (const PrinterConfig& printer : group_.printers)
        showRow(printer);
    // Comes last: the coroutine starts running at once, and a tester may report a result before
    // its first suspension, when rows and close_ must already exist.
    run(std::move(tester));
}

// Gives empty text for a printer that has no row.
QString PrintTestDialog::rowText(const std::string& printerId) const {
    auto* row = findChild<QWidget*>(printTestRowName(printerId));
    auto* subtitle = row ? row->findChild<QLabel*>("subtitle") : nullptr;
    return subtitle ? subtitle->text() : QString();
}

void PrintTestDialog::showRow(const PrinterConfig& printer) {
    auto* row = findChild<QWidget*>(printTestRowName(printer.id));
    if (!row) return;
    auto* icon = row->findChild<QLabel*>("icon");
    auto* subtitle = row->findChild<QLabel*>("subtitle");
    const std::optional<PrinterTestResult>& result = results_[printer.id];
    if (!result) {
        icon->setText(QStringLiteral("…"));
        subtitle->setText(sending_);
        subtitle->setStyleSheet(QString());
        return;
    }
    // Setting the pixmap below replaces the waiting dots, since a QLabel holds either text or a
    // picture.
    const QColor colour = result->ok ? palette::running() : palette::error();
    icon->setPixmap(materialIcon(result->ok ? "check_circle" : "error", colour).pixmap(20, 20));
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    // The outer trim drops the space after the colon when there is no reason to show.
    subtitle->setText(result->ok ? ok_
                                 : (failed_ + QStringLiteral(": ") +
                                    shownError(result->error.value_or(std::string())).trimmed())
                                       .trimmed());
}

QCoro::Task<void> PrintTestDialog::run(GroupTester tester) {
    QPointer<PrintTestDialog> self(this);
    try {
        // The callback may be called after the dialog is gone, so it holds a QPointer and then
        // does nothing. The result is stored before showRow(), which reads it from results_; a
        // result for a printer outside the group changes no row.
        auto onResult = [self](const PrinterTestResult& result) {
            if (!self) return;
            self->results_[result.printer.id] = result;
            for (const PrinterConfig& printer : self->group_.printers)
                if (printer.id == result.printer.id) self->showRow(printer);
        };
        auto testing = tester(group_, this, std::move(onResult));
        co_await std::move(testing);
    } catch (const std::exception& e) {
        kPrintTestDialogLog.warning("the test print ended with an error", e.what());
    }
    if (!self) co_return;
    done_ = true;
    close_->setEnabled(true);
}

}  // namespace kelmor::ui
