/*
 * Loads the machine's settings from System/System.ini under the application directory into the
 * structs of one process-wide object. ReadSystemIni asks a small reader for one key at a time,
 * giving the section, the key and a default, and the reader's methods turn the text into switches,
 * numbers and strings. Times in milliseconds are also checked against a range; those that fail are
 * replaced by their default and noted in a list, which LogRefusedSettings writes to the log when
 * called afterwards. The object also carries the default colour and hatch style of each layer.
 */
#include "foundation/SystemConfig.h"

#include "foundation/IniReader.h"

#include "Common/Log/KernelLog.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace Travine {
namespace {

// Default fill colours of layers 0..63 (ARGB).
constexpr std::array<uint32_t, LAYER_STYLE_COUNT> kLayerFillColors = {
    0xFF0000FFU,  // 0 blue
    0xFF000000U,  // 1 black
    0xFF008000U,  // 2 green
    0xFFFFFF00U,  // 3 yellow
    0xFFFF0000U,  // 4 red
    0xFF00FFFFU,  // 5 cyan
    0xFFFFFFFFU,  // 6 white
    0xFFF0F8FFU,  // 7 alice blue
    0xFFA52A2AU,  // 8 brown
    0xFF5F9EA0U,  // 9 cadet blue
    0xFF6495EDU,  // 10 cornflower blue
    0xFF00008BU,  // 11 dark blue
    0xFF008B8BU,  // 12 dark cyan
    0xFFB8860BU,  // 13 dark goldenrod
    0xFFA9A9A9U,  // 14 dark grey
    0xFF006400U,  // 15 dark green
    0xFFBDB76BU,  // 16 dark khaki
    0xFF8B008BU,  // 17 dark magenta
    0xFF556B2FU,  // 18 dark olive green
    0xFFFF8C00U,  // 19 dark orange
    0xFF9932CCU,  // 20 dark orchid
    0xFF8B0000U,  // 21 dark red
    0xFF8FBC8BU,  // 22 dark sea green
    0xFF483D8BU,  // 23 dark slate blue
    0xFF00CED1U,  // 24 dark turquoise
    0xFF9400D3U,  // 25 dark violet
    0xFFFF1493U,  // 26 deep pink
    0xFF00BFFFU,  // 27 deep sky blue
    0xFF228B22U,  // 28 forest green
    0xFFFFD700U,  // 29 gold
    0xFFADFF2FU,  // 30 green yellow
    0xFF7CFC00U,  // 31 lawn green
    0xFFADD8E6U,  // 32 light blue
    0xFFF08080U,  // 33 light coral
    0xFFE0FFFFU,  // 34 light cyan
    0xFFFAFAD2U,  // 35 light goldenrod yellow
    0xFFD3D3D3U,  // 36 light grey
    0xFF90EE90U,  // 37 light green
    0xFFFFB6C1U,  // 38 light pink
    0xFFFFA07AU,  // 39 light salmon
    0xFF87CEFAU,  // 40 light sky blue
    0xFFB0C4DEU,  // 41 light steel blue
    0xFFFFFFE0U,  // 42 light yellow
    0xFF32CD32U,  // 43 lime green
    0xFF0000CDU,  // 44 medium blue
    0xFF9370DBU,  // 45 medium purple
    0xFF3CB371U,  // 46 medium sea green
    0xFF7B68EEU,  // 47 medium slate blue
    0xFF48D1CCU,  // 48 medium turquoise
    0xFF191970U,  // 49 midnight blue
    0xFFFFA500U,  // 50 orange
    0xFFFF4500U,  // 51 orange red
    0xFFDB7093U,  // 52 pale violet red
    0xFFFFC0CBU,  // 53 pink
    0xFFB0E0E6U,  // 54 powder blue
    0xFFBC8F8FU,  // 55 rosy brown
    0xFF4169E1U,  // 56 royal blue
    0xFF87CEEBU,  // 57 sky blue
    0xFF6A5ACDU,  // 58 slate blue
    0xFF708090U,  // 59 slate grey
    0xFF9ACD32U,  // 60 yellow green
    0xFF808080U,  // 61 grey
    0xFF778899U,  // 62 light slate grey
    0xFF2F4F4FU,  // 63 dark slate grey
};

// Number of GDI+ hatch styles (0 horizontal lines .. 52 solid diamond).
constexpr int kHatchStyleCount = 53;

// One file, read key by key; each read opens and scans the file again.
class IniFile {
public:
    explicit IniFile(std::string path) : m_path(std::move(path)) {}

