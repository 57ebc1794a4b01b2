/*
 * Shows the process's log records as a filterable list and copies them to the clipboard as text.
 * Records flow one way: the section reads the whole buffer through its sources, the model keeps
 * the passing ones in reverse order, and the delegate paints each row straight from the model's
 * record. New records, filter changes and clearing all end in refresh(), which rebuilds the rows
 * instead of patching them. The bulk copies read the buffer again, while the row and selection
 * copies take what the list currently shows. Opening the folder is a coroutine that may outlive
 * the widget, so it works on its own copy of the sources.
 */
#include "server/ui/logs_section.h"

#include "core/utils/guarded_call.h"
#include "server/l10n/server_localizations.h"
#include "ui_kit/dialogs.h"
#include "ui_kit/icons.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace kelmor::ui {

namespace {

const Logger kLogsSectionLog{"logs_section"};

// Pixels kept free at the right end of a row. Painting, the click test and the tooltip test all
// derive from it through copySlot(), so the icon and its active area stay together.
constexpr int kLogCopySlotWidth = 24;
// The order is the order of the entries in the level box: minimum() turns the box's index back
// into a level through this array, and its upper bound of 3 is the last index here. Adding a level
// means changing that bound as well.
constexpr LogLevel kLogFilterLevels[] = {LogLevel::Fine, LogLevel::Info, LogLevel::Warning,
                                         LogLevel::Severe};

// Each part is padded to two digits, so 9:05:03 becomes "09:05:03" and the columns after it line
// up in all rows.
QString logTimeOfDay(const DateTime& time) {
    const DateTimeFields f = fieldsOf(time);
    return QStringLiteral("%1:%2:%3")
        .arg(f.hour, 2, 10, QLatin1Char('0'))
        .arg(f.minute, 2, 10, QLatin1Char('0'))
        .arg(f.second, 2, 10, QLatin1Char('0'));
}

// Nine tenths of the system's fixed font but at least 7 points: 10 becomes 9, while 7 would give
// 6.3 and stays 7. A font sized in pixels reports -1 points and also ends at 7.
QFont logRowFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.9));
    return font;
}

// Lowers just the text searched, so the needle must arrive in lower case; an upper-case letter in
// it would match nothing.
bool containsIgnoringCase(const std::string& text, const QString& lowerNeedle) {
    return QString::fromStdString(text).toLower().contains(lowerNeedle);
}

}  // namespace

QString logCopyLine(const LogRecord& record) {
    return "[" + QString::fromStdString(record.time.toIsoString()) + "] " +
           logLevelName(record.level) + " " + QString::fromStdString(record.logger) + ": " +
           QString::fromStdString(record.message);
}

// The cheap level comparison comes first, so records below the minimum cost no string conversion.
// Used by both the model and copyFiltered(), which keeps the list and the copy under one rule.
bool logRecordPasses(const LogRecord& record, LogLevel minimum, const QString& search) {
    if (static_cast<int>(record.level) < static_cast<int>(minimum)) return false;
    if (search.isEmpty()) return true;
    return containsIgnoringCase(record.logger, search) ||
           containsIgnoringCase(record.message, search);
}

// Tests run from the highest threshold down, so a value between two of them takes the colour of
// the lower one: 950 is orange, 850 blue.
QColor logLevelColour(LogLevel level) {
    const int value = static_cast<int>(level);
    if (value >= 1000) return QColor(0xEF, 0x53, 0x50);
    if (value >= 900) return QColor(0xFF, 0xA7, 0x26);
    if (value >= 800) return QColor(0x64, 0xB5, 0xF6);
    return QColor(0x9E, 0x9E, 0x9E);
}

// A flat list: rows have no children, so a valid parent answers 0, as Qt expects of list models.
int LogRecordsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The display role carries the full copy line for whoever asks the model for text; the row
// delegate does not draw from it but takes the record itself.
QVariant LogRecordsModel::data(const QModelIndex& index, int role) const {
    const LogRecord* r = record(index.row());
    if (!r) return {};
    if (role == Qt::DisplayRole) return logCopyLine(*r);
    return {};
}

