/*
 * Defines the file picker with a build that throws, so a usable picker has to be provided under
 * that same definition first.
 */
#include "server/bootstrap/host_plugin_providers.h"

#include "platform/file_picker.h"

#include <stdexcept>

namespace kelmor {

const ServiceDef<FilePicker>& filePickerProvider() {
    static const ServiceDef<FilePicker> def(
        "filePicker", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<FilePicker>> {
            throw std::runtime_error("the platform registered no file picker");
            // Never reached, but it makes the lambda a coroutine, so the exception travels in the
            // task instead of escaping the call.
            co_return std::shared_ptr<FilePicker>();
        });
    return def;
}

void useFilePicker(ServiceContainer& container, std::shared_ptr<FilePicker> picker) {
    if (picker) container.provide(filePickerProvider(), std::move(picker));
}

}  // namespace kelmor
