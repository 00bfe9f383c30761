#include "Room.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include "GeomSegCommon.h"
#include "memavail/AvailableMemory.h"

double AvailableMemory() { return platform::AvailableMemoryBytes(); }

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
