#include "ZRUtils/Log.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace Zerra::Utils {

// The callbacks, shared by CLog and every callback sink built from it, so that a sink still
// held by a logger after exitInstance finds an empty, closed list instead of a dangling one.
class LogCallbackList {
public:
    void add(LogCallback cb) {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            m_callbacks.push_back(std::move(cb));
        }
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_callbacks.clear();
    }
    void deliver(const spdlog::details::log_msg& msg) {
        // Held while the callbacks run: the list cannot change under a message.
        std::lock_guard lock(m_mutex);
        if (m_callbacks.empty()) {
            return;
        }
        const std::string name(msg.logger_name.data(), msg.logger_name.size());
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
        for (const auto& cb : m_callbacks) {
            cb(ms, static_cast<int>(msg.level), name, msg.payload.data(), msg.payload.size());
        }
    }

private:
    std::mutex m_mutex;
    std::vector<LogCallback> m_callbacks;
    bool m_closed = false;
};

namespace {

// spdlog 1.10 has no callback sink; the list does the work.
template <class Mutex>
class CallbackSink : public spdlog::sinks::base_sink<Mutex> {
public:
    explicit CallbackSink(std::shared_ptr<LogCallbackList> list) : m_list(std::move(list)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { m_list->deliver(msg); }
    void flush_() override {}

private:
    std::shared_ptr<LogCallbackList> m_list;
};

// Every logger the library has made, for the life of the process. spdlog::shutdown (in
// exitInstance) empties spdlog's registry, but the class loggers live on in statics: a new
// CLog registers them again, so that the next initialize reaches them too.
struct KnownLoggers {
    std::mutex mutex;
    std::vector<std::weak_ptr<spdlog::logger>> loggers;
};

KnownLoggers& Known() {
    // Never destroyed: loggers may be created and used during static destruction.
    static auto* known = new KnownLoggers;
    return *known;
}

void Remember(const std::shared_ptr<spdlog::logger>& logger) {
    KnownLoggers& known = Known();
    std::lock_guard lock(known.mutex);
    auto& list = known.loggers;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    for (const auto& w : list) {
        if (w.lock() == logger) {
            return;
        }
    }
    list.push_back(logger);
}

// Puts the remembered loggers that are still alive back into spdlog's registry, with the
// default logger's sinks until the next initialize.
void RegisterKnownLoggers() {
    KnownLoggers& known = Known();
    std::lock_guard lock(known.mutex);
    const auto def = spdlog::default_logger();
    for (const auto& w : known.loggers) {
        auto logger = w.lock();
        if (!logger || spdlog::get(logger->name())) {
            continue;
        }
        logger->sinks() = def->sinks();
        try {
            spdlog::register_logger(logger);
        } catch (const spdlog::spdlog_ex&) {
        }
    }
}

}  // namespace

std::atomic<CLog*> CLog::s_pInstance{nullptr};
std::mutex CLog::s_mutex;

CLog::CLog() : m_callbacks(std::make_shared<LogCallbackList>()) {
    // After an earlier exitInstance spdlog has no default logger any more: make spdlog's own.
    if (!spdlog::default_logger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
        RegisterKnownLoggers();
    }
}

CLog::~CLog() {
    m_callbacks->close();
}

CLog* CLog::instance() {
    CLog* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    p = s_pInstance.load();
    if (!p) {
        // The registry must exist before our exit handler is registered, so that it is
        // destroyed after the handler has shut it down.
        spdlog::details::registry::instance();
        p = new CLog();
        s_pInstance.store(p, std::memory_order_release);
        // A static whose destructor runs exitInstance at process exit; constructed after the
        // registry, so destroyed before it.
        struct ExitGuard {
            ~ExitGuard() { CLog::exitInstance(); }
        };
        static ExitGuard exitGuard;
    }
    return p;
}

void CLog::exitInstance() {
    std::lock_guard lock(s_mutex);
    CLog* p = s_pInstance.exchange(nullptr);
    if (!p) {
        return;
    }
    spdlog::shutdown();
    delete p;
}

bool CLog::initialize(const LogCfg_t& cfg) {
    auto def = spdlog::default_logger();
    auto& sinks = def->sinks();
    sinks.clear();
    bool ok = true;
    if (cfg.console > 0) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    }
    std::string fileError;
    if (!cfg.logFile.empty() && cfg.maxLogSize > 0 && cfg.maxLogFiles > 0) {
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                cfg.logFile, static_cast<size_t>(cfg.maxLogSize), static_cast<size_t>(cfg.maxLogFiles), false));
        } catch (const spdlog::spdlog_ex& e) {
            ok = false;
            fileError = e.what();
        }
    }
    sinks.push_back(std::make_shared<CallbackSink<std::mutex>>(m_callbacks));
    const std::vector<spdlog::sink_ptr> shared = sinks;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        if (logger != def) {
            logger->sinks() = shared;
        }
    });
    auto level = spdlog::level::from_str(cfg.level);
    spdlog::set_level(level);
    spdlog::flush_on(level);
    if (!cfg.pattern.empty()) {
        spdlog::set_pattern(cfg.pattern, spdlog::pattern_time_type::local);
    }
    if (!ok) {
        def->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::err,
                 "CLog::initialize cannot open log file [{}]: {}", cfg.logFile, fileError);
    }
    return ok;
}

std::shared_ptr<spdlog::logger> CLog::createLogger(const std::string& name) {
    std::lock_guard lock(m_createMutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(name)) {
            return existing;
        }
    }
    Remember(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> CLog::getLogger(const std::string& name) {
    return spdlog::get(name);
}

void CLog::addLogCallback(LogCallback cb) {
    m_callbacks->add(std::move(cb));
}

void CLog::setLevel(spdlog::level::level_enum level) {
    spdlog::set_level(level);
}

void CLog::setPattern(const std::string& pattern) {
    spdlog::set_pattern(pattern, spdlog::pattern_time_type::local);
}

}  // namespace Zerra::Utils
