/*
 * A callback on the process-wide CLog appends each line under a mutex, and the queries read the
 * list under the same mutex, so lines may arrive from other threads meanwhile. Capturing ends with
 * the object, which drops the whole CLog instance, so two captures must not overlap.
 */
#pragma once
// Routes the library's log into memory so that tests can look for its lines.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZRUtils/Log.h"

namespace zrtest {

struct LogLine {
    std::string logger;
    int level;
    std::string text;
};

class LogCapture {
public:
    // Switches the console off (keeps test output short) and captures every line.
    explicit LogCapture(bool reinitialize = true) {
        if (reinitialize) {
            Zerra::Utils::LogCfg_t cfg;
            cfg.console = 0;
            Zerra::Utils::CLog::instance()->initialize(cfg);
        }
        Zerra::Utils::CLog::instance()->addLogCallback(
            [this](int64_t, int level, const std::string& logger, const char* text, size_t len) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back({logger, level, std::string(text, len)});
                m_cv.notify_all();
            });
    }
    // The callback holds a bare this, so the log is shut down here, before the mutex and the list
    // are destroyed.
    ~LogCapture() { Zerra::Utils::CLog::exitInstance(); }

    // Counts lines, not occurrences: a line that holds the text twice adds one.
    int count(const std::string& text) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& l : m_lines) {
            if (l.text.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Waits until a line holding text has been logged.
    bool waitFor(const std::string& text, int timeoutMs = 20000) {
        std::unique_lock lock(m_mutex);
        // The predicate searches the lines already there first, so a line logged before the call
        // counts too. Gives false after timeoutMs.
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : m_lines) {
                if (l.text.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::string dump() const {
        std::lock_guard lock(m_mutex);
        std::string s;
        for (const auto& l : m_lines) s += "[" + l.logger + "] " + l.text + "\n";
        return s;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LogLine> m_lines;
};

}  // namespace zrtest
