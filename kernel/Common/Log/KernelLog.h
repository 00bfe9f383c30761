#pragma once
// The kernel's one log: a process-wide object every kernel class writes through, from any
// thread. One text file per run in the Log folder under the program's directory.

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace Travine {

enum KernelLogLevel : uint16_t {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
    LOG_FATAL = 4,
};

class CKernelLog {
public:
    // Created on first use; lives until process exit. Thread-safe.
    static CKernelLog* GetInstance();

    // Sets the file path (<program folder>/Log/<name>_<YYYYmmdd_HHMMSS>.log), level and flags
    // (0 keeps the current flags). False for an empty name. When the Log folder cannot be
    // created the log keeps writing to the console only.
    bool Open(const std::string& name, uint16_t level, uint16_t flags);

    // Writes one formatted line. The message is cut at 3071 characters. The format must be a
    // literal: data is passed as an argument, never as the format.
    void Write(uint16_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Writes one line made of the items streamed one after another without separators.
    template <typename... Items>
    void WriteItems(uint16_t level, const Items&... items)
    {
        if (!IsLevelEnabled(level))
            return;
        std::ostringstream ss;
        (ss << ... << items);
        WriteText(level, ss.str());
    }

    bool IsLevelEnabled(uint16_t level) const;

    std::string GetFilePath() const;
    std::string GetName() const;
    uint16_t GetLevel() const;
    uint16_t GetFlags() const;

    // Writes an already formatted message as one line (prefixes added as for Write).
    void WriteText(uint16_t level, const std::string& message);

    CKernelLog(const CKernelLog&) = delete;
    CKernelLog& operator=(const CKernelLog&) = delete;

private:
    CKernelLog() = default;

    void AppendTime();
    void AppendLevelText(uint16_t level);
    void AppendSourcePosition();
    void Flush();

    mutable std::mutex m_mutex;
    std::string m_strName;
    std::string m_strFilePath;
    uint16_t m_usLevel = 1;
    uint16_t m_usFlags = 0x1F;
    std::string m_strLine;
};

}  // namespace Travine
