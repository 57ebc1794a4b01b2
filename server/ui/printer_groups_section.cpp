/*
 * Lists printer groups as cards and lets the operator create, edit, test, bind and delete them.
 * watchGroups reports the stored groups, showGroups() rebuilds the cards from groups_, and the
 * card buttons start coroutines that work on their own copy of the group. Saving and deleting go
 * out through the callbacks in PrinterGroupsSources and leave groups_ alone, so a change reaches
 * the cards with a later report. The editor collects printers in its own list and hands out a
 * group once save() has accepted the name. Dialogs are awaited, so code after a co_await must
 * check that its widget still exists before using members.
 */
#include "server/ui/printer_groups_section.h"

#include "core/utils/logger.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/group_list.h"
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

// std::get_if gives null when the variant holds another type, so a transport that is neither TCP
// nor a system queue falls through to "Test".
QString printerTransportSummary(const PrinterConfig& printer) {
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&printer.transport.settings))
        return QStringLiteral("TCP %1:%2").arg(QString::fromStdString(tcp->host)).arg(tcp->port);
    if (const auto* system = std::get_if<SystemPrinterTransport>(&printer.transport.settings))
        return QString::fromStdString(system->queue);
    return QStringLiteral("Test");
}

}  // namespace

// A TCP printer on host kitchen, port 9100, with 80 mm paper and cp866 reads "TCP kitchen:9100 ·
// 80mm · cp866".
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
    // The dialog works on this copy. existing_ keeps the group as it was opened and later supplies
    // its id, so a cancel leaves nothing to undo.
    if (existing_) printers_ = existing_->printers;
    const QString title = uiText(t, existing_ ? "printers.editorEdit" : "printers.editorNew");
    const GroupEditorFrame frame = groupEditorFrame(this, title, 480);
    QVBoxLayout* outer = frame.column;
    QWidget* form = frame.form;
    QVBoxLayout* column = frame.fields;
    const GroupNameField name =
        addGroupNameField(column, uiText(t, "printers.name"),
                          existing_ ? QString::fromStdString(existing_->name) : QString(),
                          uiText(t, "printers.nameRequired"));
    name_ = name.field;
    nameError_ = name.error;

    column->addSpacing(4);
    column->addWidget(new QLabel(uiText(t, "printers.kind")));
    auto* kinds = new QHBoxLayout;
    kinds->setSpacing(0);
    // A QButtonGroup is exclusive by default: checking one kind unchecks the other, which is why
    // save() can decide by receipt_ alone.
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
    // This inner column holds nothing but the rows, so showPrinters() can empty it without
    // touching the heading or the add button.
    auto* listView = new QWidget;
    printerList_ = new QVBoxLayout(listView);
    printerList_->setContentsMargins(0, 0, 0, 0);
    printerList_->setSpacing(2);
    column->addWidget(listView);
    column->addStretch(1);

    // The form alone goes into the scroll area, which takes ownership of it. The buttons are given
    // the outer column and so stay in reach however long the printer list grows.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(form);
    scroll->setMinimumWidth(500);
    scroll->setMinimumHeight(340);
    outer->addWidget(scroll, 1);

    save_ = groupFilledButton(uiText(t, existing_ ? "printers.save" : "printers.create"), "check");
    addGroupEditorButtons(this, outer, uiText(t, "printers.cancel"), save_);
    // The click goes to save() and not straight to accept(), so a blank name keeps the dialog
    // open.
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(addPrinter, &QPushButton::clicked, this, [this] { addOrEditPrinter(std::nullopt); });
    showPrinters();
}

// Rebuilds the rows from printers_, so it has to run after each change of that list. It destroys
// the row buttons and must not be called directly from the click handler of one of them.
void GroupEditorDialog::showPrinters() {
    // Deleting a layout item leaves its widget alive, so the widget is deleted first. takeAt()
    // returns null once the layout is empty, which ends the loop.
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
        // The handler carries a copy of the printer, because a reference into printers_ could
        // dangle after an insertion or a removal.
        connect(open, &QPushButton::clicked, this, [this, printer] { addOrEditPrinter(printer); });
        // The id is copied too: removePrinter() takes it by reference and still needs it while the
        // matching entry is being erased.
        connect(remove, &QToolButton::clicked, this,
                [this, id = printer.id] { removePrinter(id); });
        printerList_->addWidget(row);
    }
}

