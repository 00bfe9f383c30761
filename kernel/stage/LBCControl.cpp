/*
 * Runs the LBC loop over the pattern generator link. A polling thread asks for the position while
 * the cache's stage busy flag is set, and the answers come back through CommonResponse, which
 * scales them by TL into the stage cache. In the other direction, SendLBCParam turns a target into
 * DAC counts with the same TL, and ApplyLbcParam sends a correction matrix built from beam, stage
 * and LBC settings. The two mark methods only rewrite the LBC settings held in the cache. Start
 * must register for replies before polling begins, and the start mutex keeps Start, Halt and Stop
 * from overlapping.
 */
#include "stage/LBCControl.h"

#include "Common/Log/KernelLog.h"
#include "exposure/MarkFieldMgr.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/FormatHexValue.h"
#include "foundation/SystemConfig.h"
#include "foundation/TruncToInt64.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace Travine {
namespace {

constexpr uint16_t kCmdLbc = 0x6203;
// Replies carry their own command code but reuse the sub-codes of the requests, so the set below
// serves for sending, registering and dispatching alike.
constexpr uint16_t kCmdLbcReply = 0x6306;
constexpr uint16_t kSubFieldAdjust = 0xC025;
constexpr uint16_t kSubParam = 0xC026;
constexpr uint16_t kSubSwitch = 0xC027;
constexpr uint16_t kSubPosition = 0xC028;
constexpr uint16_t kSubReset = 0xC029;
constexpr uint16_t kSubStatus = 0xC030;
constexpr double kPi = 3.141592653589793;

double Rad(double degrees)
{
    return degrees * kPi / 180.0;
}

// Truncation toward zero into 32 bits; values beyond saturate, NaN gives 0.
int32_t TruncToInt32(double v)
{
    // The tests must come before the cast: converting NaN or an out-of-range double to int32_t is
    // undefined in C++.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(std::trunc(v));
}

uint32_t FloatBits(double v)
{
    const float f = float(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The beam-gain quantisation of the pattern generator: the low 16 bits of the DAC word.
uint16_t QuantiseGain(double g)
{
    // Maps -1.2..1.2 onto 0..65535: a gain of 1 gives 60074 and 0 gives 32768. Gains outside that
    // span wrap through the mask instead of saturating.
    return uint16_t(uint64_t(TruncToInt64((g + 1.2) / 2.40001 * 65535.0 + 1.0 - 0.001)) & 0xFFFFu);
}

struct M2 {
    double a, b, c, d;  // [[a, b], [c, d]]
};

// Plain row-by-column product x * y. The order of the operands matters to the callers.
M2 Mul(const M2& x, const M2& y)
{
    return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}

}  // namespace

LBCControl& LBCControl::GetInstance()
{
    // The manager is made first, so it outlives the loop's thread at process exit.
    CStageControlMgr* mgr = CStageControlMgr::GetInstance();
    static LBCControl instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance(), mgr);
    return instance;
}

LBCControl::LBCControl(CSystemConfig* config, CPGNetwork* link, CStageControlMgr* mgr)
    : m_pConfig(config), m_pLink(link), m_pMgr(mgr)
{
}

LBCControl::~LBCControl()
{
    Stop();
}

// Final: once m_bStopped is set, Start no longer launches a thread. Use Halt when the loop is to
// be started again.
void LBCControl::Stop()
{
    std::lock_guard<std::mutex> lock(m_startMutex);
    m_bStopped = true;
    EndThread();
}

void LBCControl::Halt()
{
    std::lock_guard<std::mutex> lock(m_startMutex);
    EndThread();
}

// Call with m_startMutex held and never from the polling thread, which would then join itself. The
// event is reset only after the join, so the old thread cannot miss it and a thread started later
// does not end at once.
void LBCControl::EndThread()
{
    m_pLink->UnregisterNetworkEvent(this);
    m_stopEvent.Set();
    if (m_thread.joinable())
        m_thread.join();
    m_bRunning = false;
    m_stopEvent.Reset();
}

// Returns true as well when the loop already runs or was stopped for good, so true does not prove
// that a thread was launched.
bool LBCControl::Start()
{
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_bRunning.load() || m_bStopped)
        return true;
    std::vector<PGNetworkEventKey> keys;
    for (uint16_t sub : {kSubFieldAdjust, kSubParam, kSubSwitch, kSubPosition, kSubReset, kSubStatus})
        keys.push_back({kCmdLbcReply, sub});
    // Registered ahead of the thread, so the answer to the first poll already has a receiver.
    m_pLink->RegisterNetworkEvent(this, keys);
    m_bRunning = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void LBCControl::Run()
{
    // Wait doubles as the poll delay: a timeout leads to another pass, a set event ends the loop.
    // The period is read again on each pass, so a change takes effect from the next wait.
    while (!m_stopEvent.Wait(m_uiPollMs.load())) {
        if (!m_pConfig->GetLBCSetting()->LBCEnable)
            break;  // m_bRunning stays set: the loop runs again only after Halt and Start
        CStageControlInfoCache* cache = Cache();
        // Skipping a pass while the link still has something to send keeps position queries from
        // piling up behind slower traffic.
        if (cache && cache->GetStageBusyFlag() && !m_pLink->HasPendingSend())
            QueryLbcPosition();
    }
}

// May be null, without a manager or before the cache exists, so callers test the result each time.
CStageControlInfoCache* LBCControl::Cache()
{
    return m_pMgr ? m_pMgr->GetExistingInfoCache() : nullptr;
}

CScanFieldAdjustInfo* LBCControl::ScanInfo()
{
    // An explicitly set scan info takes precedence over the shared scan field instance.
    if (m_pScanInfo)
        return m_pScanInfo;
    return &CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo();
}

// TL is a divisor in the matrix and in the position replies, so zero, negative, infinite and NaN
// values are all refused here.
bool LBCControl::HasValidScale() const
{
    const double tl = m_pConfig->GetLBCSetting()->TL;
    return std::isfinite(tl) && tl > 0.0;
}

bool LBCControl::SendFrame(uint32_t subCmd, uint32_t p0, uint32_t p1, uint32_t p2)
{
    InFrameHeader h;
    h.Cmd = kCmdLbc;
    h.SubCmd = subCmd;
    h.ParamArray[0] = p0;
    h.ParamArray[1] = p1;
    h.ParamArray[2] = p2;
    return m_pLink->AsynSendData(h);
}

bool LBCControl::SetLbcOpen(bool on)
{
    return SendFrame(kSubSwitch, on ? 0xB002u : 0xB003u);
}

bool LBCControl::QueryLbcPosition()
{
    return SendFrame(kSubPosition);
}

bool LBCControl::QueryLbcStatus()
{
    return SendFrame(kSubStatus);
}

bool LBCControl::LbcReset()
{
    return SendFrame(kSubReset);
}

bool LBCControl::SendLBCParam(double x, double y)
{
    const double tl = m_pConfig->GetLBCSetting()->TL;
    if (!HasValidScale() || !std::isfinite(x) || !std::isfinite(y)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "LBCControl::SendLBCParam refused: TL:%f, Target:[%f, %f]", tl, x,
                                         y);
        return false;
    }
    CStageControlInfoCache* cache = Cache();
    STRUCT_STAGE_STATE_INFO state;
    if (cache) {
        // The target is cached before sending and stays there even if the send then fails.
        cache->SetTarLXY(x, y);
        state = cache->GetStageStateInfo();
    }
    // With TL = 2, a target of 1.5 becomes 3000 counts. A negative target travels as its two's
    // complement: -1.5 goes out as 4294964296.
    const int32_t dacX = TruncToInt32(x * 1000.0 * tl);
    const int32_t dacY = TruncToInt32(y * 1000.0 * tl);
    // The range loses its fraction before scaling and has no factor of 1000: LbcRange 10.7 with TL
    // 2.5 gives 10 * 2.5 = 25.
    const int32_t range = TruncToInt32(std::trunc(m_pConfig->GetLBCSetting()->LbcRange) * tl);
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "LBCControl::SendLBCParam Current:[%.6lf, %.6lf] => Target:[%.6lf, %.6lf],"
                                     "DAC:[%u, %u], Delta:[%.6lf, %.6lf]",
                                     state.m_dbCurX, state.m_dbCurY, x, y, uint32_t(dacX), uint32_t(dacY),
                                     x - state.m_dbCurX, y - state.m_dbCurY);
    return SendFrame(kSubParam, uint32_t(range), uint32_t(dacX), uint32_t(dacY));
}