    int32_t Int(const char* section, const char* key, int32_t def) const
    {
        return IniReadInt(section, key, def, m_path.c_str());
    }
    // Wraps instead of clamping: 70000 in the file becomes 4464, and -1 becomes 65535. Settings
    // that need more than 16 bits or a sign are read with Int.
    uint16_t UInt16(const char* section, const char* key, int32_t def) const
    {
        return static_cast<uint16_t>(Int(section, key, def));  // low 16 bits
    }
    // Any number but 0 turns the switch on, so 2 and -1 count as on. SwitchIsOne takes the same
    // values as off, so swapping the two changes what an existing file means.
    bool SwitchNotZero(const char* section, const char* key, int32_t def) const
    {
        return Int(section, key, def) != 0;
    }
    // Only exactly 1 turns the switch on; 2 or -1 leaves it off.
    bool SwitchIsOne(const char* section, const char* key, int32_t def) const
    {
        return Int(section, key, def) == 1;
    }
    double Double(const char* section, const char* key, double def) const
    {
        return IniReadDouble(section, key, def, m_path.c_str());
    }
    // A number that may carry a fraction, kept as an integer truncated toward zero; values out
    // of the 32-bit range are clamped rather than converted with undefined behaviour.
    int32_t DoubleAsInt(const char* section, const char* key, double def) const
    {
        // Truncation drops the fraction on either side of zero: 1000.7 gives 1000 and -25.9 gives
        // -25.
        const double v = std::trunc(Double(section, key, def));
        // Both limits of int32_t are exact as doubles, so the comparisons are exact and the cast
        // below is not reached with a number beyond them.
        if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
            return std::numeric_limits<int32_t>::max();
        if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
            return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(v);
    }
    std::string String(const char* section, const char* key, const char* def) const
    {
        return IniReadString(section, key, def, m_path.c_str());
    }
    // A time in milliseconds from least to MachineWaitConfig::MAX_TIME: digits, then at most
    // blanks and a "; remark". A missing key gives def; any other value gives def and a line in
    // refused naming the key.
    uint32_t Milliseconds(const char* section, const char* key, uint32_t def, uint32_t least,
                          std::vector<std::string>& refused) const
    {
        char buffer[INI_NUMBER_BUFFER] = {};
        // This way out adds nothing to refused: a setting that is simply absent is not worth a
        // warning.
        if (!IniReadStringBuffer(section, key, "", buffer, sizeof(buffer), m_path.c_str()))
            return def;
        const char* const end = buffer + std::char_traits<char>::length(buffer);
        uint64_t value = 0;
        // For an unsigned type from_chars accepts neither a sign nor leading blanks, so "-5" fails
        // here instead of wrapping to a large number. An empty value fails as well, and digits too
        // many for 64 bits give an out-of-range error.
        const auto [rest, ec] = std::from_chars(buffer, end, value);
        const char* tail = rest;
        while (tail < end && (*tail == ' ' || *tail == '\t'))
            ++tail;
        // "1500 ; slow" parses to 1500, the blank is skipped and the tail stands on the semicolon,
        // so it is accepted. "1500ms" stops at the m and "1.5" at the point, and both are refused.
        // The range is tested on the 64-bit value before it is narrowed, so 4294968296 is not
        // mistaken for 1000.
        if (ec == std::errc() && (tail == end || *tail == ';') && value >= least && value <= MachineWaitConfig::MAX_TIME)
            return static_cast<uint32_t>(value);
        // The line is kept, not logged, so reading the settings does not touch the log;
        // LogRefusedSettings writes it out later.
        refused.push_back("CSystemConfig::ReadSystemIni [" + std::string(section) + "] " + key + "=" + buffer +
                          " refused: not a whole number of milliseconds from " + std::to_string(least) + " to " +
                          std::to_string(MachineWaitConfig::MAX_TIME) + "; " + std::to_string(def) + " used");
        return def;
    }
    // A text read into a fixed buffer of size bytes (at most size - 1 characters).
    template <uint32_t size>
    std::string StringBuffer(const char* section, const char* key, const char* def) const
    {
        // Zeroed first, so the text is terminated and empty even if the read stores nothing.
        char buffer[size] = {};
        IniReadStringBuffer(section, key, def, buffer, size, m_path.c_str());
        return std::string(buffer);
    }

private:
    std::string m_path;
};

}  // namespace