// Null for a row out of range, which callers test for. The pointer leads into rows_ and is good
// until the next show(), so it must not be kept.
const LogRecord* LogRecordsModel::record(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}

void LogRecordsModel::show(const std::vector<LogRecord>& oldestFirst, LogLevel minimum,
                           const QString& search) {
    // The reset tells the view that all its indexes are void, which also drops the selection and
    // the current row. Rows may change only between the begin and end calls.
    beginResetModel();
    rows_.clear();
    rows_.reserve(oldestFirst.size());
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
        if (logRecordPasses(*it, minimum, search)) rows_.push_back(*it);
    endResetModel();
}

// QRect::right() is left + width - 1, hence the + 1: a row from 0 with width 200 has right 199,
// and its slot covers 176 to 199, exactly 24 pixels.
QRect LogRowDelegate::copySlot(const QRect& row) {
    return QRect(row.right() - kLogCopySlotWidth + 1, row.top(), kLogCopySlotWidth, row.height());
}

// Metrics come from the regular font and are applied to the bold one too, which relies on both
// weights sharing one advance. bold_ is copied from font_, so font_ has to stay declared before
// it.
LogRowDelegate::LogRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), font_(logRowFont()), bold_(font_) {
    bold_.setBold(true);
    const QFontMetrics metrics(font_);
    // A fixed-pitch face: every character advances as far as "0", so a row is laid out by
    // counting characters, not by shaping its text twice.
    charWidth_ = metrics.horizontalAdvance(QLatin1Char('0'));
    ascent_ = metrics.ascent();
    descent_ = metrics.descent();
    lineHeight_ = metrics.height();
}

// The width is a fixed figure that ignores the text, since paint() clips long messages. The height
// leaves 6 pixels over the line height and is the same for every row, as the list's uniform item
// sizes require.
QSize LogRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(200, lineHeight_ + 6);
}

void LogRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    const auto* model = qobject_cast<const LogRecordsModel*>(index.model());
    const LogRecord* record = model ? model->record(index.row()) : nullptr;
    if (!record) return;
    painter->save();
    const bool hovered = option.state & QStyle::State_MouseOver;
    if (hovered) painter->fillRect(option.rect, QColor(0x2A, 0x2D, 0x33));
    const QRect text = option.rect.adjusted(8, 0, -kLogCopySlotWidth - 4, 0);
    painter->setClipRect(text);
    int x = text.left();
    // Centres the ascent and descent together in the row: with height 20, ascent 11 and descent 3
    // the baseline lies 14 below the top, leaving 3 pixels free above and below.
    const int baseline = text.top() + (text.height() + ascent_ - descent_) / 2;
    // Draws one part and moves x on by its length, so the calls below must run in reading order. A
    // part that would start beyond the right edge is skipped.
    auto draw = [&](const QString& part, const QColor& colour, bool bold) {
        if (x > text.right()) return;
        painter->setFont(bold ? bold_ : font_);
        painter->setPen(colour);
        painter->drawText(x, baseline, part);
        x += static_cast<int>(part.size()) * charWidth_;
    };
    draw(logTimeOfDay(record->time) + " ", QColor(0x8A, 0x90, 0x99), false);
    // "WARNING" has 7 characters, so shorter names are filled up with spaces and the logger column
    // starts at the same place in each row.
    draw(QString::fromLatin1(logLevelName(record->level)).leftJustified(7, ' '),
         logLevelColour(record->level), true);
    draw(" " + QString::fromStdString(record->logger) + " ", QColor(0x4D, 0xD0, 0xE1), false);
    draw(QString::fromStdString(record->message), QColor(0xE6, 0xE8, 0xEB), false);
    // The copy slot lies outside the text's clip rectangle; the icon would be cut away with
    // clipping still on.
    painter->setClipping(false);
    if (hovered) {
        const QRect slot = copySlot(option.rect);
        // Insets of 4 leave 16 of the slot's 24 pixels in width, and the vertical insets centre 16
        // in the height: a row of 20 gives 2 above and 2 below.
        materialIcon("content_copy", QColor(0xC8, 0xCC, 0xD2))
            .paint(painter,
                   slot.adjusted(4, (slot.height() - 16) / 2, -4, -(slot.height() - 16) / 2));
    }
    painter->restore();
}

