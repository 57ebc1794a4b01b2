#include "server/ui/printer_groups_section.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/section_feeds.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kPrinterGroupsLog{"printer_groups_section"};

QToolButton* groupCardAction(const QString& name, const QString& icon, const QColor& colour,
                             const QString& tooltip, const QString& fallback) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(materialIcon(icon, colour));
    button->setText(fallback);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    return button;
}

QPushButton* printerGroupsFilledButton(const QString& text, const QString& icon) {
    auto* button = new QPushButton(materialIcon(icon, Qt::white), text);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 7px 14px; }"
                                         "QPushButton:disabled { background: #B8C0C8; }")
                              .arg(palette::primary().name()));
    return button;
}

QString printerTransportSummary(const PrinterConfig& printer) {
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&printer.transport.settings))
        return QStringLiteral("TCP %1:%2").arg(QString::fromStdString(tcp->host)).arg(tcp->port);
    if (const auto* system = std::get_if<SystemPrinterTransport>(&printer.transport.settings))
        return QString::fromStdString(system->queue);
    return QStringLiteral("Test");
}

}  // namespace

QString printerSubtitle(const PrinterConfig& printer) {
    return printerTransportSummary(printer) + QStringLiteral(" · ") +
           QString::number(printer.paperWidthMm) + QStringLiteral("mm · ") +
           QString::fromStdString(printer.encoding);
}

// ---- the group editor ----

GroupEditorDialog::GroupEditorDialog(std::optional<PrinterGroup> existing, QueueLister listQueues,
                                     std::function<const ServerLocalizations&()> texts,
                                     QWidget* parent)
    : QDialog(parent), existing_(std::move(existing)), listQueues_(std::move(listQueues)),
      texts_(std::move(texts)) {
    setObjectName("groupEditor");
    const ServerLocalizations& t = texts_();
    if (existing_) printers_ = existing_->printers;
    const QString title = uiText(t, existing_ ? "printers.editorEdit" : "printers.editorNew");
    setWindowTitle(title);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 16);
    auto* heading = new QLabel(title);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    outer->addWidget(heading);

    auto* form = new QWidget;
    form->setFixedWidth(480);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(8);
    column->addWidget(new QLabel(uiText(t, "printers.name")));
    name_ = new QLineEdit(existing_ ? QString::fromStdString(existing_->name) : QString());
    name_->setObjectName("name");
    column->addWidget(name_);
    nameError_ = new QLabel(uiText(t, "printers.nameRequired"));
    nameError_->setObjectName("nameError");
    nameError_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::error().name()));
    nameError_->hide();
    column->addWidget(nameError_);

    column->addSpacing(4);
    column->addWidget(new QLabel(uiText(t, "printers.kind")));
    auto* kinds = new QHBoxLayout;
    kinds->setSpacing(0);
    auto* kindGroup = new QButtonGroup(this);
    items_ = segmentButton(uiText(t, "printers.kindItems"), "kindItems");
    receipt_ = segmentButton(uiText(t, "printers.kindReceipt"), "kindReceipt");
    kindGroup->addButton(items_);
    kindGroup->addButton(receipt_);
    kinds->addWidget(items_, 1);
    kinds->addWidget(receipt_, 1);
    column->addLayout(kinds);
    (existing_ && existing_->kind == PrinterGroupKind::receipt ? receipt_ : items_)
        ->setChecked(true);

    column->addSpacing(4);
    auto* printersHead = new QHBoxLayout;
    printersHead->addWidget(new QLabel(uiText(t, "printers.printers")), 1);
    auto* addPrinter =
        new QPushButton(materialIcon("add", palette::primary()), uiText(t, "printers.addPrinter"));
    addPrinter->setObjectName("addPrinter");
    addPrinter->setFlat(true);
    printersHead->addWidget(addPrinter);
    column->addLayout(printersHead);
    auto* listView = new QWidget;
    printerList_ = new QVBoxLayout(listView);
    printerList_->setContentsMargins(0, 0, 0, 0);
    printerList_->setSpacing(2);
    column->addWidget(listView);
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(form);
    scroll->setMinimumWidth(500);
    scroll->setMinimumHeight(340);
    outer->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* cancel =
        buttons->addButton(uiText(t, "printers.cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancel");
    save_ = printerGroupsFilledButton(uiText(t, existing_ ? "printers.save" : "printers.create"),
                                      "check");
    save_->setObjectName("save");
    buttons->addButton(save_, QDialogButtonBox::ActionRole);
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(addPrinter, &QPushButton::clicked, this, [this] { addOrEditPrinter(std::nullopt); });
    showPrinters();
}

