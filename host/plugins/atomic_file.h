// Whole-file reads and all-or-nothing replacement of small files, for the stores that keep their
// values in one file each.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

enum class AtomicWriteStep { CreateTemporary, WriteTemporary, SyncTemporary, Replace };

struct AtomicWriteOptions {
    // The file's permissions, given to the temporary file before a byte is written; none gives a
    // new file's default (0666 less the umask).
    std::optional<mode_t> mode;
    // Called before each step. Tests throw from it to stop a write at that step, as a crash or a
    // full disk would.
    std::function<void(AtomicWriteStep)> beforeStep;
};

// The file's whole content; none when there is no file. Throws std::runtime_error naming the
// path and the cause (never the content) on any other failure.
std::optional<std::string> readFileIfExists(const std::string& path);

// Replaces the file's content: the bytes go to "<path>.tmp" beside it, which is flushed to disk
// and then renamed over the file, so the file always holds either its old or its new content.
// On failure the temporary file is removed, the file is untouched, and std::runtime_error names
// the path and the cause (never the content).
void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

}  // namespace kelmor