LayerStyleConfig::LayerStyleConfig() : LayerFillColor(kLayerFillColors)
{
    // The 53 styles are dealt out in order and start again after the last: layer 52 gets style 52,
    // layer 53 gets style 0 and layer 63 gets style 10.
    for (int id = 0; id < LAYER_STYLE_COUNT; ++id)
        LayerFillStyle[id] = id % kHatchStyleCount;
}

// The object is created on the first call; the language makes that initialisation happen once even
// when several threads arrive together.
CSystemConfig* CSystemConfig::GetInstance()
{
    // Never destroyed: managers and their threads may still read settings during process exit.
    static CSystemConfig* const instance = new CSystemConfig();
    return instance;
}

// Changes the three values in memory only. System.ini is not written, so the next ReadSystemIni
// replaces them with the file's values or the defaults. The result is true in every case.
bool CSystemConfig::SetScanImageParam(uint16_t resolution, int32_t pointDelay, int32_t lineDelay)
{
    m_base.Resolution = resolution;
    m_base.PointDelay = pointDelay;
    m_base.LineDelay = lineDelay;
    return true;
}

// Writes what the last ReadSystemIni refused, one warning per setting. The list is not emptied
// here, so a second call logs the same lines again.
void CSystemConfig::LogRefusedSettings() const
{
    for (const std::string& line : m_refused)
        CKernelLog::GetInstance()->WriteText(LOG_WARN, line);
}