// Answers true just for a left-button release inside the slot. Everything else returns false and
// is left to the view, so pressing and dragging still select rows.
bool LogRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    if (!copySlot(option.rect).contains(mouse->position().toPoint())) return false;
    emit copyRequested(index.row());
    return true;
}

// The tooltip text belongs to the slot; elsewhere on the row the base class decides.
bool LogRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && copySlot(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), copyTooltip_, view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

LogsSection::LogsSection(LogsSources sources, QWidget* parent)
    : Section(parent), sources_(std::move(sources)) {
    setObjectName("LogsSection");
    level_ = new QComboBox;
    level_->setObjectName("logsLevel");
    for (LogLevel level : kLogFilterLevels)
        level_->addItem(logLevelName(level), static_cast<int>(level));
    // Set before the signal is connected further down, because refresh() needs the model and the
    // list, which do not exist yet.
    level_->setCurrentIndex(1);  // INFO
    autoScroll_ = new QToolButton;
    autoScroll_->setObjectName("logsAutoScroll");
    openFolder_ = new QToolButton;
    openFolder_->setObjectName("logsOpenFolder");
    openFolder_->setIcon(materialIcon("folder_open", palette::primary()));
    clear_ = new QToolButton;
    clear_->setObjectName("logsClear");
    clear_->setIcon(materialIcon("delete", palette::primary()));
    auto* trailing = new QWidget;
    auto* controls = new QHBoxLayout(trailing);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(4);
    controls->addWidget(level_);
    controls->addWidget(autoScroll_);
    controls->addWidget(openFolder_);
    controls->addWidget(clear_);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    search_ = new QLineEdit;
    search_->setObjectName("logsSearch");
    search_->addAction(materialIcon("search", palette::secondaryText()),
                       QLineEdit::LeadingPosition);
    column->addWidget(search_);

    model_ = new LogRecordsModel(this);
    delegate_ = new LogRowDelegate(this);
    list_ = new QListView;
    list_->setObjectName("logsList");
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    // Every row has one height: the view lays out only what is on screen.
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // refresh() shifts the scroll bar by row heights in pixels, which holds only while the bar
    // counts pixels and not items.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMinimumHeight(320);
    // Colours through the palette: a style sheet on the list would route every row's painting
    // through the style-sheet engine.
    QPalette dark = list_->palette();
    dark.setColor(QPalette::Base, QColor(0x16, 0x18, 0x1C));
    dark.setColor(QPalette::Text, QColor(0xE6, 0xE8, 0xEB));
    dark.setColor(QPalette::Highlight, QColor(0x2F, 0x3A, 0x4A));
    list_->setPalette(dark);
    list_->setFrameShape(QFrame::NoFrame);
    column->addWidget(list_, 1);
    empty_ = italicLabel();
    empty_->setObjectName("logsEmpty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(120);
    // The label has the same stretch as the list and takes its place: refresh() shows one of the
    // two at a time.
    column->addWidget(empty_, 1);

    auto* copies = new QHBoxLayout;
    copies->addStretch(1);
    copyFiltered_ = new QPushButton;
    copyFiltered_->setObjectName("logsCopyFiltered");
    copyFiltered_->setIcon(materialIcon("filter_list", palette::primary()));
    copyFiltered_->setFlat(true);
    copyAll_ = new QPushButton;
    copyAll_->setObjectName("logsCopyAll");
    copyAll_->setIcon(materialIcon("content_copy", palette::primary()));
    copyAll_->setFlat(true);
    copies->addWidget(copyFiltered_);
    copies->addWidget(copyAll_);
    column->addLayout(copies);

    card_ = new SectionCard(QString(), materialIcon("terminal", palette::primary()), body, trailing,
                            20, true);
    // The page margin of every section; the card fills the rest, its list scrolls.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addWidget(card_, 1);

    connect(level_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) refresh();
    });
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Lowered once here, as logRecordPasses() requires, instead of once per record.
        searchText_ = text.toLower();
        refresh();
    });
    connect(autoScroll_, &QToolButton::clicked, this, [this] {
        autoScrollOn_ = !autoScrollOn_;
        // Retexting also swaps the button's icon and tooltip, which depend on the flag, so the
        // flag has to change first.
        if (sources_.texts) retext(texts());
        if (autoScrollOn_) list_->scrollToTop();
    });
    connect(openFolder_, &QToolButton::clicked, this, [this] { openLogsFolder(); });
    connect(clear_, &QToolButton::clicked, this, [this] {
        if (sources_.clear) sources_.clear();
        refresh();
    });
    connect(copyFiltered_, &QPushButton::clicked, this, [this] { copyFiltered(); });
    connect(copyAll_, &QPushButton::clicked, this, [this] { copyAll(); });
    connect(delegate_, &LogRowDelegate::copyRequested, this, [this](int row) { copyRow(row); });
    // Rows selected with the pointer copy as text, like the selection of a terminal.
    auto* copyKeys = new QShortcut(QKeySequence::Copy, list_);
    // Limits the shortcut to the list having the focus, so the search field keeps its own copy
    // key.
    copyKeys->setContext(Qt::WidgetShortcut);
    connect(copyKeys, &QShortcut::activated, this, [this] { copySelection(); });

    recordsArrived_ = new QTimer(this);
    recordsArrived_->setSingleShot(true);
    recordsArrived_->setInterval(kRecordsRefreshMs);
    connect(recordsArrived_, &QTimer::timeout, this, [this] { refresh(); });
    if (sources_.watchRecords)
        sources_.watchRecords(this, [this] {
            // A running timer is left alone: records at 0, 30 and 60 ms lead to one refresh at
            // about 100 ms. Restarting it each time would put the refresh off for as long as
            // records keep coming.
            if (!recordsArrived_->isActive()) recordsArrived_->start();
        });
    if (sources_.texts) retext(texts());
    refresh();
}

