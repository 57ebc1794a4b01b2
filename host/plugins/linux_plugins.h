// The Linux platform plugins the host registers for the app library, and where they keep their
// files.
#pragma once

#include <string>

namespace kelmor {

class PluginRegistry;

// Registers every Linux plugin under its name. Call after the application's name is set: the
// folders are named after it.
void registerLinuxPlugins(PluginRegistry& registry);

// The preferences file in the application's configuration folder, and the secure storage file in
// a folder of its own in the application's data folder; empty when the platform names no such
// folder.
std::string preferencesFilePath();
std::string secureStorageFilePath();

}  // namespace kelmor