// Fills m row by row with R * L * V * Gm * T * S. Seen as acting on a column vector, S first
// removes the TL scale, then T applies the stage transform, and the field gains, the Vs/Vc ratio,
// the LBC gains and the rotation follow. m is left untouched when TL is unusable.
bool LBCControl::ComputeLbcMatrix(double rotU, double gainA, double rotV, double gainB, double m[4])
{
    if (!HasValidScale())
        return false;
    const LBCConfig* lbc = m_pConfig->GetLBCSetting();
    const BaseConfig* base = m_pConfig->GetBaseSetting();
    const ScanFieldAdjustParam beam = ScanInfo()->GetAdjustParam();
    const double sH = base->HorizontalReverse ? -1.0 : 1.0;
    const double sV = base->VerticalReverse ? -1.0 : 1.0;
    const double perSize = double(65535.0f / beam.WriteFieldSize);
    // The gain goes through the 16-bit quantisation and back, so the matrix includes its rounding:
    // 1 becomes 60074, then (60074 - 32767) / 32767, about 0.8334, before the factor per field
    // size.
    const double gU = (double(QuantiseGain(std::cos(Rad(beam.RotateV)) * beam.GainU * sH)) - 32767.0) / 32767.0 * perSize;
    const double gV = (double(QuantiseGain(std::cos(Rad(beam.RotateU)) * beam.GainV * sV)) - 32767.0) / 32767.0 * perSize;
    const CStageControlUtils t = CurrentStageTransform();
    const double v = lbc->Vs / lbc->Vc;
    const M2 R{std::cos(Rad(rotU)), std::sin(Rad(rotU)), -std::sin(Rad(rotV)), std::cos(Rad(rotV))};
    const M2 L{gainA, 0.0, 0.0, gainB};
    const M2 V{v, 0.0, 0.0, v};
    const M2 Gm{gU, 0.0, 0.0, gV};
    const M2 T{t.B, t.C, t.F, t.G};
    const M2 S{1.0 / lbc->TL, 0.0, 0.0, 1.0 / lbc->TL};
    const M2 r = Mul(Mul(Mul(Mul(Mul(R, L), V), Gm), T), S);
    m[0] = r.a, m[1] = r.b, m[2] = r.c, m[3] = r.d;
    // Rejects what a zero WriteFieldSize or a non-finite argument leaves in the product, so that
    // no infinity or NaN reaches the frame.
    return std::isfinite(r.a) && std::isfinite(r.b) && std::isfinite(r.c) && std::isfinite(r.d);
}

