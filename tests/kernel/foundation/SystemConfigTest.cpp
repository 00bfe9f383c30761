/*
 * Checks the settings record: its built-in values, what reading System/System.ini makes of them,
 * and the changes made at run time. Most fields are compared in bulk, by dumping a configuration
 * as text and matching it row by row with an expected table among the fixtures. Smaller tests
 * write their own INI text into a temporary program folder, read it with a fresh CSystemConfig and
 * look at single fields, including malformed, overlong and out-of-range values. The machine waits
 * follow a stricter rule: a bad value is refused and reported, not silently replaced.
 */
#include "foundation/SystemConfig.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <thread>

using namespace Travine;

namespace {

// The macro has to expand to a string literal, as it is joined with the next one at compile time.
// The closing slash matters because folder and file names are appended directly.
const std::string kFixtures = FOUNDATION_FIXTURES "/system_ini/";

// Without a precision, std::to_chars gives the shortest text that reads back as the same double,
// and it ignores the locale. Equal text in the tables therefore means an equal value, not one that
// merely rounds alike.
std::string Num(double v)
{
    // The shortest form of a double takes at most 24 characters, so 64 leave room to spare.
    char text[64];
    auto r = std::to_chars(text, text + sizeof(text), v);
    // to_chars writes no terminator, so the end has to come from the returned pointer.
    return std::string(text, r.ptr);
}

// Every field read from the file, one "Part.Field=value" line each, in the record's order.
std::string Dump(CSystemConfig& cfg)
{
    // Rows are compared by position, so a new field needs its line here and a row at the same
    // place in each expected table.
    std::ostringstream out;
    auto line = [&out](const char* name, const auto& value) { out << name << '=' << value << '\n'; };
    // Floating-point fields go through Num because a stream rounds to six significant digits by
    // default and would turn 0.062255859375 into 0.0622559.
    auto num = [&line](const char* name, double value) { line(name, Num(value)); };
    const BaseConfig& b = *cfg.GetBaseSetting();
    line("Base.LogLevel", b.LogLevel);
    line("Base.ExposureGraphicDataLogEnable", b.ExposureGraphicDataLogEnable);
    line("Base.IP", b.IP);
    line("Base.Port", b.Port);
    line("Base.OpenNetworkModel", b.OpenNetworkModel);
    line("Base.MaxSendCount", b.MaxSendCount);
    line("Base.Name", b.Name);
    line("Base.OpenUSBModel", b.OpenUSBModel);
    line("Base.CssFileName", b.CssFileName);
    line("Base.MarkAdjustType", b.MarkAdjustType);
    line("Base.PositionX", b.PositionX);
    line("Base.PositionY", b.PositionY);
    line("Base.MFPositionX", b.MFPositionX);
    line("Base.MFPositionY", b.MFPositionY);
    line("Base.HorizontalReverse", b.HorizontalReverse);
    line("Base.VerticalReverse", b.VerticalReverse);
    line("Base.MFHorizontalReverse", b.MFHorizontalReverse);
    line("Base.MFVerticalReverse", b.MFVerticalReverse);
    line("Base.LineMode", b.LineMode);
    line("Base.Resolution", b.Resolution);
    line("Base.PointDelay", b.PointDelay);
    line("Base.PointSampleTime", b.PointSampleTime);
    line("Base.LineDelay", b.LineDelay);
    num("Base.GreyScaleFactor", b.GreyScaleFactor);
    line("Base.WhiteBlackSwitch", b.WhiteBlackSwitch);
    line("Base.OpenWorkstageModel", b.OpenWorkstageModel);
    line("Base.SavePositionEnable", b.SavePositionEnable);
    line("Base.SaveExposurePositionEnable", b.SaveExposurePositionEnable);
    line("Base.Type", b.Type);
    num("Base.MaxFTValue", b.MaxFTValue);
    num("Base.MinFTValue", b.MinFTValue);
    line("Base.TechnologyFile", b.TechnologyFile);
    line("Base.OpenExposureModel", b.OpenExposureModel);

    const BeamBlankerConfig& bb = *cfg.GetBeamBlankerSetting();
    line("BeamBlanker.BeamBlankerSwitch", bb.BeamBlankerSwitch.load());
    line("BeamBlanker.BeamBlankerOpenDelayTime", bb.BeamBlankerOpenDelayTime);
    line("BeamBlanker.BeamBlankerCloseDelayTime", bb.BeamBlankerCloseDelayTime);
    line("BeamBlanker.SEMExtern", bb.SEMExtern.load());

    const PPX50Config& p = *cfg.GetPPX50Setting();
    line("PPX50.OpenModel", p.OpenModel);
    line("PPX50.COM", p.COM);
    line("PPX50.BaudRate", p.BaudRate);
    line("PPX50.VER", p.VER);
    line("PPX50.XAxisNo", p.XAxisNo);
    line("PPX50.YAxisNo", p.YAxisNo);
    num("PPX50.AMX", p.AMX);
    num("PPX50.TLN", p.TLN);
    num("PPX50.TLP", p.TLP);
    line("PPX50.FBK", p.FBK);
    // The row carries the name 1PID, which cannot be a C++ identifier since it starts with a
    // digit; the member is therefore PID1. The same goes for the EPL and MPL rows.
    line("PPX50.1PID", p.PID1);
    line("PPX50.2PID", p.PID2);
    num("PPX50.ACC", p.ACC);
    num("PPX50.VEL", p.VEL);
    num("PPX50.DEC", p.DEC);
    line("PPX50.1EPL", p.EPL1);
    line("PPX50.2EPL", p.EPL2);
    line("PPX50.1MPL", p.MPL1);
    line("PPX50.2MPL", p.MPL2);
    line("PPX50.SendDelay", p.SendDelay);
    line("PPX50.PosDelay", p.PosDelay);
    num("PPX50.PosMaxLimit", p.PosMaxLimit);
    num("PPX50.PosMinLimit", p.PosMinLimit);
    line("PPX50.IsShowQueryCmd", p.IsShowQueryCmd);

    const KDT105Config& k = *cfg.GetKDT105Setting();
    line("KDT105.OpenModel", k.OpenModel);
    line("KDT105.IP", k.IP);
    line("KDT105.DL", k.DL);
    line("KDT105.AC", k.AC);
    line("KDT105.DC", k.DC);
    line("KDT105.SP", k.SP);
    line("KDT105.NeedInit", k.NeedInit);
    // Pointers avoid copying the strings and stay valid as long as cfg lives. The order of this
    // array is the order of the rows.
    const std::pair<const char*, const std::string*> texts[] = {
        {"KDT105.KP", &k.KP}, {"KDT105.KI", &k.KI}, {"KDT105.KD", &k.KD}, {"KDT105.K1", &k.K1},
        {"KDT105.K2", &k.K2}, {"KDT105.K3", &k.K3}, {"KDT105.IL", &k.IL}, {"KDT105.ZP", &k.ZP},
        {"KDT105.ZN", &k.ZN}, {"KDT105.FN", &k.FN}, {"KDT105.FC", &k.FC}, {"KDT105.FV", &k.FV},
        {"KDT105.DS", &k.DS}, {"KDT105.DB", &k.DB}, {"KDT105.TL", &k.TL}, {"KDT105.ER", &k.ER},
        {"KDT105.MT", &k.MT}, {"KDT105.CE", &k.CE}, {"KDT105.CN", &k.CN}, {"KDT105.TM", &k.TM},
        {"KDT105.OE", &k.OE}, {"KDT105.CP", &k.CP}};
    for (const auto& [name, text] : texts)
        line(name, *text);
    line("KDT105.SendDelay", k.SendDelay);
    line("KDT105.PosDelay", k.PosDelay);
    num("KDT105.PosMaxLimit", k.PosMaxLimit);
    num("KDT105.PosMinLimit", k.PosMinLimit);
    line("KDT105.IsShowQueryCmd", k.IsShowQueryCmd);

    const ACSPLConfig& a = *cfg.GetACSPLSetting();
    line("ACSPL.OpenModel", a.OpenModel);
    line("ACSPL.IP", a.IP);
    line("ACSPL.Port", a.Port);
    line("ACSPL.ConnectTimeout", a.ConnectTimeout);
    line("ACSPL.ReconnDelayTime", a.ReconnDelayTime);
    line("ACSPL.Requestimeout", a.Requestimeout);
    line("ACSPL.Velocity", a.Velocity);
    line("ACSPL.SendDelay", a.SendDelay);
    line("ACSPL.PosDelay", a.PosDelay);
    num("ACSPL.PosMaxLimit", a.PosMaxLimit);
    num("ACSPL.PosMinLimit", a.PosMinLimit);
    line("ACSPL.IsShowQueryCmd", a.IsShowQueryCmd);

    const LBCConfig& l = *cfg.GetLBCSetting();
    line("LBC.LBCEnable", l.LBCEnable);
    num("LBC.TL", l.TL);
    num("LBC.TR", l.TR);
    num("LBC.LbcRange", l.LbcRange);
    line("LBC.HorizontalReverse", l.HorizontalReverse);
    line("LBC.VerticalReverse", l.VerticalReverse);
    line("LBC.XYAxisExchange", l.XYAxisExchange);
    line("LBC.XAxisMoveReverse", l.XAxisMoveReverse);
    line("LBC.YAxisMoveReverse", l.YAxisMoveReverse);
    num("LBC.Vs", l.Vs);
    num("LBC.Vm", l.Vm);
    num("LBC.Vc", l.Vc);
    return out.str();
}

// Compares line by line so that a failure names the field.
void ExpectSameTable(const std::string& actual, const std::string& expectedFile)
{
    const std::string expected = travine::test::ReadFile(expectedFile);
    // Stops an empty table here with its file name, instead of reporting the whole dump as an
    // extra row below.
    ASSERT_FALSE(expected.empty()) << expectedFile;
    std::istringstream a(actual), e(expected);
    std::string al, el;
    int row = 0;
    while (std::getline(e, el)) {
        ++row;
        // A missing row ends the comparison, because nothing is left to compare, but a differing
        // one does not, so one run lists every mismatch. A row inserted or left out in the middle
        // shifts the rest and makes the following rows differ too.
        ASSERT_TRUE(std::getline(a, al)) << "missing row " << el;
        EXPECT_EQ(al, el) << "row " << row << " of " << expectedFile;
    }
    // The loop runs over the expected rows only, so a dump with more rows than the table is caught
    // here.
    EXPECT_FALSE(std::getline(a, al)) << "extra row " << al;
}

}  // namespace