void LogsSection::retext(const ServerLocalizations& t) {
    card_->setTitle(uiText(t, "logs.title"));
    autoScroll_->setIcon(
        materialIcon(autoScrollOn_ ? "vertical_align_top" : "pause", palette::primary()));
    autoScroll_->setToolTip(uiText(t, autoScrollOn_ ? "logs.autoScrollOn" : "logs.autoScrollOff"));
    openFolder_->setToolTip(uiText(t, "logs.openFolder"));
    clear_->setToolTip(uiText(t, "logs.clear"));
    search_->setPlaceholderText(uiText(t, "logs.search"));
    empty_->setText(uiText(t, "logs.none"));
    copyFiltered_->setText(uiText(t, "logs.copyFiltered"));
    copyAll_->setText(uiText(t, "logs.copyAll"));
    delegate_->setCopyTooltip(uiText(t, "logs.copyRow"));
}

LogLevel LogsSection::minimum() const {
    const int index = std::max(0, level_->currentIndex());
    // An index of -1, meaning no entry is chosen, becomes 0 and gives the lowest level; the upper
    // clamp keeps the access inside the array.
    return kLogFilterLevels[std::min(index, 3)];
}

void LogsSection::refresh() {
    const std::vector<LogRecord> records =
        sources_.records ? sources_.records() : std::vector<LogRecord>{};
    // Without auto-scroll the rows in view stay in view: the newest arrive above them.
    const int before = model_->rowCount();
    // Read before show(), because the model reset can move the bar and the old position would be
    // lost.
    const int scrolled = list_->verticalScrollBar()->value();
    model_->show(records, minimum(), searchText_);
    const int rows = model_->rowCount();
    list_->setVisible(rows > 0);
    empty_->setVisible(rows == 0);
    if (autoScrollOn_) {
        list_->scrollToTop();
    } else if (rows > before && before > 0) {
        // With 40 rows grown to 43 at 20 pixels each, the bar moves 60 further down, so a view at
        // 100 goes to 160 and keeps the same records in sight.
        const int rowHeight = list_->sizeHintForRow(0);
        list_->verticalScrollBar()->setValue(scrolled + (rows - before) * rowHeight);
    } else {
        // Nothing was added on top, or the list was empty before, so the old position is put back;
        // the scroll bar itself limits it to its range.
        list_->verticalScrollBar()->setValue(scrolled);
    }
}

