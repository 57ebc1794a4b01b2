#include "host/plugins/file_secure_storage.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kelmor {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// The folder is made for this store alone; one that already exists with wider permissions (made
// by hand, or by an older copy) is narrowed before a secret goes into it.
void preparePrivateFolder(const std::string& filePath) {
    const QString folder = QFileInfo(QString::fromStdString(filePath)).absolutePath();
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        throw std::runtime_error("cannot create the folder " + parent.toStdString());
    const std::string path = folder.toStdString();
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + path + ": " + std::strerror(errno));
    if (::chmod(path.c_str(), kFolderMode) != 0)
        throw std::runtime_error("cannot set the permissions of the folder " + path + ": " +
                                 std::strerror(errno));
}

}  // namespace

FileSecureStorage::FileSecureStorage(std::string path,
                                     std::function<void(AtomicWriteStep)> beforeWriteStep)
    : path_(std::move(path)), writeOptions_{kFileMode, std::move(beforeWriteStep)} {}

FileSecureStorage::~FileSecureStorage() = default;

QCoro::Task<std::optional<std::string>> FileSecureStorage::read(std::string key) {
    auto job = [this, key = std::move(key)]() -> std::optional<std::string> {
        Items items = readItems();
        const auto it = items.find(key);
        if (it == items.end()) return std::nullopt;
        return std::move(it->second);
    };
    co_return co_await worker_.run(std::move(job));
}

QCoro::Task<void> FileSecureStorage::write(std::string key, std::string value) {
    auto job = [this, key = std::move(key), value = std::move(value)] {
        Items items = readItems();
        items.insert_or_assign(key, value);
        writeItems(items);
    };
    co_await worker_.run(std::move(job));
}

// One replacement of the file carries every item, so a failure at any step leaves all of them as
// they were.
QCoro::Task<void>
FileSecureStorage::writeAll(std::vector<std::pair<std::string, std::string>> changes) {
    auto job = [this, changes = std::move(changes)] {
        Items items = readItems();
        for (const auto& [key, value] : changes)
            items.insert_or_assign(key, value);
        writeItems(items);
    };
    co_await worker_.run(std::move(job));
}

QCoro::Task<void> FileSecureStorage::remove(std::string key) {
    auto job = [this, key = std::move(key)] {
        Items items = readItems();
        if (items.erase(key) == 0) return;
        writeItems(items);
    };
    co_await worker_.run(std::move(job));
}

FileSecureStorage::Items FileSecureStorage::readItems() const {
    const auto fail = [this](const std::string& cause) {
        return SecureStorageError("the secure storage file " + path_ + " cannot be read: " + cause);
    };
    std::optional<std::string> text;
    try {
        text = readFileIfExists(path_);
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    if (!text) return {};

    // The parser's own messages quote the text around a fault, which may be a secret: only the
    // position is passed on.
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::parse_error& e) {
        throw fail("not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    if (!document.is_object()) throw fail("not a JSON object");
    Items items;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) throw fail("the item \"" + key + "\" is not a text");
        items.emplace(key, value.get<std::string>());
    }
    return items;
}

void FileSecureStorage::writeItems(const Items& items) const {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : items)
        document[key] = value;
    std::string text;
    try {
        text = document.dump();
    } catch (const nlohmann::json::type_error&) {
        // The library's message would quote the offending byte of a secret.
        throw SecureStorageError("the secure storage cannot keep a text that is not UTF-8");
    }
    try {
        preparePrivateFolder(path_);
        writeFileAtomically(path_, text, writeOptions_);
    } catch (const std::exception& e) {
        throw SecureStorageError(std::string("cannot write the secure storage: ") + e.what());
    }
}

}  // namespace kelmor