// The printer is taken by value because the coroutine continues after the click that started it
// has returned.
QCoro::Task<void> GroupEditorDialog::addOrEditPrinter(std::optional<PrinterConfig> printer) {
    QPointer<GroupEditorDialog> self(this);
    QPointer<PrinterPickerDialog> picker =
        new PrinterPickerDialog(std::move(printer), listQueues_, texts_(), this);
    auto answering = openAndAwait(picker);
    co_await std::move(answering);
    // The editor may have been destroyed during the wait, and the picker, being its child, with
    // it. The pointers are null then and no member may be touched.
    if (!self || !picker) co_return;
    // Copied out before the picker is scheduled for deletion. It is empty when the picker closed
    // without a save, and the list then stays as it was.
    const std::optional<PrinterConfig> chosen = picker->chosen();
    picker->deleteLater();
    if (!chosen) co_return;
    // The picker keeps the id of an edited printer, so the result lands in its old place: saving B
    // again in A, B, C leaves that order. A new printer has a fresh UUID, matches nothing and is
    // appended.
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
    // An id that is not in the list erases nothing; the rows are then rebuilt unchanged.
    std::erase_if(printers_, [&printerId](const PrinterConfig& p) { return p.id == printerId; });
    // The row's own button is still running this call: the list is rebuilt after it returns.
    QMetaObject::invokeMethod(
        this, [this] { showPrinters(); }, Qt::QueuedConnection);
}

bool GroupEditorDialog::save() {
    const QString name = name_->text().trimmed();
    // Set on each attempt, so the message of a failed try disappears once a name is given. A name
    // of blanks counts as empty after trimming.
    nameError_->setVisible(name.isEmpty());
    if (name.isEmpty()) return false;
    PrinterGroup group;
    // The old id makes the store replace the edited group, while a fresh UUID makes a new one.
    group.id = existing_ ? existing_->id
                         : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    group.name = name.toStdString();
    group.kind = receipt_->isChecked() ? PrinterGroupKind::receipt : PrinterGroupKind::items;
    group.printers = printers_;
    // group_ is filled before accept(), because the code waiting for the dialog reads group()
    // after it closes. No other place sets it, so it stays empty after a cancel.
    group_ = std::move(group);
    accept();
    return true;
}

// ---- the section ----

PrinterGroupsSection::PrinterGroupsSection(PrinterGroupsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)), title_(groupScreenTitle()) {
    setObjectName("PrinterGroupsSection");
    // A page with the margin and the scrolling of every section.
    QVBoxLayout* column = scrollingColumn(this);
    column->setSpacing(12);
    auto* top = new QHBoxLayout;
    title_->setObjectName("sectionTitle");
    top->addWidget(title_, 1);
    // The two buttons and the title start without a text; retext() supplies it, at the end of the
    // construction and again on a language change.
    stress_ = new QPushButton(materialIcon("speed", palette::secondaryText()), QString());
    stress_->setObjectName("stressTest");
    stress_->setFlat(true);
    top->addWidget(stress_);
    add_ = groupFilledButton(QString(), "add");
    add_->setObjectName("addGroup");
    top->addWidget(add_);
    column->addLayout(top);
    list_ = new QVBoxLayout;
    list_->setSpacing(12);
    column->addLayout(list_);
    column->addStretch(1);

    connect(add_, &QPushButton::clicked, this, [this] { showEditor(std::nullopt); });
    // The callback is optional: without it the click does nothing.
    connect(stress_, &QPushButton::clicked, this, [this] {
        if (sources_.openStressTest) sources_.openStressTest(window());
    });
    // Comes before watchGroups, so that labels and card area are complete even if the first report
    // arrives during that call. groups_ has no value yet at this point.
    retext(sources_.texts());
    if (sources_.watchGroups)
        sources_.watchGroups(this, [this](std::vector<PrinterGroup> groups) {
            // From here on groups_ holds a value even for an empty list, which tells "no groups
            // stored" apart from "nothing reported yet".
            groups_ = std::move(groups);
            showGroups();
        });
}

// The cards carry translated text as well and are rebuilt with the labels. showGroups() asks
// sources_.texts() and not the argument, so that callback must already give the new language when
// this runs.
void PrinterGroupsSection::retext(const ServerLocalizations& texts) {
    title_->setText(uiText(texts, "printers.title"));
    add_->setText(uiText(texts, "printers.add"));
    stress_->setText(uiText(texts, "printers.stress"));
    showGroups();
}

SectionCard* PrinterGroupsSection::card(const std::string& groupId) const {
    return findGroupCard(this, groupId);
}

void PrinterGroupsSection::showGroups() {
    const ServerLocalizations& t = sources_.texts();
    showGroupCards(
        list_, groups_,
        [&t] {
            return emptyGroupsCard(uiText(t, "printers.empty"),
                                   materialIcon("print", palette::primary()),
                                   uiText(t, "printers.emptyText"));
        },
        [this](const auto& group) { return groupCard(group); });
}

