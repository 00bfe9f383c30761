#pragma once
// The kernel's one log: a process-wide object every kernel class writes through, from any
// thread. One text file per run, <program folder>/Log/<name>_<YYYYmmdd_HHMMSS>.log, each line
// appended (open, write, close) as soon as it is written; lines are optionally echoed to the
// console. Logging never reports failure to its callers.
//
// A line: "2026-01-02 13:14:15.123[Info] Common/Log/Log(186)CClass::Method message\n" - the time
// (flag 0x01), the level text and a blank (0x02), the fixed source position (0x04), the message.
// Levels: 0 "[Debug]", 1 "[Info]", 2 "[Warn]", 3 "[Error]", 4 "[Fatal]", others "[Unknown]".
// Flags: 0x10 echoes to standard output; any flag set also appends to the file.
//
// One mutex serialises Open, Write and WriteItems, so lines never interleave; the log takes no
// other lock while holding it and may be called with any other lock held. Numbers are formatted
// in the "C" locale whatever the process locale is, and the log never changes the locale.

#include <cstdint>
#include <locale>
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
    // Longest message of Write: longer ones are cut to this many characters.
    static constexpr size_t MAX_MESSAGE = 3071;

    // Created on first use with level 1, flags 0x1F and no file (console only); never destroyed,
    // so code running during process exit may still log. Thread-safe.
    static CKernelLog* GetInstance();

    // Sets the file path (<program folder>/Log/<name>_<YYYYmmdd_HHMMSS>.log; the Log folder is
    // created when missing), the level and the flags (0 keeps the current flags). False for an
    // empty name, which changes nothing. When the Log folder cannot be created the log keeps
    // writing to the console only. The file is created by the first line written.
    bool Open(const std::string& name, uint16_t level, uint16_t flags);

    // Writes one formatted line. The message is cut at 3071 characters. The format must be a
    // literal: data is passed as an argument, never as the format. A null format is ignored.
    void Write(uint16_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Writes one line made of the items streamed one after another without separators (texts as
    // they are, numbers in decimal, "C" locale).
    template <typename... Items>
    void WriteItems(uint16_t level, const Items&... items)
    {
        if (!IsLevelEnabled(level))
            return;
        std::ostringstream ss;
        ss.imbue(std::locale::classic());
        (ss << ... << items);
        WriteLine(level, ss.str());
    }

    // True when a line of this level is written (level >= the configured level).
    bool IsLevelEnabled(uint16_t level) const;

    std::string GetFilePath() const;
    std::string GetName() const;
    uint16_t GetLevel() const;
    uint16_t GetFlags() const;

    // Writes an already formatted message as one line, cut at 3071 characters like Write.
    void WriteText(uint16_t level, const std::string& message);

    CKernelLog(const CKernelLog&) = delete;
    CKernelLog& operator=(const CKernelLog&) = delete;

private:
    CKernelLog() = default;

    // Writes one whole line (prefixes, message, line end) under the mutex.
    void WriteLine(uint16_t level, const std::string& message);
    // The following run with m_mutex held.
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