TEST(SystemConfig, BuiltInValuesBeforeTheFileIsRead)
{
    CSystemConfig cfg;
    // No file has been read yet, so this table holds the constructor's values. The defaults used
    // while reading a file have a table of their own, defaults.expected.
    ExpectSameTable(Dump(cfg), kFixtures + "builtins.expected");

    // Dump leaves out the grid, display, pick and image axis settings, so they are checked
    // directly.
    const GridConfig& g = *cfg.GetGridSetting();
    EXPECT_TRUE(g.AttachGridPoint && g.ShowGridPoint && g.ShowGridLine);
    EXPECT_EQ(g.GridPointValue, 10.0);
    EXPECT_EQ(g.GridLineValueX, 100.0);
    EXPECT_EQ(g.GridLineValueY, 100.0);
    EXPECT_EQ(g.GridPointColor, 0xFF000000u);
    EXPECT_EQ(g.GridLineColor, 0xFF808080u);
    EXPECT_EQ(cfg.GetDisplaySetting()->BackgroundColor, 0xFFFFFFFFu);
    EXPECT_EQ(cfg.GetDisplaySetting()->DefaultLineWidth, 3.0);
    EXPECT_EQ(cfg.GetPickSetting()->PickAperture, 8);
    EXPECT_EQ(cfg.GetPickSetting()->PickFilter, -1);
    EXPECT_TRUE(cfg.GetSyncImageAxisSetting()->ShowSyncImageAxis);
}

