/*
 * Replaces a file so that a reader finds either the old content or the new, not a partial one.
 * saveWholeFile resolves links, writes and syncs a temporary file from createTemporary, then
 * renames it over the target; a failing system call is reported through fail, which turns its
 * error code into the reason text.
 */
#include "SaveFile.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace mockrig {
namespace {

QString systemText(const char* step, const QByteArray& file, int code)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(step), QString::fromLocal8Bit(file),
                                          QString::fromLocal8Bit(std::strerror(code)));
}

bool fail(QString* reason, const char* step, const QByteArray& file, int code)
{
    if (reason)
        *reason = systemText(step, file, code);
    return false;
}

// A new file beside target whose name no other writer uses; -1 with errno set on failure.
int createTemporary(const QByteArray& target, mode_t mode, QByteArray* name)
{
    std::random_device random;
    // Only a name clash is tried again; other errors return at once, and after 16 clashes errno is
    // still EEXIST for the caller.
    for (int attempt = 0; attempt < 16; ++attempt) {
        *name = target + '.' + QByteArray::number(quint64(random()) << 32 | random(), 36) + ".tmp";
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

bool saveWholeFile(const QString& path, const QByteArray& bytes, QString* reason)
{
    if (path.trimmed().isEmpty()) {
        if (reason)
            *reason = QStringLiteral("no file name");
        return false;
    }
    // A link stays a link: its file is the one replaced.
    const QFileInfo info(path);
    const QString resolved = info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
    const QByteArray target = QFile::encodeName(resolved);
    struct stat old {};
    const bool replacing = ::stat(target.constData(), &old) == 0;
    // The rename would otherwise put a plain file in the place of a device or pipe.
    if (replacing && !S_ISREG(old.st_mode))
        return fail(reason, "not a file", target, EISDIR);
    QByteArray temporary;
    const int fd = createTemporary(target, replacing ? (old.st_mode & 07777) : 0666, &temporary);
    if (fd < 0)
        return fail(reason, "create", temporary.isEmpty() ? target : temporary, errno);
    // code is taken by value before close and unlink run, as either may overwrite errno.
    auto abandon = [&](const char* step, int code) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(reason, step, temporary, code);
    };
    // open() applied the umask; an existing file's permissions are kept as they were.
    if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0)
        return abandon("chmod", errno);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write may take fewer bytes than asked: of 10, a result of 4 leaves 6 to write from data
        // + 4.
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so a full disk is reported in its place.
        if (n <= 0)
            return abandon("write", n < 0 ? errno : ENOSPC);
        data += n;
        left -= n;
    }
    // Without this, a crash after the rename could leave the target's name on data that never
    // reached the disk.
    if (::fsync(fd) != 0)
        return abandon("sync", errno);
    // abandon is not used from here on, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return fail(reason, "close", temporary, code);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return fail(reason, "rename", target, code);
    }
    // The new name is in place; a folder that cannot be flushed does not undo that.
    const QByteArray folder = QFile::encodeName(QFileInfo(resolved).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace mockrig
