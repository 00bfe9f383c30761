/*
 * Takes and drops a per-folder program lock, with the open descriptor itself as the lock. Acquire
 * opens the file, locks it and only then writes the process id; Release goes the other way, id
 * first, lock last. m_fd is either -1 or a descriptor that holds the lock, and m_path is set and
 * cleared with it.
 */
#include "instancelock/InstanceLock.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {

namespace {

std::string JoinPath(const std::string& folder, const std::string& name)
{
    // Without a folder the name stays relative to the working directory; a "/" in front would
    // point it at the root.
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string SystemText(const char* what, const std::string& path, int code)
{
    return std::string(what) + " " + path + ": " + std::strerror(code) + " (" + std::to_string(code) + ")";
}

// The process id in the file's first line, 0 when there is none yet or it is not a number.
pid_t ReadHolder(int fd)
{
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return 0;
    long pid = 0;
    const auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
    // "4127\n" gives 4127, since parsing stops at the newline; "41x" gives 0.
    if (ec != std::errc() || pid <= 0 || (end != buffer + n && *end != '\n'))
        return 0;
    return static_cast<pid_t>(pid);
}

void WriteHolder(int fd)
{
    char text[32];
    // One byte is held back so that the newline written at end always fits.
    const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, static_cast<long>(::getpid()));
    if (ec != std::errc())
        return;
    *end = '\n';
    const size_t length = static_cast<size_t>(end + 1 - text);
    // The id only names the holder for a second start; the lock itself does not depend on it.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, text, length, 0);
    }
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::Acquire(const std::string& folder, const std::string& name, std::string* error,
                                           pid_t* holderPid)
{
    if (holderPid)
        *holderPid = 0;
    const std::string path = JoinPath(folder, name);
    if (m_fd >= 0 && path == m_path)
        return Result::Acquired;
    // A lock on a different path is given up here, even if the new attempt then fails.
    Release();
    if (name.empty()) {
        if (error)
            *error = "no lock file name";
        return Result::Failed;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Through a read-only descriptor WriteHolder changes nothing, so the lock holds but the id is
    // not recorded.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // a lock needs no write access
    if (fd < 0) {
        if (error)
            *error = SystemText("cannot open", path, errno);
        return Result::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, because close may overwrite errno.
        const int code = errno;
        if (code == EWOULDBLOCK) {
            if (holderPid)
                *holderPid = ReadHolder(fd);
            ::close(fd);
            return Result::Held;
        }
        ::close(fd);
        if (error)
            *error = SystemText("cannot lock", path, code);
        return Result::Failed;
    }
    WriteHolder(fd);
    m_fd = fd;
    m_path = path;
    return Result::Acquired;
}

void InstanceLock::Release()
{
    if (m_fd < 0)
        return;
    // Emptied while still locked: after the close, this could wipe the id of the next holder.
    [[maybe_unused]] int rc = ::ftruncate(m_fd, 0);
    ::close(m_fd);  // closing the only descriptor of this open file drops the lock
    m_fd = -1;
    m_path.clear();
}

}  // namespace platform