// Each button's handler captures its own copy of the group. groups_ is replaced as a whole by
// every report, and a reference into it would dangle.
QWidget* PrinterGroupsSection::groupCard(const PrinterGroup& group) {
    const ServerLocalizations& t = sources_.texts();
    auto* trailing = new QWidget;
    QHBoxLayout* actions = groupCardActions(trailing, 2);
    const int count = static_cast<int>(group.printers.size());
    // An empty group shows 0 in the attention colour; testPrint() answers such a group with a
    // notice instead of a dialog.
    auto* badge = new StatusBadge(QString::number(count),
                                  count > 0 ? palette::running() : palette::attention());
    badge->setObjectName("printerCount");
    actions->addWidget(badge);
    actions->addSpacing(6);
    auto* test = groupCardAction("testPrint", "print", palette::primary(),
                                 uiText(t, "printers.testPrint"), QStringLiteral("⎙"));
    actions->addWidget(test);
    connect(test, &QToolButton::clicked, this, [this, group] { testPrint(group); });
    // Products can be bound to an items group alone, so a receipt card goes without this button.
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

    // Printers Bar and Kitchen appear on the card as "Bar, Kitchen"; an empty group shows a dash.
    QStringList names;
    for (const PrinterConfig& printer : group.printers)
        names << QString::fromStdString(printer.name);
    const bool items = group.kind == PrinterGroupKind::items;
    // The ui:: qualifier is needed: inside the class the plain name groupCard finds this member,
    // which hides the free function.
    return ui::groupCard(group.id, QString::fromStdString(group.name),
                         materialIcon(items ? "restaurant" : "receipt_long", palette::primary()),
                         {{"kind", uiText(t, "printers.kind"),
                           uiText(t, items ? "printers.kindItems" : "printers.kindReceipt")},
                          {"printers", uiText(t, "printers.printers"),
                           names.isEmpty() ? QStringLiteral("—") : names.join(", ")},
                          {"id", QStringLiteral("ID"), QString::fromStdString(group.id), true}},
                         trailing);
}

void PrinterGroupsSection::notice(const QString& text) {
    if (window()) showNotice(window(), text);
}

// The click handlers drop the returned task of this and the other actions. A QCoro::Task starts at
// once and runs on without an owner, so the steps after a wait still happen.
QCoro::Task<void> PrinterGroupsSection::showEditor(std::optional<PrinterGroup> existing) {
    QPointer<PrinterGroupsSection> self(this);
    auto editing = awaitGroupEditor(
        new GroupEditorDialog(std::move(existing), sources_.listQueues, sources_.texts, window()),
        [](GroupEditorDialog& editor) { return editor.group(); });
    const std::optional<PrinterGroup> group = co_await std::move(editing);
    // No group means that the editor was cancelled. self is tested before sources_ is read again,
    // since the section may have gone while the editor was open.
    if (!group || !self) co_return;
    // The first lambda owns copies of the save callback and the group, the second a copy of the
    // name, so neither reads the section's members when it is called.
    QCoro::Task<void> writing = writeGroup(
        this, [save = sources_.saveGroup, group] { return save(*group); }, sources_.texts,
        [name = QString::fromStdString(group->name)](const ServerLocalizations& t) {
            return fill(uiText(t, "printers.saved"), "name", name);
        },
        "printers.error", kPrinterGroupsLog, "a printer group could not be saved");
    co_await std::move(writing);
}

QCoro::Task<void> PrinterGroupsSection::confirmDelete(PrinterGroup group) {
    QPointer<PrinterGroupsSection> self(this);
    const ServerLocalizations& t = sources_.texts();
    const QString name = QString::fromStdString(group.name);
    auto asking = askYesNo(window(), fill(uiText(t, "printers.deleteTitle"), "name", name),
                           uiText(t, "printers.deleteBody"), uiText(t, "printers.delete"),
                           uiText(t, "printers.cancel"), YesKind::destructive);
    const bool yes = co_await std::move(asking);
    // A refusal, or a section that vanished during the question, ends here before anything is
    // removed.
    if (!yes || !self) co_return;
    // The success text is built from the texts handed to the lambda at that moment; the outer t
    // was fetched before the wait and is not used after it.
    QCoro::Task<void> writing = writeGroup(
        this, [remove = sources_.removeGroup, id = group.id] { return remove(id); }, sources_.texts,
        [name](const ServerLocalizations& t) {
            return fill(uiText(t, "printers.deleted"), "name", name);
        },
        "printers.error", kPrinterGroupsLog, "a printer group could not be deleted");
    co_await std::move(writing);
}

QCoro::Task<void> PrinterGroupsSection::testPrint(PrinterGroup group) {
    const ServerLocalizations& t = sources_.texts();
    if (group.printers.empty()) {
        notice(uiText(t, "printers.noPrinter"));
        co_return;
    }
    // The dialog belongs to the window and may be destroyed with it during the wait, hence the
    // test before deleteLater(). No member of the section is used after the wait, so no guard for
    // the section itself is needed.
    QPointer<PrintTestDialog> dialog =
        new PrintTestDialog(std::move(group), sources_.testGroup, t, window());
    auto answering = openAndAwait(dialog);
    co_await std::move(answering);
    if (dialog) dialog->deleteLater();
}

QCoro::Task<void> PrinterGroupsSection::bindProducts(PrinterGroup group) {
    // Without a bindings callback the button does nothing. Otherwise the store is requested anew
    // for this group's id on each call.
    if (!sources_.bindings) co_return;
    co_await bindGroupProducts(window(), group.name, sources_.bindings(group.id), sources_.catalog,
                               sources_.texts);
}

}  // namespace kelmor::ui
