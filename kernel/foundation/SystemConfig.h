#pragma once
// CSystemConfig: the kernel's settings record. One process-wide instance holds the in-memory
// image of <program folder>/System/System.ini together with built-in drawing defaults that no
// file sets. Start-up creates it and fills it once (ReadSystemIni) before any manager starts;
// afterwards every kernel manager reads its parts through the getters, without a lock. Nothing
// is written back to the file.
//
// Member initialisers are the built-in values (what the record holds before the file is read).
// A key missing from the file (or a missing file) takes the key's reader default, which may
// differ from the built-in one; the comments give the section and the reader default.
//
// Fields changed at run time while other threads read them are atomic: the beam-blanker switch
// and SEMExtern, which the pattern-generator dispatch thread stores from replies. The grid
// switches and the scan parameters are changed on the GUI thread only.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

constexpr int LAYER_STYLE_COUNT = 64;

// Sections Log, ServerInfo, SendLimit, USBInfo, STYLE, ScanImage, BeamControl, Workstage,
// ExposureInfo.
struct BaseConfig {
    uint16_t LogLevel = 1;                       // [Log], default 1
    bool ExposureGraphicDataLogEnable = false;   // [Log], on only when 1
    std::string IP;                              // [ServerInfo], at most 15 characters, default ""
    uint16_t Port = 0;                           // [ServerInfo], default 0
    bool OpenNetworkModel = false;               // [ServerInfo], on only when 1
    int32_t MaxSendCount = 10;                   // [SendLimit], default 10
    std::string Name;                            // [USBInfo], at most 255 characters, default ""
    bool OpenUSBModel = false;                   // [USBInfo], on only when 1
    std::string CssFileName;                     // [STYLE], default "default"
    int32_t MarkAdjustType = 0;                  // [ScanImage], default 1
    uint16_t PositionX = 0x7FFF;                 // [BeamControl], default 32767
    uint16_t PositionY = 0x7FFF;                 // [BeamControl], default 32767
    int32_t MFPositionX = 0x7FFFF;               // [BeamControl], default 524287
    int32_t MFPositionY = 0x7FFFF;               // [BeamControl], default 524287
    bool HorizontalReverse = false;              // [BeamControl], on when not 0
    bool VerticalReverse = false;                // [BeamControl], on when not 0
    bool MFHorizontalReverse = false;            // [BeamControl], on when not 0
    bool MFVerticalReverse = false;              // [BeamControl], on when not 0
    bool LineMode = true;                        // [ScanImage], on when not 0, default on
    uint16_t Resolution = 512;                   // [ScanImage], default 512
    int32_t PointDelay = 20000;                  // [ScanImage], default 20000
    uint16_t PointSampleTime = 1;                // [ScanImage], default 1
    int32_t LineDelay = 100000;                  // [ScanImage], default 100000
    // [ScanImage], default 4096: the largest resolution N of any image (lines and values per
    // line), the limit of the simulator's pattern generator.
    uint16_t MaxResolution = 4096;
    double GreyScaleFactor = 1.0;                // [ScanImage] key ADCBit: 1, 2, 3 = 12, 14, 16 bits
    bool WhiteBlackSwitch = false;               // [ScanImage], on only when 1
    bool OpenWorkstageModel = false;             // [Workstage], on only when 1
    bool SavePositionEnable = false;             // [Workstage], on only when 1
    bool SaveExposurePositionEnable = false;     // [Workstage], on only when 1
    int32_t Type = 0;                            // [Workstage] stage driver: 1 PPX50, 2 KDT105, 3 ACS, 4 RPC
    double MaxFTValue = 0.0;                     // [Workstage], default 200.0
    double MinFTValue = 0.0;                     // [Workstage], default -200.0
    std::string TechnologyFile;                  // [ExposureInfo], default "default"
    bool OpenExposureModel = false;              // [ExposureInfo], on only when 1
};

// How long the exposure and the stage display wait on a machine that does not answer, in
// milliseconds. A missing key gives the value below; a value that is no whole number of
// milliseconds from the key's least value (second column) to 86400000 (a day) is refused,
// noted among the refused settings, and the value below is used, so no slip of the pen turns
// a bound off.
struct MachineWaitConfig {
    static constexpr uint32_t MAX_TIME = 86400000;
    // [ExposureInfo], least 1000: a field step still moving (or with no position read since it
    // stood) after its distance over its speed plus this margin ends the job.
    uint32_t StageMoveMarginTime = 60000;
    // [ExposureInfo], least 1000: a pattern generator that owes answers and sends none for this
    // long ends the job.
    uint32_t PGSilenceTime = 180000;
    // [ExposureInfo], least 100: a stage standing outside tolerance after it stopped for this
    // long ends the job.
    uint32_t OffTargetWaitTime = 2000;
    // [Workstage], least 1000: a stage controller that has answered none of its polls for this
    // long is shown as not answering.
    uint32_t StageSilenceTime = 5000;
};

