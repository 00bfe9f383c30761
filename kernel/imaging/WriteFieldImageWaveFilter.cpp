/*
 * Keeps the operator's settings for scanning and imaging (brightness and contrast, dynamic focus
 * and stigmator, scan speeds, noise filter), applies brightness and contrast to grey values, and
 * sends settings to the pattern generator. Brightness and contrast live in a JSON file read at
 * construction, the dynamic values in the configuration database, read on first use. m_Mutex
 * guards the copies in memory; callers get and set whole structures. Files are written and frames
 * sent without the mutex, while the first load of the dynamic values holds it. Setting brightness
 * and contrast saves but does not send, whereas the dynamic setters save, store and send.
 */
#include "imaging/WriteFieldImageWaveFilter.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "exposure_db/ConfigDao.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "savefile/OutputFile.h"
#include "imaging/ImagingJson.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

namespace Travine {

namespace {

constexpr const char* kBrightFolder = "/Dest/Scan/";
constexpr const char* kBrightFile = "PG_BRIGHT_CONTRAST_PARAM_UI.json";
constexpr uint32_t kSubBrightContrast = 0xA054;
constexpr uint32_t kSubDynamicFocus = 0xC008;
constexpr uint32_t kSubDynamicStigmator = 0xC009;
// Fills the unused parameters of the focus and stigmator frames and replaces a dynamic value
// missing from the stored text.
constexpr uint32_t kDynamicFiller = 32767;

// Saturates a wide intermediate to a grey value; a NaN (contrast factor of 0 / 0) is black.
int64_t ToByte(double x)
{
    // Written as a negated comparison because NaN fails every comparison; x <= 0.0 would let it
    // through to an undefined cast.
    if (!(x > 0.0))
        return 0;
    if (x >= 255.0)
        return 255;
    return int64_t(x);
}

int64_t Clamp255(int64_t x)
{
    return std::clamp<int64_t>(x, 0, 255);
}

// The low 16 bits, with negative numbers wrapping: -3 becomes 65533.
uint32_t Mod16(int64_t x)
{
    return uint32_t(uint64_t(x) & 0xFFFFu);
}

// Ties a JSON member's name to its field, so that loading and saving run over one table and cannot
// disagree.
struct BrightMember {
    const char* name;
    int16_t STRUCT_BRIGHT_CONTRAST_PARAM::*field;
};

// A field added here is both saved and loaded; the order is that of the members in the written
// file.
constexpr BrightMember kBrightMembers[] = {
    {"m_sRight", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sRight},
    {"m_sContrast", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sContrast},
    {"m_sRedFactor", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sRedFactor},
    {"m_sZoomADC1", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sZoomADC1},
    {"m_sBrightADC1", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sBrightADC1},
    {"m_sZoomADC2", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sZoomADC2},
    {"m_sBrightADC2", &STRUCT_BRIGHT_CONTRAST_PARAM::m_sBrightADC2},
};

}  // namespace

CWriteFieldImageWaveFilter* CWriteFieldImageWaveFilter::GetInstance()
{
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    static CWriteFieldImageWaveFilter instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance());
    return &instance;
}

// Both pointers must stay valid for the object's life. Only brightness and contrast are loaded
// here; the dynamic values wait for GetDynamicFocusParam.
CWriteFieldImageWaveFilter::CWriteFieldImageWaveFilter(CSystemConfig* config, CPGNetwork* link)
    : m_pConfig(config), m_pLink(link)
{
    LoadPgBrightParamFromFileCache();
}

bool CWriteFieldImageWaveFilter::NetworkOn() const
{
    return m_pConfig->GetBaseSetting()->OpenNetworkModel;
}

// ---- brightness and contrast ----

STRUCT_BRIGHT_CONTRAST_PARAM CWriteFieldImageWaveFilter::GetBrightContrastParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_BrightContrastParam;
}

// The new values count at once, even if the file cannot be written; that failure is only logged.
// The block releases the mutex before saving, because the save takes it again through
// GetBrightContrastParam and would otherwise deadlock.
void CWriteFieldImageWaveFilter::SetBrightContrastParam(const STRUCT_BRIGHT_CONTRAST_PARAM& param)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_BrightContrastParam = param;
    }
    SavePgBrightParamToFileCache();
}

