#pragma once
// Saves against a full disk, without root: the save runs in a child process (fork) with
// RLIMIT_FSIZE set and SIGXFSZ ignored, so every write past the limit fails with EFBIG as a full
// disk fails with ENOSPC. Where the tests run as root, the same save also runs on a small tmpfs
// that is really full (in a private mount namespace of the child, so no mount outlives it).
//
// The usual way: describe the save and call ExpectSafeOnFullDisk.
//
//   FullDiskCase c;
//   c.name = "task list";
//   c.files = {dir.path() / "tasks.json"};                      // what the save replaces
//   c.save = [&] { return list.Save(path); };                    // runs in the child
//   c.expectOld = [&] { EXPECT_EQ(LoadTasks(path).size(), 3u); }; // runs here, after each failure
//   c.expectNew = [&] { EXPECT_EQ(LoadTasks(path).size(), 4u); };
//   ExpectSafeOnFullDisk(c);
//
// It runs the save once without a limit (it must succeed: that gives the new content and its
// size; for a live database, oldBytes false, the larger of the file and its "-wal" log), then at
// limits below the largest new file's size (0, 1, a few bytes, half, size - 1) and
// above it (twice the size + 64 KiB), putting the old files back before each run. Below: the save
// returns false, each file is byte-identical to before (or still absent), the folders hold the
// same names as before (no temporary file left), and expectOld passes. Above: the save returns
// true and the files hold the same bytes as after the first run, and expectNew passes. Then the
// tmpfs run (root only; skipped with a message on stdout when the mount is refused): the folder
// of the largest file is a tmpfs holding a copy of its content with less free space than the new
// file needs; the save must fail there the same way (expectOld runs in the child then).
//
// The save runs in a forked copy of the test process: it must not need threads started before
// the fork (thread pools, an event loop) and cannot change this process's objects; whatever it
// should leave behind must be on disk (log lines it writes may be lost to the same limit).
// expectOld and expectNew run in this process between the saves: where loading a file changes
// what the next save writes, the save sets up its own content first. The old files are put back by writing their bytes, so a
// file the save replaces must not be held open (a live database: use prepare, which then sets up
// the old state before every run instead, and oldBytes = false, checking rows in expectOld).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace travine::test {

constexpr uint64_t kNoFileSizeLimit = ~uint64_t(0);

struct ChildOutcome {
    enum Kind { Succeeded, Failed, Crashed, TimedOut, Refused } kind = Crashed;
    std::string detail;  // the signal or exit code, or why the tmpfs was refused
};

// Runs fn in a child process with RLIMIT_FSIZE = limitBytes (kNoFileSizeLimit: none) and SIGXFSZ
// ignored. Succeeded/Failed: fn returned true/false; Crashed: it died or threw; TimedOut: it did
// not end within timeoutMs and was killed.
ChildOutcome RunWithFileSizeLimit(const std::function<bool()>& fn, uint64_t limitBytes, int timeoutMs = 120000);

// Runs fn in a child process in which folder is a tmpfs holding a copy of folder's content (its
// files and subfolders) and freeBytes free (rounded down to whole pages). Refused when the mount
// is not allowed here (not root, no mount namespace). The same outcomes as above otherwise.
ChildOutcome RunOnFullTmpfs(const std::filesystem::path& folder, uint64_t freeBytes, const std::function<bool()>& fn,
                            int timeoutMs = 120000);

// For a test that must watch a failing save in its own process (a window's failure message):
// sets this process's file size limit (the soft one) and ignores SIGXFSZ while it lives, then
// puts both back. Every thread's writes are limited meanwhile, the log's too.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(uint64_t limitBytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    uint64_t m_previous;
    void (*m_handler)(int);
};

struct FullDiskCase {
    std::string name;                          // names the case in failures
    std::vector<std::filesystem::path> files;  // the files the save writes (may not exist yet)
    std::function<bool()> save;                // true when it reports success
    std::function<void()> expectOld;           // optional: loads the files, expects the old content
    std::function<void()> expectNew;           // optional: loads the files, expects the new content
    std::function<void()> prepare;             // optional: sets up the old state before every run
    bool oldBytes = true;                      // the old files must stay byte for byte
    bool newBytes = true;                      // each successful save writes the same bytes
    bool tmpfs = true;                         // also run on a small full tmpfs (root only)
};

// Runs the checks described above; failures are reported through GoogleTest. Leaves the files
// with their old content.
void ExpectSafeOnFullDisk(const FullDiskCase& c);

}  // namespace travine::test
