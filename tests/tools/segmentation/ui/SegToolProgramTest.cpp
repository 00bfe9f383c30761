// The ZRGeomSeg program on its own, copied into an empty folder and started offscreen from
// another working folder: it makes its log and its project index beside itself, files the
// layer databases it finds there without changing them, and keeps running until it is ended.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Rows of DBIndex as "baseName|Name|type", ordered; empty when the index is not there yet.
std::string IndexRows(const fs::path& file) {
    if (!fs::exists(file)) return "";
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT baseName, Name, type FROM DBIndex ORDER BY baseName", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < 3; ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    out += t ? reinterpret_cast<const char*>(t) : "";
                    out += c < 2 ? "|" : ";";
                }
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

bool MakeLayerDatabase(const fs::path& file) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(file.string().c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "CREATE TABLE Orig_Layer_1(id INTEGER PRIMARY KEY, geometry BLOB);"
                           "CREATE TABLE Orig_Layer_200(id INTEGER PRIMARY KEY, geometry BLOB);"
                           "CREATE TABLE extra(id INTEGER PRIMARY KEY, geometry BLOB);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void EnsureApp() {
    static int argc = 1;
    static char name[] = "segtool-program-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Starts the program placed in dir, offscreen, from another working folder; with a file size
// limit (bytes) when given, and SIGXFSZ at its default, so that only the program ignores it.
void Start(QProcess& process, const travine::test::TempDir& dir, const fs::path& program, rlim_t fileSizeLimit = 0) {
    if (fileSizeLimit)
        process.setChildProcessModifier([fileSizeLimit] {
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LANG", "C.UTF-8");
    const fs::path runtime = dir.path() / "xdg";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(fs::temp_directory_path().string()));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(program.string()), {});
}

// Polls done() while the process runs, for at most 30 s: what the program writes (files, its
// output) shows how far it got. done() is asked a last time at the end.
bool WaitWhileRunning(QProcess& process, const std::function<bool()>& done) {
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running && !done()) {
        process.waitForReadyRead(20);
        QThread::msleep(5);
    }
    return done();
}

void Stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

TEST(SegToolProgramTest, StartsInAnEmptyFolderAndFilesItsDatabases) {
    EnsureApp();
    travine::test::TempDir dir("zrgeomseg-program");
    const fs::path program = travine::test::PlaceProgram(ZRGEOMSEG_PROGRAM, dir);
    fs::create_directory(dir.path() / "db");
    const fs::path chip = dir.path() / "db" / "chip.db";
    ASSERT_TRUE(MakeLayerDatabase(chip));
    const std::string before = travine::test::ReadFile(chip);

    QProcess process;
    Start(process, dir, program);
    ASSERT_TRUE(process.waitForStarted(10000));

    const std::string expected =
        "Orig|chip|MultilayersTypeOrg;extra|chip|MultilayersTypeSingle;";
    const fs::path index = dir.path() / "db" / "DBIndex.db";
    const fs::path log = dir.path() / "log" / "ZRGeomSeg.log";
    WaitWhileRunning(process, [&] { return IndexRows(index) == expected && fs::exists(log) && fs::file_size(log) > 0; });

    EXPECT_EQ(IndexRows(index), expected);
    EXPECT_TRUE(fs::exists(log) && fs::file_size(log) > 0);
    EXPECT_EQ(travine::test::ReadFile(chip), before);
    EXPECT_EQ(process.state(), QProcess::Running) << process.readAll().toStdString();
    Stop(process);
}

// Under a file size limit too small for its index the program is not ended by SIGXFSZ: the
// index's write fails (the program logs it, and says so in its window) and it keeps running.
TEST(SegToolProgramTest, AFileSizeLimitIsAFailedWriteNotAnEnd) {
    EnsureApp();
    travine::test::TempDir dir("zrgeomseg-program");
    const fs::path program = travine::test::PlaceProgram(ZRGEOMSEG_PROGRAM, dir);
    QProcess process;
    Start(process, dir, program, 2048);
    ASSERT_TRUE(process.waitForStarted(10000));
    std::string said;
    WaitWhileRunning(process, [&] {
        said += process.readAll().toStdString();
        return said.find("DBIndexManager::") != std::string::npos;
    });
    EXPECT_NE(said.find("DBIndexManager::Db: project index"), std::string::npos) << said;
    EXPECT_EQ(process.state(), QProcess::Running) << "exit code " << process.exitCode() << ": " << said;
    Stop(process);
}

// While one copy runs in a folder a second one says so and ends; once the first is killed
// (kill -9 leaves its lock file behind) the next start runs.
TEST(SegToolProgramTest, OneCopyPerProgramFolder) {
    EnsureApp();
    travine::test::TempDir dir("zrgeomseg-program");
    const fs::path program = travine::test::PlaceProgram(ZRGEOMSEG_PROGRAM, dir);
    QProcess first;
    Start(first, dir, program);
    ASSERT_TRUE(first.waitForStarted(10000));
    const fs::path index = dir.path() / "db" / "DBIndex.db";
    WaitWhileRunning(first, [&] { return fs::exists(index); });
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAll().toStdString();

    QProcess second;
    Start(second, dir, program);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 1);
    const std::string said = second.readAll().toStdString();
    EXPECT_NE(said.find("ZRGeomSeg已在运行（进程 " + std::to_string(first.processId()) + "）"), std::string::npos) << said;

    first.kill();
    first.waitForFinished(10000);
    // The third copy runs: it logs its start as the first did.
    const fs::path log = dir.path() / "log" / "ZRGeomSeg.log";
    auto starts = [&] {
        const std::string text = fs::exists(log) ? travine::test::ReadFile(log.string()) : "";
        size_t n = 0;
        for (size_t at = text.find("ZRGeomSeg starts"); at != std::string::npos; at = text.find("ZRGeomSeg starts", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(starts(), 1u);
    QProcess third;
    Start(third, dir, program);
    ASSERT_TRUE(third.waitForStarted(10000));
    WaitWhileRunning(third, [&] { return starts() >= 2; });
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(third.state(), QProcess::Running) << third.readAll().toStdString();
    Stop(third);
}

}  // namespace
