#include "savefile/SaveFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "savefile/OutputFile.h"

namespace Travine {

namespace {
bool Report(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}
}  // namespace

bool SaveWholeFile(const std::string& path, std::string_view bytes, std::string* error) {
    COutputFile file;
    if (!file.Open(path) || !file.Write(bytes.data(), bytes.size()) || !file.Commit())
        return Report(error, file.GetError());
    if (error) error->clear();
    return true;
}

bool CopyFileOver(const std::string& source, const std::string& target, std::string* error, bool* targetOpened) {
    if (targetOpened) *targetOpened = false;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Report(error, "cannot open " + source + ": " + std::system_category().message(errno));
    COutputFile file;
    bool ok = file.Open(target);
    if (targetOpened) *targetOpened = ok;
    std::string why = file.GetError();
    std::vector<char> chunk(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + source + ": " + std::system_category().message(errno);
            ok = false;
        }
        if (n <= 0) break;
        if (!file.Write(chunk.data(), size_t(n))) {
            why = file.GetError();
            ok = false;
        }
    }
    ::close(in);
    if (ok && !file.Commit()) {
        why = file.GetError();
        ok = false;
    }
    if (!ok) {
        file.Discard();
        return Report(error, why);
    }
    if (error) error->clear();
    return true;
}

}  // namespace Travine