TEST(SystemConfig, LayerColoursAndFillStyles)
{
    CSystemConfig cfg;
    // The fill styles start again after 53 layers: layer 53 has style 0, 59 has 59 - 53 = 6 and 63
    // has 10. The colours do not follow that cycle and keep the opacity in their top byte.
    const LayerStyleConfig& s = *cfg.GetLayerColorSetting();
    const struct {
        int id;
        uint32_t colour;
        int32_t style;
    } cases[] = {
        {0, 0xFF0000FF, 0},  {1, 0xFF000000, 1},  {6, 0xFFFFFFFF, 6},   {15, 0xFF006400, 15},
        {16, 0xFFBDB76B, 16}, {31, 0xFF7CFC00, 31}, {42, 0xFFFFFFE0, 42}, {52, 0xFFDB7093, 52},
        {53, 0xFFFFC0CB, 0}, {59, 0xFF708090, 6},  {63, 0xFF2F4F4F, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.LayerFillColor[c.id], c.colour) << "layer " << c.id;
        EXPECT_EQ(s.LayerFillStyle[c.id], c.style) << "layer " << c.id;
    }
    // The rows above are samples; this loop covers the whole array, as a layer with a lower top
    // byte would be drawn partly transparent.
    for (int id = 0; id < LAYER_STYLE_COUNT; ++id)
        EXPECT_EQ(s.LayerFillColor[id] >> 24, 0xFFu) << "layer " << id << " is not opaque";
}

