#include "host/plugins/ini_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <exception>
#include <variant>

namespace kelmor {

namespace {

// QSettings reads and writes only named files, and shares what it read of a file between its
// objects in the process, so a file replaced under it could be answered from that copy. The INI
// text is therefore made and parsed in a private scratch folder of its own each time: in shared
// memory where the system has it, since QSettings flushes every file it writes to the disk.
QString scratchParent() {
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    return memory.isDir() && memory.isWritable() ? memory.absoluteFilePath() : QDir::tempPath();
}

class ScratchIni {
public:
    ScratchIni() : dir_(scratchParent() + QStringLiteral("/kelmor-preferences-XXXXXX")) {
        if (!dir_.isValid())
            throw PreferencesError("no scratch folder for the preferences file: " +
                                   dir_.errorString().toStdString());
    }
    QString path() const { return dir_.filePath(QStringLiteral("preferences.ini")); }

private:
    QTemporaryDir dir_;
};

QVariant toVariant(const PreferenceValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return QString::fromStdString(*text);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag;
    QStringList list;
    for (const std::string& item : std::get<std::vector<std::string>>(value))
        list.append(QString::fromStdString(item));
    return list;
}

// What QSettings gives back from the file: texts, lists of two or more texts, and the mark it
// writes for an empty list (read as an invalid value). Switches and lists of one come back as
// text, which the typed readers of Preferences accept.
std::optional<PreferenceValue> fromVariant(const QVariant& value) {
    if (!value.isValid()) return PreferenceValue{std::vector<std::string>{}};
    if (value.typeId() == QMetaType::QStringList) {
        std::vector<std::string> list;
        for (const QString& item : value.toStringList())
            list.push_back(item.toStdString());
        return PreferenceValue{std::move(list)};
    }
    if (value.typeId() == QMetaType::Bool) return PreferenceValue{value.toBool()};
    if (value.canConvert<QString>()) return PreferenceValue{value.toString().toStdString()};
    return std::nullopt;
}

std::string encodeIni(const std::map<std::string, PreferenceValue>& values) {
    // QSettings writes no file at all for no keys.
    if (values.empty()) return {};
    ScratchIni scratch;
    {
        QSettings settings(scratch.path(), QSettings::IniFormat);
        for (const auto& [key, value] : values)
            settings.setValue(QString::fromStdString(key), toVariant(value));
        settings.sync();
        if (settings.status() != QSettings::NoError)
            throw PreferencesError("cannot make the preferences text");
    }
    QFile file(scratch.path());
    if (!file.open(QIODevice::ReadOnly))
        throw PreferencesError("cannot read back the preferences text: " +
                               file.errorString().toStdString());
    return file.readAll().toStdString();
}

std::map<std::string, PreferenceValue> decodeIni(const std::string& text, const std::string& path) {
    ScratchIni scratch;
    {
        QFile file(scratch.path());
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(text.data(), static_cast<qint64>(text.size())) !=
                static_cast<qint64>(text.size()))
            throw PreferencesError("cannot parse the preferences file " + path + ": " +
                                   file.errorString().toStdString());
    }
    QSettings settings(scratch.path(), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        throw PreferencesError("the preferences file " + path + " is not a valid INI file");
    std::map<std::string, PreferenceValue> values;
    for (const QString& key : settings.allKeys()) {
        if (auto value = fromVariant(settings.value(key)))
            values.emplace(key.toStdString(), std::move(*value));
    }
    return values;
}

}  // namespace

IniPreferences::IniPreferences(std::string path, AtomicWriteOptions writeOptions)
    : path_(std::move(path)), writeOptions_(std::move(writeOptions)) {}

IniPreferences::~IniPreferences() = default;

QCoro::Task<void> IniPreferences::load() {
    auto job = [this] { loadOnce(); };
    co_await worker_.run(job);
}

std::optional<PreferenceValue> IniPreferences::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

QCoro::Task<void> IniPreferences::put(std::string key, std::optional<PreferenceValue> value) {
    // QSettings reads "/" and "\" in a key as group separators and drops empty parts, so such a
    // key would not come back as it was written.
    if (key.empty() || key.find_first_of("/\\") != std::string::npos)
        throw PreferencesError("unusable preference key \"" + key + "\"");
    auto job = [this, key = std::move(key), value = std::move(value)] { change(key, value); };
    co_await worker_.run(std::move(job));
}

void IniPreferences::loadOnce() {
    if (loaded_) return;
    std::optional<std::string> text;
    try {
        text = readFileIfExists(path_);
    } catch (const std::exception& e) {
        throw PreferencesError(std::string("the preferences file cannot be read: ") + e.what());
    }
    Values values = text ? decodeIni(*text, path_) : Values{};
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
    loaded_ = true;
}

void IniPreferences::change(const std::string& key, const std::optional<PreferenceValue>& value) {
    // Never write over a file whose values were not read: they would be lost.
    loadOnce();
    Values next;
    {
        std::lock_guard lock(mutex_);
        next = values_;
    }
    if (value) {
        next.insert_or_assign(key, *value);
    } else if (next.erase(key) == 0) {
        return;
    }
    const std::string text = encodeIni(next);
    try {
        const QString folder = QFileInfo(QString::fromStdString(path_)).absolutePath();
        if (!QDir().mkpath(folder))
            throw std::runtime_error("cannot create the folder " + folder.toStdString());
        writeFileAtomically(path_, text, writeOptions_);
    } catch (const std::exception& e) {
        throw PreferencesError("cannot store the preference \"" + key + "\": " + e.what());
    }
    std::lock_guard lock(mutex_);
    values_ = std::move(next);
}

}  // namespace kelmor
