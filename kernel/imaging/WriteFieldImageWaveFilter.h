#pragma once
// CWriteFieldImageWaveFilter: the imaging settings that belong to no single image.
//  - Scan speeds: the image resolution and nine speed levels (point delay, line delay), one in
//    use; choosing one puts its delays into the settings record, where new images take them.
//    Stored in t_config ("TRV", "SCAN", "SCAN_SPEED_PARAMS") only when saved; every run starts
//    from the built-in values.
//  - Dynamic focus and stigmator: t_config ("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS"),
//    read on first use, sent to the pattern generator.
//  - Brightness and contrast: a digital pair (B, K) applied to every grey value the pattern
//    generator returns, and analog values of its two ADC channels, which are sent to it; all
//    seven kept in <program folder>/Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json.
//  - Noise-filter values of the image-adjust window, in memory only.
//
// One mutex guards the records; database access and frame sends happen outside it except for
// the first load of the focus values. ApplyBrightContrast takes no lock: the link's dispatch
// thread calls it for every received value with a B and K it fetched once per reply.
// Frames are queued only while [ServerInfo] OpenNetworkModel is on.

#include <cstdint>
#include <mutex>
#include <string>

namespace Travine {

class CPGNetwork;
class CSystemConfig;

struct STRUCT_BRIGHT_CONTRAST_PARAM {
    int16_t m_sRight = 0;       // digital brightness B, -127..127 from the interface
    int16_t m_sContrast = 0;    // digital contrast K, same range
    int16_t m_sRedFactor = 0;   // sent as 5 - value
    int16_t m_sZoomADC1 = 0;    // analog contrast of ADC channel 1, 0..100, 50 neutral
    int16_t m_sBrightADC1 = 0;  // analog brightness of ADC channel 1, 0..100
    int16_t m_sZoomADC2 = 0;
    int16_t m_sBrightADC2 = 0;
};

// The values taken when the brightness file is missing (or unreadable).
constexpr STRUCT_BRIGHT_CONTRAST_PARAM BRIGHT_CONTRAST_FILE_DEFAULTS{0, 0, 4, 50, 50, 50, 50};

struct STRUCT_SCAN_SPEED_PARAM {
    uint16_t Resolution = 512;  // values per line and lines
    uint8_t SpeedLevel = 1;     // 0-based index of the level in use; 8 and above: level 9
    // Point and line delay of levels 1 to 9, in the units of [ScanImage] PointDelay, LineDelay.
    uint32_t PointDelay[9] = {2500, 5000, 10000, 10000, 10000, 10000, 10000, 10000, 10000};
    uint32_t LineDelay[9] = {40000, 80000, 150000, 150000, 150000, 150000, 150000, 150000, 150000};
};

struct STRUCT_DYNAMIC_FOCUS_PARAM {
    uint32_t DynamicAstigX = 32767;  // 0..65535
    uint32_t DynamicAstigY = 32767;
    uint32_t DynamicFocus = 32767;
};

struct STRUCT_NOISE_FILTER_PARAM {
    double m_dbCenterFrequency = 0.0;
    double m_dbNoiseBandwidth = 0.0;
    int32_t m_iFilterOrder = 4;
};

class CWriteFieldImageWaveFilter {
public:
    static constexpr uint32_t DYNAMIC_VALUE_MAX = 65535;

    // The process-wide object over the process-wide settings and link; the first call reads
    // the brightness file.
    static CWriteFieldImageWaveFilter* GetInstance();
    // An object over the given settings and link (tests); both must outlive it. Reads the
    // brightness file under GetAppDirectory().
    CWriteFieldImageWaveFilter(CSystemConfig* config, CPGNetwork* link);
    CWriteFieldImageWaveFilter(const CWriteFieldImageWaveFilter&) = delete;
    CWriteFieldImageWaveFilter& operator=(const CWriteFieldImageWaveFilter&) = delete;

    STRUCT_BRIGHT_CONTRAST_PARAM GetBrightContrastParam();
    // Stores the record and writes the file.
    void SetBrightContrastParam(const STRUCT_BRIGHT_CONTRAST_PARAM& param);
    // The brightness and contrast transform of one grey value, in place: the value times the
    // grey scale factor of the settings, then contrast K and brightness B, the result 0..255.
    // Sums and products are taken wide and saturate at 0 and 255.
    void ApplyBrightContrast(int16_t brightness, int16_t contrast, uint16_t& value) const;
    // Queues the analog values (0x6201 / 0xA054).
    void SendBrightContrastParam();
    void LoadPgBrightParamFromFileCache();
    // Writes the record through a temporary file and a rename, creating the folder; false,
    // with a log line, when that fails (the old file stays).
    bool SavePgBrightParamToFileCache();

    STRUCT_DYNAMIC_FOCUS_PARAM GetDynamicFocusParam();
    // Queues the focus (0x6200 / 0xC008) and the stigmator (0x6200 / 0xC009) frames. True.
    bool SendDynamicFocusParam();
    // Stores min(value, 65535) in the database, then in memory, then sends it; false (nothing
    // stored or sent) when the database write fails.
    bool SetDynamicFocusValue(uint32_t focus);
    bool SetDynamicStigmatorParam(uint32_t x, uint32_t y);
    bool SaveDynamicFocusParam(const STRUCT_DYNAMIC_FOCUS_PARAM& param);
    void SendDynamicFocus(uint32_t focus);
    void SendDynamicStigmator(uint32_t x, uint32_t y);

    STRUCT_SCAN_SPEED_PARAM GetScanSpeedParam();
    // Stores the record and hands the chosen level's delays and the resolution to the
    // settings record. False (nothing stored) for a resolution below 2 or above
    // [ScanImage] MaxResolution.
    bool SetScanSpeedParam(const STRUCT_SCAN_SPEED_PARAM& param);
    bool SaveScanSpeedParam();

    STRUCT_NOISE_FILTER_PARAM GetNoiseFilterParam();
    void ApplyNoiseFilterParam(const STRUCT_NOISE_FILTER_PARAM& param);

    // The texts stored in t_config.
    static std::string ScanSpeedText(const STRUCT_SCAN_SPEED_PARAM& param);
    static std::string DynamicFocusText(const STRUCT_DYNAMIC_FOCUS_PARAM& param);
    // The level (1 to 9) that SpeedLevel chooses.
    static int ChosenLevel(uint8_t speedLevel) { return speedLevel >= 8 ? 9 : speedLevel + 1; }

private:
    // Runs with m_mutex held.
    void LoadDynamicFocusParamFromDBLocked();
    std::string BrightFilePath() const;
    bool NetworkOn() const;

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;

    std::mutex m_Mutex;
    STRUCT_BRIGHT_CONTRAST_PARAM m_BrightContrastParam;
    STRUCT_SCAN_SPEED_PARAM m_ScanSpeedParam;
    STRUCT_DYNAMIC_FOCUS_PARAM m_DynamicFocusParam;
    bool m_bDynamicFocusLoaded = false;
    STRUCT_NOISE_FILTER_PARAM m_NoiseFilterParam;
};

}  // namespace Travine
