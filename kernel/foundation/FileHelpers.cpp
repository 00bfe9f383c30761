/*
 * Wraps std::filesystem, /proc/self/exe and the system clock in small free functions over plain
 * strings. The file-system wrappers use the throwing overloads, so platform errors reach the
 * caller as exceptions. The name functions work on the text alone and share two helpers that find
 * the file name and its last dot. The only state is the directory override, whose mutex guards
 * both reading and writing it.
 */
#include "foundation/FileHelpers.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace Travine {
namespace {

// A function-local static is built on first use, so the override also works when called during
// static initialisation.
std::mutex& OverrideMutex()
{
    static std::mutex m;
    return m;
}

std::string& OverrideDir()
{
    static std::string dir;
    return dir;
}

// Start of the file-name part: behind the last '/' or '\\'.
size_t FileNameStart(const std::string& path)
{
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? 0 : sep + 1;
}

// Position of the extension's dot inside name, or npos when the name has none.
size_t ExtensionDot(const std::string& name)
{
    if (name == "." || name == "..")
        return std::string::npos;
    // The last dot counts, so "a.tar.gz" gives position 5 and the extension ".gz"; a leading dot
    // belongs to the name.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::string::npos;
    return dot;
}

}  // namespace

std::string GetAppDirectory()
{
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        if (!OverrideDir().empty())
            return OverrideDir();
    }
    char buf[4096];
    // readlink writes no terminator, so the returned length sets the string's end.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "./";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void SetAppDirectoryForTesting(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(OverrideMutex());
    OverrideDir() = dir;
}

bool IsPathExists(const std::string& path)
{
    return fs::exists(fs::path(path));
}

bool CreateDirectories(const std::string& path)
{
    return fs::create_directories(fs::path(path));
}

bool RemoveFile(const std::string& path)
{
    return fs::remove(fs::path(path));
}

bool RemoveAll(const std::string& path)
{
    // remove_all returns the number of entries removed, which is 0 for a missing path.
    return fs::remove_all(fs::path(path)) > 0;
}

int64_t GetFileSize(const std::string& path)
{
    const fs::path p(path);
    // Folders are answered first because file_size has no portable answer for them. status does
    // not throw for a missing path, so that case goes on to file_size, which does.
    if (fs::is_directory(fs::status(p)))
        return 0;
    return static_cast<int64_t>(fs::file_size(p));
}

std::string GetFileExtension(const std::string& path)
{
    const std::string name = path.substr(FileNameStart(path));
    const size_t dot = ExtensionDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string GetFileStem(const std::string& path)
{
    const std::string name = path.substr(FileNameStart(path));
    const size_t dot = ExtensionDot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string TimeText(int64_t msSinceEpoch, uint16_t kind)
{
    const char* format = nullptr;
    switch (kind) {
    case 1: format = "%Y%m%d"; break;
    case 10: format = "%Y%m%d_%H%M%S"; break;
    case 11:
    case 12: format = "%Y-%m-%d %H:%M:%S"; break;
    case 13: format = "%Y-%m-%d"; break;
    case 14: format = "%H%M%S"; break;
    default: return std::string();
    }
    // Floor division keeps times before 1970 on the right second.
    int64_t seconds = msSinceEpoch / 1000;
    int64_t millis = msSinceEpoch % 1000;
    // For -1 ms the division gives second 0 and remainder -1, which become second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads do not share a result as with localtime.
    if (!localtime_r(&t, &local))
        return std::string();
    char text[64];
    // strftime with these numeric conversions does not depend on the locale.
    const size_t n = std::strftime(text, sizeof(text), format, &local);
    std::string result(text, n);
    if (kind == 12) {
        char ms[8];
        std::snprintf(ms, sizeof(ms), ".%03d", static_cast<int>(millis));
        result += ms;
    }
    return result;
}

std::string NowText(uint16_t kind)
{
    return TimeText(NowMs(), kind);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace Travine