// Fills every settings struct in one pass. Each read looks up its own section and key, so the
// order of the statements need not follow the file, and one section may feed several structs, as
// BeamControl does for m_base and m_beamBlanker. A new setting needs its field in the struct and
// one read here.
void CSystemConfig::ReadSystemIni(const std::string& appDirectory)
{
    const IniFile ini(appDirectory + "/System/System.ini");
    BaseConfig& b = m_base;
    // Emptied first, so that a repeated load reports only its own refusals and not those of the
    // load before.
    m_refused.clear();

    b.LogLevel = ini.UInt16("Log", "LogLevel", 1);
    b.ExposureGraphicDataLogEnable = ini.SwitchIsOne("Log", "ExposureGraphicDataLogEnable", 0);
    // 16 bytes hold 15 characters and the terminator, just enough for the longest dotted IPv4
    // address, such as 255.255.255.255.
    b.IP = ini.StringBuffer<16>("ServerInfo", "IP", "");
    b.Port = ini.UInt16("ServerInfo", "Port", 0);
    b.OpenNetworkModel = ini.SwitchIsOne("ServerInfo", "OpenNetworkModel", 0);
    b.MaxSendCount = ini.Int("SendLimit", "MaxSendCount", 10);
    b.Name = ini.StringBuffer<256>("USBInfo", "Name", "");
    b.OpenUSBModel = ini.SwitchIsOne("USBInfo", "OpenUSBModel", 0);

    b.PositionX = ini.UInt16("BeamControl", "PositionX", 0x7FFF);
    b.PositionY = ini.UInt16("BeamControl", "PositionY", 0x7FFF);
    // Read with Int because the default 0x7FFFF is 524287, which does not fit 16 bits; UInt16
    // would cut it to 65535.
    b.MFPositionX = ini.Int("BeamControl", "MFPositionX", 0x7FFFF);
    b.MFPositionY = ini.Int("BeamControl", "MFPositionY", 0x7FFFF);
    b.HorizontalReverse = ini.SwitchNotZero("BeamControl", "HorizontalReverse", 0);
    b.VerticalReverse = ini.SwitchNotZero("BeamControl", "VerticalReverse", 0);
    b.MFHorizontalReverse = ini.SwitchNotZero("BeamControl", "MFHorizontalReverse", 0);
    b.MFVerticalReverse = ini.SwitchNotZero("BeamControl", "MFVerticalReverse", 0);

    b.LineMode = ini.SwitchNotZero("ScanImage", "LineMode", 1);
    b.Resolution = ini.UInt16("ScanImage", "Resolution", 512);
    b.PointDelay = ini.Int("ScanImage", "PointDelay", 20000);
    b.PointSampleTime = ini.UInt16("ScanImage", "PointSampleTime", 1);
    b.LineDelay = ini.Int("ScanImage", "LineDelay", 100000);
    b.MaxResolution = ini.UInt16("ScanImage", "MaxResolution", 4096);
    // The factor brings a raw sample to the grey range 0 to 255. A missing ADCBit reads as 0 and,
    // like any number outside 1 to 3, leaves the factor at the value it already had.
    switch (ini.UInt16("ScanImage", "ADCBit", 0)) {
    // A raw sample of 2048 gives 127.5, and the highest one, 4095, about 254.94, because the
    // divisor is the number of levels.
    case 1: b.GreyScaleFactor = 255.0 / 4096.0; break;    // 12-bit converter
    case 2: b.GreyScaleFactor = 255.0 / 16384.0; break;   // 14 bits
    // Here the divisor is the highest sample, not the number of levels, so 65535 gives exactly
    // 255.
    case 3: b.GreyScaleFactor = 255.0 / 65535.0; break;   // 16 bits
    default: break;
    }
    b.WhiteBlackSwitch = ini.SwitchIsOne("ScanImage", "WhiteBlackSwitch", 0);

    b.OpenWorkstageModel = ini.SwitchIsOne("Workstage", "OpenWorkstageModel", 0);
    b.SavePositionEnable = ini.SwitchIsOne("Workstage", "SavePositionEnable", 0);
    b.SaveExposurePositionEnable = ini.SwitchIsOne("Workstage", "SaveExposurePositionEnable", 0);
    b.Type = ini.Int("Workstage", "Type", 0);
    b.MaxFTValue = ini.Double("Workstage", "MaxFTValue", 200.0);
    b.MinFTValue = ini.Double("Workstage", "MinFTValue", -200.0);

    // Another struct, but partly the same BeamControl section as the positions above.
    BeamBlankerConfig& bb = m_beamBlanker;
    bb.BeamBlankerSwitch = ini.SwitchNotZero("BeamControl", "BeamBlankerSwitch", 0);
    bb.BeamBlankerOpenDelayTime = ini.UInt16("BeamControl", "BeamBlankerOpenDelayTime", 0);
    bb.BeamBlankerCloseDelayTime = ini.UInt16("BeamControl", "BeamBlankerCloseDelayTime", 0);
    bb.SEMExtern = ini.SwitchNotZero("SEM", "SEMExtern", 0);

    PPX50Config& p = m_ppx50;
    const char* const ppx = "PPX50";
    p.OpenModel = ini.SwitchNotZero(ppx, "OpenModel", 0);
    p.COM = ini.UInt16(ppx, "COM", 0);
    // String has no length limit of this code's own, whereas the StringBuffer reads cut the text
    // at their buffer's size.
    p.Device = ini.String(ppx, "Device", "");
    p.BaudRate = ini.Int(ppx, "BaudRate", 38400);
    p.VER = ini.StringBuffer<260>(ppx, "VER", "PPX-50.X3 v1.4.55");
    p.XAxisNo = ini.UInt16(ppx, "XAxisNo", 1);
    p.YAxisNo = ini.UInt16(ppx, "YAxisNo", 2);
    p.AMX = ini.Double(ppx, "AMX", 500.0);
    p.TLN = ini.Double(ppx, "TLN", -14.0);
    p.TLP = ini.Double(ppx, "TLP", 14.0);
    p.FBK = ini.UInt16(ppx, "FBK", 3);
    // The keys begin with the digit, which a C++ name cannot do, so 1PID is stored in PID1, and
    // likewise for 2PID and the EPL and MPL pairs.
    p.PID1 = ini.StringBuffer<260>(ppx, "1PID", "0.500,0.000,0.000");
    p.PID2 = ini.StringBuffer<260>(ppx, "2PID", "0.500,0.000,0.000");
    p.ACC = ini.Double(ppx, "ACC", 100.0);
    p.VEL = ini.Double(ppx, "VEL", 2.0);
    p.DEC = ini.Double(ppx, "DEC", 100.0);
    p.EPL1 = ini.UInt16(ppx, "1EPL", 0);
    p.EPL2 = ini.UInt16(ppx, "2EPL", 0);
    p.MPL1 = ini.UInt16(ppx, "1MPL", 0);
    p.MPL2 = ini.UInt16(ppx, "2MPL", 0);
    p.SendDelay = ini.Int(ppx, "SendDelay", 5);
    // A value written with a fraction, such as 1000.5, is accepted and kept as 1000.
    p.PosDelay = ini.DoubleAsInt(ppx, "PosDelay", 1000);
    p.PosMaxLimit = ini.Double(ppx, "PosMaxLimit", 25.0);
    p.PosMinLimit = ini.Double(ppx, "PosMinLimit", -25.0);
    p.IsShowQueryCmd = ini.SwitchNotZero(ppx, "IsShowQueryCmd", -25);

    KDT105Config& k = m_kdt105;
    const char* const kdt = "KDT105";
    k.OpenModel = ini.SwitchNotZero(kdt, "OpenModel", 0);
    k.IP = ini.String(kdt, "IP", "");
    k.DL = ini.UInt16(kdt, "DL", 200);
    k.AC = ini.String(kdt, "AC", "");
    k.DC = ini.String(kdt, "DC", "");
    k.SP = ini.String(kdt, "SP", "");
    k.NeedInit = ini.SwitchNotZero(kdt, "NeedInit", 0);
    // Pairs a key of the section with the member that takes its text, so that one loop can replace
    // a row of like statements.
    struct NamedText {
        const char* key;
        std::string KDT105Config::*field;
    };
    // Every key here is a text with an empty default. A further setting of that kind needs only
    // its member and a row; one with another type or default needs its own statement, like those
    // around the table.
    static const NamedText kGalilTexts[] = {
        {"KP", &KDT105Config::KP}, {"KI", &KDT105Config::KI}, {"KD", &KDT105Config::KD},
        {"K1", &KDT105Config::K1}, {"K2", &KDT105Config::K2}, {"K3", &KDT105Config::K3},
        {"IL", &KDT105Config::IL}, {"ZP", &KDT105Config::ZP}, {"ZN", &KDT105Config::ZN},
        {"FN", &KDT105Config::FN}, {"FC", &KDT105Config::FC}, {"FV", &KDT105Config::FV},
        {"DS", &KDT105Config::DS}, {"DB", &KDT105Config::DB}, {"TL", &KDT105Config::TL},
        {"ER", &KDT105Config::ER}, {"MT", &KDT105Config::MT}, {"CE", &KDT105Config::CE},
        {"CN", &KDT105Config::CN}, {"TM", &KDT105Config::TM}, {"OE", &KDT105Config::OE},
        {"CP", &KDT105Config::CP},
    };
    // The member pointer picks the target in k: the row for KP stores the text of KP in k.KP.
    for (const NamedText& t : kGalilTexts)
        k.*(t.field) = ini.String(kdt, t.key, "");
    k.SendDelay = ini.Int(kdt, "SendDelay", 5);
    k.PosDelay = ini.DoubleAsInt(kdt, "PosDelay", 1000);
    k.PosMaxLimit = ini.Double(kdt, "PosMaxLimit", 25.0);
    k.PosMinLimit = ini.Double(kdt, "PosMinLimit", -25.0);
    k.IsShowQueryCmd = ini.SwitchNotZero(kdt, "IsShowQueryCmd", -25);

    ACSPLConfig& a = m_acspl;
    const char* const acs = "ACSPL";
    a.OpenModel = ini.SwitchNotZero(acs, "OpenModel", 0);
    a.IP = ini.String(acs, "IP", "");
    a.Port = ini.UInt16(acs, "Port", 701);
    // Read with plain Int, so these times get neither the range check nor the warning that
    // Milliseconds gives.
    a.ConnectTimeout = ini.Int(acs, "ConnectTimeout", 10000);
    a.ReconnDelayTime = ini.Int(acs, "ReconnDelayTime", 3000);
    a.Requestimeout = ini.Int(acs, "Requestimeout", 3000);
    a.Velocity = ini.Int(acs, "Velocity", 500);
    a.SendDelay = ini.Int(acs, "SendDelay", 5);
    a.PosDelay = ini.DoubleAsInt(acs, "PosDelay", 1000);
    a.PosMaxLimit = ini.Double(acs, "PosMaxLimit", 25.0);
    a.PosMinLimit = ini.Double(acs, "PosMinLimit", -25.0);
    a.IsShowQueryCmd = ini.SwitchNotZero(acs, "IsShowQueryCmd", 0);

    LBCConfig& l = m_lbc;
    const char* const lbc = "LBC";
    l.LBCEnable = ini.SwitchNotZero(lbc, "LBCEnable", 0);
    l.TL = ini.Double(lbc, "TL", 0.0);
    l.TR = ini.Double(lbc, "TR", 0.0);
    l.LbcRange = ini.Double(lbc, "LbcRange", 0.0);
    l.HorizontalReverse = ini.SwitchNotZero(lbc, "HorizontalReverse", 0);
    l.VerticalReverse = ini.SwitchNotZero(lbc, "VerticalReverse", 0);
    l.XYAxisExchange = ini.SwitchNotZero(lbc, "XYAxisExchange", 0);
    l.XAxisMoveReverse = ini.SwitchNotZero(lbc, "XAxisMoveReverse", 0);
    l.YAxisMoveReverse = ini.SwitchNotZero(lbc, "YAxisMoveReverse", 0);
    l.Vs = ini.Double(lbc, "Vs", 5.0);
    l.Vm = ini.Double(lbc, "Vm", 5.0);
    l.Vc = ini.Double(lbc, "Vc", 1.0);

    // From here some m_base fields follow whose sections, such as ScanImage, were partly read
    // above.
    b.CssFileName = ini.String("STYLE", "CssFileName", "default");
    b.MarkAdjustType = ini.Int("ScanImage", "MarkAdjustType", 1);
    b.OpenExposureModel = ini.SwitchIsOne("ExposureInfo", "OpenExposureModel", 0);
    b.TechnologyFile = ini.String("ExposureInfo", "TechnologyFile", "default");

    MachineWaitConfig& w = m_machineWait;
    // A fresh object supplies the defaults, so they are stated only in the struct. Taking them
    // from w instead would, on a repeated load, fall back to the value loaded before and not to
    // the built-in one.
    const MachineWaitConfig builtIn;
    w.StageMoveMarginTime =
        ini.Milliseconds("ExposureInfo", "StageMoveMarginTime", builtIn.StageMoveMarginTime, 1000, m_refused);
    w.PGSilenceTime = ini.Milliseconds("ExposureInfo", "PGSilenceTime", builtIn.PGSilenceTime, 1000, m_refused);
    // The least value here is 100, against 1000 for its neighbours: 500 is accepted for
    // OffTargetWaitTime but refused for PGSilenceTime, which then keeps its built-in time.
    w.OffTargetWaitTime = ini.Milliseconds("ExposureInfo", "OffTargetWaitTime", builtIn.OffTargetWaitTime, 100, m_refused);
    w.StageSilenceTime = ini.Milliseconds("Workstage", "StageSilenceTime", builtIn.StageSilenceTime, 1000, m_refused);

    ImagingLimitsConfig& im = m_imagingLimits;
    // Serves as the source of defaults in the same way as builtIn above.
    const ImagingLimitsConfig imagingBuiltIn;
    // The four limits read as doubles are stored as they come; of this struct only ScanLineTimeout
    // is range-checked and can add a line to m_refused.
    im.ScaleTolerancePercent = ini.Double("CoordinateAdjust", "ScaleTolerance", imagingBuiltIn.ScaleTolerancePercent);
    im.SkewToleranceDegrees = ini.Double("CoordinateAdjust", "SkewTolerance", imagingBuiltIn.SkewToleranceDegrees);
    im.AngleMarkMinDistance = ini.Double("CoordinateAdjust", "AngleMarkMinDistance", imagingBuiltIn.AngleMarkMinDistance);
    im.NonlinearMaxGridValue = ini.Double("Nonlinear", "MaxGridValue", imagingBuiltIn.NonlinearMaxGridValue);
    im.ScanLineTimeout = ini.Milliseconds("ScanImage", "LineTimeout", imagingBuiltIn.ScanLineTimeout, 1000, m_refused);
}

}  // namespace Travine
