/*
 * Sends exposure parameters and point files to the pattern generator and keeps account of its
 * replies. Init registers for the replies, empties the bookkeeping, asks the generator to stop
 * what it still holds and then starts the job thread. CommonResponse matches block replies to
 * m_outBlocks in sending order and stop replies to m_outStops, updates progress and statistics,
 * and wakes waiters on m_replyCond; a refusal or a lost link fails the job. m_replyMutex guards
 * this bookkeeping, and m_listenerMutex guards the UI listeners.
 */
#include "exposure/ExposureControl.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "files/EDFConversionHost.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/FormatHexValue.h"
#include "foundation/SystemConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

namespace Travine {
namespace {

// A time in ms as the frame carries it: x 1e6, truncated, the low 32 bits.
uint32_t TimeWord(double ms)
{
    // 0.5 ms gives 500000. 5000 ms gives 5000000000, which no longer fits and wraps to 705032704.
    const double v = std::trunc(ms * 1000000.0);
    // NaN has to be caught first, because it fails both range comparisons below and converting it
    // to an integer is undefined.
    if (std::isnan(v))
        return 0;
    // The limit lies just under the largest int64_t, about 9.22e18, beyond which the cast is
    // undefined. Values out here saturate instead of wrapping.
    if (v >= 9.2e18 || v <= -9.2e18)
        return v > 0 ? 0xFFFFFFFFu : 0u;
    // The step through int64_t keeps negative values defined, since converting a negative double
    // straight to an unsigned type is not.
    return uint32_t(uint64_t(int64_t(v)));
}

uint32_t LowWord(int32_t v)
{
    // Wraps instead of clamping: 70000 becomes 4464 and -1 becomes 65535.
    return uint32_t(v) & 0xFFFFu;
}

// One decimal 32-bit integer at the start of a field ("12abc" reads 12); false when the field
// does not begin with one or it is out of range.
bool ReadIntField(std::string_view field, int32_t* value)
{
    const char* first = field.data();
    const char* last = field.data() + field.size();
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is skipped by hand.
    if (first != last && *first == '+')
        ++first;
    const auto r = std::from_chars(first, last, *value);
    return r.ec == std::errc();
}

// The first three blank-separated fields of a data line as a point.
bool ParseCurvePoint(std::string_view line, int32_t out[3])
{
    // Anything after the third field is ignored, so "10 20 30 40" gives 10, 20, 30. On false, out
    // may be partly filled and must not be used.
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        if (pos >= line.size())
            return false;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t')
            ++pos;
        if (!ReadIntField(line.substr(start, pos - start), &out[i]))
            return false;
    }
    return true;
}

// Reads the data part of a point file and hands every valid point to fn. False when the file
// cannot be read.
template <typename Fn>
bool ReadCurvePoints(const std::string& path, Fn&& fn)
{
    // The error_code overload reports a bad path as false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        return false;
    bool inHeader = true;
    std::string line;
    while (std::getline(file, line)) {
        // The file is opened in binary mode, so the carriage return of a CRLF line end is still
        // there and would stick to the last field.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (inHeader) {
            // The first line starting with four dashes ends the header and is itself skipped. A
            // file without such a line yields no points but still counts as read.
            if (line.size() > 3 && line.compare(0, 4, "----") == 0)
                inHeader = false;
            continue;
        }
        int32_t p[3];
        if (ParseCurvePoint(line, p))
            fn(p[0], p[1], p[2]);
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error gives
    // false.
    return !file.bad();
}

}  // namespace

// Uses the same slots as BuildExposureParamFrame, but the loop has one dwell time, one step and
// one dose, so each is repeated for every element kind.
InFrameHeader BuildLoopExposureParamFrame(const ExposureLoopInfo& loop)
{
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_EXPOSURE_PARAM;
    const uint32_t dwell = TimeWord(loop.DwellTime);
    h.ParamArray[0] = h.ParamArray[1] = h.ParamArray[2] = dwell;
    h.ParamArray[3] = h.ParamArray[4] = LowWord(loop.StepPixel);
    h.ParamArray[5] = h.ParamArray[6] = h.ParamArray[7] = LowWord(loop.DoseValue);
    return h;
}