// Scales the raw value, then applies brightness and a contrast stretch around 128, ending in 0 to
// 255. With factor 0.5, value 200 becomes 100; brightness 20 and contrast 100 (f about 2.27) then
// give 120 and finally 109.
void CWriteFieldImageWaveFilter::ApplyBrightContrast(int16_t brightness, int16_t contrast, uint16_t& value) const
{
    const double g = m_pConfig->GetBaseSetting()->GreyScaleFactor;
    // The scaled value is cut to 16 bits by wrapping, not by saturating: 40000 with a factor of 2
    // gives 80000 and so 14464.
    const int64_t v = int64_t(uint16_t(uint64_t(int64_t(double(value) * g)) & 0xFFFFu));
    const double k = contrast;
    // Contrast 0 gives exactly 1 and -255 gives 0, a flat 128 before brightness. At 259 the
    // divisor is 0 and f infinite: greys above 128 turn white, the others black. Beyond that f is
    // negative and the picture inverts.
    const double f = (k + 255.0) * 259.0 / ((259.0 - k) * 255.0);
    int64_t result = 0;
    // For negative contrast the order is reversed, so brightness is not weakened by the
    // flattening: 100 with contrast -100 (f about 0.44) gives 115, and brightness 20 then makes
    // 135.
    if (contrast < 0) {
        const int64_t e = ToByte(std::trunc((double(v) - 128.0) * f + 128.0));
        result = Clamp255(e + brightness);
    } else {
        const int64_t t = Clamp255(v + brightness);
        result = ToByte(std::trunc((double(t) - 128.0) * f + 128.0));
    }
    value = uint16_t(result);
}

// Packs one snapshot of the settings into a frame, so a change made meanwhile cannot mix old and
// new values. Does nothing with the network off.
void CWriteFieldImageWaveFilter::SendBrightContrastParam()
{
    if (!NetworkOn())
        return;
    const STRUCT_BRIGHT_CONTRAST_PARAM p = GetBrightContrastParam();
    InFrameHeader h;
    h.Cmd = PG_CMD_FIELD;
    h.SubCmd = kSubBrightContrast;
    // Distance of the zoom from 50 in steps of 3.4, plus 1. Both 60 and 40 give 3; parameters 2
    // and 3 tell the sides apart, with 2 above 50 and 1 otherwise.
    auto zoomWord = [](int16_t zoom) {
        const int16_t k = int16_t(int64_t(std::trunc((double(zoom) - 50.0) / 3.4)));
        return Mod16(std::abs(int64_t(k)) + 1);
    };
    // A factor above 5 wraps: 7 is sent as 65534.
    h.ParamArray[0] = h.ParamArray[1] = Mod16(5 - int64_t(p.m_sRedFactor));
    h.ParamArray[2] = p.m_sZoomADC1 > 50 ? 2 : 1;
    h.ParamArray[3] = p.m_sZoomADC2 > 50 ? 2 : 1;
    // Maps 0 to 100 onto 1 to 256; 50 gives 128.5, sent as 128.
    h.ParamArray[4] = Mod16(int64_t(std::trunc(double(p.m_sBrightADC1) * 255.0 / 100.0 + 1.0)));
    h.ParamArray[5] = Mod16(int64_t(std::trunc(double(p.m_sBrightADC2) * 255.0 / 100.0 + 1.0)));
    h.ParamArray[6] = h.ParamArray[7] = zoomWord(p.m_sZoomADC1);
    h.ParamArray[8] = h.ParamArray[9] = zoomWord(p.m_sZoomADC2);
    m_pLink->AsynSendData(h);
}

std::string CWriteFieldImageWaveFilter::BrightFilePath() const
{
    return GetAppDirectory() + kBrightFolder + kBrightFile;
}

// Ends with a usable record in every case: a missing file, a failing folder or text that does not
// parse leaves the defaults. The file is not written here.
void CWriteFieldImageWaveFilter::LoadPgBrightParamFromFileCache()
{
    const std::string path = BrightFilePath();
    bool exists = false;
    try {
        CreateDirectories(GetAppDirectory() + kBrightFolder);
        exists = IsPathExists(path);
    } catch (const std::exception& e) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageWaveFilter::LoadPgBrightParamFromFileCache %s FilePath:%s",
                                         e.what(), path.c_str());
    }
    STRUCT_BRIGHT_CONTRAST_PARAM record = BRIGHT_CONTRAST_FILE_DEFAULTS;
    if (exists) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        JsonObjectReader reader;
        if (!reader.Parse(text.str())) {
            std::cerr << "JSON 解析错误: " << " (LoadPgBrightParamFromFileCache " << text.str() << ")" << std::endl;
            CKernelLog::GetInstance()->Write(LOG_ERROR,
                                             "CWriteFieldImageWaveFilter::LoadPgBrightParamFromFileCache JSON Parse "
                                             "Failed! FilePath:%s",
                                             path.c_str());
        } else {
            // In a file that parses, a missing member becomes 0 and not its default. Larger
            // numbers wrap into 16 bits: 40000 is read as -25536.
            for (const BrightMember& m : kBrightMembers)
                record.*m.field = int16_t(uint16_t(uint64_t(reader.Integer(m.name).value_or(0)) & 0xFFFFu));
        }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_BrightContrastParam = record;
}