// A fixture folder stands for the program folder; the table lists every field it must give.
struct FixtureCase {
    // Also serves as the name of the test case, so it may hold only letters, digits and
    // underscores.
    const char* folder;
    const char* expected;
};

// GoogleTest finds this function by the argument's type and uses it in its messages; without it, a
// parameter would be shown as raw bytes. It has to stay in the namespace of FixtureCase.
void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.folder;
}

class SystemConfigFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(SystemConfigFixture, EveryFieldMatchesTheTable)
{
    CSystemConfig cfg;
    // The argument is the program folder with its closing slash; System/System.ini is looked for
    // below it.
    cfg.ReadSystemIni(kFixtures + GetParam().folder + "/");
    ExpectSameTable(Dump(cfg), kFixtures + GetParam().expected);
}

// Sharing a table is the point of two pairs: CR LF line ends must give the same values as the full
// file, and a missing file the same as an empty one.
INSTANTIATE_TEST_SUITE_P(Fixtures, SystemConfigFixture,
                         ::testing::Values(FixtureCase{"full", "full.expected"},
                                           FixtureCase{"crlf", "full.expected"},
                                           FixtureCase{"empty", "defaults.expected"},
                                           FixtureCase{"missing", "defaults.expected"}),
                         [](const auto& info) { return std::string(info.param.folder); });

// Guards the fixture itself. If a tool had turned its line ends into plain LF, the crlf case would
// only repeat the full one and prove nothing.
TEST(SystemConfig, CrlfFixtureReallyHasCarriageReturns)
{
    const std::string text = travine::test::ReadFile(kFixtures + "crlf/System/System.ini");
    EXPECT_NE(text.find("[Log] LogLevel = 2\r\n"), std::string::npos);
}

TEST(SystemConfig, GreyScaleFactorByAdcBits)
{
    // The first three factors equal 255/4096, 255/16384 and 255/65535. Other numbers and text that
    // is no number give 1. The value 65538 acts like 2 because only its low 16 bits count: 65538 -
    // 65536 = 2.
    const struct {
        const char* value;
        double factor;
    } cases[] = {{"1", 0.062255859375}, {"2", 0.01556396484375}, {"3", 1.0 / 257.0},
                 {"4", 1.0},            {"65538", 0.01556396484375}, {"abc", 1.0}};
    for (const auto& c : cases) {
        // A new folder and a new configuration for each row, so that no value is left over from
        // the row before.
        travine::test::TempDir dir;
        dir.writeFile("System/System.ini", std::string("[ScanImage]\nADCBit=") + c.value + "\n");
        CSystemConfig cfg;
        cfg.ReadSystemIni(dir.dirText());
        EXPECT_DOUBLE_EQ(cfg.GetBaseSetting()->GreyScaleFactor, c.factor) << "ADCBit=" << c.value;
    }
}

// MaxResolution is not part of the dump, so the tables do not cover it.
TEST(SystemConfig, MaxResolutionOfTheScanImages)
{
    const struct {
        const char* ini;
        uint16_t max;
    } cases[] = {{"", 4096}, {"[ScanImage]\nMaxResolution=8192\n", 8192}, {"[ScanImage]\nMaxResolution=x\n", 4096}};
    for (const auto& c : cases) {
        travine::test::TempDir dir;
        dir.writeFile("System/System.ini", c.ini);
        CSystemConfig cfg;
        // Checked before reading as well, because the built-in value and the default of the reader
        // are both expected to be 4096.
        EXPECT_EQ(cfg.GetBaseSetting()->MaxResolution, 4096);
        cfg.ReadSystemIni(dir.dirText());
        EXPECT_EQ(cfg.GetBaseSetting()->MaxResolution, c.max) << c.ini;
    }
}

