// The graphic-data log on real files under a temporary program folder.
#include "exposure/ExposureGraphicDataLog.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Drives the log through Start, AppendBlock and Close, then reads back the files it left and, for
// failures, the kernel log's text. The fixture gives each case its own pair of temporary program
// folders and switches the setting on before the case body runs. A separate writer does the disk
// work, so a case closes the log before it reads a file. The cases cover the line format, one file
// per job, the setting being off, a full queue and an unusable log folder.
class GraphicDataLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The kernel log writes into a folder of its own, so a program folder whose Log is a
        // file does not take the kernel log with it.
        SetAppDirectoryForTesting(m_logDir.dirText());
        ASSERT_TRUE(CKernelLog::GetInstance()->Open("Travine", 0, 0x0F));
        SetAppDirectoryForTesting(m_appDir.dirText());
        config.GetBaseSetting()->ExposureGraphicDataLogEnable = true;
    }
    void TearDown() override
    {
        // Needed for a case that leaves the log started or stops early at a failed ASSERT; after a
        // case that has already closed the log, this is a second Close.
        log.Close();
        SetAppDirectoryForTesting("");
    }

    // Gives an empty list when Log is absent or is a plain file, so callers can assert on the
    // count without checking the folder first.
    std::vector<fs::path> LogFiles() const
    {
        std::vector<fs::path> files;
        const fs::path folder = m_appDir.path() / "Log";
        if (!fs::is_directory(folder))
            return files;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind("ExposureGraphicData_", 0) == 0)
                files.push_back(entry.path());
        // Directory iteration has no fixed order; sorting makes the result repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }
    // Line ends are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines.
    static std::vector<std::string> Lines(const fs::path& file)
    {
        std::vector<std::string> lines;
        std::istringstream in(travine::test::ReadFile(file));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count too.
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }
    std::string KernelLogText() const { return travine::test::ReadFile(CKernelLog::GetInstance()->GetFilePath()); }

    travine::test::TempDir m_logDir{"graphic-log-kernel"};
    travine::test::TempDir m_appDir{"graphic-log-app"};
    CSystemConfig config;
    // Declared last so that it is destroyed first, before the config it points to and before the
    // temporary folders.
    CExposureGraphicDataLog log{&config};
};

// Pads with zeros to 20 words, more than the eight that a log line shows in hex. Cases that need a
// short or empty record build the vector directly instead.
std::vector<uint16_t> Record(std::initializer_list<uint16_t> words)
{
    std::vector<uint16_t> r(words);
    r.resize(20, 0);
    return r;
}

TEST_F(GraphicDataLog, DotRecordGivesTheDocumentedLine)
{
    log.Start();
    ASSERT_TRUE(log.IsEnabled());
    log.AppendBlock("src:EGT LId:1 MFId:2 MF:0,0 SFId:3 SF:0,1", 1, 7, {Record({0xA018, 100, 200, 5})});
    log.Close();
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(ExposureGraphicData_\d{8}_\d{6}_\d{3}\.log)")));
    const auto lines = Lines(files[0]);
    ASSERT_EQ(lines.size(), 1u);
    // Guards the substr calls below: substr(8) throws on a line of fewer than eight characters.
    ASSERT_GE(lines[0].size(), 9u);
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 8), std::regex(R"(\d\d:\d\d:\d\d)")));
    // What follows the eight-character time is fixed: 100 and 200 appear as 0064 and 00C8 in hex
    // and as decimals in the named fields. BIdx and GIdx are the second and third arguments of
    // AppendBlock.
    EXPECT_EQ(lines[0].substr(8), " A018 0064 00C8 0005 0000 0000 0000 0000 type:DOT_PARAM,x:100,y:200,dose:5 "
                                  "src:EGT LId:1 MFId:2 MF:0,0 SFId:3 SF:0,1 BIdx:1 GIdx:7");
    EXPECT_FALSE(log.IsEnabled());
}

TEST_F(GraphicDataLog, OneLinePerRecordOfEveryKind)
{
    const struct {
        std::vector<uint16_t> record;
        // Up to eight words, four uppercase digits each. A shorter record shows only the words it
        // has, so the empty one leaves two spaces in a row between the time and its type.
        const char* hex;
        const char* text;
    } cases[] = {
        {Record({0xA011, 1, 2, 3, 4, 5, 6}), "A011 0001 0002 0003 0004 0005 0006 0000",
         "type:LINE_PARAM,x1:1,y1:2,x2:3,y2:4,z:5,dose:6"},
        {Record({0xA012, 1, 2, 3, 4, 5}), "A012 0001 0002 0003 0004 0005 0000 0000",
         "type:ELLIPSE_PARAM,centerX:1,centerY:2,radiusX:3,radiusY:4,dose:5"},
        {Record({0xA013, 1, 2, 3, 4, 5}), "A013 0001 0002 0003 0004 0005 0000 0000",
         "type:CIRCLE_ARC_PARAM,centerX:1,centerY:2,insideRadius:3,outsideRadius:4,dose:5"},
        {Record({0xA014, 1, 2, 65535, 4, 5}), "A014 0001 0002 FFFF 0004 0005 0000 0000",
         "type:RECTANGLE_PARAM,x1:1,y1:2,x2:65535,y2:4,dose:5"},
        {Record({0xA015, 1, 2, 3, 4, 5, 6, 7}), "A015 0001 0002 0003 0004 0005 0006 0007",
         "type:X_TRAPEZOID_PARAM,x1:1,y1:2,x:3,y:4,x2:5,y2:6,dose:7"},
        {Record({0xA016, 1, 2, 3, 4, 5, 6, 7}), "A016 0001 0002 0003 0004 0005 0006 0007",
         "type:Y_TRAPEZOID_PARAM,x1:1,y1:2,x:3,y:4,x2:5,y2:6,dose:7"},
        {{0xA018, 9}, "A018 0009", "type:DOT_PARAM,x:9,y:0,dose:0"},  // missing words are 0
        {{0xA017, 1, 2}, "A017 0001 0002", "type:UNKNOWN_PARAM,param1:1,param2:2"},
        {{}, "", "type:EMPTY"},
    };
    std::vector<std::vector<uint16_t>> block;
    for (const auto& c : cases)
        block.push_back(c.record);
    log.Start();
    // The whole table goes in as one block, so line i belongs to cases[i] and its GIdx is 60001 +
    // i: the last of the nine records gets 60009.
    log.AppendBlock("src:EGT", 2, 60001, block);
    log.AppendBlock("src:EGT", 3, 1, {});  // an empty block writes nothing
    log.Close();
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto lines = Lines(files[0]);
    // Must hold before the loop, which uses the line number to index the table.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string want = std::string(" ") + cases[i].hex + " " + cases[i].text + " src:EGT BIdx:2 GIdx:" +
                                 std::to_string(60001 + i);
        EXPECT_EQ(lines[i].substr(8), want) << i;
    }
}

