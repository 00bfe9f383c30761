// mockrig's whole-file save against a full disk, paths that cannot be written and links.
#include "SaveFile.h"
#include "SimulatorConfig.h"

#include "support/FullDisk.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mockrig;
using travine::test::ChildOutcome;
using travine::test::FullDiskCase;
using travine::test::TempDir;

namespace {

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

}  // namespace

TEST(MockrigSave, AFullDiskLeavesTheOldFileAsItWas)
{
    TempDir dir("mockrig-save");
    const auto path = dir.writeFile("data.bin", "old content");
    // Far longer than the 11 old bytes and made of a letter repeated, so a file cut short or half
    // replaced matches neither the old nor the new content.
    const QByteArray bytes(100000, 'n');
    FullDiskCase c;
    c.name = "whole file";
    c.files = {path};
    c.save = [&] { return saveWholeFile(q(path), bytes); };
    travine::test::ExpectSafeOnFullDisk(c);

    // The reason names the step that failed (the child reports whether it did).
    const auto refusedWithReason = [&] {
        // The reason is checked inside the lambda because the lambda runs in a child process,
        // whose copy of this variable the parent cannot read. Both conditions come back as one
        // result.
        QString reason;
        return !saveWholeFile(q(path), bytes, &reason) && reason.startsWith("write ");
    };
    EXPECT_EQ(travine::test::RunWithFileSizeLimit(refusedWithReason, 10).kind, ChildOutcome::Succeeded);
}

TEST(MockrigSave, SettingsOnAFullDiskKeepTheOldFile)
{
    TempDir dir("mockrig-save");
    const auto path = dir.writeFile("simulator.ini", "[TRV]\nIP=10.0.0.1\nPort=7010\n");
    SimulatorConfig config;
    // 7010 and 7020 both differ from the default port 7003. A file that was lost or emptied would
    // load as 7003 and fail the old check as well as the new one.
    config.trvPort = 7020;
    FullDiskCase c;
    c.name = "simulator.ini";
    c.files = {path};
    c.save = [&] { return saveSimulatorConfig(q(path), config); };
    c.expectOld = [&] { EXPECT_EQ(loadSimulatorConfig(q(path)).trvPort, 7010); };
    c.expectNew = [&] { EXPECT_EQ(loadSimulatorConfig(q(path)).trvPort, 7020); };
    travine::test::ExpectSafeOnFullDisk(c);
}

TEST(MockrigSave, PathsThatCannotBeWrittenAreRefusedWithAReason)
{
    TempDir dir("mockrig-save");
    const auto blocked = travine::test::MakeUnwritablePath(dir);
    std::filesystem::create_directory(dir.path() / "folder");
    for (const QString& path : {QString(), q(blocked / "x.bin"), q(dir.path() / "folder")}) {
        SCOPED_TRACE(path.toStdString());
        // Declared inside the loop so that a reason left by one path cannot satisfy the check for
        // the next.
        QString reason;
        EXPECT_FALSE(saveWholeFile(path, "bytes", &reason));
        EXPECT_FALSE(reason.isEmpty());
    }
    // A refused save must not have swapped the existing folder for a file.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));

    // The old file's permissions stay; a link stays a link and its file gets the bytes.
    const auto target = dir.writeFile("target.txt", "old");
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink(target, dir.path() / "link.txt");
    ASSERT_TRUE(saveWholeFile(q(dir.path() / "link.txt"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.txt"));
    EXPECT_EQ(travine::test::ReadFile(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits. 0640 differs from the 0644 a new file gets under the
    // common umask 022, so a replacement that lost the old mode would show.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