bool LBCControl::ApplyLbcParam(double rotU, double gainA, double rotV, double gainB)
{
    double m[4];
    if (!ComputeLbcMatrix(rotU, gainA, rotV, gainB, m)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "LBCControl::ApplyLbcParam refused: TL:%f, RotU:%f, A:%f, RotV:%f, B:%f",
                                         m_pConfig->GetLBCSetting()->TL, rotU, gainA, rotV, gainB);
        return false;
    }
    const LBCConfig* lbc = m_pConfig->GetLBCSetting();
    InFrameHeader h;
    h.Cmd = kCmdLbc;
    h.SubCmd = kSubFieldAdjust;
    h.ParamArray[0] = 0xB00Au + (lbc->HorizontalReverse ? 1u : 0u);
    h.ParamArray[1] = 0xB00Au + (lbc->VerticalReverse ? 1u : 0u);
    // The matrix does not go out in row order: the first row is sent as m[1], 0, m[0] and the
    // second as m[2], 0, m[3].
    h.ParamArray[2] = FloatBits(m[1]);
    h.ParamArray[3] = 0;
    h.ParamArray[4] = FloatBits(m[0]);
    h.ParamArray[5] = FloatBits(m[2]);
    h.ParamArray[6] = 0;
    h.ParamArray[7] = FloatBits(m[3]);
    return m_pLink->AsynSendData(h);
}

// Derives new gains from the measured marks and copies the beam rotations, with their reverse
// signs, into the cached settings; nothing is sent. False means no marks or no cache.
bool LBCControl::GetAdjustParamFromMarks()
{
    auto marks = CMarkFieldMgr::GetInstance();
    const std::vector<MarkFieldItem> list = marks ? marks->GetMarkFieldList() : std::vector<MarkFieldItem>{};
    CStageControlInfoCache* cache = Cache();
    if (list.empty() || !cache)
        return false;
    STRUCT_STAGE_LBC_SETTING s = cache->GetLBCSettingInfo();
    double a = s.m_dbLBCA;
    double b = s.m_dbLBCB;
    const double su = s.m_bGainUReverse ? -1.0 : 1.0;
    const double sv = s.m_bGainVReverse ? -1.0 : 1.0;
    const double a0 = a, b0 = b;
    // Relative error added to the old gain: ideal 100, real 98 and old gain 1 give 1.02, or 0.98
    // when reversed. Callers must rule out a zero ideal, which is the divisor.
    auto cu = [&](size_t k) { return (list[k].IdealU - list[k].RealU) / list[k].IdealU * su + a0; };
    auto cv = [&](size_t k) { return (list[k].IdealV - list[k].RealV) / list[k].IdealV * sv + b0; };
    switch (list.size()) {
    case 1:
        if (list[0].IdealU != 0.0)
            a = cu(0);
        if (list[0].IdealV != 0.0)
            b = cv(0);
        break;
    // Two marks correct one axis only: U if both have a non-zero ideal U, otherwise V under the
    // same condition.
    case 2:
        if (list[0].IdealU != 0.0 && list[1].IdealU != 0.0)
            a = (cu(0) + cu(1)) / 2.0;
        else if (list[0].IdealV != 0.0 && list[1].IdealV != 0.0)
            b = (cv(0) + cv(1)) / 2.0;
        break;
    // With four marks, the second and fourth give the U gain, the first and third the V gain.
    case 4:
        if (list[1].IdealU != 0.0 && list[3].IdealU != 0.0)
            a = (cu(1) + cu(3)) / 2.0;
        if (list[0].IdealV != 0.0 && list[2].IdealV != 0.0)
            b = (cv(0) + cv(2)) / 2.0;
        break;
    // Other mark counts keep both gains, but the rotations below are still updated.
    default:
        break;
    }
    const ScanFieldAdjustParam beam = ScanInfo()->GetAdjustParam();
    s.m_dbLBCA = a;
    s.m_dbLBCB = b;
    s.m_dbLBCRotU = s.m_bRotateUReverse ? -beam.RotateU : beam.RotateU;
    s.m_dbLBCRotV = s.m_bRotateVReverse ? -beam.RotateV : beam.RotateV;
    cache->SetLBCSettingInfo(s);
    return true;
}