TEST_F(GraphicDataLog, EachJobGetsItsOwnFileEvenWithinOneSecond)
{
    log.Start();
    log.AppendBlock("job1", 1, 1, {Record({0xA018})});
    // Saved now because the path changes with the next Start.
    const std::string first = log.GetFilePath();
    // Started again without a Close in between: the first job's block must still reach its own
    // file.
    log.Start();
    log.AppendBlock("job2", 1, 1, {Record({0xA018})});
    log.Close();
    EXPECT_NE(log.GetFilePath(), first);
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    // The two files are joined because the check is that each job's text was written exactly once,
    // not which name sorts first.
    const std::string a = travine::test::ReadFile(files[0]) + travine::test::ReadFile(files[1]);
    EXPECT_EQ(Count(a, "job1"), 1u);
    EXPECT_EQ(Count(a, "job2"), 1u);
}

TEST_F(GraphicDataLog, SettingOffWritesNoFile)
{
    config.GetBaseSetting()->ExposureGraphicDataLogEnable = false;
    log.Start();
    EXPECT_FALSE(log.IsEnabled());
    log.AppendBlock("src", 1, 1, {Record({0xA018})});
    log.Close();
    // Even the folder must not appear. The check works because the kernel log was opened under the
    // other program folder.
    EXPECT_FALSE(fs::exists(m_appDir.path() / "Log"));
}

TEST_F(GraphicDataLog, QueueOverflowWhileTheWriterIsHeldDropsTheQueueWithOneErrorLine)
{
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false, release = false;
    // Runs on the writer's side before a write. It reports that it was entered, then waits;
    // wait_for gives up the mutex meanwhile, so the test can look at entered and set release.
    log.SetBeforeWriteHookForTesting([&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait_for(lock, std::chrono::seconds(60), [&] { return release; });  // a failed case must not hold the writer for good
    });
    log.Start();
    log.AppendBlock("held", 1, 1, {Record({0xA018})});
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The first block has to be out of the queue before the filling starts, otherwise it would
        // take one of the 256 places and the overflow would come a block early.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return entered; })) << "waited for the writer to hold the first block";
    }
    // Fills the queue exactly, with block indices 2 to 257; a full queue alone does not turn the
    // log off.
    for (int i = 0; i < 256; ++i)
        log.AppendBlock("queued", 2 + i, 1, {Record({0xA018})});
    EXPECT_TRUE(log.IsEnabled());
    // The 257th waiting block finds no room. It turns the log off, and the block appended after it
    // is ignored without a second error line.
    log.AppendBlock("overflow", 300, 1, {Record({0xA018})});
    EXPECT_FALSE(log.IsEnabled());
    log.AppendBlock("after", 301, 1, {Record({0xA018})});
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The writer is let go before Close, so that it can finish the block it holds.
        release = true;
        cond.notify_all();
    }
    log.Close();
    const auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = travine::test::ReadFile(files[0]);
    // One line in the file means that only the held block was written and all 256 queued ones were
    // discarded.
    EXPECT_EQ(Count(text, "\n"), 1u);
    EXPECT_EQ(Count(text, "held"), 1u);
    EXPECT_EQ(Count(KernelLogText(), "CExposureGraphicDataLog::AppendBlock Queue Full, Disable Graphic Log!"), 1u);

    // The next job logs again.
    log.SetBeforeWriteHookForTesting(nullptr);
    // A new Start clears the disabled state that the overflow left. TearDown closes this run.
    log.Start();
    EXPECT_TRUE(log.IsEnabled());
}

TEST_F(GraphicDataLog, LogFolderTakenByAFileGivesAnErrorLineAndNoLog)
{
    // A plain file now occupies the name the log needs for its folder, so Start cannot create its
    // file and leaves the log disabled.
    m_appDir.writeFile("Log", "not a folder");
    log.Start();
    EXPECT_FALSE(log.IsEnabled());
    log.AppendBlock("src", 1, 1, {Record({0xA018})});
    log.Close();
    EXPECT_TRUE(fs::is_regular_file(m_appDir.path() / "Log"));
    // The file in the way must keep its content: the log neither replaces it nor writes into it.
    EXPECT_EQ(travine::test::ReadFile(m_appDir.path() / "Log"), "not a folder");
    // Only the method name is matched, which leaves the rest of the message free to change.
    EXPECT_NE(KernelLogText().find("CExposureGraphicDataLog::Start"), std::string::npos);
}

}  // namespace
