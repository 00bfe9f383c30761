#include "foundation/FileHelpers.h"

#include <unistd.h>

#include <mutex>

namespace Travine {
namespace {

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

}  // namespace

std::string GetAppDirectory()
{
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        if (!OverrideDir().empty())
            return OverrideDir();
    }
    char buf[4096];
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

}  // namespace Travine
