// Fuzz targets whose reader takes a file: the input bytes go to a file of this process under
// /tmp, one path per target and process, written anew for every input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace travine::fuzz {

// "/tmp/<stem>_<pid><suffix>", so that fuzzers running side by side keep to their own files.
inline std::string TempPath(const std::string& stem, const std::string& suffix) {
    return "/tmp/" + stem + "_" + std::to_string(getpid()) + suffix;
}

// False when the file could not be written whole; the input is then skipped.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

}  // namespace travine::fuzz
