#include "Room.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "GeomSegCommon.h"

namespace {
// The value of a "<key> <n> kB" line of a /proc file in bytes, or infinity when it has none.
double ProcKilobytes(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::strtod(line.c_str() + key.size(), nullptr) * 1024.0;
    return std::numeric_limits<double>::infinity();
}
}  // namespace

double AvailableMemory() {
    double available = ProcKilobytes("/proc/meminfo", "MemAvailable:");
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double mapped = ProcKilobytes("/proc/self/status", "VmSize:");
        if (std::isfinite(mapped)) available = std::min(available, std::max(0.0, static_cast<double>(limit.rlim_cur) - mapped));
    }
    return available;
}

double FreeDbFolderDisk() {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(MakeProgramPath("db", ""), ec);
    return ec ? std::numeric_limits<double>::infinity() : static_cast<double>(space.available);
}

std::string Gigabytes(double bytes) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bytes / 1e9, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}
