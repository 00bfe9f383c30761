/*
 * Loads plug-ins from shared libraries, starts and stops their worker hooks, and unloads them
 * again. loadAllPlugins gathers names from a configuration section and, if asked, from the plug-in
 * folder; loadPlugin refuses repeats and bad names; openPlugin opens the library, checks its
 * exports and initialises the object. Each loaded plug-in is one record owning object and library,
 * shared by a map for lookup and a vector that keeps the load order. Both are guarded by one mutex
 * and must change together.
 */
#include "ZRUtils/Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ZRUtils/Cfg.h"
#include "ZRUtils/Log.h"
#include "eventloop/ThreadPool.h"

namespace Zerra::Utils {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> CPluginBase::_logger_ = CLog::instance()->createLogger("PluginBase");
std::shared_ptr<spdlog::logger> CPluginManagerBase::_logger_ = CLog::instance()->createLogger("CPluginManagerBase");

namespace {

std::mutex g_exeDirMutex;
std::string g_exeDirOverride;

using GetNameFn = const char* (*)();
using GetVersionFn = const char* (*)();
using CreateFn = CPluginBase* (*)();

constexpr const char* kSuffix = ".so";

bool HasSoSuffix(const std::string& file) {
    // A file named just ".so" is refused, as it would leave an empty plug-in name.
    if (file.size() <= 3) {
        return false;
    }
    std::string tail = file.substr(file.size() - 3);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == kSuffix;
}

// A plug-in name becomes a file name: it must not leave the plug-in folder.
bool IsSafeName(const std::string& name) {
    // A NUL would cut the path short once it is passed on as a C string. Two dots are refused
    // anywhere, so "a..b" is turned down too.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string JoinPath(const std::string& dir, const std::string& file) {
    if (dir.empty()) {
        return file;
    }
    return dir.back() == '/' ? dir + file : dir + "/" + file;
}

}  // namespace

// The result ends in a slash on each path: /opt/app/server gives "/opt/app/", and a failed link
// read gives "./", the working folder.
std::string GetExecutableDir() {
    {
        std::lock_guard lock(g_exeDirMutex);
        if (!g_exeDirOverride.empty()) {
            return g_exeDirOverride;
        }
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "./";
    }
    std::string dir = exe.parent_path().string();
    return dir.empty() || dir.back() != '/' ? dir + "/" : dir;
}

// An empty argument removes the override, and the real folder is used again.
void SetExecutableDirForTesting(const std::string& dir) {
    std::lock_guard lock(g_exeDirMutex);
    g_exeDirOverride = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

CPluginBase::~CPluginBase() = default;

CPluginData::~CPluginData() {
    // The object's code lives in the library: drop it before closing the library.
    instance.reset();
    if (handle) {
        dlclose(handle);
        handle = nullptr;
    }
}

CPluginManagerBase::CPluginManagerBase(std::string section, std::string defaultDir)
    : m_section(std::move(section)), m_defaultDir(std::move(defaultDir)) {}

CPluginManagerBase::~CPluginManagerBase() {
    unloadAllPlugins();
}

// A relative folder is taken from the executable's folder, not the working folder: "plugins"
// beside /opt/app/server becomes "/opt/app/plugins". An absolute one is used as it is.
std::string CPluginManagerBase::getPluginDir() const {
    std::string dir = CCfg::instance()->getCfgValue("_dir", m_section, m_defaultDir);
    if (!dir.empty() && dir.front() == '/') {
        return dir;
    }
    return JoinPath(GetExecutableDir(), dir);
}

void CPluginManagerBase::loadAllPlugins() {
    CCfg* cfg = CCfg::instance();
    const bool autoload = cfg->getCfg<bool>("_autoload", m_section, false);
    std::vector<std::string> names;
    for (const auto& key : cfg->getKeys(m_section)) {
        // Keys with a leading underscore, such as _dir and _autoload, are settings of the section
        // and not plug-in names.
        if (key.empty() || key.front() == '_') {
            continue;
        }
        if (cfg->getCfg<bool>(key, m_section, false)) {
            names.push_back(key);
        }
    }
    const std::string dir = getPluginDir();
    // Configured names open "<dir>/<name>.so"; found files open as found (".SO" included).
    std::vector<std::string> paths(names.size());
    if (autoload) {
        std::error_code ec;
        std::vector<std::pair<std::string, std::string>> found;  // name, file
        // A folder that is missing or cannot be read sets ec and ends the loop, leaving just the
        // configured plug-ins.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            auto status = it->symlink_status(sec);
            if (sec || !(fs::is_regular_file(status) || fs::is_symlink(status))) {
                continue;
            }
            // Links count only when they lead to a regular file; dangling links and links to
            // folders are passed over.
            if (fs::is_symlink(status) && !fs::is_regular_file(it->status(sec))) {
                continue;
            }
            std::string file = it->path().filename().string();
            if (HasSoSuffix(file)) {
                found.emplace_back(file.substr(0, file.size() - 3), file);
            }
        }
        // Directory order is arbitrary; sorted names make loading repeatable.
        std::sort(found.begin(), found.end());
        for (auto& [name, file] : found) {
            // names and paths are parallel and must grow together. Configured names come first, so
            // a plug-in both configured and found is normally opened by its configured name, and
            // the second entry then finds it loaded.
            names.push_back(name);
            paths.push_back(JoinPath(dir, file));
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // The result is ignored on purpose of the loop: one plug-in that fails does not keep the
        // rest from loading.
        loadPlugin(names[i], paths[i]);
    }
}

// Returns 0 when the plug-in is loaded, also if it was before, and -1 on failure. The mutex is
// held throughout, init() of the plug-in included, so other threads using the manager wait that
// long.
int CPluginManagerBase::loadPlugin(const std::string& name, const std::string& path) {
    std::lock_guard lock(m_mutex);
    if (m_plugins.count(name)) {
        return 0;
    }
    if (!IsSafeName(name)) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, "invalid plugin name");
        return -1;
    }
    std::string file = path;
    if (file.empty()) {
        file = JoinPath(getPluginDir(), name + kSuffix);
    }
    auto data = openPlugin(name, file);
    if (!data) {
        return -1;
    }
    m_loadOrder.push_back(data);
    m_plugins.emplace(name, data);
    return 0;
}

