/*
 * Offers saving, copying, appending and folder making as single calls that return false with a
 * reason. Saving and copying go through COutputFile, so the target changes only at Commit.
 * Appending writes into the file itself and undoes a failure by cutting it back to the length
 * noted at the start.
 */
#include "savefile/SaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "savefile/OutputFile.h"

namespace Travine {

namespace {
// Returns false so that a failing caller can report and return in one statement.
bool Report(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}
}  // namespace

bool SaveWholeFile(const std::string& path, std::string_view bytes, std::string* error, SaveSync sync,
                   std::string* reason) {
    COutputFile file;
    file.SetSync(sync);
    // The chain stops at the first step that fails, and file still holds that step's error. Its
    // destructor then removes the temporary file.
    if (!file.Open(path) || !file.Write(bytes.data(), bytes.size()) || !file.Commit()) {
        if (reason) *reason = file.GetReason();
        return Report(error, file.GetError());
    }
    if (error) error->clear();
    if (reason) reason->clear();
    return true;
}

bool MakeFolders(const std::string& folder, std::string* error, std::string* reason) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    std::error_code checked;
    // Checked again because success has to mean that a folder really stands there.
    if (!made && std::filesystem::is_directory(folder, checked)) {
        if (error) error->clear();
        if (reason) reason->clear();
        return true;
    }
    // EEXIST, or no error but no folder either, means something else has the name: it becomes
    // ENOTDIR, which SaveFailureReason words as a missing folder. Other codes, such as EACCES,
    // pass through.
    const int code = made && made.value() != EEXIST ? made.value() : ENOTDIR;
    const std::string why = "cannot make the folder " + folder + ": " + std::system_category().message(code);
    if (reason) *reason = SaveFailureReason(code, why);
    return Report(error, why);
}

// The source is opened first, so an unreadable one fails before anything is created beside target,
// and *targetOpened stays false.
bool CopyFileOver(const std::string& source, const std::string& target, std::string* error, bool* targetOpened) {
    if (targetOpened) *targetOpened = false;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Report(error, "cannot open " + source + ": " + std::system_category().message(errno));
    COutputFile file;
    bool ok = file.Open(target);
    if (targetOpened) *targetOpened = ok;
    std::string why = file.GetError();
    // At 1 MiB a full chunk exceeds COutputFile's buffer and is written without being copied into
    // it.
    std::vector<char> chunk(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + source + ": " + std::system_category().message(errno);
            ok = false;
        }
        // At 0, the end of the source, ok is still true and the copy goes on to Commit; after a
        // read error ok is false and Commit is skipped.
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

bool AppendToFile(const std::string& path, std::string_view bytes, std::string* error, bool* opened,
                  std::string* reason) {
    if (opened) *opened = false;
    const auto fail = [&](const std::string& why, int code) {
        if (reason) *reason = SaveFailureReason(code, why);
        return Report(error, why);
    };
    if (path.empty()) return fail("cannot open an empty path", 0);
    // Non-blocking only so that a pipe without a reader is refused instead of waited for.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    // Decides how a failure is undone: a file made here is removed, an older one cut back. Hence
    // the two opens, the second with O_EXCL, so that it is set only when this call made the file.
    bool created = false;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    if (fd < 0) {
        const int err = errno;
        return fail("cannot open " + path + ": " + std::system_category().message(err), err);
    }
    struct stat before {};
    // Anything but a regular file is refused with EINVAL, since the undo needs a length to cut
    // back to.
    const int statError = ::fstat(fd, &before) != 0 ? errno : S_ISREG(before.st_mode) ? 0 : EINVAL;
    if (statError != 0) {
        ::close(fd);
        return fail("cannot append to " + path + ": " + std::system_category().message(statError), statError);
    }
    // Set only after the type check, so a pipe or device counts as not opened.
    if (opened) *opened = true;

    std::string why;
    int code = 0;
    size_t done = 0;
    while (why.empty() && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 is treated as an error; otherwise the loop could go on without
        // progress.
        if (n <= 0) {
            code = n < 0 ? errno : EIO;
            why = "cannot write " + path + ": " + std::system_category().message(code);
        } else {
            done += size_t(n);
        }
    }
    if (why.empty() && ::fsync(fd) != 0) {
        code = errno;
        why = "cannot sync " + path + ": " + std::system_category().message(code);
    }
    // If 30 of 50 bytes reached a file that was 100 long, it is cut from 130 to 100.
    if (!why.empty()) {
        // Back to what it was; a failure to cut is part of the same failure.
        if (::ftruncate(fd, before.st_size) == 0) ::fsync(fd);
        ::close(fd);
        if (created) ::unlink(path.c_str());
        return fail(why, code);
    }
    // After a failed close the descriptor can no longer be used, so the undo goes by path.
    if (::close(fd) != 0) {
        code = errno;
        why = "cannot close " + path + ": " + std::system_category().message(code);
        if (created) {
            ::unlink(path.c_str());
        } else if (::truncate(path.c_str(), before.st_size) != 0) {
            why += " (left longer)";
        }
        return fail(why, code);
    }
    if (error) error->clear();
    if (reason) reason->clear();
    return true;
}

}  // namespace Travine
