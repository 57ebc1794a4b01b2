// The logs section: the process's recent log records, newest first, filtered by a minimum level
// and a search over logger names and messages; rows copy one by one or in bulk, the buffer can
// be emptied and the folder of the hourly log files opened. The list paints only the rows on
// screen, so a busy server's records never stall the window.
#pragma once

#include "core/utils/logger.h"
#include "server/ui/section.h"
#include "server/ui/section_watch.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QStyledItemDelegate>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;
class QToolButton;

namespace kelmor::ui {

class SectionCard;

struct LogsSources {
    std::function<const ServerLocalizations&()> texts;
    // The buffer now, oldest first; and its announcements of every new record.
    std::function<std::vector<LogRecord>()> records;
    SectionWatch watchRecords;
    // Empties the buffer.
    std::function<void()> clear;
    // Creates the log files' folder when missing and answers its path.
    std::function<QCoro::Task<QString>()> logsFolder;
    // Shows a folder in the system's file browser; fails with the reason it could not.
    std::function<QCoro::Task<void>(QString folder)> openFolder;
};

// "[2024-03-01T10:00:00.000] WARNING order_write_service: message"
QString logCopyLine(const LogRecord& record);
// The level passes the minimum and, with a search text (lower case), the logger name or the
// message contains it, letter case ignored.
bool logRecordPasses(const LogRecord& record, LogLevel minimum, const QString& search);
// Red from SEVERE on, orange from WARNING, blue from INFO, grey below.
QColor logLevelColour(LogLevel level);

// The records the list shows, newest first.
class LogRecordsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Replaces the rows with the records (oldest first) that pass the filter, newest first.
    void show(const std::vector<LogRecord>& oldestFirst, LogLevel minimum, const QString& search);
    const LogRecord* record(int row) const;

private:
    std::vector<LogRecord> rows_;
};

// One line per record: time, level padded to 7, logger, message; a copy button on hover.
class LogRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LogRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    void setCopyTooltip(const QString& text) { copyTooltip_ = text; }
    // The slot of the copy button at the right end of a row.
    static QRect copySlot(const QRect& row);

signals:
    void copyRequested(int row);

private:
    QString copyTooltip_;
    // Made once: a row is painted with them many times a second on a busy server.
    QFont font_;
    QFont bold_;
    int charWidth_ = 0;
    int ascent_ = 0;
    int descent_ = 0;
    int lineHeight_ = 0;
};

class LogsSection : public Section {
    Q_OBJECT
public:
    explicit LogsSection(LogsSources sources, QWidget* parent = nullptr);

    void retext(const ServerLocalizations& texts) override;

    QComboBox* levelFilter() const { return level_; }
    QLineEdit* searchField() const { return search_; }
    QToolButton* autoScrollButton() const { return autoScroll_; }
    QListView* list() const { return list_; }
    LogRecordsModel* model() const { return model_; }
    bool autoScroll() const { return autoScrollOn_; }

    // Reads the buffer again and shows what passes the filter.
    void refresh();
    // New records are shown together at most this often: a burst of logging repaints the list
    // once, not once a record.
    static constexpr int kRecordsRefreshMs = 100;
    void copyAll();
    void copyFiltered();
    void copyRow(int row);
    // The rows selected in the list, oldest first, as copy lines.
    void copySelection();
    QCoro::Task<void> openLogsFolder();

private:
    LogLevel minimum() const;
    void copyRecords(const std::vector<LogRecord>& records, const char* noneKey);
    const ServerLocalizations& texts() const { return sources_.texts(); }

    LogsSources sources_;
    bool autoScrollOn_ = true;
    QString searchText_;
    QTimer* recordsArrived_;
    SectionCard* card_;
    QComboBox* level_;
    QToolButton* autoScroll_;
    QToolButton* openFolder_;
    QToolButton* clear_;
    QLineEdit* search_;
    QListView* list_;
    QLabel* empty_;
    LogRecordsModel* model_;
    LogRowDelegate* delegate_;
    QPushButton* copyFiltered_;
    QPushButton* copyAll_;
};

}  // namespace kelmor::ui