std::shared_ptr<CPluginData> CPluginManagerBase::openPlugin(const std::string& name, const std::string& path) {
    ZR_INFO(_logger_, "openPlugin[{}] ...", name);
    // Clears an older error, so that the text read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
    // the plug-in's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, err ? err : "dlopen failed");
        return nullptr;
    }
    // From here the record owns the handle, so each early return below closes the library through
    // its destructor.
    auto data = std::make_shared<CPluginData>(handle, name);
    auto getName = reinterpret_cast<GetNameFn>(dlsym(handle, "ZRPluginGetName"));
    if (!getName) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, "not found function [ZRPluginGetName]");
        return nullptr;
    }
    auto getVersion = reinterpret_cast<GetVersionFn>(dlsym(handle, "ZRPluginGetVersion"));
    if (!getVersion) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, "not found function [ZRPluginGetVersion]");
        return nullptr;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(handle, "ZRPluginCreateInstance"));
    if (!create) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, "not found function [ZRPluginCreateInstance]");
        return nullptr;
    }
    const char* realName = getName();
    std::string real = realName ? realName : "";
    // The name is the key in the map, so a library must report the name it was asked for: "foo.so"
    // reporting "bar" is refused. A null name becomes "" and fails as well, since empty names were
    // rejected before.
    if (real != name) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: plugin realname is [{}]", name, real);
        return nullptr;
    }
    CPluginBase* object = create();
    if (!object) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: {}", name, "can not create instance");
        return nullptr;
    }
    // Name and version are set before init(), so the plug-in can already read them there.
    object->setPluginName(real);
    const char* version = getVersion();
    object->setPluginVersion(version ? version : "");
    data->instance.reset(object);
    int rc = data->instance->init();
    // A failed init() drops the record, which destroys the object first and closes the library
    // after it.
    if (rc != 0) {
        ZR_ERROR(_logger_, "openPlugin[{}] failed: init()->{}", name, rc);
        return nullptr;
    }
    ZR_INFO(_logger_, "openPlugin[{}] ok.", name);
    return data;
}