TEST(SystemConfig, MalformedValuesGiveTheKeysReaderDefault)
{
    travine::test::TempDir dir;
    // The 701 expected for Port is the default, not digits picked out of "x701", since a number
    // has to start the value. The integer parser would stop at the e of "1e30" and give 1, so the
    // INT32_MAX expected below shows that PosDelay is read as a floating-point number and then
    // converted.
    dir.writeFile("System/System.ini",
                  "[Log]\nLogLevel=abc\n[SendLimit]\nMaxSendCount=\n[ACSPL]\nPort=x701\nPosDelay=1e30\n"
                  "[Workstage]\nMaxFTValue=--3\n[KDT105]\nPosDelay=-1e30\n");
    CSystemConfig cfg;
    cfg.ReadSystemIni(dir.dirText());
    EXPECT_EQ(cfg.GetBaseSetting()->LogLevel, 1);
    EXPECT_EQ(cfg.GetBaseSetting()->MaxSendCount, 10);
    EXPECT_EQ(cfg.GetACSPLSetting()->Port, 701);
    EXPECT_EQ(cfg.GetBaseSetting()->MaxFTValue, 200.0);
    // Far out of range: clamped instead of an undefined conversion.
    EXPECT_EQ(cfg.GetACSPLSetting()->PosDelay, INT32_MAX);
    EXPECT_EQ(cfg.GetKDT105Setting()->PosDelay, INT32_MIN);
}

TEST(SystemConfig, OverlongTextsAreCutToTheirBuffers)
{
    travine::test::TempDir dir;
    // 2000 characters exceed each of the four limits, which differ by key. The two keys named IP
    // do not share one: 15 characters, the length of the longest dotted IPv4 address, in
    // ServerInfo, but 1024 in KDT105.
    const std::string longText(2000, 'x');
    dir.writeFile("System/System.ini", "[ServerInfo]\nIP=" + longText + "\n[USBInfo]\nName=" + longText +
                                           "\n[PPX50]\nVER=" + longText + "\n[KDT105]\nIP=" + longText + "\n");
    CSystemConfig cfg;
    cfg.ReadSystemIni(dir.dirText());
    EXPECT_EQ(cfg.GetBaseSetting()->IP, std::string(15, 'x'));
    EXPECT_EQ(cfg.GetBaseSetting()->Name, std::string(255, 'x'));
    EXPECT_EQ(cfg.GetPPX50Setting()->VER, std::string(259, 'x'));
    EXPECT_EQ(cfg.GetKDT105Setting()->IP, std::string(1024, 'x'));
}

TEST(SystemConfig, NumbersIgnoreTheProcessLocale)
{
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed (locales-all)";
    CSystemConfig cfg;
    // With a decimal comma in force, a parser that followed the locale would stop at the point and
    // read 150.25 as 150. Exact comparison is fine here, because a correctly parsed value is the
    // same double as the literal.
    cfg.ReadSystemIni(kFixtures + "full/");
    EXPECT_EQ(cfg.GetBaseSetting()->MaxFTValue, 150.25);
    EXPECT_EQ(cfg.GetPPX50Setting()->AMX, 250.5);
    EXPECT_EQ(cfg.GetLBCSetting()->Vc, 0.2);
}

TEST(SystemConfig, SingletonAndRunTimeChanges)
{
    CSystemConfig* cfg = CSystemConfig::GetInstance();
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    CSystemConfig* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([&seen, i] { seen[i] = CSystemConfig::GetInstance(); });
    for (auto& t : threads)
        t.join();
    for (CSystemConfig* s : seen)
        EXPECT_EQ(s, cfg);

    // The arguments are the resolution, the point delay and the line delay, in that order.
    EXPECT_TRUE(cfg->SetScanImageParam(256, 123, 456));
    EXPECT_EQ(cfg->GetBaseSetting()->Resolution, 256);
    EXPECT_EQ(cfg->GetBaseSetting()->PointDelay, 123);
    EXPECT_EQ(cfg->GetBaseSetting()->LineDelay, 456);
    // The shared instance outlives this test, so the trial values are not left in it for tests
    // that run later in the same process.
    cfg->SetScanImageParam(512, 20000, 100000);
}

namespace {

// Packs the four waits into one string, in the order of the expected texts, so that one comparison
// covers them and a failure shows them together.
std::string Waits(const MachineWaitConfig& w)
{
    return std::to_string(w.StageMoveMarginTime) + "/" + std::to_string(w.PGSilenceTime) + "/" +
           std::to_string(w.OffTargetWaitTime) + "/" + std::to_string(w.StageSilenceTime);
}

}  // namespace

