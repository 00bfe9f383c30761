// mockrig's whole-file save against a full disk, a missing folder and a path that is no file.
#include "SaveFile.h"
#include "SimulatorConfig.h"

#include "FileSizeLimit.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mockrig;
using mockrig::test::RunWithFileSizeLimit;
using mockrig::test::SaveOutcome;
using travine::test::TempDir;

namespace {

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

QStringList namesIn(const TempDir& dir)
{
    return QDir(q(dir.path())).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// Below the new content's size the save fails and the old file stays byte for byte with no
// temporary file beside it; at or above it the new content is in place.
TEST(MockrigSave, AFullDiskLeavesTheOldFileAsItWas)
{
    TempDir dir("mockrig-save");
    const auto path = dir.writeFile("data.bin", "old content");
    ::chmod(path.c_str(), 0640);
    const QByteArray bytes(100000, 'n');
    const rlim_t size = rlim_t(bytes.size());
    for (rlim_t limit : {rlim_t(0), rlim_t(1), size / 2, size - 1, size, 2 * size}) {
        SCOPED_TRACE(limit);
        const SaveOutcome outcome = RunWithFileSizeLimit([&] { return saveWholeFile(q(path), bytes); }, limit);
        ASSERT_NE(outcome, SaveOutcome::Crashed);
        EXPECT_EQ(namesIn(dir), QStringList{"data.bin"});
        if (limit < size) {
            EXPECT_EQ(outcome, SaveOutcome::Refused);
            EXPECT_EQ(travine::test::ReadFile(path), "old content");
        } else {
            EXPECT_EQ(outcome, SaveOutcome::Saved);
            EXPECT_EQ(travine::test::ReadFile(path), bytes.toStdString());
            struct stat st {};
            ::stat(path.c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old file's permissions stay";
            dir.writeFile("data.bin", "old content");
        }
    }
    // The reason names the step that failed (the child reports whether it did).
    const auto refusedWithReason = [&] {
        QString reason;
        return !saveWholeFile(q(path), bytes, &reason) && reason.startsWith("write ");
    };
    EXPECT_EQ(RunWithFileSizeLimit(refusedWithReason, 10), SaveOutcome::Saved);
}

TEST(MockrigSave, PathsThatCannotBeWrittenAreRefusedWithAReason)
{
    TempDir dir("mockrig-save");
    const auto blocked = travine::test::MakeUnwritablePath(dir);
    std::filesystem::create_directory(dir.path() / "folder");
    for (const QString& path : {QString(), q(blocked / "x.bin"), q(dir.path() / "folder")}) {
        SCOPED_TRACE(path.toStdString());
        QString reason;
        EXPECT_FALSE(saveWholeFile(path, "bytes", &reason));
        EXPECT_FALSE(reason.isEmpty());
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));

    // A link stays a link; the file it points at gets the bytes.
    const auto target = dir.writeFile("target.txt", "old");
    std::filesystem::create_symlink(target, dir.path() / "link.txt");
    ASSERT_TRUE(saveWholeFile(q(dir.path() / "link.txt"), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.txt"));
    EXPECT_EQ(travine::test::ReadFile(target), "new");
}

TEST(MockrigSave, SettingsOnAFullDiskKeepTheOldFile)
{
    TempDir dir("mockrig-save");
    const std::string old = "[TRV]\nIP=10.0.0.1\nPort=7010\n";
    const auto path = dir.writeFile("simulator.ini", old);
    SimulatorConfig config;
    config.trvPort = 7020;
    EXPECT_EQ(RunWithFileSizeLimit([&] { return saveSimulatorConfig(q(path), config); }, 20), SaveOutcome::Refused);
    EXPECT_EQ(travine::test::ReadFile(path), old);
    EXPECT_EQ(loadSimulatorConfig(q(path)).trvPort, 7010);
    EXPECT_EQ(namesIn(dir), QStringList{"simulator.ini"});
    EXPECT_EQ(RunWithFileSizeLimit([&] { return saveSimulatorConfig(q(path), config); }, 4096), SaveOutcome::Saved);
    EXPECT_EQ(loadSimulatorConfig(q(path)).trvPort, 7020);
}
