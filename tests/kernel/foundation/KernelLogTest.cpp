/*
 * Checks what the process-wide log writes, where it writes it and what it drops. The fixture
 * points the program folder at a temporary one; a test then opens the log with its own name, level
 * and flags, writes some messages and reads the file or the captured console back. Because the log
 * is a single shared object, its level and flags would carry over from test to test, so the
 * fixture reopens it with fixed settings at the end. The flags decide on the prefixes and the
 * console: 0x08 gives bare lines, 0x0F prefixed ones.
 */
#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Travine;
using travine::test::TempDir;

namespace {

// Opens the one log into a fresh program folder for one test and restores the defaults after.
class KernelLogTest : public ::testing::Test {
protected:
    // This has to come before the test calls Open, which derives the path of the log file from the
    // program folder.
    void SetUp() override { SetAppDirectoryForTesting(m_dir.dirText()); }
    void TearDown() override
    {
        // Reopened while the test folder is still set, so the path is worked out under m_dir,
        // which outlives TearDown.
        CKernelLog::GetInstance()->Open("Travine", 1, 0x1F);
        SetAppDirectoryForTesting("");
    }

    // Reads the file while the log still has it in use, so it relies on a line having reached the
    // file by the time Write returns. The final line feed adds no empty entry, so the size is the
    // number of lines written.
    std::vector<std::string> FileLines()
    {
        std::vector<std::string> lines;
        std::istringstream in(travine::test::ReadFile(CKernelLog::GetInstance()->GetFilePath()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(KernelLogTest, LinesGoIntoADatedFileUnderLog)
{
    CKernelLog* log = CKernelLog::GetInstance();
    EXPECT_FALSE(log->Open("", 1, 0x0F));
    ASSERT_TRUE(log->Open("Travine", 1, 0x0F));
    const std::string path = log->GetFilePath();
    // The doubled slash is expected. The next check still holds because std::filesystem::path
    // compares element by element and ignores repeated separators.
    EXPECT_TRUE(std::regex_match(path, std::regex(".*//Log/Travine_\\d{8}_\\d{6}\\.log")));
    EXPECT_EQ(std::filesystem::path(path).parent_path(), m_dir.path() / "Log");
    EXPECT_FALSE(IsPathExists(path));  // created by the first line

    // Six calls give four lines: the debug message is below level 1 and the null format is
    // dropped. An unknown level such as 5 is written, with its own label.
    log->Write(LOG_INFO, "%s", "----------Log Start----------");
    log->Write(LOG_DEBUG, "dropped below the level");
    log->Write(LOG_ERROR, "CSelection::Move Not Find Entity! CellHandle:%u, EntityHandle:%u", 3u, 17u);
    log->Write(5, "odd level");
    log->Write(LOG_WARN, nullptr);
    // The items are joined without separators, so the blank between 255 and 1.5 is passed as an
    // item.
    log->WriteItems(LOG_WARN, "CPGNetwork::PGImgParamResponse!", "Data:", 255, ' ', 1.5);

    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    // The time takes 23 characters, a width the thread test below relies on. The source text after
    // the level is the same for Write and WriteItems.
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + R"(\[Info\] Common/Log/Log\(186\)----------Log Start----------)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(time + R"(\[Error\] Common/Log/Log\(186\)CSelection::Move Not Find Entity! CellHandle:3, EntityHandle:17)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + R"(\[Unknown\] Common/Log/Log\(186\)odd level)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(time + R"(\[Warn\] Common/Log/Log\(186\)CPGNetwork::PGImgParamResponse!Data:255 1.5)")))
        << lines[3];
}

TEST_F(KernelLogTest, FlagsAndLevel)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ASSERT_TRUE(log->Open("Flags", 2, 0x10));
    EXPECT_EQ(log->GetFlags(), 0x10);
    EXPECT_FALSE(log->IsLevelEnabled(LOG_INFO));
    EXPECT_TRUE(log->IsLevelEnabled(LOG_WARN));
    testing::internal::CaptureStdout();
    log->Write(LOG_WARN, "bare %d", 1);
    log->Write(LOG_INFO, "dropped");
    const std::string console = testing::internal::GetCapturedStdout();
    // The console gets an extra line feed after the message, the file does not.
    EXPECT_EQ(console, "bare 1\n\n");
    EXPECT_EQ(travine::test::ReadFile(log->GetFilePath()), "bare 1\n");

    // Only the flags treat 0 as "keep"; a level of 0 is taken as it stands and lets debug messages
    // through.
    ASSERT_TRUE(log->Open("Flags", 0, 0));  // 0 keeps the flags
    EXPECT_EQ(log->GetFlags(), 0x10);
    EXPECT_TRUE(log->IsLevelEnabled(LOG_DEBUG));
}

TEST_F(KernelLogTest, LongMessagesAreCutNotOverrun)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ASSERT_TRUE(log->Open("Long", 0, 0x08));  // no prefixes: the line is the message
    // 3071 characters is the longest message kept whole; the 5000 below are cut to that length by
    // Write and by WriteText.
    const std::string exact(3071, 'a');
    const std::string longer(5000, 'b');
    log->Write(LOG_INFO, "%s", exact.c_str());
    log->Write(LOG_INFO, "%s", longer.c_str());
    log->WriteText(LOG_INFO, longer);
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], exact);
    EXPECT_EQ(lines[1], std::string(3071, 'b'));
    EXPECT_EQ(lines[2], std::string(3071, 'b'));
}

TEST_F(KernelLogTest, UnwritableLogFolderFallsBackToTheConsole)
{
    // A regular file named Log stands where the folder must be created.
    travine::test::MakeUnwritablePath(m_dir, "Log");
    CKernelLog* log = CKernelLog::GetInstance();
    testing::internal::CaptureStderr();
    // Open still reports success without a usable folder: it complains on stderr, leaves the path
    // empty, and messages go on to the console.
    EXPECT_TRUE(log->Open("Travine", 1, 0x1F));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CKernelLog::Open"), std::string::npos);
    EXPECT_EQ(log->GetFilePath(), "");
    testing::internal::CaptureStdout();
    log->Write(LOG_INFO, "still %s", "visible");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still visible"), std::string::npos);

    // The program folder below a file: creating the folder itself fails.
    SetAppDirectoryForTesting(m_dir.dirText() + "Log/sub/");
    EXPECT_TRUE(log->Open("Travine", 1, 0x0F));
    EXPECT_EQ(log->GetFilePath(), "");
    log->Write(LOG_INFO, "no file, no crash");
}

TEST_F(KernelLogTest, NumbersAreFormattedInTheCLocaleAndTheLocaleIsLeftAlone)
{
    // Following this locale would print 1234,50 instead of 1234.50.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed (locales-all)";
    CKernelLog* log = CKernelLog::GetInstance();
    ASSERT_TRUE(log->Open("Locale", 1, 0x08));
    log->Write(LOG_INFO, "x=%.2f", 1234.5);
    log->WriteItems(LOG_INFO, "y=", 0.25, " n=", 1234567);
    EXPECT_EQ(travine::test::ReadFile(log->GetFilePath()), "x=1234.50\ny=0.25 n=1234567\n");
    // A null locale name only queries the setting, so these two lines show that logging left no
    // category changed.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "de_DE.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "de_DE.UTF-8");
}

TEST_F(KernelLogTest, EightThreadsWriteWholeLines)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ASSERT_TRUE(log->Open("Threads", 1, 0x0F));
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string payload(200, '#');
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it while the threads run.
    // Odd lines use Write and even ones WriteItems, so both must give the same text to match the
    // single pattern below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    log->Write(LOG_INFO, "CWorker::Run thread:%d line:%d %s|", t, i, payload.c_str());
                else
                    log->WriteItems(LOG_INFO, "CWorker::Run thread:", t, " line:", i, ' ', payload, '|');
            }
        });
    for (auto& th : threads)
        th.join();

    // The 200 signs and the closing bar show that a line was neither cut nor mixed with another;
    // one digit is enough for thread numbers 0 to 7.
    const std::regex whole(R"(.{23}\[Info\] Common/Log/Log\(186\)CWorker::Run thread:(\d) line:(\d+) #{200}\|)");
    std::vector<int> next(kThreads, 0);
    const auto lines = FileLines();
    // 8 * 400 = 3200 lines; with the running numbers checked below, none is lost or doubled.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    }
}
