#pragma once
// Plug-ins: shared libraries "<name>.so" in the plug-in folder that export three C entry
// points and create one object derived from CPluginBase.
//
//   extern "C" const char* ZRPluginGetName();       // must equal the requested name exactly
//   extern "C" const char* ZRPluginGetVersion();
//   extern "C" Zerra::Utils::CPluginBase* ZRPluginCreateInstance();  // owned by the manager
//
// Configuration section (CPluginManager: "Plugins"):
//   _dir       plug-in folder (default "plugins"); an absolute path is used as it stands,
//              a relative one is taken from the program's folder
//   _autoload  also load every "*.so" file of the folder (default false)
//   <name>     true: load the plug-in <name>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ZRUtils/Export.h"

namespace Zerra::Utils {

class CPluginManagerBase;

class ZRUTILS_EXPORT CPluginBase : public std::enable_shared_from_this<CPluginBase> {
public:
    CPluginBase() = default;
    CPluginBase(const CPluginBase& other) : std::enable_shared_from_this<CPluginBase>(), m_name(other.m_name), m_version(other.m_version) {}
    CPluginBase& operator=(const CPluginBase& other) {
        m_name = other.m_name;
        m_version = other.m_version;
        return *this;
    }
    virtual ~CPluginBase();
    // 0: initialised; any other value is a failure code (the plug-in is then unloaded).
    virtual int init() = 0;
    // Runs on the worker pool when the workers start; the library stays loaded until it ends.
    virtual void onWorkerStart() = 0;
    // Runs on the stopping thread when the workers stop.
    virtual void onWorkerStop() {}
    // Never called by the manager.
    virtual void release() {}

    const std::string& getPluginName() const { return m_name; }
    const std::string& getPluginVersion() const { return m_version; }

    static std::shared_ptr<spdlog::logger> _logger_;

private:
    friend class CPluginManagerBase;
    void setPluginName(const std::string& name) { m_name = name; }
    void setPluginVersion(const std::string& version) { m_version = version; }

    std::string m_name;
    std::string m_version;
};

// One opened plug-in. Destruction drops the object first, then closes the library.
struct ZRUTILS_EXPORT CPluginData {
    CPluginData(void* handle, std::string name) : handle(handle), name(std::move(name)) {}
    ~CPluginData();
    CPluginData(const CPluginData&) = delete;
    CPluginData& operator=(const CPluginData&) = delete;

    void* handle = nullptr;
    std::string name;
    std::shared_ptr<CPluginBase> instance;
};

class ZRUTILS_EXPORT CPluginManagerBase {
public:
    CPluginManagerBase(std::string section, std::string defaultDir);
    virtual ~CPluginManagerBase();

    // Loads the plug-ins enabled in the section, then (with _autoload) those of the folder.
    void loadAllPlugins();
    // 0 when loaded now or before; -1 when it failed (logged). An empty path takes
    // "<folder>/<name>.so". A name that is empty or holds '/' or ".." is refused.
    int loadPlugin(const std::string& name, const std::string& path);
    void unloadPlugin(const std::string& name);
    void unloadAllPlugins();
    // Starts every plug-in's onWorkerStart on the worker pool (not awaited).
    void onWorkerStart();
    // Calls every plug-in's onWorkerStop on this thread, in load order.
    void onWorkerStop();

    // Names of the loaded plug-ins in load order.
    std::vector<std::string> loadedPlugins() const;
    std::shared_ptr<CPluginBase> getPlugin(const std::string& name) const;

    static std::shared_ptr<spdlog::logger> _logger_;

private:
    std::string getPluginDir() const;
    std::shared_ptr<CPluginData> openPlugin(const std::string& name, const std::string& path);

    std::map<std::string, std::shared_ptr<CPluginData>> m_plugins;
    std::vector<std::shared_ptr<CPluginData>> m_loadOrder;
    mutable std::recursive_mutex m_mutex;
    std::string m_section;
    std::string m_defaultDir;
};

class ZRUTILS_EXPORT CPluginManager : public CPluginManagerBase {
public:
    static CPluginManager* instance();
    // Destroys the manager, which unloads every plug-in.
    static void exitInstance();

protected:
    CPluginManager();
    ~CPluginManager() override;

private:
    static std::atomic<CPluginManager*> s_pInstance;
    static std::mutex s_mutex;
};

// The folder of the running program, with a trailing '/'.
ZRUTILS_EXPORT std::string GetExecutableDir();
// Tests only: makes GetExecutableDir return dir (empty: back to the real folder).
ZRUTILS_EXPORT void SetExecutableDirForTesting(const std::string& dir);

}  // namespace Zerra::Utils
