// Nonlinear calibration: grid files read into grids, the bad ones refused as soon as read, and
// the grid and switch frames on the wire (a recording peer and the simulator's pattern
// generator).
#include "ImagingTestSupport.h"

#include "imaging/NonlinearCalibration.h"

#include "kernel/exposure/PGTestPeer.h"

#include "PeerHost.h"

#include <cstring>
#include <limits>
#include <fstream>

using namespace Travine;

namespace {

// Each test writes a grid file into the test's own folder, runs it through the calibration, then
// checks the returned grid, the refusal reason, the log or the frames at the peer.
class Nonlinear : public imagingtest::ImagingEnv {
protected:
    // Every call uses the one name grid.txt, so a test that needs two files at once has to write
    // the second under another name.
    std::string Write(const std::string& text) { return m_dir.writeFile("grid.txt", text).string(); }

    // Holds pointers to the inherited config and link, which as base-class members are built
    // before it and outlive it.
    CNonlinearCalibration calibration{&config, &link};
};

TEST_F(Nonlinear, GridFiles)
{
    // Keys are found wherever they stand in a line, the last of a repeated key wins (RowNum 9,
    // then 1) and trailing letters are dropped (2xyz gives 2). Keys may follow the values, so the
    // count can be judged only once the whole file is read.
    const struct {
        const char* name;
        std::string text;
        bool ok;
        // Columns come first here: RowNum 3 with ColumNum 4 is expected as 4, 3. A key the file
        // leaves out is expected as 0.
        std::vector<uint16_t> keys;  // ColumNum, RowNum, x1, y1, x2, y2
        std::vector<float> values;
    } cases[] = {
        {"keys first", "ColumNum:2\nRowNum:1\nx1:3\ny1:4\nx2:5\ny2:6\n1.5 2.5\n", true, {2, 1, 3, 4, 5, 6}, {1.5f, 2.5f}},
        {"keys after the values, repeated, anywhere in the line",
         "1.5 2.5\n  y2: 6 \nkey RowNum: 9\nRowNum:1\nColumNum:2xyz\n", true, {2, 1, 0, 0, 0, 6}, {1.5f, 2.5f}},
        {"3 x 4 with twelve values", "RowNum:3\nColumNum:4\n1 2 3 4\n5 6 7 8\n9 10 11 12", true, {4, 3, 0, 0, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"eleven values", "RowNum:3\nColumNum:4\n1 2 3 4\n5 6 7 8\n9 10 11\n", false, {}, {}},
        {"thirteen values", "RowNum:3\nColumNum:4\n1 2 3 4\n5 6 7 8\n9 10 11 12 13\n", false, {}, {}},
        {"carriage return and tab", "ColumNum:3\nRowNum:1\n1\t-2.25\r\n+3e2\r\n", true, {3, 1, 0, 0, 0, 0},
         {1.0f, -2.25f, 300.0f}},
        {"a word ends the line", "ColumNum:1\nRowNum:1\n1.5 abc 2.5\n", true, {1, 1, 0, 0, 0, 0}, {1.5f}},
        {"empty lines are skipped", "\n\nColumNum:1\n\nRowNum:1\n7\n", true, {1, 1, 0, 0, 0, 0}, {7.0f}},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" "ColumNum:1\nRowNum:1\n7\n", true, {1, 1, 0, 0, 0, 0}, {7.0f}},
        {"key above 65535", "ColumNum:65536\nRowNum:0\n", false, {}, {}},
        {"infinite value", "ColumNum:2\nRowNum:1\n1 inf\n", false, {}, {}},
        {"value beyond a float", "ColumNum:2\nRowNum:1\n1 1e39\n", false, {}, {}},
        {"not a number", "ColumNum:2\nRowNum:1\n1 nan\n", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonlinearCalibrationGrid grid;
        std::string reason;
        EXPECT_EQ(calibration.ReadNonlinearCalibrationFile(Write(c.text), grid, &reason), c.ok);
        // The reason must be empty on success and filled on refusal, so one flag checks both.
        EXPECT_EQ(reason.empty(), c.ok) << reason;
        if (!c.ok)
            continue;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::vector<uint16_t>{grid.ColumNum, grid.RowNum, grid.x1, grid.y1, grid.x2, grid.y2}), c.keys);
        EXPECT_EQ(grid.values, c.values);
    }
    // Checked after the loop, so these show that some case logged the text, not which one.
    EXPECT_TRUE(LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile Parse Failed! FilePath:"));
    EXPECT_TRUE(LogHas("[Warn]"));
    EXPECT_TRUE(LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile Row Is Empty! FilePath:"));

    NonlinearCalibrationGrid grid;
    EXPECT_FALSE(calibration.ReadNonlinearCalibrationFile((m_dir.path() / "missing.txt").string(), grid));
    EXPECT_TRUE(LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile File Is Not Exist! FilePath:"));
    EXPECT_FALSE(calibration.ReadNonlinearCalibrationFile(m_dir.path().string(), grid));  // a folder
    EXPECT_TRUE(LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile Open File Failed!") ||
                LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile Parse Failed!"));
}

// Files that hold no grid to send: refused with the reason, never a grid of no values.
TEST_F(Nonlinear, FilesWithoutAGridAreRefusedWithTheReason)
{
    std::string utf16 = "\xFF\xFE";
    // Puts a zero byte after each ASCII character, which makes little-endian UTF-16. The zero is
    // added as a char, because a "\0" literal would append nothing.
    for (char c : std::string("ColumNum:1\nRowNum:1\n7\n"))
        utf16 += std::string(1, c) + '\0';
    // Cases expect one exact reason each. "Rows but no columns" must report the missing header,
    // not a count mismatch, and the count message gives the values found, then rows x columns: 3
    // against 3x4=12. Without its mark the UTF-16 text is just ASCII and zero bytes, which form
    // valid UTF-8 sequences, so its refusal cannot rest on a malformed sequence.
    const struct {
        const char* name;
        // A std::string, since the zero bytes of the UTF-16 cases would end a C string early.
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "文件中没有行数和列数(RowNum/ColumNum)"},
        {"cut after its first line", "ColumNum: 3", "文件中没有行数和列数(RowNum/ColumNum)"},
        {"rows but no columns", "RowNum:2\n1 2\n", "文件中没有行数和列数(RowNum/ColumNum)"},
        {"UTF-16", utf16, "文件不是UTF-8文本"},
        {"UTF-16 without a byte-order mark", utf16.substr(2), "文件不是UTF-8文本"},
        {"a Latin-1 byte", "ColumNum:1\nRowNum:1\n# \xE9t\xE9\n7\n", "文件不是UTF-8文本"},
        {"an overlong form", "ColumNum:1\nRowNum:1\n\xC0\xAF\n7\n", "文件不是UTF-8文本"},
        {"fewer values than the header", "RowNum:3\nColumNum:4\n1 2 3\n", "网格数值3个,与文件头的3x4=12个不符"},
        {"a key too large", "ColumNum:70000\n", "ColumNum的值大于65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NonlinearCalibrationGrid grid;
        std::string reason;
        EXPECT_FALSE(calibration.ReadNonlinearCalibrationFile(Write(c.text), grid, &reason));
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_TRUE(LogHas("CNonlinearCalibration::ReadNonlinearCalibrationFile Not UTF-8 Text! FilePath:"));
    // Chinese comments in UTF-8 are text like any other.
    NonlinearCalibrationGrid grid;
    // The line of Chinese words adds no value, so 7 alone fills the 1 x 1 grid.
    EXPECT_TRUE(calibration.ReadNonlinearCalibrationFile(Write("ColumNum:1\nRowNum:1\n校准 网格\n7\n"), grid));
    std::string reason;
    EXPECT_FALSE(calibration.ReadNonlinearCalibrationFile((m_dir.path() / "missing.txt").string(), grid, &reason));
    EXPECT_EQ(reason, "文件不存在");
}

TEST_F(Nonlinear, NumbersIgnoreTheProcessLocale)
{
    // German writes the decimal sign as a comma, so a parser that follows the locale would stop at
    // the point and read 0.5 as 0.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    // An assertion, so a machine without the locale fails here instead of passing with nothing
    // tested.
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed (locales-all)";
    NonlinearCalibrationGrid grid;
    ASSERT_TRUE(calibration.ReadNonlinearCalibrationFile(Write("ColumNum:2\nRowNum:1\n0.5 1234.75\n"), grid));
    EXPECT_EQ(grid.values, (std::vector<float>{0.5f, 1234.75f}));
}

TEST_F(Nonlinear, MoreValuesThanAFrameCarriesAreRefused)
{
    // One value past the frame's capacity; the keys allow far more.
    std::string text = "ColumNum:65535\nRowNum:65535\n";
    const uint32_t count = CNonlinearCalibration::MAX_GRID_VALUES + 1;
    std::string line;
    for (int i = 0; i < 1000; ++i)
        line += "1 ";
    line += "\n";
    // Room for the rounded-up number of lines, so the large text is allocated once: a count of
    // 2500 would need 2 + 1 = 3 lines.
    text.reserve(text.size() + (count / 1000 + 1) * line.size());
    // Adds whole lines of 1000 values until the count is reached, so the total is rounded up to a
    // full thousand.
    for (uint32_t n = 0; n < count; n += 1000)
        text += line;
    NonlinearCalibrationGrid grid;
    EXPECT_FALSE(calibration.ReadNonlinearCalibrationFile(Write(text), grid));
    // Reading stops storing at the limit, and the refused grid still holds the values taken so
    // far. Callers must go by the return value, not by whether the grid is empty.
    EXPECT_EQ(grid.values.size(), size_t(CNonlinearCalibration::MAX_GRID_VALUES));
}

// Without a pattern generator nothing can take the grid: switched off and switched on but not
// connected are refusals, not successes.
TEST_F(Nonlinear, LinkSwitchedOffOrDownIsARefusal)
{
    // This grid has no box, which a connected link refuses for that reason. Here the link's reason
    // is expected, so the link's state has to be reported ahead of the grid's faults.
    const std::string grid = Write("ColumNum:2\nRowNum:1\n1 2\n");
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switched on, not connected" : "switched off");
        // The calibration object already exists, so the switch has to be read at each call, not
        // kept from construction.
        config.GetBaseSetting()->OpenNetworkModel = on;
        const char* reason = on ? "图形发生器未连接" : "未开启联机模式,图形发生器收不到";
        std::string why;
        EXPECT_FALSE(calibration.NonlinearCalibration(grid, &why));
        EXPECT_EQ(why, reason);
        // Cleared so that the second check cannot pass on the text left by the first call.
        why.clear();
        EXPECT_FALSE(calibration.SendNonlinearCalibration(true, &why));
        EXPECT_EQ(why, reason);
    }
    EXPECT_TRUE(LogHas("CNonlinearCalibration::NonlinearCalibration Network Model Closed! Nothing Sent."));
    EXPECT_TRUE(LogHas("CNonlinearCalibration::SendNonlinearCalibration Network Not Connected! Nothing Sent."));
    config.GetBaseSetting()->OpenNetworkModel = false;
}

TEST_F(Nonlinear, SwitchAndGridFramesOnARecordingPeer)
{
    pgtest::RawPeer peer;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;

    EXPECT_TRUE(calibration.SendNonlinearCalibration(true));
    EXPECT_TRUE(calibration.SendNonlinearCalibration(false));
    // Both frames are read after both sends, so this also checks their order: 0xB002 for on, then
    // 0xB003 for off.
    for (uint32_t word : {0xB002u, 0xB003u}) {
        pgtest::Bytes payload;
        auto h = peer.ReadFrame(&payload);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Cmd, 0x6202u);
        EXPECT_EQ(h->SubCmd, 0xA042u);
        EXPECT_EQ(h->ParamArray[0], word);
        EXPECT_EQ(h->ParamArray[1], 0u);
        EXPECT_TRUE(payload.empty());
    }

    ASSERT_TRUE(calibration.NonlinearCalibration(Write("ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n1.5 -2\n")));
    pgtest::Bytes payload;
    auto h = peer.ReadFrame(&payload);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->SubCmd, 0xA041u);
    // The parameters carry columns, rows and the two box corners in the order x1, y1, x2, y2,
    // followed by a zero.
    EXPECT_EQ(std::vector<uint32_t>(h->ParamArray.begin(), h->ParamArray.begin() + 7),
              (std::vector<uint32_t>{2, 1, 7, 8, 9, 10, 0}));
    // Values travel as little-endian 32-bit floats: 1.5 is 0x3FC00000, sent as 00 00 C0 3F, and -2
    // is 0xC0000000, sent as 00 00 00 C0.
    EXPECT_EQ(payload, (pgtest::Bytes{0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}));

    // An incomplete grid sends nothing.
    EXPECT_FALSE(calibration.NonlinearCalibration(Write("ColumNum:2\nRowNum:2\n1 2 3\n")));
    EXPECT_TRUE(LogHas("CNonlinearCalibration::NonlinearCalibration ReadNonlinearCalibrationFile Failed! FilePath:"));
    EXPECT_TRUE(peer.Silent(100));

    // Boxes without an inside and values beyond the bound went out as they were: refused with
    // the reason, nothing sent.
    const struct {
        const char* name;
        const char* text;
        const char* reason;
    } refused[] = {
        {"x2 below x1", "ColumNum:2\nRowNum:1\nx1:9\ny1:8\nx2:7\ny2:10\n1 2\n", "网格区域无效"},
        {"y2 equal to y1", "ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:8\n1 2\n", "网格区域无效"},
        {"no box", "ColumNum:2\nRowNum:1\n1 2\n", "网格区域无效"},
        {"1e30", "ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n1e30 2\n", "网格数值超出范围"},
        {"-1e30", "ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n1 -1e30\n", "网格数值超出范围"},
        {"65535.5", "ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n1 65535.5\n", "网格数值超出范围"},
    };
    // These files have the right number of values and fail on the box or the bound. With no box
    // all corners are 0, so x2 is not above x1. 1e30 fits a float, unlike the 1e39 the reader
    // refuses, and the bound applies to the magnitude, so -1e30 fails too. 65535.5 is exact as a
    // float and lies just past the limit.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(calibration.NonlinearCalibration(Write(c.text), &why));
        EXPECT_EQ(why, c.reason);
        EXPECT_TRUE(peer.Silent(100));
    }
    // The bound is a setting: 65535 itself goes, a smaller bound refuses it.
    ASSERT_TRUE(calibration.NonlinearCalibration(Write("ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n-65535 2\n")));
    // Takes the accepted frame off the connection, or the silence check at the end would find it.
    ASSERT_TRUE(peer.ReadFrame(&payload));
    config.GetImagingLimitsSetting()->NonlinearMaxGridValue = 100.0;
    // A new object is built after the setting changes, here and in the loop below, so it starts
    // with the new bound. -101 then fails against 100 by its magnitude.
    CNonlinearCalibration bounded(&config, &link);
    EXPECT_EQ(bounded.GetMaxGridValue(), 100.0);
    std::string why;
    EXPECT_FALSE(bounded.NonlinearCalibration(Write("ColumNum:2\nRowNum:1\nx1:7\ny1:8\nx2:9\ny2:10\n-101 2\n"), &why));
    EXPECT_EQ(why, "网格数值超出范围");
    // Zero, negative and infinite settings are no usable bound: each is refused and the default of
    // 65535 stays in force.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        config.GetImagingLimitsSetting()->NonlinearMaxGridValue = bad;
        EXPECT_EQ(CNonlinearCalibration(&config, &link).GetMaxGridValue(), 65535.0) << bad;
    }
    EXPECT_TRUE(LogHas("CNonlinearCalibration::SetMaxGridValue Value Refused!"));
    EXPECT_TRUE(peer.Silent(100));
    link.CloseNetwork();
}

TEST_F(Nonlinear, GridReachesTheSimulatedPatternGenerator)
{
    mockrig::PeerHost host;
    mockrig::PeerHostOptions options;
    options.startGalil = false;
    const mockrig::PeerPorts ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
    // The simulator is greeted with a handshake before the functions are set up, a step the
    // recording peer's test does without.
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;

    ASSERT_TRUE(calibration.NonlinearCalibration(
        Write("RowNum:3\nColumNum:4\nx1:0\ny1:0\nx2:4095\ny2:4095\n1 2 3 4\n5 6 7 8\n9 10 11 12\n")));
    // The size counts header and payload: 12 floats of 4 bytes make 48, plus 96 for the header.
    // The switch frame below has no payload and is 96 alone.
    EXPECT_TRUE(host.waitForLog(QStringLiteral("TRV recv cmd=0X6202 sub=0XA041 size=144"), 20000));
    calibration.SendNonlinearCalibration(true);
    EXPECT_TRUE(host.waitForLog(QStringLiteral("TRV recv cmd=0X6202 sub=0XA042 size=96"), 20000));
    // The link is closed while the simulator still runs, then the peers are stopped.
    link.CloseNetwork();
    host.stopPeers();
}

}  // namespace
