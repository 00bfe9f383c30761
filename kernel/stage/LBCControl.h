#pragma once
// LBCControl: the coupling of the stage to the pattern generator's beam-position compensation
// (LBC). It sends the target position as DAC values, the correction matrix, the switch and the
// reset (Cmd 0x6203), and keeps the stage state cache supplied with the LBC-measured position,
// which its thread asks for every 300 ms while the cache's busy flag is set and the link's send
// queue is empty. Replies (Cmd 0x6306) arrive on the link's dispatch thread.
//
// [LBC] TL is the scale (DAC counts per micrometre). While it is not above 0 or not finite
// nothing is converted: position replies are dropped with a log line, and SendLBCParam and
// ApplyLbcParam send nothing and fail.
//
// The destructor unregisters from the link and joins the thread.

#include "exposure/PGNetworkEvent.h"
#include "foundation/KernelEvent.h"
#include "stage/StageControlInfoCache.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Travine {

class CPGNetwork;
class CScanFieldAdjustInfo;
class CStageControlMgr;
class CSystemConfig;

class LBCControl : public IPGNetworkEvent, public IStageLbcLoop {
public:
    static constexpr uint32_t DEFAULT_POLL_MS = 300;

    // The process-wide loop over the process-wide settings, link and manager.
    static LBCControl& GetInstance();

    // A loop over the given settings, link and manager (tests); all must outlive it.
    LBCControl(CSystemConfig* config, CPGNetwork* link, CStageControlMgr* mgr);
    ~LBCControl() override;
    LBCControl(const LBCControl&) = delete;
    LBCControl& operator=(const LBCControl&) = delete;

    // The poll interval of the thread; set before Start.
    void SetPollInterval(uint32_t ms) { m_uiPollMs = ms; }
    // The scan-field adjustment whose beam gains ApplyLbcParam and GetAdjustParamFromMarks use;
    // by default the process-wide one's.
    void SetScanFieldAdjustInfo(CScanFieldAdjustInfo* info) { m_pScanInfo = info; }
    // Unregisters and ends the thread; Start does not run it again afterwards.
    void Stop();
    // Unregisters and ends the thread (also one that ended itself with LBC off); the next Start
    // runs it again. The kernel's UnInit, before the settings are read anew.
    void Halt();

    bool Start() override;
    bool SetLbcOpen(bool on) override;
    bool QueryLbcPosition() override;
    bool SendLBCParam(double x, double y) override;
    bool HasValidScale() const override;
    bool QueryLbcStatus();
    bool LbcReset();
    bool ApplyLbcParam(double rotU, double gainA, double rotV, double gainB);
    bool GetAdjustParamFromMarks();
    int GetOriginFromMarks();

    void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result) override;

    // The correction matrix of ApplyLbcParam (row-major M00, M01, M10, M11), or false when it
    // cannot be formed; reachable for tests.
    bool ComputeLbcMatrix(double rotU, double gainA, double rotV, double gainB, double m[4]);

private:
    bool SendFrame(uint32_t subCmd, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0);
    void Run();
    void EndThread();  // under m_startMutex
    CStageControlInfoCache* Cache();
    CScanFieldAdjustInfo* ScanInfo();

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    CStageControlMgr* m_pMgr;
    CScanFieldAdjustInfo* m_pScanInfo = nullptr;
    std::atomic<uint32_t> m_uiPollMs{DEFAULT_POLL_MS};
    // A position dropped for want of a scale is a warning once, until a position is taken.
    std::atomic<bool> m_bScaleMissReported{false};

    std::mutex m_startMutex;
    std::atomic<bool> m_bRunning{false};
    bool m_bStopped = false;
    CKernelEvent m_stopEvent;
    std::thread m_thread;
};

}  // namespace Travine
