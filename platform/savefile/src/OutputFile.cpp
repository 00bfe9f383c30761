/*
 * Writes new content to a hidden temporary file beside the target and renames it over the target,
 * so the name passes from old to new content in one step. Open creates the temporary file, Write
 * and Seek fill it through a buffer, Finish flushes and closes it, and Commit adds the rename and
 * the folder sync. The first error is the one kept for reporting, and Discard drops whatever was
 * not committed. CommitTogether runs the same steps over several files and uses hard links to the
 * old ones to undo a half-done set.
 */
#include "savefile/OutputFile.h"
#include "savefile/Leftovers.h"
#include "savefile/SaveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace Travine {

// Codes without a case of their own, among them the 0 of failures that have no errno, return
// detail unchanged.
std::string SaveFailureReason(int errorCode, const std::string& detail) {
    switch (errorCode) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return "磁盘空间不足";
    case EACCES:
    case EPERM:
        return "没有写入权限";
    case EROFS:
        return "磁盘为只读";
    case ENOENT:
    case ENOTDIR:
        return "文件夹不存在";
    case EISDIR:
        return "同名文件夹已存在";
    case ENAMETOOLONG:
        return "文件名太长";
    case EIO:
        return "磁盘读写错误";
    default:
        return detail;
    }
}

std::string COutputFile::GetReason() const { return SaveFailureReason(m_iErrorCode, m_strError); }

namespace {
// 65536 bytes; Write sends a block of at least this size straight to the descriptor.
constexpr size_t kBufferSize = 1 << 16;

// "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/", so the result can always be
// opened as a folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside path that no other file has, for a temporary or a backup file: hidden, marked
// with this process's id (so that the next save removes it should this process die before it
// does), and distinct per call.
std::string SiblingName(const std::string& path, const char* kind) {
    // Shared by all threads: two calls within one clock tick still get different counter values.
    static std::atomic<uint64_t> counter{0};
    const uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // Eight base-36 digits, lowest first: 37 would give "bbaaaaaa". LeftoverWriter accepts just
    // lower-case letters and digits here, so another alphabet would hide the file from the
    // clean-up.
    for (uint64_t v = mix, i = 0; i < 8; ++i, v /= 36) suffix += kDigits[v % 36];
    const std::string folder = FolderOf(path);
    return (folder == "/" ? "" : folder) + "/" + PidMarkedName(NameOf(path), kind) + "-" + suffix;
}

// The file a save of path replaces: a symbolic link is followed, so the link stays a link.
std::string TargetOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string ErrnoText(int err) { return std::system_category().message(err); }
}  // namespace

COutputFile::~COutputFile() {
    Discard();
}

// Keeps the text and code of the first failure, since later ones are mostly its consequences.
// Returns false so that callers can return the call itself; err 0 leaves out the errno text.
bool COutputFile::Fail(const char* what, const std::string& path, int err) {
    if (m_strError.empty()) {
        m_strError = std::string(what) + " " + path + (err ? ": " + ErrnoText(err) : std::string());
        m_iErrorCode = err;
    }
    m_bFailed = true;
    return false;
}

