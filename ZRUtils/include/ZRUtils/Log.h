#pragma once
// Named spdlog loggers for every class of the library, and where their messages go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "ZRUtils/Export.h"

namespace Zerra::Utils {

struct LogCfg_t {
    int32_t console = 1;              // > 0: colour console sink on standard output
    int32_t maxLogSize = 31457280;    // bytes at which the log file rotates
    int32_t maxLogFiles = 3;          // rotated files kept beside the current one
    std::string logFile;              // rotating log file; empty: none
    std::string level = "trace";      // lowest level logged (spdlog names; unknown: "off")
    std::string pattern = "%+";       // spdlog pattern; empty keeps the one in force
};

// (milliseconds since 1970 UTC, spdlog level number, logger name, message text, its length).
// The text is the formatted message without the pattern's decoration and is not
// zero-terminated. Called on the logging thread, one message at a time; a callback must not
// log through the library's loggers.
using LogCallback = std::function<void(int64_t, int, const std::string&, const char*, size_t)>;

class LogCallbackList;

class ZRUTILS_EXPORT CLog {
public:
    // The singleton; the first call registers exitInstance to run at process exit.
    static CLog* instance();
    // Shuts spdlog down, drops the callbacks (sinks still referenced by loggers then do
    // nothing) and destroys the singleton.
    static void exitInstance();

    // Rebuilds the sinks (console, rotating file, callback, in this order) of the default
    // logger and every registered logger, then applies level, flush level and pattern.
    // Returns false only when the log file cannot be opened (the other sinks are then in
    // place); true otherwise.
    bool initialize(const LogCfg_t& cfg);
    // The logger registered under name, or a new clone of the default logger registered
    // under it.
    std::shared_ptr<spdlog::logger> createLogger(const std::string& name);
    // The registered logger or null.
    std::shared_ptr<spdlog::logger> getLogger(const std::string& name);
    // Appends a callback; safe while other threads log.
    void addLogCallback(LogCallback cb);
    void setLevel(spdlog::level::level_enum level);
    void setPattern(const std::string& pattern);

protected:
    CLog();
    ~CLog();

private:
    std::shared_ptr<LogCallbackList> m_callbacks;
    std::mutex m_createMutex;

    static std::atomic<CLog*> s_pInstance;
    static std::mutex s_mutex;
};

}  // namespace Zerra::Utils

// Log with the source location, so that patterns with %s/%#/%! show where a message came from.
#define ZR_LOG(logger, lvl, ...) \
    (logger)->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, __VA_ARGS__)
#define ZR_TRACE(logger, ...) ZR_LOG(logger, spdlog::level::trace, __VA_ARGS__)
#define ZR_DEBUG(logger, ...) ZR_LOG(logger, spdlog::level::debug, __VA_ARGS__)
#define ZR_INFO(logger, ...) ZR_LOG(logger, spdlog::level::info, __VA_ARGS__)
#define ZR_WARN(logger, ...) ZR_LOG(logger, spdlog::level::warn, __VA_ARGS__)
#define ZR_ERROR(logger, ...) ZR_LOG(logger, spdlog::level::err, __VA_ARGS__)
#define ZR_CRITICAL(logger, ...) ZR_LOG(logger, spdlog::level::critical, __VA_ARGS__)