// The dwell times are stored in the order area, line, dot and the doses in the reverse order dot,
// line, area. Keep that in mind when adding or moving a slot.
InFrameHeader BuildExposureParamFrame(const ExposureControlInfo& info)
{
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_EXPOSURE_PARAM;
    h.ParamArray[0] = TimeWord(info.AreaDwellTime);
    h.ParamArray[1] = TimeWord(info.LineDwellTime);
    h.ParamArray[2] = TimeWord(info.DotDwellTime);
    h.ParamArray[3] = LowWord(info.AreaPixel);
    h.ParamArray[4] = LowWord(info.LinePixel);
    h.ParamArray[5] = LowWord(TruncToInt32(info.DotDose));
    h.ParamArray[6] = LowWord(TruncToInt32(info.LineDose));
    h.ParamArray[7] = LowWord(TruncToInt32(info.AreaDose));
    return h;
}

namespace {

// The exposure control as the EDF conversion sees it.
class CExposureEDFHost final : public IEDFConversionHost {
public:
    // Holds plain pointers. The control owns this host through m_edfHost and so outlives it; the
    // adjustment must do so as well.
    CExposureEDFHost(CExposureControl* control, CScanFieldAdjust* adjust) : m_pControl(control), m_pAdjust(adjust) {}
    void EDFExportMsgEvent(std::string progressMsg, std::string subMsg, std::string subFlag, bool isAllStatistics,
                           int32_t percent, int32_t current, int32_t maximum) override
    {
        m_pControl->EDFExportMsgEvent(progressMsg, subMsg, subFlag, isAllStatistics, percent, current, maximum);
    }
    void TRV2EDFOverEvent() override { m_pControl->TRV2EDFOverEvent(); }
    float GetFieldSize(bool isMainField) override
    {
        return m_pAdjust->GetScanFieldAdjustInfo().GetFieldAdjustParam(isMainField).WriteFieldSize;
    }
    bool IsExposureRunning() override { return m_pControl->IsExposureRunning(); }

private:
    CExposureControl* m_pControl;
    CScanFieldAdjust* m_pAdjust;
};

}  // namespace

CExposureControl* CExposureControl::GetInstance()
{
    // The initializer runs once, even with several threads calling. The conversion host is
    // installed only after the control is fully constructed, so a conversion cannot reach a
    // half-built one.
    static CExposureControl* instance = [] {
        static CExposureControl control(CSystemConfig::GetInstance(), CPGNetwork::GetInstance(),
                                        CScanFieldAdjust::GetInstance(), CExposureGraphicDataLog::GetInstance());
        SetEDFConversionHost(control.GetEDFConversionHost());
        // Tells the destructor that this control installed the host. A control constructed
        // directly leaves the flag alone and so does not remove the host of the shared instance.
        control.m_bEdfHostRegistered = true;
        return &control;
    }();
    return instance;
}

IEDFConversionHost* CExposureControl::GetEDFConversionHost()
{
    return m_edfHost.get();
}

// config and adjust are dereferenced here and must not be null. link may be null, in which case
// nothing is sent or registered.
CExposureControl::CExposureControl(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust,
                                   CExposureGraphicDataLog* graphicLog)
    : m_pConfig(config),
      m_pLink(link),
      m_pGraphicLog(graphicLog),
      m_info(config, &adjust->GetScanFieldAdjustInfo()),
      m_pAdjust(adjust),
      m_edfHost(std::make_unique<CExposureEDFHost>(this, adjust))
{
    // Without a given log the control creates and owns one; m_pGraphicLog is valid in both cases.
    if (!m_pGraphicLog) {
        m_ownedGraphicLog = std::make_unique<CExposureGraphicDataLog>(config);
        m_pGraphicLog = m_ownedGraphicLog.get();
    }
    const MachineWaitConfig& waits = *config->GetMachineWaitSetting();
    m_timings.StageMoveMarginMs = waits.StageMoveMarginTime;
    m_timings.PGSilenceMs = waits.PGSilenceTime;
    m_timings.OffTargetWaitMs = waits.OffTargetWaitTime;
}

CExposureControl::~CExposureControl()
{
    // The host is withdrawn first, so that a conversion no longer finds this control while it
    // shuts down.
    if (m_bEdfHostRegistered)
        SetEDFConversionHost(nullptr);
    UnInit();
    if (m_bRegistered.load() && m_pLink)
        m_pLink->UnregisterNetworkEvent(this);
}

