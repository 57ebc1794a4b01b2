// The platform's file picker: the operator chooses one existing file (a receipt logo image, say).
// The app reaches it only through this interface; tests give a picker whose answer they set.
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct FilePickRequest {
    std::string title;
    // Name patterns the choice is limited to ("*.png"); empty: any file.
    std::vector<std::string> patterns;
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // The absolute path of the chosen file; none when the operator cancelled. Never blocks the
    // event loop while the picker is open.
    virtual QCoro::Task<std::optional<std::string>> pickFile(FilePickRequest request) = 0;
};

// A picker that answers what it was told to: the chosen path, or a cancel when none is set.
// It remembers each request it was asked.
class FixedFilePicker final : public FilePicker {
public:
    explicit FixedFilePicker(std::optional<std::string> chosen = std::nullopt)
        : chosen_(std::move(chosen)) {}
    void choose(std::optional<std::string> chosen) { chosen_ = std::move(chosen); }
    const std::vector<FilePickRequest>& requests() const { return requests_; }

    QCoro::Task<std::optional<std::string>> pickFile(FilePickRequest request) override {
        requests_.push_back(std::move(request));
        std::optional<std::string> chosen = chosen_;  // co_return would move from the member
        co_return chosen;
    }

private:
    std::optional<std::string> chosen_;
    std::vector<FilePickRequest> requests_;
};

}  // namespace kelmor
