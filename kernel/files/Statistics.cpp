/*
 * Measures wall-clock time from Start and writes it to the kernel log, with size and throughput
 * for a file. The overloads that take no time read the clock and pass it on.
 */
#include "files/Statistics.h"

#include "Common/Log/KernelLog.h"

#include <charconv>
#include <chrono>
#include <filesystem>

namespace Travine {

namespace {

int64_t CurrentMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "%f" without the process locale.
std::string Fixed6(double value)
{
    // The largest double has 309 integer digits, so sign, point and six decimals still fit.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("nan");
}

}  // namespace

void CStatistics::Start()
{
    m_llStartMs = CurrentMs();
}

uint32_t CStatistics::Elapsed(int64_t nowMs) const
{
    // Unsigned 32-bit subtraction gives the right span across a wrap of the low word: start
    // 4294967290 and now 4294967300 give 4 - 4294967290 = 10 modulo 2^32.
    return static_cast<uint32_t>(nowMs) - static_cast<uint32_t>(m_llStartMs);
}

void CStatistics::FileFinish(const std::string& path, bool success) const
{
    FileFinish(path, success, CurrentMs());
}

void CStatistics::FileFinish(const std::string& path, bool success, int64_t nowMs) const
{
    if (path.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CStatistics::FileFinish FilePath Is Empty!");
        return;
    }
    std::error_code ec;
    uintmax_t bytes = std::filesystem::file_size(path, ec);
    const double size = ec ? 0.0 : static_cast<double>(bytes);
    const uint32_t elapsed = Elapsed(nowMs);
    // MiB over seconds: 2097152 bytes in 500 ms give 2 / 0.5 = 4. With 0 ms the floating-point
    // quotient is infinite or not a number, and is logged as such.
    const double efficiency = (size / 1048576.0) / (static_cast<double>(elapsed) / 1000.0);
    CKernelLog::GetInstance()->Write(
        LOG_INFO, "CStatistics::FileFinish FilePath:%s, IsSuccess:%u, FileSize(K):%s, DealTime(millisecond):%u, DealEfficiency:%sM/S",
        path.c_str(), success ? 1u : 0u, Fixed6(size / 1024.0).c_str(), elapsed, Fixed6(efficiency).c_str());
}

void CStatistics::FunctionFinish(const std::string& name) const
{
    FunctionFinish(name, CurrentMs());
}

void CStatistics::FunctionFinish(const std::string& name, int64_t nowMs) const
{
    CKernelLog::GetInstance()->Write(LOG_INFO, "CStatistics::FunctionFinish FunctionName:%s, DealTime(millisecond):%u",
                                     name.c_str(), Elapsed(nowMs));
}

}  // namespace Travine
