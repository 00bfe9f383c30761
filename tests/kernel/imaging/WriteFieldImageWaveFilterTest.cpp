// Imaging settings: the brightness and contrast transform, the brightness file, the frames of
// the analog values, the focus and stigmator values in the database and in the simulator's
// parameter echo, the scan speeds and their texts.
#include "ImagingTestSupport.h"

#include "imaging/WriteFieldImageWaveFilter.h"

#include "kernel/exposure/PGTestPeer.h"

#include "PeerHost.h"
#include "TrvTcpServer.h"

#include <mutex>

using namespace Travine;

namespace {

// Checks the imaging settings filter from outside, by what it returns, what it stores and what it
// sends. Tests build a CWriteFieldImageWaveFilter on the fixture's shared config and link, change
// a setting, then compare the returned values, the settings in config, the JSON file under the
// temporary folder, the database row or the frame that reached a peer. A second filter built on
// the same stores shows what survives a restart. Tests that expect frames must open the link,
// initialise its functions and switch on OpenNetworkModel before they send.
class WaveFilter : public imagingtest::ImagingEnv {
protected:
    std::string BrightPath() const { return (m_dir.path() / "Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json").string(); }
    // Flattens the record in the order of its JSON members, so one comparison covers the whole
    // record and a failure prints every value.
    std::vector<int16_t> Values(const STRUCT_BRIGHT_CONTRAST_PARAM& p)
    {
        return {p.m_sRight, p.m_sContrast, p.m_sRedFactor, p.m_sZoomADC1, p.m_sBrightADC1, p.m_sZoomADC2, p.m_sBrightADC2};
    }
    // Reads the stored text straight from the database, past the filter, so member order and
    // spacing count in comparisons.
    std::string Row(const char* module, const char* key) { return CConfigDao::GetInstance()->GetValue("TRV", module, key); }
};

TEST_F(WaveFilter, BrightnessAndContrastTransform)
{
    // The raw value is scaled and cut to a whole number first: 2048 * 255 / 4096 = 127.5 becomes
    // 127. The results then fit a contrast step around 128 with the factor 259 * (K + 255) / (255
    // * (259 - K)), followed by adding B and limiting to 0..255. For K = 60, 1000 scales to 62,
    // the factor is about 1.608, and 128 - 66 * 1.608 = 21.9 gives 21. At K = 259 the divisor is
    // zero, and the expected result is 0.
    const struct {
        double factor;
        uint16_t value;
        int16_t b, k;
        uint16_t result;
    } cases[] = {
        {255.0 / 4096.0, 2048, 0, 0, 127},
        {255.0 / 4096.0, 2048, 50, 0, 177},
        {255.0 / 4096.0, 2048, 0, 127, 125},
        {255.0 / 4096.0, 4095, 0, 0, 254},
        {255.0 / 4096.0, 2048, -127, 0, 0},
        {255.0 / 4096.0, 1000, 0, 60, 21},
        {1.0, 200, 0, -50, 176},   // contrast first
        {1.0, 200, 100, -50, 255},
        {1.0, 0, -100, -127, 0},
        {1.0, 256, 0, 0, 255},
        {1.0, 32767, 0, 0, 255},
        // Sums beyond 16 bits saturate instead of wrapping to black.
        {1.0, 32768, 0, 0, 255},
        {1.0, 65535, 0, 0, 255},
        {1.0, 30000, 5000, 0, 255},
        {1.0, 65535, 127, 127, 255},
        {1.0, 128, 0, 259, 0},     // a contrast the interface never sends: no undefined conversion
    };
    CWriteFieldImageWaveFilter filter(&config, &link);
    for (const auto& c : cases) {
        // The factor changes after the filter was built, so the filter has to read it from config
        // on each call and not keep a copy from its constructor.
        config.GetBaseSetting()->GreyScaleFactor = c.factor;
        uint16_t v = c.value;
        filter.ApplyBrightContrast(c.b, c.k, v);
        EXPECT_EQ(v, c.result) << c.value << " B " << c.b << " K " << c.k;
    }
}

TEST_F(WaveFilter, BrightnessFile)
{
    {
        // The inner block ends this filter's life before the file is read back, so the later check
        // can only get its values from disk.
        CWriteFieldImageWaveFilter filter(&config, &link);
        EXPECT_EQ(Values(filter.GetBrightContrastParam()), (std::vector<int16_t>{0, 0, 4, 50, 50, 50, 50}));
        EXPECT_TRUE(std::filesystem::is_directory(m_dir.path() / "Dest/Scan"));
        EXPECT_FALSE(std::filesystem::exists(BrightPath()));  // nothing written until a change

        // Setting the record writes the file at once; no separate save call is needed.
        filter.SetBrightContrastParam({1, -2, 3, 4, 5, 6, 7});
        EXPECT_EQ(travine::test::ReadFile(BrightPath()),
                  "{\n    \"m_sRight\": 1,\n    \"m_sContrast\": -2,\n    \"m_sRedFactor\": 3,\n"
                  "    \"m_sZoomADC1\": 4,\n    \"m_sBrightADC1\": 5,\n    \"m_sZoomADC2\": 6,\n"
                  "    \"m_sBrightADC2\": 7\n}");
    }
    EXPECT_EQ(Values(CWriteFieldImageWaveFilter(&config, &link).GetBrightContrastParam()),
              (std::vector<int16_t>{1, -2, 3, 4, 5, 6, 7}));

    // Two kinds of damage give different results. If the text parses to an object, a missing or
    // non-integer member becomes 0, not its default, and a too large integer keeps its low 16
    // bits: 70000 - 65536 = 4464. If there is no usable object, the whole record falls back to the
    // defaults.
    const struct {
        const char* name;
        const char* text;
        std::vector<int16_t> values;
    } cases[] = {
        {"member missing", R"({"m_sRight":9,"m_sContrast":8,"m_sRedFactor":7,"m_sZoomADC1":6,"m_sBrightADC1":5,"m_sBrightADC2":4})",
         {9, 8, 7, 6, 5, 0, 4}},
        {"members that are no integers, one beyond 16 bits",
         R"({"m_sRight":1.5,"m_sContrast":"x","m_sRedFactor":70000,"m_sZoomADC1":-3})", {0, 0, 4464, -3, 0, 0, 0}},
        {"no JSON", "{not json", {0, 0, 4, 50, 50, 50, 50}},
        {"root not an object", "[1,2,3]", {0, 0, 4, 50, 50, 50, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file must be in place before the filter is built, because each case relies on a new
        // filter to load it.
        m_dir.writeFile("Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json", c.text);
        EXPECT_EQ(Values(CWriteFieldImageWaveFilter(&config, &link).GetBrightContrastParam()), c.values);
        EXPECT_EQ(travine::test::ReadFile(BrightPath()), c.text);  // left as it is
    }
    EXPECT_TRUE(LogHas("CWriteFieldImageWaveFilter::LoadPgBrightParamFromFileCache JSON Parse Failed!"));
}

TEST_F(WaveFilter, BrightnessFileThatCannotBeWritten)
{
    std::filesystem::create_directories(m_dir.path() / "Dest");
    // A plain file named Scan blocks the creation of the folder, which makes every write below it
    // fail.
    m_dir.writeFile("Dest/Scan", "a file where the folder belongs");
    CWriteFieldImageWaveFilter filter(&config, &link);
    EXPECT_EQ(Values(filter.GetBrightContrastParam()), (std::vector<int16_t>{0, 0, 4, 50, 50, 50, 50}));
    filter.SetBrightContrastParam({1, 1, 1, 1, 1, 1, 1});
    // The new value stays in force in memory although it could not be saved.
    EXPECT_EQ(filter.GetBrightContrastParam().m_sRight, 1);
    EXPECT_FALSE(filter.SavePgBrightParamToFileCache());
    EXPECT_TRUE(LogHas("CWriteFieldImageWaveFilter::SavePgBrightParamToFileCache Write File Failed!"));
}

TEST_F(WaveFilter, AnalogValuesOnARecordingPeer)
{
    pgtest::RawPeer peer;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    CWriteFieldImageWaveFilter filter(&config, &link);

    // A frame sent here would stay queued and be read in place of a later one, shifting the
    // comparisons below.
    filter.SendBrightContrastParam();  // the network is switched off: nothing
    config.GetBaseSetting()->OpenNetworkModel = true;
    // The fifth and sixth words follow m_sBrightADC1 and m_sBrightADC2 as value * 255 / 100, cut
    // towards zero, plus 1: 50 gives 128, 100 gives 256 and 0 gives 1. Negative results travel as
    // 16-bit two's complement in a 32-bit word: -10 gives -25 + 1 = -24, sent as 65512.
    const struct {
        STRUCT_BRIGHT_CONTRAST_PARAM record;
        std::vector<uint32_t> words;
    } cases[] = {
        {BRIGHT_CONTRAST_FILE_DEFAULTS, {1, 1, 1, 1, 128, 128, 1, 1, 1, 1}},
        {{0, 0, 4, 0, 100, 50, 50}, {1, 1, 1, 1, 256, 128, 15, 15, 1, 1}},
        {{0, 0, 4, 100, 50, 51, 0}, {1, 1, 2, 2, 128, 1, 15, 15, 1, 1}},
        {{9, 9, 6, 50, -10, 50, 50}, {65535, 65535, 1, 1, 65512, 128, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        filter.SetBrightContrastParam(c.record);
        filter.SendBrightContrastParam();
        pgtest::Bytes payload;
        auto h = peer.ReadFrame(&payload);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Cmd, 0x6201u);
        EXPECT_EQ(h->SubCmd, 0xA054u);
        std::vector<uint32_t> expected = c.words;
        // The frame has 20 parameter words; those after the first ten must be zero.
        expected.resize(20, 0);
        EXPECT_EQ(std::vector<uint32_t>(h->ParamArray.begin(), h->ParamArray.end()), expected);
        EXPECT_TRUE(payload.empty());
    }
    link.CloseNetwork();
}

TEST_F(WaveFilter, DynamicFocusRowIsReadOnceAndRepaired)
{
    // The case without a row has to come first, since every later case leaves one behind. Repair
    // works per member: 70000 is limited to 65535, and -1 is replaced by 32767 while its
    // neighbours are kept. Text that does not parse resets all three. The last case has an unusual
    // member order and a space, so even a rewrite with equal values would be noticed.
    const struct {
        const char* name;
        const char* stored;  // null: no row
        std::vector<uint32_t> values;
        const char* rewritten;
    } cases[] = {
        {"no row", nullptr, {32767, 32767, 32767}, R"({"DynamicAstigX":32767,"DynamicAstigY":32767,"DynamicFocus":32767})"},
        {"limited", R"({"DynamicAstigX":1,"DynamicAstigY":2,"DynamicFocus":70000})", {1, 2, 65535},
         R"({"DynamicAstigX":1,"DynamicAstigY":2,"DynamicFocus":65535})"},
        {"member not unsigned", R"({"DynamicAstigX":-1,"DynamicAstigY":2,"DynamicFocus":3})", {32767, 2, 3},
         R"({"DynamicAstigX":32767,"DynamicAstigY":2,"DynamicFocus":3})"},
        {"no JSON", "{", {32767, 32767, 32767}, R"({"DynamicAstigX":32767,"DynamicAstigY":32767,"DynamicFocus":32767})"},
        {"complete: kept as it is", R"({"DynamicFocus":5, "DynamicAstigY":6,"DynamicAstigX":7})", {7, 6, 5},
         R"({"DynamicFocus":5, "DynamicAstigY":6,"DynamicAstigX":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            ASSERT_TRUE(CConfigDao::GetInstance()->SetValue("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS", c.stored));
        }
        CWriteFieldImageWaveFilter filter(&config, &link);
        const STRUCT_DYNAMIC_FOCUS_PARAM p = filter.GetDynamicFocusParam();
        EXPECT_EQ((std::vector<uint32_t>{p.DynamicAstigX, p.DynamicAstigY, p.DynamicFocus}), c.values);
        EXPECT_EQ(Row("DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS"), c.rewritten);
    }
    EXPECT_TRUE(LogHas("CWriteFieldImageWaveFilter::LoadDynamicFocusParamFromDB JSON Parse Failed! Json:{"));

    // This filter starts from the row the last case left. Both setters limit to 65535 and store at
    // once, and they succeed although no link was opened.
    CWriteFieldImageWaveFilter filter(&config, &link);
    ASSERT_TRUE(filter.SetDynamicFocusValue(100000));
    ASSERT_TRUE(filter.SetDynamicStigmatorParam(70000, 12));
    EXPECT_EQ(Row("DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS"), R"({"DynamicAstigX":65535,"DynamicAstigY":12,"DynamicFocus":65535})");
    EXPECT_EQ(filter.GetDynamicFocusParam().DynamicFocus, 65535u);
}

TEST_F(WaveFilter, FocusAndStigmatorInTheSimulatorsParameterEcho)
{
    // The mutex and the list are declared before the host, so they are destroyed after it; the
    // slot holds references to both.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> echoes;
    mockrig::PeerHost host;
    mockrig::PeerHostOptions options;
    options.startGalil = false;
    const mockrig::PeerPorts ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    // The connection is made on the peers' thread with the server as context, so echoes arrive
    // there while the test thread waits. That is why both sides take the mutex.
    host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) {
        QObject::connect(&peers.trv, &mockrig::TrvTcpServer::parameterEchoAccepted, &peers.trv,
                         [&](uint32_t, uint32_t subCmd, QString, QList<uint32_t> params, QStringList, QString) {
                             std::lock_guard<std::mutex> lock(mutex);
                             echoes.emplace_back(subCmd, std::vector<uint32_t>(params.begin(), params.end()));
                         });
    });
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;

    CWriteFieldImageWaveFilter filter(&config, &link);
    ASSERT_TRUE(filter.SetDynamicFocusValue(100000));
    ASSERT_TRUE(filter.SetDynamicStigmatorParam(1, 2));
    // Echoes arrive asynchronously, so the test waits for two. The exact count is checked only
    // after the peers have stopped, which also catches a surplus frame.
    ASSERT_TRUE(imagingtest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return echoes.size() >= 2;
    }));
    host.stopPeers();
    link.CloseNetwork();
    // Words a command does not set carry 32767, not zero as in the brightness frame. The stigmator
    // frame therefore does not repeat the focus value set just before it.
    std::vector<uint32_t> focus(20, 32767), stigmator(20, 32767);
    focus[0] = 65535;
    stigmator[0] = 1;
    stigmator[1] = 2;
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].first, 0xC008u);
    EXPECT_EQ(echoes[0].second, focus);
    EXPECT_EQ(echoes[1].first, 0xC009u);
    EXPECT_EQ(echoes[1].second, stigmator);
}