bool CExposureControl::Init()
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    m_bOnline = m_pConfig->GetBaseSetting()->OpenExposureModel;
    if (m_pLink) {
        std::vector<PGNetworkEventKey> keys;
        // The line to dot sub-commands are consecutive, and CommonResponse tests the same range. A
        // new kind of reply needs a key here and a branch there.
        for (uint16_t sub = PG_SUB_LINE; sub <= PG_SUB_DOT; ++sub)
            keys.push_back({PG_REPLY_EXPOSURE, sub});
        keys.push_back({PG_REPLY_EXPOSURE, PG_SUB_BLOCK_EXPOSURE});
        keys.push_back({PG_REPLY_EXPOSURE, PG_SUB_ARBTRA_EXPOSURE});
        keys.push_back({PG_REPLY_EXPOSURE, PG_SUB_STOP_EXPOSURE});
        m_pLink->RegisterNetworkEvent(this, keys);
        // A lost link owes no more replies: the bookkeeping starts afresh (and a reopened link
        // brings none of the old session's).
        m_pLink->GetNetworkEventCache().WatchLinkLost(this);
        m_bRegistered = true;
    }
    // Whatever the generator still holds of an earlier session ends here; its reply counts for
    // no job.
    {
        // Replies a session before this one still owed come on no link now: counted here, they
        // would swallow this session's first replies and leave its jobs waiting for them.
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_outBlocks.clear();
        m_outStops = 0;
        m_staleBlocks = 0;
        m_staleStops = 0;
    }
    if (m_bOnline.load() && m_pLink) {
        {
            std::lock_guard<std::mutex> lock(m_replyMutex);
            // Counted before the frame is sent, because the reply arrives through CommonResponse
            // and could come before AsynSendData returns. The lock is released before sending, and
            // the count is taken back if the link refuses the frame.
            ++m_staleStops;
        }
        InFrameHeader h;
        h.Cmd = PG_CMD_EXPOSURE;
        h.SubCmd = PG_SUB_STOP_EXPOSURE;
        if (!m_pLink->AsynSendData(h)) {
            std::lock_guard<std::mutex> lock(m_replyMutex);
            --m_staleStops;
        }
    }
    // Starts after the bookkeeping is reset, so that no job runs against the old counts.
    StartJobThread();
    return true;
}

void CExposureControl::SetExposureUIEvent(std::shared_ptr<ITravineExposureUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_uiListener = std::move(listener);
}

void CExposureControl::SetArbtraExposureUIEvent(std::shared_ptr<ITravineArbtraExposureUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_arbtraListener = std::move(listener);
}

std::shared_ptr<ITravineExposureUIEvent> CExposureControl::UIListener() const
{
    // Returns a shared_ptr copy, so callers invoke the listener without holding m_listenerMutex.
    // The listener stays alive during the call and may itself replace the registered listener
    // without a deadlock.
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_uiListener;
}

std::shared_ptr<ITravineArbtraExposureUIEvent> CExposureControl::ArbtraListener() const
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_arbtraListener;
}

bool CExposureControl::InitExposureParam()
{
    // Working offline counts as success, and the step is then not checked either.
    if (!m_bOnline.load())
        return true;
    const ExposureLoopInfo loop = m_info.GetExposureLoopInfo();
    if (loop.StepPixel == 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl::InitExposureParam AreaPixel Is 0!");
        return false;
    }
    return m_pLink && m_pLink->AsynSendData(BuildLoopExposureParamFrame(loop));
}

void CExposureControl::SetExposureControlInfo(const ExposureControlInfo& info)
{
    // The values are stored before the event goes out, so a listener that reads them back sees the
    // new ones.
    m_info.SetExposureControlInfo(info);
    if (auto listener = UIListener())
        listener->ExposureUIParamUpdateEvent();
}

void CExposureControl::UpdateWriteFieldSize(uint32_t kind)
{
    m_info.UpdateWriteFieldSize(kind);
    if (auto listener = UIListener())
        listener->ExposureUIParamUpdateEvent();
}

void CExposureControl::EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                                         bool allStatistics, int percent, int current, int maximum)
{
    if (auto listener = UIListener())
        listener->EDFExportMsgEvent(progress, sub, subFlag, allStatistics, percent, current, maximum);
}

void CExposureControl::TRV2EDFOverEvent()
{
    if (auto listener = UIListener())
        listener->TRV2EDFOverEvent();
}

