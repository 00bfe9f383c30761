#include <fcntl.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "savefile/Leftovers.h"
#include "savefile/OutputFile.h"
#include "savefile/SaveFile.h"
#include "support/FullDisk.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace Travine;
using travine::test::ExpectSafeOnFullDisk;
using travine::test::FullDiskCase;
using travine::test::ReadFile;
using travine::test::TempDir;

namespace {

std::string Pattern(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char(seed + i * 7 % 61);
    return s;
}

size_t Entries(const fs::path& folder) {
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Takes from this process the power to write files whose permission bits forbid it (root's),
// so that a read-only file is read-only here whoever runs the tests. For a forked child only.
bool DropPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~dropped;
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// Each way of saving replaces the old file whole or not at all, at every size limit below and
// above the new file's size, and on a full tmpfs.
TEST(SaveFile, EveryWayOfSavingKeepsTheOldFileOnAFullDisk) {
    TempDir dir("savefile");
    const fs::path target = dir.path() / "data.bin";
    const fs::path source = dir.writeFile("source.bin", Pattern(300000, 'a'));
    const std::string old = Pattern(5000, 'z');
    const std::string whole = Pattern(200000, 'b');
    struct Way {
        const char* name;
        std::function<bool()> save;
        std::string expected;
    };
    const std::string patched = [&] {
        std::string s = Pattern(150000, 'c');
        s.replace(0, 4, "HEAD");
        return s;
    }();
    const Way ways[] = {
        {"whole file", [&] { return SaveWholeFile(target.string(), whole); }, whole},
        {"copy", [&] { return CopyFileOver(source.string(), target.string()); }, ReadFile(source)},
        {"written in pieces, header patched last",
         [&] {
             COutputFile f;
             if (!f.Open(target.string())) return false;
             f.Write("....", 4);
             for (size_t at = 4; at < patched.size(); at += 999)
                 f.Write(patched.data() + at, std::min<size_t>(999, patched.size() - at));
             return f.Seek(0) && f.Write("HEAD", 4) && f.Commit();
         },
         patched},
        {"appended", [&] { return AppendToFile(target.string(), whole); }, old + whole},
    };
    for (const Way& way : ways) {
        dir.writeFile("data.bin", old);
        FullDiskCase c;
        c.name = way.name;
        c.files = {target};
        c.save = way.save;
        c.expectOld = [&] { EXPECT_TRUE(ReadFile(target) == old) << "the old content is not back"; };
        c.expectNew = [&] { EXPECT_TRUE(ReadFile(target) == way.expected) << "the new content is not there"; };
        ExpectSafeOnFullDisk(c);
    }

    // An append that creates its file leaves none when it fails.
    const fs::path fresh = dir.path() / "fresh.log";
    FullDiskCase c;
    c.name = "appended to a new file";
    c.files = {fresh};
    c.save = [&] { return AppendToFile(fresh.string(), whole); };
    c.expectOld = [&] { EXPECT_FALSE(fs::exists(fresh)); };
    c.expectNew = [&] { EXPECT_TRUE(ReadFile(fresh) == whole); };
    ExpectSafeOnFullDisk(c);
}

TEST(SaveFile, AFileThatCannotBeWrittenIsRefusedWithItsReason) {
    TempDir dir("savefile");
    const fs::path blocked = travine::test::MakeUnwritablePath(dir);
    fs::create_directory(dir.path() / "folder");
    struct Case {
        fs::path path;
        const char* reason;
        const char* forUser;  // the user's text; empty: the writer's own
    } cases[] = {
        {dir.path() / "gone" / "a.txt", "No such file or directory", "文件夹不存在"},
        {blocked / "a.txt", "Not a directory", "文件夹不存在"},
        {dir.path() / "folder", "Is a directory", "同名文件夹已存在"},
        {"", "empty path", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string why;
        std::string forUser;
        EXPECT_FALSE(SaveWholeFile(c.path.string(), "new", &why, SaveSync::AtCommit, &forUser));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(forUser, *c.forUser ? std::string(c.forUser) : why);
        bool opened = true;
        EXPECT_FALSE(AppendToFile(c.path.string(), "new", &why, &opened));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_FALSE(opened);
    }
    std::string why;
    EXPECT_FALSE(CopyFileOver((dir.path() / "missing").string(), (dir.path() / "copy").string(), &why));
    EXPECT_NE(why.find("missing: No such file"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir.path() / "copy"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
    EXPECT_EQ(Entries(dir.path()), 2u);  // the blocking file and the folder: nothing left over

    // A full disk (here a file size limit) is told to the user as such.
    const travine::test::ChildOutcome full = travine::test::RunWithFileSizeLimit(
        [&] {
            std::string forUser;
            return !SaveWholeFile((dir.path() / "big.txt").string(), std::string(4096, 'x'), nullptr,
                                  SaveSync::AtCommit, &forUser) &&
                   forUser == "磁盘空间不足";
        },
        100);
    EXPECT_EQ(full.kind, travine::test::ChildOutcome::Succeeded) << full.detail;
    EXPECT_EQ(Entries(dir.path()), 2u);
}

// A file the user may not write is not replaced by a save beside it, though its folder would
// allow the rename: the save fails saying so and leaves it as it was.
TEST(SaveFile, AReadOnlyFileIsNotReplaced) {
    TempDir dir("savefile");
    const fs::path locked = dir.writeFile("locked.ini", "old");
    const fs::path source = dir.writeFile("source.ini", "copied");
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    const fs::path link = dir.path() / "link.ini";
    fs::create_symlink(locked, link);
    struct Way {
        const char* name;
        std::function<bool(std::string*)> save;
    } ways[] = {
        {"whole file", [&](std::string* forUser) {
             return SaveWholeFile(locked.string(), "new", nullptr, SaveSync::AtCommit, forUser);
         }},
        {"through a link", [&](std::string* forUser) {
             return SaveWholeFile(link.string(), "new", nullptr, SaveSync::AtCommit, forUser);
         }},
        {"copy", [&](std::string* forUser) {
             std::string why;
             const bool ok = CopyFileOver(source.string(), locked.string(), &why);
             *forUser = why.find("Permission denied") != std::string::npos ? "没有写入权限" : why;
             return ok;
         }},
        {"append", [&](std::string* forUser) {
             return AppendToFile(locked.string(), "new", nullptr, nullptr, forUser);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const travine::test::ChildOutcome outcome = travine::test::RunWithFileSizeLimit(
            [&] {
                std::string forUser;
                return DropPermissionOverride() && !way.save(&forUser) && forUser == "没有写入权限";
            },
            travine::test::kNoFileSizeLimit);
        EXPECT_EQ(outcome.kind, travine::test::ChildOutcome::Succeeded) << outcome.detail;
        EXPECT_EQ(ReadFile(locked), "old");
        EXPECT_EQ(Entries(dir.path()), 3u);  // nothing left beside it
    }
}

TEST(SaveFile, AnAbandonedOrFailedOutputLeavesNothing) {
    TempDir dir("savefile");
    const fs::path target = dir.writeFile("keep.txt", "old");
    {
        COutputFile f;
        ASSERT_TRUE(f.Open(target.string()));
        f.Write("new", 3);
    }  // destroyed uncommitted
    COutputFile f;
    ASSERT_TRUE(f.Open(target.string()));
    f.Write("new", 3);
    f.MarkFailed();
    EXPECT_FALSE(f.Commit());
    EXPECT_FALSE(f.GetError().empty());
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(SaveFile, TheSavedFileKeepsItsPermissionsAndItsLink) {
    TempDir dir("savefile");
    const fs::path real = dir.writeFile("real.ini", "old");
    ::chmod(real.c_str(), 0640);
    const fs::path link = dir.path() / "link.ini";
    fs::create_symlink(real, link);
    ASSERT_TRUE(SaveWholeFile(link.string(), "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "new");
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Files saved together are all new or all old: a rename failing half-way puts back the ones
// replaced before it, and a write failing in any of them replaces none.
TEST(SaveFile, FilesCommittedTogetherAreAllNewOrAllOld) {
    TempDir dir("savefile");
    const fs::path head = dir.path() / "pair.fsc";
    const fs::path body = dir.path() / "pair.bmp";
    const std::string oldHead = "old head", oldBody = Pattern(20000, 'o');
    auto savePair = [&] {
        COutputFile a, b;
        if (!a.Open(head.string()) || !b.Open(body.string())) return false;
        a.Write("new head", 8);
        const std::string bytes = Pattern(90000, 'n');
        b.Write(bytes.data(), bytes.size());
        return COutputFile::CommitTogether({&a, &b});
    };
    FullDiskCase c;
    c.name = "pair";
    c.files = {head, body};
    c.prepare = [&] {
        dir.writeFile("pair.fsc", oldHead);
        dir.writeFile("pair.bmp", oldBody);
    };
    c.save = savePair;
    c.expectOld = [&] {
        EXPECT_EQ(ReadFile(head), oldHead);
        EXPECT_TRUE(ReadFile(body) == oldBody) << "the old picture is not back";
    };
    ExpectSafeOnFullDisk(c);

    c.prepare();
    COutputFile a, b;
    ASSERT_TRUE(a.Open(head.string()));
    ASSERT_TRUE(b.Open(body.string()));
    a.Write("new head", 8);
    b.Write("new body", 8);
    fs::remove(body);
    fs::create_directory(body);  // the second rename fails
    std::ofstream(body / "inside") << "x";
    std::string why;
    EXPECT_FALSE(COutputFile::CommitTogether({&a, &b}, &why));
    EXPECT_NE(why.find("pair.bmp"), std::string::npos) << why;
    EXPECT_EQ(ReadFile(head), oldHead);
    EXPECT_EQ(Entries(dir.path()), 2u);
}

// The harness itself: a save that writes over the old file in place is caught.
TEST(FullDiskHarness, CatchesASaveThatTruncatesTheOldFile) {
    TempDir dir("savefile");
    const fs::path target = dir.writeFile("plain.txt", "old content");
    FullDiskCase c;
    c.name = "in place";
    c.files = {target};
    c.tmpfs = false;
    c.save = [&] {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << Pattern(10000, 'q');
        out.close();
        return true;  // the stream's failure goes unchecked, as in the writers this catches
    };
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        ExpectSafeOnFullDisk(c);
    }
    bool changed = false;
    for (int i = 0; i < failures.size(); ++i)
        changed = changed || std::string(failures.GetTestPartResult(i).message()).find("changed") != std::string::npos;
    EXPECT_TRUE(changed) << failures.size() << " failures, none about the changed file";
}

namespace {

// The id of a process that has ended (and been reaped).
pid_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

void Touch(const fs::path& path, time_t when) {
    std::ofstream(path) << "x";
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

TEST(Leftovers, NamesCarryTheirWriter) {
    const struct {
        const char* name;
        pid_t writer;
        const char* base;
    } cases[] = {
        {".plan.trv.tmp-4711-k3x9q0ab", 4711, "plan.trv"},
        {".plan.trv.old-12-00000000", 12, "plan.trv"},
        {".TOP.converting-977", 977, "TOP"},
        {".a.b.c.tmp-5-z", 5, "a.b.c"},
        {".plan.trv.tmp-k3x9q0ab", 0, ""},     // an earlier version's: no writer
        {"plan.trv.tmp-4711-k3x9q0ab", 0, ""},  // not hidden
        {".plan.trv.TMP-4711", 0, ""},
        {".plan.trv.tmp-4711-K3", 0, ""},
        {".plan.trv.tmp-0", 0, ""},
        {".plan.trv.tmp-99999999999", 0, ""},
        {".tmp-4711", 0, ""},
        {".plan.trv", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base;
        EXPECT_EQ(LeftoverWriter(c.name, &base), c.writer);
        if (c.writer) { EXPECT_EQ(base, c.base); }
    }
    EXPECT_EQ(PidMarkedName("TOP", "converting"), ".TOP.converting-" + std::to_string(::getpid()));
    EXPECT_EQ(LeftoverWriter(PidMarkedName("x.gds", "tmp") + "-ab12"), ::getpid());
}

TEST(Leftovers, OnlyWhatWritersThatAreGoneLeftIsRemoved) {
    TempDir dir("leftovers");
    const fs::path root = dir.path();
    const std::string dead = std::to_string(DeadPid());
    const std::string self = std::to_string(::getpid());
    const time_t now = std::time(nullptr);
    // A killed conversion's folder with what it held, a killed save, and the living ones.
    fs::create_directories(root / (".TOP.converting-" + dead) / "inner");
    std::ofstream(root / (".TOP.converting-" + dead) / "inner" / "a.db") << "rows";
    Touch(root / (".plan.trv.tmp-" + dead + "-abcdefgh"), now);
    Touch(root / (".other.trv.tmp-" + dead + "-abcdefgh"), now);
    Touch(root / (".plan.trv.tmp-" + self + "-abcdefgh"), now);
    // Process 1 runs, but it started long after 1990: an entry of 1990 under its id was written
    // by an earlier process of that id.
    Touch(root / ".plan.trv.tmp-1-reused00", 631152000);
    Touch(root / ".plan.trv.tmp-1-running0", now);
    // Earlier versions' files carry no id: removed only when asked, and only once old.
    Touch(root / ".plan.trv.tmp-k3x9q0ab", now - 3600);
    Touch(root / ".plan.trv.tmp-fresh000", now);
    Touch(root / "plan.trv", now);

    std::string error;
    EXPECT_EQ(RemoveDeadWritersLeftovers(root.string(), "plan.trv", 0, &error), 2u);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(root / (".other.trv.tmp-" + dead + "-abcdefgh")));
    EXPECT_TRUE(fs::exists(root / (".TOP.converting-" + dead)));
    EXPECT_EQ(RemoveDeadWritersLeftovers(root.string(), {}, 600, &error), 3u);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".plan.trv.tmp-" + self + "-abcdefgh", ".plan.trv.tmp-1-running0",
                                            ".plan.trv.tmp-fresh000", "plan.trv"}));
    EXPECT_EQ(RemoveDeadWritersLeftovers((root / "missing").string(), {}, 0, &error), 0u);
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// A save killed between its writes and its rename leaves its temporary file; the next task's
// save of any file in that folder removes it: the files saved, nothing beside them.
TEST(Leftovers, ASaveKilledMidWayIsClearedByTheNextSaveInItsFolder) {
    TempDir dir("killedsave");
    const fs::path target = dir.path() / "plan.trv";
    ASSERT_TRUE(SaveWholeFile(target.string(), "old"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        COutputFile file;
        const std::string block(1 << 20, 'n');
        bool ok = file.Open(target.string());
        for (int i = 0; ok && i < 8; ++i) ok = file.Write(block.data(), block.size());
        const char byte = ok ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();  // killed here, mid-save
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(Entries(dir.path()), 2u);  // the old file and the killed save's temporary file
    const std::string leftover = ".plan.trv.tmp-" + std::to_string(child) + "-";
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        found = found || entry.path().filename().string().rfind(leftover, 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(ReadFile(target), "old");

    BeginSaveTask();
    ASSERT_TRUE(SaveWholeFile((dir.path() / "other.trv").string(), "other"));
    EXPECT_EQ(Entries(dir.path()), 2u);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(ReadFile(dir.path() / "other.trv"), "other");
}

// A task that saves many files into a folder lists the folder once, at its first save; the next
// task lists it again, and a clean-up by hand lists it whatever the task.
TEST(Leftovers, EachSaveTaskListsAFolderOnce) {
    TempDir dir("listings");
    const fs::path second = dir.path() / "second";
    fs::create_directories(second);
    std::map<std::string, int> listed;
    SetLeftoverListingHook([&](const std::string& folder) { ++listed[fs::path(folder).lexically_normal().string()]; });
    const std::string a = dir.path().lexically_normal().string(), b = second.lexically_normal().string();
    BeginSaveTask();
    for (int k = 0; k < 200; ++k) {
        ASSERT_TRUE(SaveWholeFile((dir.path() / ("f" + std::to_string(k))).string(), "x", nullptr, SaveSync::Later));
        COutputFile file;
        ASSERT_TRUE(file.Open((second / ("g" + std::to_string(k))).string()));
        ASSERT_TRUE(file.Write("y", 1) && file.Commit());
    }
    EXPECT_EQ(listed, (std::map<std::string, int>{{a, 1}, {b, 1}}));
    // Written as "<folder>/./" it is the same folder.
    EXPECT_EQ(ClearLeftoversOnce(a + "/./"), 0u);
    EXPECT_EQ(listed[a], 1);
    BeginSaveTask();
    ASSERT_TRUE(SaveWholeFile((dir.path() / "f0").string(), "z"));
    EXPECT_EQ(listed[a], 2);
    RemoveDeadWritersLeftovers(a);
    EXPECT_EQ(listed[a], 3);
    SetLeftoverListingHook({});
}

// The clean-up of a folder names what it removed, and removes the leftovers of every name.
TEST(Leftovers, TheClearedEntriesAreNamed) {
    TempDir dir("named");
    const std::string dead = std::to_string(DeadPid());
    const std::vector<std::string> left = {".plan.trv.tmp-" + dead + "-abcdefgh", ".image.bmp.tmp-" + dead + "-k3x9q0ab",
                                           ".TOP.converting-" + dead};
    for (const std::string& name : left) std::ofstream(dir.path() / name) << "part";
    std::ofstream(dir.path() / "plan.trv") << "kept";
    BeginSaveTask();
    std::vector<std::string> removed;
    std::string error;
    EXPECT_EQ(ClearLeftoversOnce(dir.path().string(), &error, &removed), 3u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), std::set<std::string>(left.begin(), left.end()));
    EXPECT_EQ(Entries(dir.path()), 1u);
}