TEST(SystemConfig, MachineWaitsAreReadWithinTheirBoundsAndRefusedOtherwise)
{
    const std::string defaults = Waits(MachineWaitConfig{});
    // Stops the test if the built-in waits change, because the rows without a text of their own
    // are compared with this string.
    ASSERT_EQ(defaults, "60000/180000/2000/5000");
    // A null waits entry means that the built-in values must remain. The times are in
    // milliseconds: 240000 is four minutes, and 86400000, one day, is still accepted while
    // 86400001 is refused. "3e5" is refused as a whole rather than read as 3, and a number too
    // large for the type is refused rather than clamped. The blank at the end of most refusedKey
    // texts makes sure that the report quotes the value in full.
    const struct {
        const char* ini;
        const char* waits;
        const char* refusedKey;  // "" when nothing is refused
    } cases[] = {
        {"[ExposureInfo]\nStageMoveMarginTime=90000\nPGSilenceTime=240000 ; four minutes\nOffTargetWaitTime=100\n"
         "[Workstage]\nStageSilenceTime=86400000\n",
         "90000/240000/100/86400000", ""},
        {"[ExposureInfo]\nPGSilenceTime=0\n", nullptr, "[ExposureInfo] PGSilenceTime=0 "},
        {"[ExposureInfo]\nStageMoveMarginTime=999\n", nullptr, "[ExposureInfo] StageMoveMarginTime=999 "},
        {"[ExposureInfo]\nOffTargetWaitTime=-5\n", nullptr, "[ExposureInfo] OffTargetWaitTime=-5 "},
        {"[ExposureInfo]\nPGSilenceTime=3e5\n", nullptr, "[ExposureInfo] PGSilenceTime=3e5 "},
        {"[ExposureInfo]\nPGSilenceTime=\n", nullptr, "[ExposureInfo] PGSilenceTime= "},
        {"[Workstage]\nStageSilenceTime=86400001\n", nullptr, "[Workstage] StageSilenceTime=86400001 "},
        {"[Workstage]\nStageSilenceTime=99999999999999999999999\n", nullptr, "[Workstage] StageSilenceTime="},
        {"[Workstage]\nStageSilenceTime=fast\n", nullptr, "[Workstage] StageSilenceTime=fast "},
    };
    for (const auto& c : cases) {
        travine::test::TempDir dir;
        dir.writeFile("System/System.ini", c.ini);
        CSystemConfig cfg;
        cfg.ReadSystemIni(dir.dirText());
        EXPECT_EQ(Waits(*cfg.GetMachineWaitSetting()), c.waits ? c.waits : defaults) << c.ini;
        // A reference into cfg, so it must not be used after the configuration of this round is
        // gone.
        const std::vector<std::string>& refused = cfg.GetRefusedSettings();
        if (*c.refusedKey == '\0') {
            EXPECT_TRUE(refused.empty()) << c.ini;
            continue;
        }
        // One bad value must give exactly one report. This is an ASSERT because the lines below
        // read element 0.
        ASSERT_EQ(refused.size(), 1u) << c.ini;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(refused[0].rfind("CSystemConfig::ReadSystemIni ", 0), 0u) << refused[0];
        EXPECT_NE(refused[0].find(c.refusedKey), std::string::npos) << refused[0];
        // The report must also say which value is used in place of the refused one.
        EXPECT_NE(refused[0].find(" used"), std::string::npos) << refused[0];
    }
}

// A key that is absent is not a refused value: the built-in wait stays and no report is made,
// whereas a key present with an empty value is reported, as the test above shows.
TEST(SystemConfig, FilesWithoutMachineWaitsAndTheShippedFileGiveTheBuiltInWaits)
{
    const std::string defaults = Waits(MachineWaitConfig{});
    for (const char* folder : {"full", "crlf", "empty", "missing"}) {
        CSystemConfig cfg;
        cfg.ReadSystemIni(kFixtures + folder + "/");
        EXPECT_EQ(Waits(*cfg.GetMachineWaitSetting()), defaults) << folder;
        EXPECT_TRUE(cfg.GetRefusedSettings().empty()) << folder;
    }
    travine::test::TempDir dir;
    // ReadSystemIni takes a folder and not a file, so the shipped file is copied to the place
    // where it will be looked for.
    dir.writeFile("System/System.ini", travine::test::ReadFile(TRAVINE_SHIPPED_SYSTEM_INI));
    CSystemConfig cfg;
    cfg.ReadSystemIni(dir.dirText());
    // Fails once the shipped file sets a wait that differs from the built-in one, so the two have
    // to be changed together.
    EXPECT_EQ(Waits(*cfg.GetMachineWaitSetting()), defaults);
    EXPECT_TRUE(cfg.GetRefusedSettings().empty());
}
