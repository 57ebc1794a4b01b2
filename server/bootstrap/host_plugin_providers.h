// The host's platform plugins that no other service definition owns.
#pragma once

#include "server/bootstrap/service_container.h"

#include <memory>

namespace kelmor {

class FilePicker;

// The platform's file picker; using it before useFilePicker gave one fails, naming the plugin.
const ServiceDef<FilePicker>& filePickerProvider();
// Makes the picker the given one (null: the platform has none). Call before its first use.
void useFilePicker(ServiceContainer& container, std::shared_ptr<FilePicker> picker);

}  // namespace kelmor