// Drawing defaults of the display buffer and painters (not in the file).
struct DrawStyleConfig {
    uint32_t BackgroundColor = 0xFFFFFFFF;  // ARGB, opaque white
    double DefaultLineWidth = 3.0;
};

// Pick command settings (not in the file).
struct PickConfig {
    int32_t PickAperture = 8;
    int32_t PickFilter = -1;  // entity-type mask; -1 lets every type through
};

// Grid of the editor (not in the file); the switches are set by the settings facade.
struct GridConfig {
    bool AttachGridPoint = true;
    double GridPointValue = 10.0;
    uint32_t GridPointColor = 0xFF000000;
    bool ShowGridPoint = true;
    double GridLineValueX = 100.0;
    double GridLineValueY = 100.0;
    uint32_t GridLineColor = 0xFF808080;
    bool ShowGridLine = true;
};

// Whether the display draws the direction lines of the synchronised image (not in the file).
struct SyncImageAxisConfig {
    bool ShowSyncImageAxis = true;
};

// Default fill colour (ARGB) and GDI+ hatch style of a new layer, by layer ID 0..63. Readers
// index with the ID masked to its low 6 bits.
struct LayerStyleConfig {
    std::array<uint32_t, LAYER_STYLE_COUNT> LayerFillColor;
    std::array<int32_t, LAYER_STYLE_COUNT> LayerFillStyle;  // ID modulo 53
    LayerStyleConfig();
};

// [BeamControl] and [SEM]. The two switches are updated from pattern-generator replies.
struct BeamBlankerConfig {
    std::atomic<bool> BeamBlankerSwitch{false};  // on when not 0
    uint16_t BeamBlankerOpenDelayTime = 0;
    uint16_t BeamBlankerCloseDelayTime = 0;
    std::atomic<bool> SEMExtern{false};          // [SEM], on when not 0
};

// [PPX50]: the serial stage controller. Keys that begin with a digit are named with the digit
// last: key "1PID" is PID1.
struct PPX50Config {
    bool OpenModel = false;
    uint16_t COM = 0;
    std::string Device;                        // serial device path; when set it wins over COM
    int32_t BaudRate = 38400;
    std::string VER = "PPX - 50.X3 v1.4.55";   // at most 259 characters, default "PPX-50.X3 v1.4.55"
    uint16_t XAxisNo = 0;                      // default 1
    uint16_t YAxisNo = 0;                      // default 2
    double AMX = 500.0;
    double TLN = -14.0;
    double TLP = 14.0;
    uint16_t FBK = 3;
    std::string PID1 = "0.500, 0.000, 0.000";  // key 1PID, default "0.500,0.000,0.000"
    std::string PID2 = "0.500, 0.000, 0.000";  // key 2PID, default "0.500,0.000,0.000"
    double ACC = 100.0;
    double VEL = 2.0;
    double DEC = 100.0;
    uint16_t EPL1 = 0;                         // key 1EPL
    uint16_t EPL2 = 0;                         // key 2EPL
    uint16_t MPL1 = 0;                         // key 1MPL
    uint16_t MPL2 = 0;                         // key 2MPL
    int32_t SendDelay = 5;
    int32_t PosDelay = 1000;                   // read as a number, truncated toward zero
    double PosMaxLimit = 25.0;
    double PosMinLimit = -25.0;
    bool IsShowQueryCmd = true;                // on when not 0, default on
};

// [KDT105]: the Galil controller with its stage. The two-letter texts are controller parameters
// sent as they stand.
struct KDT105Config {
    bool OpenModel = false;
    std::string IP;
    uint16_t DL = 200;
    std::string AC, DC, SP;
    bool NeedInit = false;
    std::string KP, KI, KD, K1, K2, K3, IL, ZP, ZN, FN, FC, FV, DS, DB, TL, ER, MT, CE, CN, TM, OE, CP;
    int32_t SendDelay = 0;       // default 5
    int32_t PosDelay = 0;        // default 1000, truncated toward zero
    double PosMaxLimit = 0.0;    // default 25.0
    double PosMinLimit = 0.0;    // default -25.0
    bool IsShowQueryCmd = false; // default on
};

// [ACSPL]: the ACS SPiiPlus controller. IP stays empty until configured, so nothing connects to
// a guessed address.
struct ACSPLConfig {
    bool OpenModel = false;
    std::string IP;              // default ""
    uint16_t Port = 0;           // default 701
    int32_t ConnectTimeout = 0;  // default 10000
    int32_t ReconnDelayTime = 0; // default 3000
    int32_t Requestimeout = 0;   // default 3000 (the key is spelled so)
    int32_t Velocity = 0;        // default 500
    int32_t SendDelay = 0;       // default 5
    int32_t PosDelay = 0;        // default 1000, truncated toward zero
    double PosMaxLimit = 0.0;    // default 25.0
    double PosMinLimit = 0.0;    // default -25.0
    bool IsShowQueryCmd = false; // default off
};