bool CWriteFieldImageWaveFilter::SavePgBrightParamToFileCache()
{
    const STRUCT_BRIGHT_CONTRAST_PARAM p = GetBrightContrastParam();
    PrettyJsonWriter w;
    for (const BrightMember& m : kBrightMembers)
        w.Integer(m.name, p.*m.field);
    const std::string text = w.Finish();
    const std::string path = BrightFilePath();
    try {
        CreateDirectories(GetAppDirectory() + kBrightFolder);
    } catch (...) {
        // Open below fails and reports it.
    }
    COutputFile out;
    // Each step runs only if the one before succeeded, so Commit is reached only after a complete
    // write.
    if (out.Open(path) && out.Write(text.data(), text.size()) && out.Commit())
        return true;
    CKernelLog::GetInstance()->Write(LOG_ERROR,
                                     "CWriteFieldImageWaveFilter::SavePgBrightParamToFileCache Write File Failed! "
                                     "FilePath:%s, Reason:%s",
                                     path.c_str(), out.GetError().c_str());
    return false;
}

// ---- dynamic focus and stigmator ----

std::string CWriteFieldImageWaveFilter::DynamicFocusText(const STRUCT_DYNAMIC_FOCUS_PARAM& p)
{
    CompactJsonWriter w;
    w.Unsigned("DynamicAstigX", p.DynamicAstigX);
    w.Unsigned("DynamicAstigY", p.DynamicAstigY);
    w.Unsigned("DynamicFocus", p.DynamicFocus);
    return w.Finish();
}

// The caller holds m_Mutex, so nothing called from here may take it; SaveDynamicFocusParam does
// not. Empty or unreadable text leaves the structure's own initial values. Whatever had to be
// filled in or limited is written back, so the next start reads a complete text.
void CWriteFieldImageWaveFilter::LoadDynamicFocusParamFromDBLocked()
{
    const std::string text = CConfigDao::GetInstance()->GetValue("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS");
    STRUCT_DYNAMIC_FOCUS_PARAM p;
    bool writeBack = false;
    if (text.empty()) {
        writeBack = true;
    } else {
        JsonObjectReader reader;
        if (!reader.Parse(text)) {
            CKernelLog::GetInstance()->Write(
                LOG_ERROR, "CWriteFieldImageWaveFilter::LoadDynamicFocusParamFromDB JSON Parse Failed! Json:%s",
                text.c_str());
            writeBack = true;
        } else {
            auto take = [&](const char* name, uint32_t& field) {
                const std::optional<uint64_t> v = reader.Unsigned(name);
                if (!v) {
                    field = kDynamicFiller;
                    writeBack = true;
                    return;
                }
                // Limited while still 64 bits wide; casting first could wrap a huge number into a
                // small one that looks valid.
                field = uint32_t(std::min<uint64_t>(*v, DYNAMIC_VALUE_MAX));
                writeBack = writeBack || *v > DYNAMIC_VALUE_MAX;
            };
            take("DynamicAstigX", p.DynamicAstigX);
            take("DynamicAstigY", p.DynamicAstigY);
            take("DynamicFocus", p.DynamicFocus);
        }
    }
    m_DynamicFocusParam = p;
    // Set even if the write-back below fails, so the database is read once per object.
    m_bDynamicFocusLoaded = true;
    if (writeBack)
        SaveDynamicFocusParam(p);
}

bool CWriteFieldImageWaveFilter::SaveDynamicFocusParam(const STRUCT_DYNAMIC_FOCUS_PARAM& param)
{
    return CConfigDao::GetInstance()->SetValue("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS", DynamicFocusText(param));
}

// The load happens under the lock, so two first callers cannot both do it; users of the other
// settings wait until the database has answered.
STRUCT_DYNAMIC_FOCUS_PARAM CWriteFieldImageWaveFilter::GetDynamicFocusParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bDynamicFocusLoaded)
        LoadDynamicFocusParamFromDBLocked();
    return m_DynamicFocusParam;
}

// True even with the network off, when both sends do nothing.
bool CWriteFieldImageWaveFilter::SendDynamicFocusParam()
{
    const STRUCT_DYNAMIC_FOCUS_PARAM p = GetDynamicFocusParam();
    SendDynamicFocus(p.DynamicFocus);
    SendDynamicStigmator(p.DynamicAstigX, p.DynamicAstigY);
    return true;
}