// Reads the file twice: once to count the valid points for the totals in each frame header, and
// once to pack and send them. True means the file was accepted, not that the generator has exposed
// it; that result arrives later through ArbtraExposureOverEvent.
bool CExposureControl::ArbtraExposure(const std::string& filePath, int32_t pointsPerFrame, int32_t totalPoints)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (m_info.IsExposureStart()) {
        log->Write(LOG_ERROR, "CExposureControl::ArbtraExposure Already Start Exposure!");
        return false;
    }
    if (pointsPerFrame <= 0 || pointsPerFrame > MAX_ARBTRA_POINTS_PER_FRAME) {
        log->Write(LOG_ERROR, "CExposureControl::ArbtraExposure Invalid Points Per Frame:%d", pointsPerFrame);
        return false;
    }
    // The totals go into P1 and P3, so they are counted before the first frame leaves.
    int64_t count = 0;
    if (!ReadCurvePoints(filePath, [&](int32_t, int32_t, int32_t) { ++count; })) {
        log->WriteItems(LOG_ERROR, "CExposureControl::ArbtraExposure Open File Failed! FilePath:", filePath);
        return false;
    }
    // A different count is only logged; from here on the count read from the file is used, not
    // totalPoints.
    if (count != totalPoints)
        log->Write(LOG_ERROR, "CExposureControl::ArbtraExposure Point Count Differs! Given:%d,Read:%lld", totalPoints,
                   (long long)count);
    // Each point takes 8 bytes and the byte total must fit 32 bits, which allows at most 536870911
    // points.
    if (count * 8 > int64_t(std::numeric_limits<uint32_t>::max())) {
        log->Write(LOG_ERROR, "CExposureControl::ArbtraExposure Too Many Points:%lld", (long long)count);
        return false;
    }
    // Placed after the checks, so a bad file or frame size is reported offline too.
    if (!m_bOnline.load() || count == 0)
        return true;

    // Rounds up: 250 points at 100 per frame give (250 + 99) / 100 = 3 frames and 2000 bytes in
    // total, the last frame carrying 50 points or 400 bytes.
    const uint32_t frames = uint32_t((count + pointsPerFrame - 1) / pointsPerFrame);
    const uint32_t totalBytes = uint32_t(count * 8);
    std::vector<uint8_t> payload;
    payload.reserve(size_t(std::min<int64_t>(pointsPerFrame, count)) * 8);
    uint32_t frameNumber = 0;
    auto sendFrame = [&] {
        InFrameHeader h;
        h.Cmd = PG_CMD_EXPOSURE;
        h.SubCmd = PG_SUB_ARBTRA_EXPOSURE;
        // Frame numbers start at 1. The payload is cleared after a refused frame too, so its
        // points do not slip into the next one.
        h.ParamArray[0] = ++frameNumber;
        h.ParamArray[1] = frames;
        h.ParamArray[2] = uint32_t(payload.size());
        h.ParamArray[3] = totalBytes;
        if (!m_pLink || !m_pLink->AsynSendData(h, payload.data(), uint32_t(payload.size())))
            log->Write(LOG_ERROR, "CExposureControl::ArbtraExposure Send Frame Failed! Frame:%u", frameNumber);
        payload.clear();
    };
    int64_t sent = 0;
    const bool read = ReadCurvePoints(filePath, [&](int32_t x, int32_t y, int32_t t) {
        // A file that grew since it was counted cannot add frames beyond the announced total.
        if (sent >= count)
            return;
        ++sent;
        // A point is packed into four 16-bit words written at offsets 0, 2, 4 and 6, which is
        // where the 8 bytes per point in the sizes come from.
        const auto words = PackArbtraPoint(x, y, t);
        uint8_t bytes[8];
        for (int i = 0; i < 4; ++i)
            WriteU16Le(bytes + 2 * i, words[size_t(i)]);
        payload.insert(payload.end(), bytes, bytes + 8);
        if (payload.size() >= size_t(pointsPerFrame) * 8)
            sendFrame();
    });
    // Sends the last, partly filled frame; when the count is a multiple of pointsPerFrame the
    // payload is already empty.
    if (!payload.empty())
        sendFrame();
    // sent is capped at count above, so a difference means the second pass found fewer points than
    // the headers announced.
    if (!read || sent != count)
        log->WriteItems(LOG_ERROR, "CExposureControl::ArbtraExposure File Changed While Sending! FilePath:", filePath);
    return true;
}