// Starts by discarding an unfinished save and resetting the error state, so one object can serve
// several saves in turn.
bool COutputFile::Open(const std::string& finalPath) {
    Discard();
    m_strError.clear();
    m_iErrorCode = 0;
    m_strWarning.clear();
    m_bFailed = false;
    m_strFinalPath = finalPath;
    if (finalPath.empty()) return Fail("cannot save to an empty path", "", 0);
    // The temporary file is made beside the resolved target, not beside the link: rename works
    // only within one file system.
    m_strTarget = TargetOf(finalPath);
    // What writers killed mid-save left in this folder, once per save task.
    ClearLeftoversOnce(FolderOf(m_strTarget));
    struct stat old;
    const bool replaces = ::stat(m_strTarget.c_str(), &old) == 0;
    // The folder would let the rename replace a file this process may not write: refused, as
    // writing into it would be.
    if (replaces && !S_ISDIR(old.st_mode) && ::faccessat(AT_FDCWD, m_strTarget.c_str(), W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        return Fail("cannot write", m_strTarget, err);
    }
    // O_EXCL turns a name already taken into EEXIST instead of opening someone else's file. Only
    // that error is worth another name; any other ends the loop at once.
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        m_strTempPath = SiblingName(m_strTarget, "tmp");
        m_fd = ::open(m_strTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0 && errno != EEXIST) break;
    }
    if (m_fd < 0) {
        const int err = errno;
        // The member is cleared so that Discard has nothing to unlink; the copy keeps the name for
        // the message.
        const std::string temp = m_strTempPath;
        m_strTempPath.clear();
        return Fail("cannot create", temp, err);
    }
    // The new file keeps the permissions of the one it replaces.
    if (replaces) ::fchmod(m_fd, old.st_mode & 07777);
    m_buffer.resize(kBufferSize);
    m_uiBuffered = 0;
    m_uiPosition = 0;
    m_bFinished = false;
    return true;
}

// Loops because write may take only part of the bytes. m_uiPosition advances by what reached the
// file and leaves out what is still buffered.
bool COutputFile::FlushBuffer() {
    size_t done = 0;
    while (m_fd >= 0 && !m_bFailed && done < m_uiBuffered) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_uiBuffered - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        if (n <= 0) {
            Fail("cannot write", m_strTempPath, n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
        m_uiPosition += static_cast<uint64_t>(n);
    }
    // Emptied after a failure too: the bytes are dropped, not tried again.
    m_uiBuffered = 0;
    return IsGood();
}

// Data that fits is only copied. Otherwise the buffer goes out first, to keep the byte order, and
// the new data is buffered or, if large, written directly. With 60000 bytes buffered, 10000 more
// would make 70000, over 65536: the 60000 are written and the 10000 start a new buffer.
bool COutputFile::Write(const void* data, size_t size) {
    if (!IsGood() || size == 0) return IsGood();
    if (m_uiBuffered + size <= kBufferSize) {
        std::memcpy(m_buffer.data() + m_uiBuffered, data, size);
        m_uiBuffered += size;
        return true;
    }
    if (!FlushBuffer()) return false;
    if (size < kBufferSize) {
        std::memcpy(m_buffer.data(), data, size);
        m_uiBuffered = size;
        return true;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail("cannot write", m_strTempPath, n < 0 ? errno : ENOSPC);
        bytes += n;
        size -= static_cast<size_t>(n);
        m_uiPosition += static_cast<uint64_t>(n);
    }
    return true;
}

// Flushes first, because the buffered bytes belong at the old offset.
bool COutputFile::Seek(uint64_t offset) {
    if (!IsGood() || !FlushBuffer()) return false;
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail("cannot position", m_strTempPath, errno);
    m_uiPosition = offset;
    return true;
}

// Lets the code producing the content fail the save itself; an error recorded earlier keeps its
// text.
void COutputFile::MarkFailed() {
    if (m_strError.empty()) m_strError = "the writer abandoned " + m_strFinalPath;
    m_bFailed = true;
}

// A repeated call after success returns true without doing anything, so Commit may follow an
// explicit Finish. After a failure the temporary file stays until Discard.
bool COutputFile::Finish() {
    if (m_bFinished) return true;
    if (m_fd < 0) return Fail("nothing open to save as", m_strFinalPath, 0);
    bool ok = FlushBuffer();
    // Must come before the rename: otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (ok && m_sync == SaveSync::AtCommit && ::fsync(m_fd) != 0) ok = Fail("cannot sync", m_strTempPath, errno);
    // Synced later: the write-back starts now, so that the later sync mostly finds it done. Its
    // errors are those the later sync reports.
    if (ok && m_sync == SaveSync::Later) ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Linux closes the descriptor even when close reports EINTR; the data is written by then.
    if (::close(m_fd) != 0 && errno != EINTR && ok) ok = Fail("cannot close", m_strTempPath, errno);
    m_fd = -1;
    m_bFinished = ok;
    return ok;
}

// Once renamed, the temporary name is gone, so its path is cleared and Discard has nothing to
// remove. On failure the path stays for Discard.
bool COutputFile::Replace() {
    if (::rename(m_strTempPath.c_str(), m_strTarget.c_str()) != 0)
        return Fail("cannot rename the new file over", m_strTarget, errno);
    m_strTempPath.clear();
    m_bFinished = false;
    return true;
}

bool SyncFolder(const std::string& folder, std::string* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    // Read before close, which may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok && error) *error = ErrnoText(err);
    return ok;
}

// Sets a warning rather than an error, since the new content is already in place under the
// target's name.
void COutputFile::SyncFolder() {
    std::string why;
    if (!Travine::SyncFolder(FolderOf(m_strTarget), &why))
        m_strWarning = m_strTarget + " is saved, but its folder could not be synced: " + why;
}

bool COutputFile::Commit() {
    if (!IsOpen() && !m_bFinished) return Fail("nothing open to save as", m_strFinalPath, 0);
    if (!Finish() || !Replace()) {
        Discard();
        return false;
    }
    if (m_sync == SaveSync::AtCommit) SyncFolder();
    return true;
}

// Leaves the error text alone, so GetError still works after a failed Commit. After a successful
// one it finds no descriptor and no path and touches no file.
void COutputFile::Discard() {
    m_uiBuffered = 0;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_strTempPath.empty()) ::unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
    m_bFinished = false;
}