// Saves first: if the database refuses, memory and pattern generator keep the old focus. The
// stigmator values are carried along because the stored text holds all three.
bool CWriteFieldImageWaveFilter::SetDynamicFocusValue(uint32_t focus)
{
    STRUCT_DYNAMIC_FOCUS_PARAM next = GetDynamicFocusParam();
    next.DynamicFocus = std::min(focus, DYNAMIC_VALUE_MAX);
    if (!SaveDynamicFocusParam(next))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DynamicFocusParam = next;
    }
    SendDynamicFocus(next.DynamicFocus);
    return true;
}

// Same order as SetDynamicFocusValue, with the focus carried along unchanged.
bool CWriteFieldImageWaveFilter::SetDynamicStigmatorParam(uint32_t x, uint32_t y)
{
    STRUCT_DYNAMIC_FOCUS_PARAM next = GetDynamicFocusParam();
    next.DynamicAstigX = std::min(x, DYNAMIC_VALUE_MAX);
    next.DynamicAstigY = std::min(y, DYNAMIC_VALUE_MAX);
    if (!SaveDynamicFocusParam(next))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DynamicFocusParam = next;
    }
    SendDynamicStigmator(next.DynamicAstigX, next.DynamicAstigY);
    return true;
}

void CWriteFieldImageWaveFilter::SendDynamicFocus(uint32_t focus)
{
    if (!NetworkOn())
        return;
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = kSubDynamicFocus;
    // The filler has to go in first, since fill overwrites every parameter, including the value
    // set next.
    h.ParamArray.fill(kDynamicFiller);
    h.ParamArray[0] = std::min(focus, DYNAMIC_VALUE_MAX);
    m_pLink->AsynSendData(h);
}

void CWriteFieldImageWaveFilter::SendDynamicStigmator(uint32_t x, uint32_t y)
{
    if (!NetworkOn())
        return;
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = kSubDynamicStigmator;
    h.ParamArray.fill(kDynamicFiller);
    h.ParamArray[0] = std::min(x, DYNAMIC_VALUE_MAX);
    h.ParamArray[1] = std::min(y, DYNAMIC_VALUE_MAX);
    m_pLink->AsynSendData(h);
}

// ---- scan speeds ----

std::string CWriteFieldImageWaveFilter::ScanSpeedText(const STRUCT_SCAN_SPEED_PARAM& p)
{
    CompactJsonWriter w;
    w.Unsigned("Resolution", p.Resolution);
    w.Unsigned("SpeedLevel", p.SpeedLevel);
    // Names count from 1 and the arrays from 0, so index 0 is written as Speed1PointDelay and
    // Speed1LineDelay.
    for (int i = 0; i < 9; ++i) {
        const std::string level = "Speed" + std::to_string(i + 1);
        w.Unsigned((level + "PointDelay").c_str(), p.PointDelay[i]);
        w.Unsigned((level + "LineDelay").c_str(), p.LineDelay[i]);
    }
    return w.Finish();
}

STRUCT_SCAN_SPEED_PARAM CWriteFieldImageWaveFilter::GetScanSpeedParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ScanSpeedParam;
}

// Accepts resolutions from 2 to MaxResolution inclusive; a rejected set changes nothing. An
// accepted one is kept in memory, and the delays of its chosen level go to the system
// configuration. The database is written only by SaveScanSpeedParam.
bool CWriteFieldImageWaveFilter::SetScanSpeedParam(const STRUCT_SCAN_SPEED_PARAM& param)
{
    const uint16_t maxResolution = m_pConfig->GetBaseSetting()->MaxResolution;
    if (param.Resolution < 2 || param.Resolution > maxResolution) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageWaveFilter::SetScanSpeedParam Resolution Out Of Range! "
                                         "Resolution:%u, MaxResolution:%u",
                                         unsigned(param.Resolution), unsigned(maxResolution));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ScanSpeedParam = param;
    }
    // Levels count from 1, array entries from 0.
    const int level = ChosenLevel(param.SpeedLevel) - 1;
    m_pConfig->SetScanImageParam(param.Resolution, int32_t(param.PointDelay[level]), int32_t(param.LineDelay[level]));
    return true;
}

bool CWriteFieldImageWaveFilter::SaveScanSpeedParam()
{
    return CConfigDao::GetInstance()->SetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS", ScanSpeedText(GetScanSpeedParam()));
}

// ---- noise filter ----

STRUCT_NOISE_FILTER_PARAM CWriteFieldImageWaveFilter::GetNoiseFilterParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_NoiseFilterParam;
}

// Replaces the values in memory only; nothing is saved or sent.
void CWriteFieldImageWaveFilter::ApplyNoiseFilterParam(const STRUCT_NOISE_FILTER_PARAM& param)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_NoiseFilterParam = param;
}

}  // namespace Travine