void GroupEditorDialog::showPrinters() {
    while (QLayoutItem* item = printerList_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (printers_.empty()) {
        QLabel* none = italicLabel(uiText(texts_(), "printers.noneSelected"));
        none->setObjectName("noPrinters");
        printerList_->addWidget(none);
        return;
    }
    for (const PrinterConfig& printer : printers_) {
        auto* row = new QWidget;
        row->setObjectName(QString::fromStdString("printer-" + printer.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* open = new QPushButton(materialIcon("print", palette::secondaryText()),
                                     QString::fromStdString(printer.name) + QStringLiteral("\n") +
                                         printerSubtitle(printer));
        open->setObjectName("open");
        open->setFlat(true);
        open->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 4px; }"));
        line->addWidget(open, 1);
        auto* remove = groupCardAction("remove", "close", palette::secondaryText(), QString(),
                                       QStringLiteral("×"));
        line->addWidget(remove);
        connect(open, &QPushButton::clicked, this, [this, printer] { addOrEditPrinter(printer); });
        connect(remove, &QToolButton::clicked, this,
                [this, id = printer.id] { removePrinter(id); });
        printerList_->addWidget(row);
    }
}

QCoro::Task<void> GroupEditorDialog::addOrEditPrinter(std::optional<PrinterConfig> printer) {
    QPointer<GroupEditorDialog> self(this);
    QPointer<PrinterPickerDialog> picker =
        new PrinterPickerDialog(std::move(printer), listQueues_, texts_(), this);
    auto answering = openAndAwait(picker);
    co_await std::move(answering);
    if (!self || !picker) co_return;
    const std::optional<PrinterConfig> chosen = picker->chosen();
    picker->deleteLater();
    if (!chosen) co_return;
    bool replaced = false;
    for (PrinterConfig& entry : printers_)
        if (entry.id == chosen->id) {
            entry = *chosen;
            replaced = true;
            break;
        }
    if (!replaced) printers_.push_back(*chosen);
    showPrinters();
}

void GroupEditorDialog::removePrinter(const std::string& printerId) {
    std::erase_if(printers_, [&printerId](const PrinterConfig& p) { return p.id == printerId; });
    // The row's own button is still running this call: the list is rebuilt after it returns.
    QMetaObject::invokeMethod(
        this, [this] { showPrinters(); }, Qt::QueuedConnection);
}

bool GroupEditorDialog::save() {
    const QString name = name_->text().trimmed();
    nameError_->setVisible(name.isEmpty());
    if (name.isEmpty()) return false;
    PrinterGroup group;
    group.id = existing_ ? existing_->id
                         : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    group.name = name.toStdString();
    group.kind = receipt_->isChecked() ? PrinterGroupKind::receipt : PrinterGroupKind::items;
    group.printers = printers_;
    group_ = std::move(group);
    accept();
    return true;
}

// ---- the section ----

PrinterGroupsSection::PrinterGroupsSection(PrinterGroupsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), title_(new QLabel) {
    setObjectName("PrinterGroupsSection");
    // A page with the margin and the scrolling of every section.
    QVBoxLayout* column = scrollingColumn(this);
    column->setSpacing(12);
    auto* top = new QHBoxLayout;
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setObjectName("sectionTitle");
    top->addWidget(title_, 1);
    stress_ = new QPushButton(materialIcon("speed", palette::secondaryText()), QString());
    stress_->setObjectName("stressTest");
    stress_->setFlat(true);
    top->addWidget(stress_);
    add_ = printerGroupsFilledButton(QString(), "add");
    add_->setObjectName("addGroup");
    top->addWidget(add_);
    column->addLayout(top);
    list_ = new QVBoxLayout;
    list_->setSpacing(12);
    column->addLayout(list_);
    column->addStretch(1);

    connect(add_, &QPushButton::clicked, this, [this] { showEditor(std::nullopt); });
    connect(stress_, &QPushButton::clicked, this, [this] {
        if (sources_.openStressTest) sources_.openStressTest(window());
    });
    retext(sources_.texts());
    if (sources_.watchGroups)
        sources_.watchGroups(this, [this](std::vector<PrinterGroup> groups) {
            groups_ = std::move(groups);
            showGroups();
        });
}

void PrinterGroupsSection::retext(const ServerLocalizations& texts) {
    title_->setText(uiText(texts, "printers.title"));
    add_->setText(uiText(texts, "printers.add"));
    stress_->setText(uiText(texts, "printers.stress"));
    showGroups();
}

SectionCard* PrinterGroupsSection::card(const std::string& groupId) const {
    for (SectionCard* found : findChildren<SectionCard*>())
        if (found->property("groupId").toString() == QString::fromStdString(groupId)) return found;
    return nullptr;
}

void PrinterGroupsSection::showGroups() {
    while (QLayoutItem* item = list_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ServerLocalizations& t = sources_.texts();
    if (!groups_) {
        auto* loading = new QLabel(QStringLiteral("…"));
        loading->setObjectName("loading");
        loading->setAlignment(Qt::AlignCenter);
        list_->addWidget(loading);
        return;
    }
    if (groups_->empty()) {
        list_->addWidget(emptyGroupsCard(uiText(t, "printers.empty"),
                                         materialIcon("print", palette::primary()),
                                         uiText(t, "printers.emptyText")));
        return;
    }
    for (const PrinterGroup& group : *groups_)
        list_->addWidget(groupCard(group));
}

QWidget* PrinterGroupsSection::groupCard(const PrinterGroup& group) {
    const ServerLocalizations& t = sources_.texts();
    auto* trailing = new QWidget;
    auto* actions = new QHBoxLayout(trailing);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(2);
    const int count = static_cast<int>(group.printers.size());
    auto* badge = new StatusBadge(QString::number(count),
                                  count > 0 ? palette::running() : palette::attention());
    badge->setObjectName("printerCount");
    actions->addWidget(badge);
    actions->addSpacing(6);
    auto* test = groupCardAction("testPrint", "print", palette::primary(),
                                 uiText(t, "printers.testPrint"), QStringLiteral("⎙"));
    actions->addWidget(test);
    connect(test, &QToolButton::clicked, this, [this, group] { testPrint(group); });
    if (group.kind == PrinterGroupKind::items) {
        auto* bind = groupCardAction("bind", "link", palette::primary(), uiText(t, "printers.bind"),
                                     QStringLiteral("⛓"));
        actions->addWidget(bind);
        connect(bind, &QToolButton::clicked, this, [this, group] { bindProducts(group); });
    }
    auto* edit = groupCardAction("edit", "edit", palette::primary(), uiText(t, "printers.edit"),
                                 QStringLiteral("✎"));
    actions->addWidget(edit);
    connect(edit, &QToolButton::clicked, this, [this, group] { showEditor(group); });
    auto* remove = groupCardAction("delete", "delete", palette::error(),
                                   uiText(t, "printers.delete"), QStringLiteral("✕"));
    actions->addWidget(remove);
    connect(remove, &QToolButton::clicked, this, [this, group] { confirmDelete(group); });

    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    auto* kind =
        new KvRow(uiText(t, "printers.kind"),
                  uiText(t, group.kind == PrinterGroupKind::items ? "printers.kindItems"
                                                                  : "printers.kindReceipt"));
    kind->setObjectName("kind");
    rows->addWidget(kind);
    QStringList names;
    for (const PrinterConfig& printer : group.printers)
        names << QString::fromStdString(printer.name);
    auto* summary = new KvRow(uiText(t, "printers.printers"),
                              names.isEmpty() ? QStringLiteral("—") : names.join(", "));
    summary->setObjectName("printers");
    rows->addWidget(summary);
    auto* id = new KvRow(QStringLiteral("ID"), QString::fromStdString(group.id), true);
    id->setObjectName("id");
    rows->addWidget(id);

    auto* card = new SectionCard(
        QString::fromStdString(group.name),
        materialIcon(group.kind == PrinterGroupKind::items ? "restaurant" : "receipt_long",
                     palette::primary()),
        body, trailing);
    // The card keeps its own object name: its style sheet is bound to it.
    card->setProperty("groupId", QString::fromStdString(group.id));
    return card;
}

void PrinterGroupsSection::notice(const QString& text) {
    if (window()) showNotice(window(), text);
}

QCoro::Task<void> PrinterGroupsSection::showEditor(std::optional<PrinterGroup> existing) {
    QPointer<PrinterGroupsSection> self(this);
    QPointer<GroupEditorDialog> editor =
        new GroupEditorDialog(std::move(existing), sources_.listQueues, sources_.texts, window());
    auto answering = openAndAwait(editor);
    co_await std::move(answering);
    std::optional<PrinterGroup> group;
    if (editor) {
        group = editor->group();
        editor->deleteLater();
    }
    if (!group || !self) co_return;
    // Copied: the save may outlive the section.
    auto save = sources_.saveGroup;
    auto texts = sources_.texts;
    std::string failure;
    try {
        auto saving = save(*group);
        co_await std::move(saving);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) kPrinterGroupsLog.warning("a printer group could not be saved", failure);
    if (!self) co_return;
    const ServerLocalizations& t = texts();
    if (failure.empty())
        notice(fill(uiText(t, "printers.saved"), "name", QString::fromStdString(group->name)));
    else
        notice(uiText(t, "printers.error") + shownError(t, failure));
}

QCoro::Task<void> PrinterGroupsSection::confirmDelete(PrinterGroup group) {
    QPointer<PrinterGroupsSection> self(this);
    const ServerLocalizations& t = sources_.texts();
    const QString name = QString::fromStdString(group.name);
    auto asking = askYesNo(window(), fill(uiText(t, "printers.deleteTitle"), "name", name),
                           uiText(t, "printers.deleteBody"), uiText(t, "printers.delete"),
                           uiText(t, "printers.cancel"), YesKind::destructive);
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    auto remove = sources_.removeGroup;
    auto texts = sources_.texts;
    std::string failure;
    try {
        auto removing = remove(group.id);
        co_await std::move(removing);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        kPrinterGroupsLog.warning("a printer group could not be deleted", failure);
    if (!self) co_return;
    const ServerLocalizations& shown = texts();
    if (failure.empty())
        notice(fill(uiText(shown, "printers.deleted"), "name", name));
    else
        notice(uiText(shown, "printers.error") + shownError(shown, failure));
}

QCoro::Task<void> PrinterGroupsSection::testPrint(PrinterGroup group) {
    const ServerLocalizations& t = sources_.texts();
    if (group.printers.empty()) {
        notice(uiText(t, "printers.noPrinter"));
        co_return;
    }
    QPointer<PrintTestDialog> dialog =
        new PrintTestDialog(std::move(group), sources_.testGroup, t, window());
    auto answering = openAndAwait(dialog);
    co_await std::move(answering);
    if (dialog) dialog->deleteLater();
}

QCoro::Task<void> PrinterGroupsSection::bindProducts(PrinterGroup group) {
    if (!sources_.bindings) co_return;
    QPointer<ProductBindingDialog> dialog =
        new ProductBindingDialog(QString::fromStdString(group.name), sources_.bindings(group.id),
                                 sources_.catalog, sources_.texts, window());
    auto answering = openAndAwait(dialog);
    co_await std::move(answering);
    if (dialog) dialog->deleteLater();
}

}  // namespace kelmor::ui