// [LBC]: beam-position compensation.
struct LBCConfig {
    bool LBCEnable = false;
    double TL = 0.0;
    double TR = 0.0;
    double LbcRange = 0.0;
    bool HorizontalReverse = false;
    bool VerticalReverse = false;
    bool XYAxisExchange = false;
    bool XAxisMoveReverse = false;
    bool YAxisMoveReverse = false;
    double Vs = 0.0;  // default 5.0
    double Vm = 0.0;  // default 5.0
    double Vc = 0.0;  // default 1.0
};

// Bounds of the imaging side. The values are kept as read; each user checks its own range,
// logs a value outside it and keeps the value below.
struct ImagingLimitsConfig {
    // [CoordinateAdjust] ScaleTolerance, percent, above 0 and at most 10: the largest scale
    // error of a three-point solve's axes.
    double ScaleTolerancePercent = 1.0;
    // [CoordinateAdjust] SkewTolerance, degrees, above 0 and at most 5: the largest deviation of
    // a three-point solve's axes from a right angle.
    double SkewToleranceDegrees = 1.0;
    // [CoordinateAdjust] AngleMarkMinDistance, stage units (mm), above 0: angle marks closer
    // than this give no usable direction.
    double AngleMarkMinDistance = 1.0;
    // [Nonlinear] MaxGridValue, above 0: the largest magnitude of a grid value sent.
    double NonlinearMaxGridValue = 65535.0;
    // [ScanImage] LineTimeout, milliseconds, least 1000: a scan that receives no line for this
    // long has failed.
    uint32_t ScanLineTimeout = 30000;
};

class CSystemConfig {
public:
    // The process-wide record, created with built-in values on the first call; never destroyed,
    // so code running during process exit may still read it.
    static CSystemConfig* GetInstance();

    // A separate record with built-in values (tests and tools); the kernel uses GetInstance.
    CSystemConfig() = default;
    CSystemConfig(const CSystemConfig&) = delete;
    CSystemConfig& operator=(const CSystemConfig&) = delete;

    // Fills the record from <appDirectory>/System/System.ini; appDirectory ends with a separator.
    // A missing or unreadable file is no error: every key takes its reader default.
    void ReadSystemIni(const std::string& appDirectory);

    // The settings the last ReadSystemIni refused, one log line each ("CSystemConfig::ReadSystemIni
    // [Section] Key=value refused ..."), and their writing to the kernel log as warnings (start-up
    // writes them once the log is open).
    const std::vector<std::string>& GetRefusedSettings() const { return m_refused; }
    void LogRefusedSettings() const;

    // Sets the scan parameters in memory (the user picked a scan speed). Always true.
    bool SetScanImageParam(uint16_t resolution, int32_t pointDelay, int32_t lineDelay);

    BaseConfig* GetBaseSetting() { return &m_base; }
    DrawStyleConfig* GetDisplaySetting() { return &m_drawStyle; }
    PickConfig* GetPickSetting() { return &m_pick; }
    GridConfig* GetGridSetting() { return &m_grid; }
    SyncImageAxisConfig* GetSyncImageAxisSetting() { return &m_syncImageAxis; }
    LayerStyleConfig* GetLayerColorSetting() { return &m_layerStyle; }
    BeamBlankerConfig* GetBeamBlankerSetting() { return &m_beamBlanker; }
    PPX50Config* GetPPX50Setting() { return &m_ppx50; }
    KDT105Config* GetKDT105Setting() { return &m_kdt105; }
    ACSPLConfig* GetACSPLSetting() { return &m_acspl; }
    LBCConfig* GetLBCSetting() { return &m_lbc; }
    MachineWaitConfig* GetMachineWaitSetting() { return &m_machineWait; }
    ImagingLimitsConfig* GetImagingLimitsSetting() { return &m_imagingLimits; }

private:
    BaseConfig m_base;
    DrawStyleConfig m_drawStyle;
    PickConfig m_pick;
    GridConfig m_grid;
    SyncImageAxisConfig m_syncImageAxis;
    LayerStyleConfig m_layerStyle;
    BeamBlankerConfig m_beamBlanker;
    PPX50Config m_ppx50;
    KDT105Config m_kdt105;
    ACSPLConfig m_acspl;
    LBCConfig m_lbc;
    MachineWaitConfig m_machineWait;
    ImagingLimitsConfig m_imagingLimits;
    std::vector<std::string> m_refused;
};

}  // namespace Travine
