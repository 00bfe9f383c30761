#pragma once
// CExposureControl: the exposure control of the kernel. It keeps the exposure parameters,
// progress and statistics (ExposureControlInfo.h), sends the loop-exposure parameters and the
// arbitrary-curve exposure to the pattern generator, relays the EDF conversion's news to the
// user interface, and listens to the generator's exposure replies (Cmd 0x6301).
//
// Frames are sent only while the online flag is set, which Init reads from
// [ExposureInfo] OpenExposureModel; before Init the control is offline.
//
// Threads: the facade's calls come from the GUI thread; replies arrive on the link's dispatch
// thread (CommonResponse, and through it the arbitrary-curve listener). Listeners are called
// on the thread that raised the event and must hand their work to their own thread.

#include "exposure/ExposureControlInfo.h"
#include "exposure/PGFrame.h"
#include "exposure/PGNetworkEvent.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Travine {

class CPGNetwork;
class CScanFieldAdjust;
class CSystemConfig;

// News of the exposure control for the user interface.
class ITravineExposureUIEvent {
public:
    virtual ~ITravineExposureUIEvent() = default;
    // The parameters changed (a mark-field file was read, a field size was updated).
    virtual void ExposureUIParamUpdateEvent() {}
    // The conversion to EDF finished.
    virtual void TRV2EDFOverEvent() {}
    // A UTF-8 message for the user.
    virtual void ExposureTipEvent(const std::string& tip) { (void)tip; }
    virtual void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex,
                                       int32_t elementNum, int32_t elementIndex, int16_t colNum, int16_t rowNum,
                                       int16_t currentRow, int16_t currentCol)
    {
        (void)fileNum, (void)fileIndex, (void)txNum, (void)txIndex, (void)elementNum, (void)elementIndex;
        (void)colNum, (void)rowNum, (void)currentRow, (void)currentCol;
    }
    virtual void ExposureFieldChangeEvent(int a, int b, int c, int d) { (void)a, (void)b, (void)c, (void)d; }
    // Progress of an EDF export.
    virtual void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                                   bool allStatistics, int percent, int current, int maximum)
    {
        (void)progress, (void)sub, (void)subFlag, (void)allStatistics, (void)percent, (void)current, (void)maximum;
    }
};

// Answers of the pattern generator to arbitrary-curve frames, on the link's dispatch thread.
class ITravineArbtraExposureUIEvent {
public:
    virtual ~ITravineArbtraExposureUIEvent() = default;
    // succeed: the answer reports success; currentFrame: the value the answer carries.
    virtual void ArbtraExposureOverEvent(bool succeed, int currentFrame) { (void)succeed, (void)currentFrame; }
};

// The "exposure param" frame (0x6200/0xA010) of a loop record: P0-P2 its dwell time x 1e6,
// P3-P4 its step in DAC steps, P5-P7 its dose value; integers cut to their low 16 bits.
InFrameHeader BuildLoopExposureParamFrame(const ExposureLoopInfo& loop);

class CExposureControl : public IPGNetworkEvent {
public:
    // Largest number of points in one arbitrary-curve frame (the frame must fit the link's
    // 16 MiB limit).
    static constexpr int32_t MAX_ARBTRA_POINTS_PER_FRAME = int32_t((PG_MAX_FRAME_SIZE - PG_FRAME_HEADER_SIZE) / 8);

    // The process-wide exposure control over the process-wide settings, link and scan-field
    // adjustment.
    static CExposureControl* GetInstance();

    // An exposure control over the given objects (tests); they must outlive it.
    CExposureControl(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust);
    ~CExposureControl() override;  // unregisters from the link
    CExposureControl(const CExposureControl&) = delete;
    CExposureControl& operator=(const CExposureControl&) = delete;

    // Reads the online flag and registers with the link for the exposure replies (0x6301 with
    // 0xA011..0xA018, 0xA021, 0xA022, 0xA020). True.
    bool Init();
    bool IsOnline() const { return m_bOnline.load(); }

    // Replace the listeners (null removes them).
    void SetExposureUIEvent(std::shared_ptr<ITravineExposureUIEvent> listener);
    void SetArbtraExposureUIEvent(std::shared_ptr<ITravineArbtraExposureUIEvent> listener);

    // Sends the stored loop record as "exposure param". True at once offline; false, with an
    // error line, when its step in DAC steps is 0; otherwise the result of the queueing.
    bool InitExposureParam();
    // Stores a record without checks (a mark-field file was read) and tells the listener.
    void SetExposureControlInfo(const ExposureControlInfo& info);
    // The field-size update of that kind (main when the low byte is non-zero), then tells the
    // listener.
    void UpdateWriteFieldSize(uint32_t kind);
    // Relays for the EDF conversion: passed on to the listener when one is set.
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum);
    void TRV2EDFOverEvent();

    // Sends a point file as arbitrary-curve frames of pointsPerFrame points (Cmd 0x6200, SubCmd
    // 0xA022), on the calling thread. The file: header lines up to the first line that begins
    // with "----", then data lines "x y t" (decimal 32-bit integers, blank-separated, further
    // fields ignored); malformed data lines are skipped. The frame count and the total bytes
    // come from the points read; a totalPoints that differs is logged. False when an exposure
    // runs, pointsPerFrame is outside 1..MAX_ARBTRA_POINTS_PER_FRAME, or the file cannot be
    // read; true after the whole file was read (offline nothing is sent).
    bool ArbtraExposure(const std::string& filePath, int32_t pointsPerFrame, int32_t totalPoints);

    // Replies of the pattern generator (dispatch thread).
    void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result) override;

    CExposureControlInfo& GetExposureControlInfo() { return m_info; }
    CExposureProgressInfo& GetExposureProgressInfo() { return m_progress; }
    CExposureStatistics& GetExposureStatistics() { return m_statistics; }

private:
    std::shared_ptr<ITravineExposureUIEvent> UIListener() const;
    std::shared_ptr<ITravineArbtraExposureUIEvent> ArbtraListener() const;

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bRegistered{false};
    CExposureControlInfo m_info;
    CExposureProgressInfo m_progress;
    CExposureStatistics m_statistics;
    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineExposureUIEvent> m_uiListener;
    std::shared_ptr<ITravineArbtraExposureUIEvent> m_arbtraListener;
};

}  // namespace Travine