TEST_F(WaveFilter, ScanSpeeds)
{
    CWriteFieldImageWaveFilter filter(&config, &link);
    EXPECT_EQ(CWriteFieldImageWaveFilter::ScanSpeedText(filter.GetScanSpeedParam()),
              R"({"Resolution":512,"SpeedLevel":1,"Speed1PointDelay":2500,"Speed1LineDelay":40000,)"
              R"("Speed2PointDelay":5000,"Speed2LineDelay":80000,"Speed3PointDelay":10000,"Speed3LineDelay":150000,)"
              R"("Speed4PointDelay":10000,"Speed4LineDelay":150000,"Speed5PointDelay":10000,"Speed5LineDelay":150000,)"
              R"("Speed6PointDelay":10000,"Speed6LineDelay":150000,"Speed7PointDelay":10000,"Speed7LineDelay":150000,)"
              R"("Speed8PointDelay":10000,"Speed8LineDelay":150000,"Speed9PointDelay":10000,"Speed9LineDelay":150000})");

    STRUCT_SCAN_SPEED_PARAM p;
    // Each slot gets its own pair of delays, so the value that reaches config tells which slot was
    // chosen.
    for (int i = 0; i < 9; ++i)
        p.PointDelay[i] = 100 + i, p.LineDelay[i] = 1000 + i;
    // The level counts from zero while the speed names count from one: level 7 picks Speed8, whose
    // point delay is 107. Levels above 8 use the last slot, so 255 gives 108.
    const struct {
        uint8_t level;
        int chosen;
    } cases[] = {{0, 1}, {1, 2}, {7, 8}, {8, 9}, {9, 9}, {255, 9}};
    for (const auto& c : cases) {
        p.SpeedLevel = c.level;
        p.Resolution = 1024;
        ASSERT_TRUE(filter.SetScanSpeedParam(p));
        const BaseConfig& b = *config.GetBaseSetting();
        EXPECT_EQ(b.PointDelay, 100 + c.chosen - 1) << int(c.level);
        EXPECT_EQ(b.LineDelay, 1000 + c.chosen - 1) << int(c.level);
        EXPECT_EQ(b.Resolution, 1024);
    }
    // Saving is a separate step here. The stored row keeps the level as given, 255, although the
    // delays were taken from slot 9.
    ASSERT_TRUE(filter.SaveScanSpeedParam());
    EXPECT_EQ(Row("SCAN", "SCAN_SPEED_PARAMS").substr(0, 62),
              R"({"Resolution":1024,"SpeedLevel":255,"Speed1PointDelay":100,"Sp)");

    // A resolution that would divide by zero or outgrow the images is refused.
    config.GetBaseSetting()->MaxResolution = 2048;
    // A refused record must leave both the filter and config at the last accepted resolution,
    // 1024.
    for (uint16_t bad : {0, 1, 2049, 65535}) {
        p.Resolution = bad;
        EXPECT_FALSE(filter.SetScanSpeedParam(p)) << bad;
        EXPECT_EQ(filter.GetScanSpeedParam().Resolution, 1024);
        EXPECT_EQ(config.GetBaseSetting()->Resolution, 1024);
    }
    EXPECT_TRUE(LogHas("CWriteFieldImageWaveFilter::SetScanSpeedParam Resolution Out Of Range! Resolution:2049"));
    // Both ends of the accepted range, 2 and MaxResolution, are allowed.
    p.Resolution = 2048;
    EXPECT_TRUE(filter.SetScanSpeedParam(p));
    p.Resolution = 2;
    EXPECT_TRUE(filter.SetScanSpeedParam(p));
}

TEST_F(WaveFilter, NoiseFilterValuesAreCopies)
{
    CWriteFieldImageWaveFilter filter(&config, &link);
    EXPECT_EQ(filter.GetNoiseFilterParam().m_iFilterOrder, 4);
    // The order is the third member and the centre frequency the first, so 6 and 2.5 must come
    // back below; until then the order is 4.
    filter.ApplyNoiseFilterParam({2.5, 0.5, 6});
    STRUCT_NOISE_FILTER_PARAM copy = filter.GetNoiseFilterParam();
    // Changing the returned record must not reach the filter; new values take effect only through
    // ApplyNoiseFilterParam.
    copy.m_iFilterOrder = 99;
    EXPECT_NE(filter.GetNoiseFilterParam().m_iFilterOrder, copy.m_iFilterOrder);
    EXPECT_EQ(filter.GetNoiseFilterParam().m_iFilterOrder, 6);
    EXPECT_EQ(filter.GetNoiseFilterParam().m_dbCenterFrequency, 2.5);
}

}  // namespace
