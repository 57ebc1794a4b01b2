// What one awaited write of each platform store costs on a real disk (it runs on the store's
// worker, so it is the caller's latency, not the event loop's): the bare flushed replacement of a
// file of that size as the baseline, then the INI preferences and the secure storage.
#include "host/plugins/atomic_file.h"
#include "host/plugins/file_secure_storage.h"
#include "host/plugins/ini_preferences.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace kelmor;

// A preferences file of a working branch: the settings and a cached profile, branch list and
// settings of a few kilobytes.
void fillPreferences(IniPreferences& prefs) {
    test::runTask(prefs.load());
    for (const char* key : {"kelmor.server.port", "kelmor.server.host", "kelmor.server.branchId",
                            "kelmor.server.outboxDrainSec", "kelmor.server.cloudPullSec"})
        test::runTask(prefs.setString(key, "28080"));
    test::runTask(prefs.setString("kelmor.server.cache.profile", std::string(1500, 'p')));
    test::runTask(prefs.setString("kelmor.server.cache.branches", std::string(3000, 'b')));
    test::runTask(prefs.setString("kelmor.server.cache.settings", std::string(800, 's')));
}

void BM_AtomicFileReplace(benchmark::State& state) {
    test::TempDir dir;
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        writeFileAtomically(dir.file("file"), text);
}
BENCHMARK(BM_AtomicFileReplace)->Arg(6000)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_PreferencesWrite(benchmark::State& state) {
    test::TempDir dir;
    IniPreferences prefs(dir.file("preferences.ini"));
    fillPreferences(prefs);
    int n = 0;
    for (auto _ : state)
        test::runTask(prefs.setString("kelmor.server.port", std::to_string(++n)));
}
BENCHMARK(BM_PreferencesWrite)->Unit(benchmark::kMillisecond);

void BM_SecureStorageWrite(benchmark::State& state) {
    test::TempDir dir;
    FileSecureStorage storage(dir.file("secure/secure_storage.json"));
    for (const char* key :
         {"kelmor.server.deviceId", "kelmor.cloud.refreshToken", "fds_secret_key"})
        test::runTask(storage.write(key, std::string(64, 'k')));
    int n = 0;
    for (auto _ : state)
        test::runTask(
            storage.write("kelmor.cloud.accessToken", std::string(900, 'a') + std::to_string(++n)));
}
BENCHMARK(BM_SecureStorageWrite)->Unit(benchmark::kMillisecond);

}  // namespace
