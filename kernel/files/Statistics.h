#pragma once
// CStatistics: timing lines in the kernel log for the handling of a file or a piece of work.
// Times are milliseconds since 1970.

#include <cstdint>
#include <string>

namespace Travine {

class CStatistics {
public:
    // Stores the current time (or the given one) as the start.
    void Start();
    void Start(int64_t nowMs) { m_llStartMs = nowMs; }

    // Logs path, success, size in KiB, elapsed milliseconds and MiB/s (info level); an empty
    // path logs an error instead. A file whose size cannot be read counts as 0 bytes.
    void FileFinish(const std::string& path, bool success) const;
    void FileFinish(const std::string& path, bool success, int64_t nowMs) const;

    // Logs the elapsed milliseconds of a named piece of work (info level).
    void FunctionFinish(const std::string& name) const;
    void FunctionFinish(const std::string& name, int64_t nowMs) const;

    int64_t GetStart() const { return m_llStartMs; }

private:
    uint32_t Elapsed(int64_t nowMs) const;

    int64_t m_llStartMs = 0;
};

}  // namespace Travine
