/*
 * Runs a save while space runs out and checks that it reports failure and leaves the old files
 * whole. The work happens in a forked child, whose exit code gives the outcome and whose pipe
 * carries the detail text. Space runs out either through a file size limit or through a nearly
 * full tmpfs mounted over the folder. The full check first saves without a limit to learn the file
 * sizes, then repeats the save under chosen limits, comparing snapshots of the files and their
 * folders each time.
 */
#include "support/FullDisk.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace travine::test {

namespace {

// Exit codes of the child beyond fn's true (0) and false (1).
constexpr int kRefused = 2;
constexpr int kChecksFailed = 3;
// Also returned when preparing the limit or the tmpfs goes wrong; RunChild reports it as Crashed
// with the exit code in the detail.
constexpr int kThrew = 4;

// A pipe may take only part of the text, so this goes on from what was written. On an error other
// than an interrupted call the rest is dropped, as the exit code still tells the outcome.
void Tell(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Runs body in a forked child; body gets the descriptor that carries its detail text back.
ChildOutcome RunChild(const std::function<int(int)>& body, int timeoutMs) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {ChildOutcome::Crashed, std::string("pipe: ") + std::strerror(errno)};
    std::fflush(nullptr);  // what is buffered would otherwise be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {ChildOutcome::Crashed, std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Stays at this value when body throws, so an exception never looks like one of the save's
        // own results.
        int code = kThrew;
        try {
            code = body(pipeFds[1]);
        } catch (const std::exception& e) {
            Tell(pipeFds[1], std::string("threw: ") + e.what());
        } catch (...) {
            Tell(pipeFds[1], "threw");
        }
        // _exit skips the exit handlers and static destructors copied from the parent, and with
        // them the flush of stdio, hence the flush by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    std::string detail;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    // Reads until the pipe closes before waiting for the child: a child with more text than the
    // pipe holds would otherwise block in its write while the parent blocks in waitpid. A process
    // the child forked and left behind keeps the pipe open too, so that run ends at the deadline
    // as timed out.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char chunk[512];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        detail.append(chunk, size_t(n));
    }
    ::close(pipeFds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Comes before the look at the signal, since the SIGKILL sent above would otherwise be
    // reported as a crash.
    if (timedOut) return {ChildOutcome::TimedOut, "killed after " + std::to_string(timeoutMs) + " ms"};
    if (WIFSIGNALED(status))
        return {ChildOutcome::Crashed, "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                           strsignal(WTERMSIG(status)) + ") " + detail};
    switch (WEXITSTATUS(status)) {
    case 0: return {ChildOutcome::Succeeded, detail};
    case 1: return {ChildOutcome::Failed, detail};
    case kRefused: return {ChildOutcome::Refused, detail};
    case kChecksFailed: return {ChildOutcome::Crashed, "(its checks in the child failed) " + detail};
    default: return {ChildOutcome::Crashed, "exit code " + std::to_string(WEXITSTATUS(status)) + " " + detail};
    }
}

// Limits the size of each file written from here on, then runs body. With SIGXFSZ ignored, a write
// past the limit fails with EFBIG instead of killing the process. The hard limit is set as well,
// which an unprivileged process can't raise again, so this belongs in a child only. Pipes aren't
// bound by the limit, so Tell still works.
int LimitAndRun(uint64_t limitBytes, const std::function<int(int)>& body, int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = limitBytes == kNoFileSizeLimit ? RLIM_INFINITY : rlim_t(limitBytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        Tell(out, std::string("setrlimit: ") + std::strerror(errno));
        return kThrew;
    }
    return body(out);
}

// In the child: makes folder a tmpfs with its old content and freeBytes free, then runs body.
int MountAndRun(const fs::path& folder, uint64_t freeBytes, const std::function<int(int)>& body, int out) {
    auto refuse = [&](const std::string& why) {
        Tell(out, why + ": " + std::strerror(errno));
        return kRefused;
    };
    // The mount lives in a namespace of the child's own and goes away with it; the parent keeps
    // seeing the real folder. Without the private setting below, the new mount could spread to the
    // parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("making mounts private");
    char stagingName[] = "/tmp/travine-tmpfs-XXXXXX";
    if (!::mkdtemp(stagingName)) return refuse("mkdtemp");
    // The tmpfs hides what the folder held, so the content waits in a staging folder until the
    // mount is in place.
    const fs::path staging(stagingName);
    std::error_code ec;
    fs::copy(folder, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // Counts what the copy takes in whole 4096 byte pages, plus one page per entry. A file of 5000
    // bytes counts as 8192 + 4096 = 12288.
    uint64_t used = 0;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        used += (it->is_regular_file() ? (it->file_size() + 4095) / 4096 * 4096 : 0) + 4096;
    // The extra 1 MiB is slack for the estimate; the filler file takes up what is left of it.
    const std::string options = "size=" + std::to_string(used + freeBytes + (1 << 20)) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        fs::remove_all(staging, ec);
        return refuse("mount -t tmpfs");
    }
    fs::copy(staging, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    fs::remove_all(staging, ec);
    if (ec) {
        Tell(out, "copying the folder onto the tmpfs: " + ec.message());
        return kThrew;
    }
    // The space beyond freeBytes is taken by a hidden file.
    struct statvfs st{};
    if (::statvfs(folder.c_str(), &st) != 0) return refuse("statvfs");
    const uint64_t available = uint64_t(st.f_bavail) * st.f_frsize;
    // Rounded down to whole pages: with freeBytes 10000, 8192 bytes stay free. When no more than
    // that is available, the filler stays empty.
    const uint64_t keep = freeBytes / 4096 * 4096;
    const int filler = ::open((folder / ".travine-filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // posix_fallocate reserves real blocks, where merely setting the file's length would leave a
    // hole that uses no space. It returns its error instead of setting errno.
    if (filler < 0 || (available > keep && ::posix_fallocate(filler, 0, off_t(available - keep)) != 0)) {
        Tell(out, "filling the tmpfs failed");
        return kThrew;
    }
    ::close(filler);
    return body(out);
}

using Listing = std::set<std::string>;

// The entries of bytes follow the order of the file list given to Take, so two snapshots compare
// only when taken from the same list.
struct Snapshot {
    std::vector<std::optional<std::string>> bytes;  // per file; nullopt: absent
    std::map<fs::path, Listing> listings;           // per folder
};

// An empty file gives an empty string, not nullopt; a file that can't be opened counts as absent.
std::optional<std::string> Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A bare file name has an empty parent path, which can't be listed, so the current folder stands
// in for it.
fs::path FolderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

Snapshot Take(const std::vector<fs::path>& files) {
    Snapshot s;
    for (const fs::path& f : files) {
        s.bytes.push_back(Bytes(f));
        Listing& names = s.listings[FolderOf(f)];
        // Files sharing a folder list it again into the same set, which changes nothing. A folder
        // that can't be read gives an empty listing.
        std::error_code ec;
        for (auto it = fs::directory_iterator(FolderOf(f), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename() != ".travine-filler") names.insert(it->path().filename().string());
    }
    return s;
}

// SQLite makes and removes these two files beside an open database by itself, so their coming and
// going says nothing about the save.
bool Ignored(const std::string& name, bool liveDatabase) {
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
    };
    return liveDatabase && (endsWith("-wal") || endsWith("-shm"));
}

// What differs between two snapshots; empty when they match.
std::string Diff(const std::vector<fs::path>& files, const Snapshot& want, const Snapshot& got, bool bytes,
                 bool liveDatabase) {
    // With bytes false, only the presence of the files and the names in their folders are
    // compared. A listed file that vanished is reported twice, by its content and by its folder's
    // listing.
    std::string out;
    for (size_t i = 0; i < files.size(); ++i) {
        if (want.bytes[i].has_value() != got.bytes[i].has_value())
            out += files[i].string() + (got.bytes[i] ? " appeared; " : " is gone; ");
        else if (bytes && want.bytes[i] && *want.bytes[i] != *got.bytes[i])
            out += files[i].string() + " changed (" + std::to_string(want.bytes[i]->size()) + " -> " +
                   std::to_string(got.bytes[i]->size()) + " bytes); ";
    }
    for (const auto& [folder, names] : got.listings) {
        const Listing& before = want.listings.at(folder);
        for (const std::string& n : names)
            if (!before.count(n) && !Ignored(n, liveDatabase)) out += "left behind: " + (folder / n).string() + "; ";
        for (const std::string& n : before)
            if (!names.count(n) && !Ignored(n, liveDatabase)) out += "removed: " + (folder / n).string() + "; ";
    }
    return out;
}

// Puts the files back as in the snapshot and removes what appeared beside them.
void Restore(const std::vector<fs::path>& files, const Snapshot& s) {
    std::error_code ec;
    for (size_t i = 0; i < files.size(); ++i) {
        if (s.bytes[i]) {
            fs::remove(files[i], ec);  // a file the save made read-only is replaced, not opened
            std::ofstream(files[i], std::ios::binary | std::ios::trunc) << *s.bytes[i];
        } else {
            fs::remove(files[i], ec);
        }
    }
    // Taken after the files are back, so that whatever is still not in the old listing came from
    // the save, such as a temporary file or folder.
    const Snapshot now = Take(files);
    for (const auto& [folder, names] : now.listings)
        for (const std::string& n : names)
            if (!s.listings.at(folder).count(n)) fs::remove_all(folder / n, ec);
}

const char* KindName(ChildOutcome::Kind k) {
    switch (k) {
    case ChildOutcome::Succeeded: return "succeeded";
    case ChildOutcome::Failed: return "failed";
    case ChildOutcome::Crashed: return "crashed";
    case ChildOutcome::TimedOut: return "timed out";
    case ChildOutcome::Refused: return "refused";
    }
    return "?";
}

// Only the return value of fn crosses to the parent; a gtest check that fails inside fn is
// recorded in the child alone.
int SaveCode(const std::function<bool()>& fn) { return fn() ? 0 : 1; }

}  // namespace

// Works on the calling process, so it lowers just the soft limit: the hard one stays, and the
// destructor can raise the soft limit back without privilege. The value is capped at the hard
// limit because setrlimit refuses a soft limit above it.
ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t limitBytes) {
    m_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    m_previous = limit.rlim_cur;
    limit.rlim_cur = std::min<rlim_t>(rlim_t(limitBytes), limit.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // The limit goes back before the signal handler, so no write can meet the lowered limit with
    // SIGXFSZ active again.
    limit.rlim_cur = rlim_t(m_previous);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, m_handler);
}

// Changes fn makes in memory stay in the child, while the files it writes remain for the caller to
// look at.
ChildOutcome RunWithFileSizeLimit(const std::function<bool()>& fn, uint64_t limitBytes, int timeoutMs) {
    return RunChild([&](int out) { return LimitAndRun(limitBytes, [&](int) { return SaveCode(fn); }, out); },
                    timeoutMs);
}

// What fn writes into folder lands on the tmpfs and is gone once the child ends, so any check of
// it has to run inside fn. If the system doesn't allow the mount, the outcome is Refused and fn
// isn't run.
ChildOutcome RunOnFullTmpfs(const fs::path& folder, uint64_t freeBytes, const std::function<bool()>& fn,
                            int timeoutMs) {
    return RunChild([&](int out) { return MountAndRun(folder, freeBytes, [&](int) { return SaveCode(fn); }, out); },
                    timeoutMs);
}

void ExpectSafeOnFullDisk(const FullDiskCase& c) {
    SCOPED_TRACE("full disk: " + c.name);
    ASSERT_TRUE(c.save) << "no save given";
    ASSERT_FALSE(c.files.empty()) << "no file given";
    // A prepare given by the case takes the place of Restore. On the first call, with no snapshot
    // yet and no prepare, the files are used as they stand.
    auto setUp = [&](const Snapshot* old) {
        if (c.prepare) c.prepare();
        else if (old) Restore(c.files, *old);
    };
    setUp(nullptr);
    const Snapshot old = Take(c.files);
    // A case that doesn't ask for the old bytes is treated as a database in use: its files may
    // change while its content must not, which expectOld can check.
    const bool live = !c.oldBytes;

    const ChildOutcome first = RunWithFileSizeLimit(c.save, kNoFileSizeLimit);
    ASSERT_EQ(first.kind, ChildOutcome::Succeeded) << "the save without a limit " << KindName(first.kind) << " "
                                                   << first.detail;
    const Snapshot fresh = Take(c.files);
    // The largest single file counts, not the sum, because the limit applies to each file by
    // itself.
    uint64_t size = 0;
    size_t largest = 0;
    for (size_t i = 0; i < c.files.size(); ++i) {
        ASSERT_TRUE(fresh.bytes[i].has_value()) << c.files[i] << " was not written";
        uint64_t written = fresh.bytes[i]->size();
        // A live database's new rows may still be in its write-ahead log.
        std::error_code ec;
        // The log's size is used only when ec is clear, since a failed file_size returns the
        // largest possible value.
        const uintmax_t log = live ? fs::file_size(c.files[i].string() + "-wal", ec) : 0;
        if (!ec) written = std::max<uint64_t>(written, log);
        if (written >= size) {
            size = written;
            largest = i;
        }
    }
    if (c.expectNew) c.expectNew();
    ASSERT_GT(size, 0u) << "the save writes empty files: no limit lies below their size";

    // Limits from nothing at all to one byte short. Size 10 gives 0, 1, 5, 7, 9; size 1 gives only
    // 0, after duplicates and values not below the size are dropped. The check above for size 0
    // keeps size - 1 from wrapping round.
    std::vector<uint64_t> below = {0, 1, 7, size / 2, size - 1};
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    below.erase(std::remove_if(below.begin(), below.end(), [&](uint64_t l) { return l >= size; }), below.end());
    for (uint64_t limit : below) {
        SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
        setUp(&old);
        const ChildOutcome got = RunWithFileSizeLimit(c.save, limit);
        // Crashed or TimedOut isn't accepted either: the save has to notice the failed write and
        // return false.
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << "the save " << KindName(got.kind) << " " << got.detail;
        const std::string diff = Diff(c.files, old, Take(c.files), c.oldBytes, live);
        EXPECT_TRUE(diff.empty()) << diff;
        if (c.expectOld) c.expectOld();
    }
    {
        // A limit with ample room must not disturb the save. For 10 bytes it is 65556, which
        // leaves space for files larger than the final one, such as a log.
        const uint64_t limit = size * 2 + 65536;
        SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
        setUp(&old);
        const ChildOutcome got = RunWithFileSizeLimit(c.save, limit);
        EXPECT_EQ(got.kind, ChildOutcome::Succeeded) << "the save " << KindName(got.kind) << " " << got.detail;
        const std::string diff = Diff(c.files, fresh, Take(c.files), c.newBytes, live);
        EXPECT_TRUE(diff.empty()) << diff;
        if (c.expectNew) c.expectNew();
    }

    if (c.tmpfs) {
        SCOPED_TRACE("small tmpfs");
        setUp(&old);
        const fs::path folder = fs::absolute(FolderOf(c.files[largest]));
        const ChildOutcome got = RunChild(
            [&](int out) {
                // Half the largest file's size is free, so that file can't be written in full
                // beside the old content.
                return MountAndRun(folder, size / 2,
                                   [&](int detail) {
                                       const bool saved = c.save();
                                       // The fork copies failures the test already had, and the
                                       // save may add its own. HasFailure can't tell those from a
                                       // failure in expectOld, so when it is already set only diff
                                       // decides.
                                       const bool failingBefore = ::testing::Test::HasFailure();
                                       const std::string diff = Diff(c.files, old, Take(c.files), c.oldBytes, live);
                                       if (!diff.empty()) Tell(detail, diff);
                                       if (c.expectOld) c.expectOld();
                                       // A save that claims success ends as Succeeded, which the
                                       // parent then reports, whatever the checks found.
                                       if (saved) return 0;
                                       return diff.empty() && (failingBefore || !::testing::Test::HasFailure())
                                                  ? 1
                                                  : kChecksFailed;
                                   },
                                   out);
            },
            120000);
        // Mounting needs rights that many machines don't grant, so a refusal is printed as skipped
        // and doesn't fail the test.
        if (got.kind == ChildOutcome::Refused) {
            std::printf("[ SKIPPED  ] %s on a small tmpfs: %s\n", c.name.c_str(), got.detail.c_str());
        } else {
            EXPECT_EQ(got.kind, ChildOutcome::Failed) << "the save " << KindName(got.kind) << " " << got.detail;
        }
    }
    setUp(&old);
}

}  // namespace travine::test
