#include "memavail/AvailableMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

namespace platform {

namespace {

// The value of a "<key> <n> kB" line of a /proc file in bytes; none when it has no such line.
std::optional<double> ProcBytes(const char* file, const char* key)
{
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[8192];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    const char* at = std::strstr(text, key);
    if (!at)
        return std::nullopt;
    at += std::strlen(key);
    while (*at == ' ' || *at == '\t')
        ++at;
    uint64_t kilobytes = 0;
    if (std::from_chars(at, text + n, kilobytes).ec != std::errc())
        return std::nullopt;
    return double(kilobytes) * 1024.0;
}

}  // namespace

double AvailableMemoryBytes()
{
    double available = ProcBytes("/proc/meminfo", "MemAvailable:").value_or(std::numeric_limits<double>::infinity());
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        if (const std::optional<double> mapped = ProcBytes("/proc/self/status", "VmSize:"))
            available = std::min(available, std::max(0.0, double(limit.rlim_cur) - *mapped));
    }
    return available;
}

double FreeDiskBytes(const std::string& folder)
{
    std::filesystem::path at(folder.empty() ? std::string(".") : folder);
    std::error_code ec;
    // A folder not made yet is written on the file system of the folder that will hold it.
    while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at)
        at = at.parent_path();
    const std::filesystem::space_info space = std::filesystem::space(at, ec);
    return ec ? std::numeric_limits<double>::infinity() : static_cast<double>(space.available);
}

std::string GigabytesText(double bytes)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bytes / 1e9, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace platform
