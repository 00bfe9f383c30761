/*
 * Tests how CPluginManager finds, loads, refuses and unloads plugins, using real shared libraries
 * from kPluginDir. A test usually writes an ini file, loads it into the CCfg singleton and then
 * drives the manager. Results are judged by return codes, the list of loaded plugins, captured log
 * lines and the dynamic loader itself, which tells whether a library is still mapped. The manager,
 * the thread pool and the configuration are shared by the whole process, so the fixture resets or
 * drains them after each test.
 */
#include "ZRUtils/Plugin.h"
#include "ZRUtils/Cfg.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "LogCapture.h"
#include "eventloop/ThreadPool.h"
#include "support/TestSupport.h"

using namespace Zerra::Utils;
namespace fs = std::filesystem;

namespace {

const std::string kPluginDir = ZRUTILS_TEST_PLUGIN_DIR;

// True while the library at path is loaded in the process.
bool IsLoaded(const std::string& path) {
    // RTLD_NOLOAD gives a handle only if the library is already resident. That handle adds a
    // reference, which dlclose drops again, so asking does not change how long the library stays
    // loaded.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Calls an exported function of a library that must already be loaded. Fn has to match the
// function's real signature, since dlsym returns an untyped address.
template <class Fn>
auto CallHook(const std::string& path, const char* name) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    auto fn = reinterpret_cast<Fn>(dlsym(h, name));
    // Closes the handle after fn() has returned, so the library stays mapped during the call and
    // Fn may also return void.
    struct Closer {
        void* h;
        ~Closer() { dlclose(h); }
    } closer{h};
    return fn();
}

class PluginTest : public ::testing::Test {
protected:
    // Plugin tasks may outlive the manager, so the pool is drained after it is gone; the
    // configuration is dropped only then.
    void TearDown() override {
        CPluginManager::exitInstance();
        platform::GlobalThreadPool::instance().wait();
        CCfg::exitInstance();
        SetExecutableDirForTesting("");
    }
    void loadCfg(const std::string& text) {
        auto ini = dir.writeFile("zr.ini", text);
        ASSERT_EQ(CCfg::instance()->load(ini.c_str()), 0);
    }
    zrtest::LogCapture log;
    travine::test::TempDir dir{"zrutils-plugin"};
};

}  // namespace

TEST_F(PluginTest, ConfiguredAndFoundPluginsLoadOnceAndBadOnesAreRefused) {
    // Good is both named in the configuration and found by the folder scan; the single "ok" line
    // below shows it is opened once.
    loadCfg("[Plugins]\n_dir = " + kPluginDir + "\n_autoload = true\nGood = true\n");
    CPluginManager* mgr = CPluginManager::instance();
    mgr->loadAllPlugins();
    EXPECT_EQ(mgr->loadedPlugins(), std::vector<std::string>{"Good"});
    EXPECT_EQ(log.count("openPlugin[Good] ok."), 1);
    auto good = mgr->getPlugin("Good");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->getPluginName(), "Good");
    EXPECT_EQ(good->getPluginVersion(), "1.2.3");

    // The three libraries fail at different stages: the name the plugin reports, the lookup of its
    // entry function, and an init() that returns 5.
    EXPECT_TRUE(log.contains("openPlugin[WrongName] failed: plugin realname is [wrongname]"));
    EXPECT_TRUE(log.contains("openPlugin[NoEntry] failed: not found function [ZRPluginCreateInstance]"));
    EXPECT_TRUE(log.contains("openPlugin[InitFail] failed: init()->5"));
    // Refused libraries are closed again.
    for (const char* name : {"WrongName", "NoEntry", "InitFail"}) {
        EXPECT_FALSE(IsLoaded(kPluginDir + "/" + name + ".so")) << name;
    }
    EXPECT_EQ(mgr->loadPlugin("Missing", ""), -1);
    EXPECT_TRUE(log.contains("openPlugin[Missing] failed: "));
    EXPECT_EQ(mgr->loadPlugin("Good", "/nonexistent/ignored.so"), 0);  // loaded already

    // Names that are empty or contain path parts are refused; the size check afterwards shows that
    // none was added.
    for (const char* bad : {"../Good", "sub/Good", "..", ""}) {
        EXPECT_EQ(mgr->loadPlugin(bad, ""), -1) << bad;
    }
    EXPECT_EQ(mgr->loadedPlugins().size(), 1u);
}

