// The file picker of the Linux host: Qt's file dialog, opened without a nested event loop.
#pragma once

#include "platform/file_picker.h"

namespace kelmor {

class QtFilePicker final : public FilePicker {
public:
    QCoro::Task<std::optional<std::string>> pickFile(FilePickRequest request) override;
};

}  // namespace kelmor