void CPluginManagerBase::unloadPlugin(const std::string& name) {
    std::shared_ptr<CPluginData> record;
    std::lock_guard lock(m_mutex);
    auto it = m_plugins.find(name);
    if (it == m_plugins.end()) {
        ZR_WARN(_logger_, "plugin[{}] already unloaded.", name);
        return;
    }
    record = it->second;
    m_plugins.erase(it);
    m_loadOrder.erase(std::remove_if(m_loadOrder.begin(), m_loadOrder.end(),
                                     [&](const auto& d) { return d->name == name; }),
                      m_loadOrder.end());
    // The map and the vector have let go by now, so the plug-in is destroyed here, under the lock,
    // unless a hook task still holds the record.
    record.reset();
}

void CPluginManagerBase::unloadAllPlugins() {
    std::lock_guard lock(m_mutex);
    // This releases no plug-in yet, as the vector still holds the records. Erasing from its front
    // then lets them go in load order, first loaded first.
    m_plugins.clear();
    while (!m_loadOrder.empty()) {
        m_loadOrder.erase(m_loadOrder.begin());
    }
}

// Only queues the hooks: it may return before they have run, and their order on the pool is not
// fixed.
void CPluginManagerBase::onWorkerStart() {
    std::vector<std::shared_ptr<CPluginData>> copy;
    {
        std::lock_guard lock(m_mutex);
        copy = m_loadOrder;
    }
    for (auto& record : copy) {
        // The task holds the whole record: object and library stay until the hook returns.
        platform::GlobalThreadPool::instance().post([record] {
            if (record->instance) {
                record->instance->onWorkerStart();
            }
        });
    }
}

// Calls the hooks on the calling thread in load order, so they have finished on return. Working on
// a copy keeps m_mutex free while they run.
void CPluginManagerBase::onWorkerStop() {
    std::vector<std::shared_ptr<CPluginData>> copy;
    {
        std::lock_guard lock(m_mutex);
        copy = m_loadOrder;
    }
    for (auto& record : copy) {
        if (record->instance) {
            record->instance->onWorkerStop();
        }
    }
}

std::vector<std::string> CPluginManagerBase::loadedPlugins() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& d : m_loadOrder) {
        names.push_back(d->name);
    }
    return names;
}

// Null for an unknown name. The pointer shares the object but not the library, so it must be let
// go before the plug-in is unloaded.
std::shared_ptr<CPluginBase> CPluginManagerBase::getPlugin(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_plugins.find(name);
    return it == m_plugins.end() ? nullptr : it->second->instance;
}

std::atomic<CPluginManager*> CPluginManager::s_pInstance{nullptr};
std::mutex CPluginManager::s_mutex;

CPluginManager::CPluginManager() : CPluginManagerBase("Plugins", "plugins") {}
CPluginManager::~CPluginManager() = default;

CPluginManager* CPluginManager::instance() {
    CPluginManager* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    p = s_pInstance.load();
    if (!p) {
        p = new CPluginManager();
        s_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

// Deleting the manager unloads its plug-ins while s_mutex is held and the pointer is already null,
// so a plug-in's destructor must not call instance().
void CPluginManager::exitInstance() {
    std::lock_guard lock(s_mutex);
    delete s_pInstance.exchange(nullptr);
}

}  // namespace Zerra::Utils
