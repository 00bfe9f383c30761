// One source, several test plug-ins (chosen by PLUGIN_VARIANT):
//   1 a good plug-in  2 reports another name  3 lacks ZRPluginCreateInstance  4 init fails with 5
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ZRUtils/Plugin.h"

namespace {

// Builds a plug-in whose worker start blocks until a test calls TestPluginRelease, so that the
// test can look at the host in between. The instance and the exported hooks share these globals,
// which belong to the loaded library and not to one instance.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_released = false;
std::atomic<int> g_state{0};  // 0 not started, 1 in onWorkerStart, 2 returned
std::atomic<int> g_stops{0};

class TestPlugin : public Zerra::Utils::CPluginBase {
public:
    int init() override { return PLUGIN_VARIANT == 4 ? 5 : 0; }
    void onWorkerStart() override {
        g_state = 1;
        std::unique_lock lock(g_mutex);
        // The predicate makes an earlier release count, so the wait then returns at once. After 10
        // s it gives up, and g_state becomes 2 in that case too.
        g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_released; });
        g_state = 2;
    }
    void onWorkerStop() override { ++g_stops; }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* ZRPluginGetName() {
    return PLUGIN_VARIANT == 2 ? "wrongname" : PLUGIN_NAME;
}

__attribute__((visibility("default"))) const char* ZRPluginGetVersion() { return "1.2.3"; }

#if PLUGIN_VARIANT != 3
__attribute__((visibility("default"))) Zerra::Utils::CPluginBase* ZRPluginCreateInstance() { return new TestPlugin(); }
#endif

// Test hooks.
__attribute__((visibility("default"))) int TestPluginWorkerState() { return g_state.load(); }
__attribute__((visibility("default"))) int TestPluginStops() { return g_stops.load(); }
__attribute__((visibility("default"))) void TestPluginRelease() {
    std::lock_guard lock(g_mutex);
    // Set under the mutex, so a worker between its check and its sleep cannot miss the wake-up.
    g_released = true;
    g_cv.notify_all();
}

}
