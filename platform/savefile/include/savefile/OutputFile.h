#pragma once
// The output file every save writes: a temporary file in the target's folder, renamed over the
// target only when complete. Commit checks every write, the flush, the sync to the disk and the
// close before the rename, so a full disk, a size limit or a failing device leaves the old file
// byte for byte (or no file, where there was none) and no temporary file behind. A file saved
// over a symbolic link replaces the file the link points to; the new file keeps the old one's
// permission bits (a new file gets 0666 less the umask).
//
// Not thread-safe: one thread writes an output file. Nothing is logged here: the reason of a
// failure is returned by GetError() ("<what> <path>: <errno text>") for the caller to report.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Travine {

// When a committed file reaches the disk. AtCommit: Commit syncs the file and, after the rename,
// its folder. Later: Commit checks every write and the close but does not wait for the disk; only
// for files that are made durable together afterwards, before anything relies on them (a
// conversion's files in their temporary folder, synced in one pass before they are moved in).
enum class SaveSync { AtCommit, Later };

// The user's short text (UTF-8) for a save that failed with the system error number errorCode
// (0: none known): "磁盘空间不足" for a full disk or a file size limit, "没有写入权限", "磁盘为只读",
// "文件夹不存在", "同名文件夹已存在", "文件名太长", "磁盘读写错误"; detail, the writer's own text,
// for any other number.
std::string SaveFailureReason(int errorCode, const std::string& detail);

class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();  // discards an uncommitted file
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Creates an empty temporary file beside finalPath (".<name>.tmp-<pid>-<8 letters or digits>",
    // Leftovers.h), first removing what writers that are gone left in its folder when this save
    // task has not done so yet (ClearLeftoversOnce, Leftovers.h). False
    // (reason in GetError) when the folder does not exist or is not writable, or when the file it
    // would replace may not be written by this process (a read-only file: EACCES).
    bool Open(const std::string& finalPath);
    bool IsOpen() const { return m_fd >= 0; }

    // Buffered writes; a failure is remembered, reported by IsGood and Commit, and every write after
    // it is ignored. Returns IsGood().
    bool Write(const void* data, size_t size);
    // Positions the output (bytes from the start). False when positioning fails.
    bool Seek(uint64_t offset);
    uint64_t Tell() const { return m_uiPosition + m_uiBuffered; }
    bool IsGood() const { return IsOpen() && !m_bFailed; }
    // Marks the output as failed, so Commit discards it.
    void MarkFailed();
    // AtCommit unless set; kept over Open.
    void SetSync(SaveSync sync) { m_sync = sync; }

    // Writes what is buffered, syncs the data to the disk, closes the file and renames it to its
    // final name, then syncs the folder. False, with the temporary file removed and the old file
    // untouched, when any write, the sync, the close or the rename failed. A folder sync that
    // fails after the rename leaves the new file in place: Commit returns true and GetWarning says so.
    bool Commit();
    // Closes and removes the temporary file.
    void Discard();

    const std::string& GetFinalPath() const { return m_strFinalPath; }
    // Why the last Open, write or Commit failed; empty when nothing failed.
    const std::string& GetError() const { return m_strError; }
    // The system error number of that failure (ENOSPC, EFBIG, ENOTDIR ...); 0 when nothing failed
    // or the failure had none.
    int GetErrorCode() const { return m_iErrorCode; }
    // Set when a commit succeeded but its folder could not be synced.
    const std::string& GetWarning() const { return m_strWarning; }
    // Why the last Open, write or Commit failed, for the user (SaveFailureReason).
    std::string GetReason() const;
    // The same, but only for a failure the system reported (a full disk, a missing folder ...);
    // empty otherwise, for writers whose other failures are their own to tell.
    std::string GetSystemReason() const { return m_iErrorCode != 0 ? GetReason() : std::string(); }

    // Commits several files so that either all of them are replaced or none: each is written,
    // synced and closed first; only when all succeeded are they renamed over their targets, and a
    // rename that fails puts the targets renamed before it back (from hard links to the old files
    // taken first). On failure every temporary file is removed and *error (when given) holds the
    // first reason. A crash in the middle of the renames can still leave a mixture.
    static bool CommitTogether(std::initializer_list<COutputFile*> files, std::string* error = nullptr);

private:
    bool FlushBuffer();
    bool Fail(const char* what, const std::string& path, int err);
    // Writes the buffer, syncs and closes; the temporary file stays for the rename.
    bool Finish();
    // Renames the finished temporary file over the target.
    bool Replace();
    void SyncFolder();

    int m_fd = -1;
    bool m_bFinished = false;  // synced and closed, waiting for its rename
    std::vector<char> m_buffer;  // small writes are gathered here
    size_t m_uiBuffered = 0;
    uint64_t m_uiPosition = 0;  // the descriptor's offset
    std::string m_strFinalPath;
    std::string m_strTarget;  // the file replaced: the final path, or where its link points
    std::string m_strTempPath;
    std::string m_strError;
    int m_iErrorCode = 0;
    std::string m_strWarning;
    bool m_bFailed = false;
    SaveSync m_sync = SaveSync::AtCommit;
};

}  // namespace Travine