// Goes in rounds over all files: finish, link, rename. A failure in the first two rounds leaves
// every target untouched; only the rename round needs undoing.
bool COutputFile::CommitTogether(std::initializer_list<COutputFile*> files, std::string* error) {
    std::string reason;
    auto fail = [&](const std::string& why) {
        for (COutputFile* f : files) f->Discard();
        if (error) *error = why;
        return false;
    };
    for (COutputFile* f : files)
        if (!f->Finish()) return fail(f->GetError());
    // Hard links to the old files, so that a rename failing half-way can put the earlier ones back.
    std::vector<std::string> backups;
    auto removeBackups = [&] {
        for (const std::string& b : backups)
            if (!b.empty()) ::unlink(b.c_str());
    };
    // backups runs parallel to files; an empty entry means the target did not exist before.
    for (COutputFile* f : files) {
        std::string backup;
        struct stat st;
        if (::lstat(f->m_strTarget.c_str(), &st) == 0) {
            backup = SiblingName(f->m_strTarget, "old");
            if (::link(f->m_strTarget.c_str(), backup.c_str()) != 0) {
                const int err = errno;
                removeBackups();
                return fail("cannot keep the old " + f->m_strTarget + " while saving: " + ErrnoText(err));
            }
        }
        backups.push_back(backup);
    }
    size_t replaced = 0;
    for (COutputFile* f : files) {
        if (!f->Replace()) {
            reason = f->GetError();
            // Only the first replaced entries are undone. If the third rename fails, replaced is
            // 2: files 0 and 1 are put back, while the third target still has its old content and
            // just loses its backup link.
            size_t i = 0;
            for (COutputFile* back : files) {
                if (i == replaced) break;
                if (backups[i].empty()) {
                    ::unlink(back->m_strTarget.c_str());
                } else if (::rename(backups[i].c_str(), back->m_strTarget.c_str()) == 0) {
                    // The backup name has moved back to the target; the empty entry makes
                    // removeBackups skip it.
                    backups[i].clear();
                } else {
                    // The old content now lives only under the backup's name: it stays.
                    reason += "; the old " + back->m_strTarget + " is kept as " + backups[i];
                    backups[i].clear();
                }
                ++i;
            }
            removeBackups();
            return fail(reason);
        }
        ++replaced;
    }
    // Removed before the folders are synced, so that the sync covers these removals as well.
    removeBackups();
    for (COutputFile* f : files) f->SyncFolder();
    if (error) error->clear();
    return true;
}

}  // namespace Travine