void CExposureControl::CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result)
{
    // A lost and a reopened link both empty the bookkeeping, but only a lost one fails the running
    // job.
    if (cmd == PG_LINK_LOST_CMD) {
        bool active = false;
        {
            // m_queueMutex is held just long enough to copy the flag, so it is not held during
            // FailLinkLost or while m_replyMutex is taken.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            active = m_bJobActive;
        }
        // The job fails first, so its wait does not take the emptied bookkeeping for answers.
        if (active && subCmd == PG_LINK_LOST_SUBCMD)
            FailLinkLost();
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_outBlocks.clear();
        m_outStops = 0;
        m_staleBlocks = 0;
        m_staleStops = 0;
        m_replyCond.notify_all();
        return;
    }
    const uint32_t code = uint32_t(result);
    // Only these three codes settle a request. Any other code is logged at debug level and must
    // not use up an entry of m_outBlocks or a stop count.
    if (code != PG_RESULT_SUCCESS && code != PG_RESULT_FAILED && code != PG_RESULT_FAILED2) {
        // The level is tested first to avoid building the hex and statistics texts when they would
        // not be written.
        if (CKernelLog::GetInstance()->IsLevelEnabled(LOG_DEBUG))
            CKernelLog::GetInstance()->Write(LOG_DEBUG,
                                             "CExposureControl::CommonResponse! Cmd:%s, SubCmd:%s, Value:%s, StatisticsInfo:%s, ProgressInfo:%s",
                                             FormatHexValue(cmd).c_str(), FormatHexValue(subCmd).c_str(),
                                             FormatHexValue(uint32_t(value)).c_str(),
                                             m_statistics.GetStatisticsText().c_str(), m_progress.GetProgressText().c_str());
        return;
    }
    if (subCmd == PG_SUB_ARBTRA_EXPOSURE) {
        if (auto listener = ArbtraListener())
            listener->ArbtraExposureOverEvent(code == PG_RESULT_SUCCESS, value);
        return;
    }
    // Replies for single elements only move the progress on success; they settle no block and wake
    // no waiter.
    if (subCmd >= PG_SUB_LINE && subCmd <= PG_SUB_DOT) {
        if (code == PG_RESULT_SUCCESS)
            m_progress.IncElementIndex();
        return;
    }
    CKernelLog* log = CKernelLog::GetInstance();
    std::unique_lock<std::mutex> lock(m_replyMutex);
    // Reached only by settling replies other than point-file and single-element ones, so those do
    // not refresh the time.
    m_lastPeerActivity = std::chrono::steady_clock::now();
    if (subCmd == PG_SUB_BLOCK_EXPOSURE) {
        // Replies are matched purely by order, so those owed to earlier work must be used up
        // first. With m_staleBlocks at 2, the next two block replies are dropped and the third is
        // matched to m_outBlocks.
        if (m_staleBlocks > 0) {
            --m_staleBlocks;
            return;
        }
        if (m_outBlocks.empty()) {
            log->Write(LOG_WARN, "CExposureControl::CommonResponse Block Reply Without Block! Value:%s, Result:%s",
                       FormatHexValue(uint32_t(value)).c_str(), FormatHexValue(code).c_str());
            return;
        }
        // The front entry is the record count of the oldest unanswered block. It is removed before
        // the result is examined, so a refused block is settled as well.
        const int64_t records = m_outBlocks.front();
        m_outBlocks.pop_front();
        if (code != PG_RESULT_SUCCESS) {
            // m_replyMutex is released before FailJob runs, here and in the other failure
            // branches, and the notify at the end is skipped.
            lock.unlock();
            FailJob("block refused, result " + FormatHexValue(code), "图形发生器拒绝了图形数据");
            return;
        }
        // A block of 500 records answered with 480 fails the job, while an answer of 510 passes
        // and is counted as 500.
        if (int64_t(value) < records) {
            lock.unlock();
            FailJob("block of " + std::to_string(records) + " records answered with " + std::to_string(value), "图形发生器应答的图形数目不符");
            return;
        }
        // A reply counts at most the records of its block.
        m_progress.AddElementIndex(int32_t(records));
        m_statistics.AddStatisticsInfo(false, records);
        m_statistics.AddTXStatisticsInfo(false, records);
    } else if (subCmd == PG_SUB_STOP_EXPOSURE) {
        // Covers the reply to the stop frame that Init sends, which must not be taken for the
        // closing frame of a job.
        if (m_staleStops > 0) {
            --m_staleStops;
            return;
        }
        if (m_outStops == 0) {
            log->Write(LOG_WARN, "CExposureControl::CommonResponse Stop Reply Without Stop Frame! Result:%s",
                       FormatHexValue(code).c_str());
            return;
        }
        --m_outStops;
        if (code != PG_RESULT_SUCCESS) {
            lock.unlock();
            FailJob("closing frame refused, result " + FormatHexValue(code), "图形发生器拒绝了结束帧");
            return;
        }
        // Only an accepted closing frame is added to the statistics count, after m_outStops has
        // gone down.
        m_statistics.AddStatisticsCount(false);
    }
    // Wakes the waiters once the block or stop is off the books. The lock is still held here, so
    // they look at the new state only after this method returns.
    m_replyCond.notify_all();
}

}  // namespace Travine