TEST_F(PluginTest, AutoloadIsOffUnlessConfiguredAndScanMatchesSuffixWithoutCase) {
    fs::path folder = dir.path() / "scan";
    // A directory whose name ends in .so: the scan must skip it without trying to open it.
    fs::create_directories(folder / "Sub.so");
    fs::copy_file(kPluginDir + "/Good.so", folder / "Good.SO");
    loadCfg("[Plugins]\n_dir = " + folder.string() + "\n");
    CPluginManager::instance()->loadAllPlugins();
    EXPECT_TRUE(CPluginManager::instance()->loadedPlugins().empty());
    // Drops the manager so that the second half starts with no plugins loaded.
    CPluginManager::exitInstance();

    // With autoload on, the scan loads Good although its own entry says false.
    loadCfg("[Plugins]\n_dir = " + folder.string() + "\n_autoload = yes\nGood = false\n");
    CPluginManager::instance()->loadAllPlugins();
    EXPECT_EQ(CPluginManager::instance()->loadedPlugins(), std::vector<std::string>{"Good"});
    EXPECT_FALSE(log.contains("openPlugin[Sub]"));
}

TEST_F(PluginTest, RelativeFolderIsTakenFromTheProgramFolder) {
    fs::create_directories(dir.path() / "plugins");
    fs::copy_file(kPluginDir + "/Good.so", dir.path() / "plugins" / "Good.so");
    // The configuration below names no _dir, so the plugin must come from "plugins" under this
    // folder; the IsLoaded check proves which copy was taken.
    SetExecutableDirForTesting(dir.dirText());
    loadCfg("[Plugins]\nGood = 1\n");
    CPluginManager::instance()->loadAllPlugins();
    EXPECT_EQ(CPluginManager::instance()->loadedPlugins(), std::vector<std::string>{"Good"});
    EXPECT_TRUE(IsLoaded((dir.path() / "plugins" / "Good.so").string()));
}

TEST_F(PluginTest, UnloadClosesTheLibraryButNotWhileItsWorkerRuns) {
    const std::string path = kPluginDir + "/Good.so";
    CPluginManager* mgr = CPluginManager::instance();
    ASSERT_EQ(mgr->loadPlugin("Good", path), 0);
    mgr->onWorkerStop();
    EXPECT_EQ(CallHook<int (*)()>(path, "TestPluginStops"), 1);
    mgr->onWorkerStart();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The worker starts on another thread, so its state is polled; unloading before it runs would
    // not test the case.
    while (CallHook<int (*)()>(path, "TestPluginWorkerState") != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(CallHook<int (*)()>(path, "TestPluginWorkerState"), 1) << "waited 20 s for the plugin's worker to start";
    // The plugin leaves the list at once, but its library must stay mapped while a thread still
    // executes code in it.
    mgr->unloadPlugin("Good");
    EXPECT_TRUE(mgr->loadedPlugins().empty());
    EXPECT_TRUE(IsLoaded(path));  // its task still runs
    // Lets the worker finish. After the pool is drained nothing uses the library and it must be
    // closed.
    CallHook<void (*)()>(path, "TestPluginRelease");
    platform::GlobalThreadPool::instance().wait();
    EXPECT_FALSE(IsLoaded(path));
    mgr->unloadPlugin("Good");
    EXPECT_TRUE(log.contains("plugin[Good] already unloaded."));
}
