#include "host/plugins/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelmor {

namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int error) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

// Closes on every path out, so a failed step leaks no descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // The close of a written file reports late write errors: it is checked.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable only once the folder's entry is on disk. Best effort: the new content is
// already in place, and reporting a failure now would call a completed write failed.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, "cannot write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> readFileIfExists(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(path, "cannot open", errno);
    }
    std::string content;
    char chunk[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, "cannot read", errno);
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const AtomicWriteOptions& options) {
    const std::string temporary = path + ".tmp";
    const auto step = [&](AtomicWriteStep s) {
        if (options.beforeStep) options.beforeStep(s);
    };

    step(AtomicWriteStep::CreateTemporary);
    // A leftover of an interrupted write goes first: O_EXCL then guarantees that the file written
    // here is a new one with the permissions asked for, not an old one with others.
    ::unlink(temporary.c_str());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         options.mode.value_or(0666)));
    if (fd.get() < 0) fail(temporary, "cannot create", errno);
    try {
        // The umask may have taken bits away from the mode asked for; the file gets exactly it.
        if (options.mode && ::fchmod(fd.get(), *options.mode) != 0)
            fail(temporary, "cannot set the permissions of", errno);
        step(AtomicWriteStep::WriteTemporary);
        writeAll(fd.get(), bytes, temporary);
        step(AtomicWriteStep::SyncTemporary);
        if (::fsync(fd.get()) != 0) fail(temporary, "cannot flush", errno);
        if (fd.close() != 0) fail(temporary, "cannot close", errno);
        step(AtomicWriteStep::Replace);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail(path, "cannot replace", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folderOf(path));
}

}  // namespace kelmor