int LBCControl::GetOriginFromMarks()
{
    auto marks = CMarkFieldMgr::GetInstance();
    const std::vector<MarkFieldItem> list = marks ? marks->GetMarkFieldList() : std::vector<MarkFieldItem>{};
    CStageControlInfoCache* cache = Cache();
    if (list.empty() || !cache)
        return 0;
    // Only a first mark with an ideal place of exactly (0, 0) can supply the origin. For another
    // mark the result is still 1, with the settings unchanged.
    if (list[0].IdealU != 0.0 || list[0].IdealV != 0.0)
        return 1;
    STRUCT_STAGE_LBC_SETTING s = cache->GetLBCSettingInfo();
    s.m_dbLBCOriginU = list[0].RealU;
    s.m_dbLBCOriginV = list[0].RealV;
    cache->SetLBCSettingInfo(s);
    if (m_pMgr)
        m_pMgr->UpdateLBCOriginParam();
    return 1;
}

// For a position reply, result holds X and value holds Y, the reverse of their order in the
// parameter list.
void LBCControl::CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result)
{
    CKernelLog* log = CKernelLog::GetInstance();
    log->Write(LOG_INFO, "LBCControl::CommonResponse  Cmd:%s, SubCmd:%s, aiParam0:%s, aiParam1:%s ",
               FormatHexValue(uint32_t(cmd)).c_str(), FormatHexValue(uint32_t(subCmd)).c_str(),
               FormatHexValue(uint32_t(result)).c_str(), FormatHexValue(uint32_t(value)).c_str());
    if (cmd != kCmdLbcReply)
        return;
    switch (subCmd) {
    case kSubPosition: {
        if (!HasValidScale()) {
            // Without a configured scale every poll's answer is dropped: say so once.
            log->Write(m_bScaleMissReported.exchange(true) ? LOG_DEBUG : LOG_WARN,
                       "LBCControl::CommonResponse position dropped: TL:%f is not a usable scale",
                       m_pConfig->GetLBCSetting()->TL);
            return;
        }
        // A usable scale re-arms the warning, so a later loss of TL is again reported once at
        // warning level.
        m_bScaleMissReported = false;
        const double tl = m_pConfig->GetLBCSetting()->TL;
        CStageControlInfoCache* cache = Cache();
        if (!cache)
            return;
        // Inverse of the scaling in SendLBCParam: 3000 counts with TL = 2 give 1.5. The cache is
        // written before the manager is told to update its coordinates.
        cache->SetCurLXY(double(result) / (tl * 1000.0), double(value) / (tl * 1000.0));
        if (m_pMgr)
            m_pMgr->UpdateCoordinateInfo();
        break;
    }
    case kSubStatus:
        log->Write(LOG_INFO, "LBCControl::CommonResponse  Cmd:%s, SubCmd:%s, LBC Status:%s",
                   FormatHexValue(uint32_t(cmd)).c_str(), FormatHexValue(uint32_t(subCmd)).c_str(),
                   FormatHexValue(uint32_t(result)).c_str());
        break;
    // These replies need no action; they are listed so that they are not logged as unknown.
    case kSubFieldAdjust:
    case kSubParam:
    case kSubSwitch:
    case kSubReset:
        break;
    default:
        log->Write(LOG_INFO, "LBCControl::CommonResponse  Cmd:%s, SubCmd:%s, Unkown SubCmd",
                   FormatHexValue(uint32_t(cmd)).c_str(), FormatHexValue(uint32_t(subCmd)).c_str());
        break;
    }
}

}  // namespace Travine