// Writes the records in the order given, one line each. With none, the clipboard keeps its content
// and the notice named by noneKey appears.
void LogsSection::copyRecords(const std::vector<LogRecord>& records, const char* noneKey) {
    if (records.empty()) {
        showNotice(window(), uiText(texts(), noneKey));
        return;
    }
    QStringList lines;
    lines.reserve(static_cast<int>(records.size()));
    for (const LogRecord& record : records)
        lines.push_back(logCopyLine(record));
    QApplication::clipboard()->setText(lines.join('\n'));
    showNotice(window(),
               fill(uiText(texts(), "logs.copied"), "count", QString::number(records.size())));
}

// Ignores level and search, so the empty case means an empty buffer and has a different notice
// from copyFiltered().
void LogsSection::copyAll() {
    copyRecords(sources_.records ? sources_.records() : std::vector<LogRecord>{}, "logs.empty");
}

// Filters the buffer as it is now, not the rows on screen, so records still waiting for the next
// refresh are included. The result stays oldest first.
void LogsSection::copyFiltered() {
    std::vector<LogRecord> passing;
    if (sources_.records) {
        const LogLevel least = minimum();
        // records() returns a vector by value, which lives until the loop ends; moving records out
        // of it leaves the buffer untouched.
        for (LogRecord& record : sources_.records())
            if (logRecordPasses(record, least, searchText_)) passing.push_back(std::move(record));
    }
    copyRecords(passing, "logs.noMatch");
}

void LogsSection::copyRow(int row) {
    const LogRecord* record = model_->record(row);
    if (!record) return;
    QApplication::clipboard()->setText(logCopyLine(*record));
    showNotice(window(), uiText(texts(), "logs.rowCopied"), 1000);
}

void LogsSection::copySelection() {
    QModelIndexList selected = list_->selectionModel()->selectedRows();
    // With nothing selected the clipboard keeps what it held.
    if (selected.isEmpty()) return;
    // The list shows the newest first; the copy reads like the log, oldest first.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    QStringList lines;
    for (const QModelIndex& index : selected)
        if (const LogRecord* record = model_->record(index.row())) lines << logCopyLine(*record);
    QApplication::clipboard()->setText(lines.join('\n'));
}

// Runs on after the click that started it, and the section may be destroyed at either wait.
// Failures are caught here and end as a log line and a notice, not as an exception in the caller.
QCoro::Task<void> LogsSection::openLogsFolder() {
    QPointer<LogsSection> self(this);
    // The copy lives in the coroutine, so the functions called below remain valid even when the
    // section and its sources_ are gone.
    LogsSources sources = sources_;
    QString folder;
    std::string failure;
    try {
        // A missing function is raised as an error too, so it takes the same path through log and
        // notice as a failed call.
        if (!sources.logsFolder || !sources.openFolder)
            throw std::runtime_error("no log folder on this machine");
        QCoro::Task<QString> finding = sources.logsFolder();
        folder = co_await std::move(finding);
        QCoro::Task<void> opening = sources.openFolder(folder);
        co_await std::move(opening);
    } catch (...) {
        failure = currentExceptionText();
    }
    // Logged before the check of self, so a failure is recorded even when no window is left to
    // show it. An empty text stands for success from here on.
    if (!failure.empty()) kLogsSectionLog.warning("the log folder was not opened", failure);
    // Both waits lie behind; past this point members are used, which needs the section to be
    // alive.
    if (!self) co_return;
    if (failure.empty())
        showNotice(window(), folder);
    else
        showNotice(window(),
                   uiText(texts(), "logs.openFailed") + ": " + shownError(texts(), failure));
}

}  // namespace kelmor::ui
