// The exposure job of CExposureControl: starts, stop, the job thread and the walk over a
// layer's main fields, sub fields and shapes (see ExposureControl.h).
#include "exposure/ExposureControl.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposurePointDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "foundation/FormatHexValue.h"
#include "foundation/SystemConfig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <optional>

namespace Travine {
namespace {

constexpr const char* TIP_STARTED = "曝光开始";
constexpr const char* TIP_FINISHED = "曝光结束";
constexpr const char* TIP_STOPPED = "曝光停止";
// Only a prefix: RunJob appends the text that FailJob kept for the user.
const std::string TIP_FAILED = "曝光失败：";
constexpr const char* TIP_BUSY = "已开始曝光,请等待曝光结束";
constexpr const char* TIP_PG_DOWN = "图形发生器未连接,曝光被拒绝";
constexpr const char* TIP_STAGE_MOVING = "工件台正在移动,曝光被拒绝";
constexpr const char* TIP_STAGE_LINK_DOWN = "与工件台的连接断开,曝光被拒绝";
constexpr const char* TIP_STAGE_SILENT = "工件台无应答，曝光被拒绝";
constexpr const char* TIP_NO_LAYER = "请选择曝光层";
constexpr const char* TIP_STOP_UNCONFIRMED = "工件台停止未确认";

// Rounds up, so a partly filled last field still counts: 10 over 4 gives (10 + 3) / 4 = 3. A size
// of 0 or less on either side gives 0 instead of a division by zero.
int64_t CeilDiv(int64_t a, int64_t b)
{
    if (b <= 0 || a <= 0)
        return 0;
    return (a + b - 1) / b;
}

// The shape of a row as a record: a polygon segment (two points, as the segmentation writes
// it) goes out as a line. False for a kind the generator does not draw.
bool ShapeOfRow(const ExposureGraphicTable& row, ExposureRecordShape& shape)
{
    uint32_t type = uint32_t(row.type);
    // Rewritten before the range check, so a polygon segment is judged and stored as a line.
    if (type == PG_SUB_POLYGON_LINE)
        type = PG_SUB_LINE;
    // Returns before the first write to shape, so the caller's record is unchanged for a refused
    // row.
    if (type < PG_SUB_LINE || type > PG_SUB_DOT || type == PG_SUB_POLYGON_LINE)
        return false;
    shape.type = type;
    shape.dose = int64_t(row.dose);
    shape.X = row.X;
    shape.Y = row.Y;
    shape.insideRadius = row.insideRadius;
    shape.outsideRadius = row.outsideRadius;
    shape.X1 = row.X1;
    shape.Y1 = row.Y1;
    shape.X2 = row.X2;
    shape.Y2 = row.Y2;
    return true;
}

}  // namespace

// New timings reach a wait or step when it next takes its copy; one already under way keeps the
// values it began with.
void CExposureControl::SetTimings(const ExposureWorkerTimings& timings)
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    m_timings = timings;
}

ExposureWorkerTimings CExposureControl::GetTimings() const
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    return m_timings;
}

// Calls the listener directly on the calling thread, which may be the job thread or the thread of
// a start or stop call.
void CExposureControl::Tip(const std::string& text)
{
    if (auto listener = UIListener())
        listener->ExposureTipEvent(text);
}

// Stores the text before raising it and releases the lock in between, so a listener that calls
// GetStartRefusal from inside the tip gets this text and does not deadlock. With raiseTip false
// the text is only kept for that getter.
void CExposureControl::Refuse(const std::string& tip, bool raiseTip)
{
    {
        std::lock_guard<std::mutex> lock(m_refusalMutex);
        m_strStartRefusal = tip;
    }
    if (raiseTip)
        Tip(tip);
}

// Called first in a start attempt, so a refusal read afterwards belongs to that attempt and not to
// an earlier one.
void CExposureControl::ForgetStartRefusal()
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    m_strStartRefusal.clear();
}

std::string CExposureControl::GetStartRefusal() const
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    return m_strStartRefusal;
}

void CExposureControl::StartJobThread()
{
    if (m_bThreadStarted.load())
        return;
    // The flag and the event that ended a previous thread are cleared before the new one is
    // created: TaskFunc tests m_stopEvent at once and would leave its loop without taking a job.
    m_bShuttingDown = false;
    m_stopEvent.Reset();
    m_jobThread = std::thread([this] { TaskFunc(); });
    m_bThreadStarted = true;
}

// Ends the job thread in a fixed order: empty the queue so that no further job is taken, flag the
// running job as stopped, wake the waits, then join. Only after the join are the log closed and
// the flags cleared, because the job still uses them until then.
bool CExposureControl::UnInit()
{
    std::lock_guard<std::mutex> life(m_lifeMutex);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_jobs.clear();
    }
    if (m_bThreadStarted.load()) {
        // The job's loops and waits see the stop flag; the thread ends after the job.
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_bJobActive)
                m_info.SetStopExposure(true);
        }
        // Needed besides the stop flag: the wait of a stopped job for its last replies and the
        // wait in StopFieldStep do not end on a stop, but do end on this.
        m_bShuttingDown = true;
        m_stopEvent.Set();
        m_jobEvent.Set();
        {
            // The flags were changed without this mutex. Taking it before the notify means a
            // waiter has either not tested its condition yet or is already asleep, so the wake-up
            // cannot fall between the two.
            std::lock_guard<std::mutex> lock(m_replyMutex);
            m_replyCond.notify_all();
        }
        if (m_jobThread.joinable())
            m_jobThread.join();
        m_bThreadStarted = false;
    }
    // The log belongs to the job thread while it runs: closed once the thread is gone.
    m_pGraphicLog->Close();
    m_info.SetExposureStart(false);
    m_info.SetStopExposure(false);
    return true;
}

bool CExposureControl::IsExposureRunning() const
{
    // Three signs are needed. m_bJobActive covers a stopped job still winding down after
    // StopExposure cleared the start flag, the queue covers jobs not yet taken, and the start flag
    // covers the moment in a start call before its jobs are queued.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_bJobActive || !m_jobs.empty() || m_info.IsExposureStart();
}

bool CExposureControl::RefusedForTheLink(const char* caller)
{
    // Offline needs no link, so nothing is refused; online, a missing link object is refused like
    // a disconnected one.
    if (!m_bOnline.load() || (m_pLink && m_pLink->IsConnected()))
        return false;
    Refuse(TIP_PG_DOWN);
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl::%s Refused, No Link To The Pattern Generator!",
                                     caller);
    return true;
}

bool CExposureControl::StageMoving(CExposureStage& stage)
{
    // Either sign is enough: a motion program may still be running while both axes happen to
    // stand.
    return stage.IsMoving() || stage.GetRunState() != 0;
}

bool CExposureControl::RefusedForTheStage(const char* caller)
{
    auto stage = CExposureStage::GetInstance();
    // Without a registered stage there is nothing to refuse for: the job is exposed where the
    // stage stands.
    if (!stage)
        return false;
    // A stage without its link shows the last values read: whether it moves is not known, and
    // the first field step could not end.
    if (stage->IsLinkDown()) {
        Refuse(TIP_STAGE_LINK_DOWN);
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl::%s Refused, No Link To The Stage!", caller);
        return true;
    }
    // A controller that owes replies or has read nothing lately would leave the first field
    // where the last value read says, and its step waiting on it.
    if (stage->IsNotAnswering()) {
        Refuse(TIP_STAGE_SILENT);
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl::%s Refused, The Stage Does Not Answer!", caller);
        return true;
    }
    if (!StageMoving(*stage))
        return false;
    Refuse(TIP_STAGE_MOVING);
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl::%s Refused, The Stage Is Moving!", caller);
    return true;
}

// Reads the layer's row afresh, because the kept copy may be older than the table. On success the
// fresh row is returned; otherwise the refusal is already stored and raised, so callers just
// return false.
std::optional<ExposureLayerTable> CExposureControl::CurrentLayerRow(const ExposureLayerTable& kept)
{
    CKernelLog* log = CKernelLog::GetInstance();
    for (const ExposureLayerTable& row : ExposureLayerDao::GetInstance()->SelectAll()) {
        // Id and name must both match: a kept layer 7 "A" does not pass for a row 7 that is now
        // called "B".
        if (row.layerId != kept.layerId || row.layerName != kept.layerName)
            continue;
        if (row.failedJobs > 0) {
            log->WriteItems(LOG_ERROR, "CExposureControl::CurrentLayerRow Last Conversion Failed! LayerName:",
                            row.layerName, ", FailedJobs:", row.failedJobs);
            Refuse("图层转换未完成：" + row.layerName);
            return std::nullopt;
        }
        // A layer without main fields has nothing to expose; leaving the loop sends it to the same
        // refusal as a layer that is not in the table.
        if (ExposureMainFieldDao::GetInstance()->CountByLayer(row.layerId) <= 0)
            break;
        return row;
    }
    log->WriteItems(LOG_ERROR, "CExposureControl::CurrentLayerRow Layer Not In The Database! LayerName:",
                    kept.layerName, ", LayerID:", kept.layerId);
    Refuse("曝光图层不存在：" + kept.layerName);
    return std::nullopt;
}

// Returns true once the job is queued, not when it is exposed; the outcome comes later as a tip
// from RunJob. On a refusal nothing is queued and the start flag stays as it was.
bool CExposureControl::SingleFieldExposure()
{
    CKernelLog* log = CKernelLog::GetInstance();
    ForgetStartRefusal();
    // Tests the start flag and not IsExposureRunning: StopExposure clears the flag at once, so a
    // new start may queue behind a stopped job that is still ending.
    if (m_info.IsExposureStart()) {
        Refuse(TIP_BUSY);
        log->Write(LOG_ERROR, "CExposureControl::SingleFieldExposure Already Start Exposure!");
        return false;
    }
    if (RefusedForTheLink("SingleFieldExposure") || RefusedForTheStage("SingleFieldExposure"))
        return false;
    auto layer = m_info.GetSelectLayer();
    if (!layer) {
        Refuse(TIP_NO_LAYER);
        log->Write(LOG_ERROR, "CExposureControl::SingleFieldExposure ExposureLayerInfo Is Empty!");
        return false;
    }
    layer = CurrentLayerRow(*layer);
    if (!layer)
        return false;
    Job job{1, *layer, 0};
    job.TxTotal = ExposureSubFieldDao::GetInstance()->CountByLayer(layer->layerId);
    StartJobThread();
    // Raised before the job is queued. The job thread lowers the flag when the queue runs empty,
    // so raising it after the push could come later than the end of a short job and leave the
    // control busy for good.
    m_info.SetExposureStart(true);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // The start number ties together the jobs of one call; RunJob compares it with the start
        // of the last positioned field.
        job.Start = ++m_startCount;
        m_jobs.push_back(job);
    }
    m_jobEvent.Set();
    return true;
}

bool CExposureControl::MultipleFieldExposure()
{
    return QueueCheckedLayers(2, "MultipleFieldExposure");
}

bool CExposureControl::SelectedLayersExposure()
{
    return QueueCheckedLayers(1, "SelectedLayersExposure");
}

// Queues the checked layers as one start, or none of them: a refusal by CurrentLayerRow for one
// layer drops the whole list, while a checked item without a row is logged and skipped. Kind 2
// makes ExposeLayer report its main fields and wait for their release; kind 1 exposes them without
// a report.
bool CExposureControl::QueueCheckedLayers(int kind, const char* caller)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ForgetStartRefusal();
    if (m_info.IsExposureStart()) {
        Refuse(TIP_BUSY);
        log->Write(LOG_ERROR, "CExposureControl::%s Already Start Exposure!", caller);
        return false;
    }
    if (RefusedForTheLink(caller) || RefusedForTheStage(caller))
        return false;
    const auto items = m_info.GetExposureLayers();
    if (items.empty()) {
        // With false the text is kept for GetStartRefusal but not raised as a tip.
        Refuse(TIP_NO_LAYER, false);
        log->Write(LOG_ERROR, "CExposureControl::%s ExposureLayerUIItemArray Is Empty!", caller);
        return false;
    }
    // The items as the user interface stored them: each checked layer with a row is one job.
    const int32_t selected = m_info.GetSelectLayerId();
    std::vector<Job> jobs;
    for (const auto& item : items) {
        if (!item.m_bSelect)
            continue;
        // GetSelectLayer answers for the selected id, so the selection is moved from item to item;
        // both ways out of this part put the user's own selection back.
        m_info.SetSelectLayerId(item.m_iLayerID);
        auto row = m_info.GetSelectLayer();
        if (!row) {
            log->Write(LOG_ERROR, "CExposureControl::%s Layer Without Row! LayerId:%d", caller, item.m_iLayerID);
            continue;
        }
        row = CurrentLayerRow(*row);
        if (!row) {
            m_info.SetSelectLayerId(selected);
            return false;
        }
        jobs.push_back(Job{kind, *row, 0});
    }
    m_info.SetSelectLayerId(selected);
    if (jobs.empty()) {
        Refuse(TIP_NO_LAYER, false);
        log->Write(LOG_ERROR, "CExposureControl::%s No Checked Layer!", caller);
        return false;
    }
    // Places the layers in one count of sub fields. Layers with 10, 20 and 5 get TxBefore 0, 10
    // and 30; the total of 35 is known only after the last one, so a second loop hands it to the
    // jobs.
    int64_t txTotal = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].FileIndex = int64_t(i);
        jobs[i].FileCount = int64_t(jobs.size());
        jobs[i].TxBefore = txTotal;
        txTotal += ExposureSubFieldDao::GetInstance()->CountByLayer(jobs[i].Layer.layerId);
    }
    for (auto& job : jobs)
        job.TxTotal = txTotal;
    StartJobThread();
    m_info.SetExposureStart(true);
    {
        // The whole batch enters under one lock with one start number. Queued singly, the first
        // job could end on an empty queue, and RunJob would lower the start flag with layers still
        // to come.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        ++m_startCount;
        for (auto& job : jobs)
            job.Start = m_startCount;
        m_jobs.insert(m_jobs.end(), jobs.begin(), jobs.end());
    }
    m_jobEvent.Set();
    return true;
}

// Only asks for the stop and returns without waiting: a running job sees the flag in its loops and
// waits, winds down on its own thread and raises the stopped tip there.
void CExposureControl::StopExposure()
{
    // Goes out whether or not a job runs. If its reply is still owed when the next job begins,
    // RunJob moves it to the stale count.
    if (m_bOnline.load())
        SendStopExposure();
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        dropped = !m_jobs.empty();
        m_jobs.clear();
        // Only a job under way carries the stop; with none the next start begins clean.
        m_info.SetStopExposure(m_bJobActive);
    }
    // Raised here only when queued jobs were dropped and none was running; a running job raises
    // the tip itself, so the user is not told twice.
    if (!m_info.IsStopExposure() && dropped)
        Tip(TIP_STOPPED);
    // Lowered now, not at the job's end, so a new start is accepted while the stopped job still
    // winds down.
    m_info.SetExposureStart(false);
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_replyCond.notify_all();
    }
    CKernelLog::GetInstance()->Write(LOG_INFO, "CExposureControl::StopExposure!");
}

// Keeps the first failure of a job: what follows from it, such as a send that fails after the link
// is lost, does not replace the cause. The reason goes to the log and the tip to the user. It
// locks m_replyMutex, so a caller must not hold that mutex.
void CExposureControl::FailJob(const std::string& reason, const std::string& tip)
{
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        if (m_bJobFailed)
            return;
        m_bJobFailed = true;
        m_strFailReason = reason;
        m_strFailTip = tip;
        m_replyCond.notify_all();
    }
    CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CExposureControl Exposure Failed! ", reason);
}

void CExposureControl::FailLinkLost() { FailJob("link to the pattern generator lost", "与图形发生器的连接断开"); }

void CExposureControl::FailSend(const std::string& reason, const std::string& tip)
{
    // A send that fails on a dead link is reported as the lost link, the cause, instead of as the
    // frame that could not go out.
    if (m_pLink && !m_pLink->IsConnected())
        FailLinkLost();
    else
        FailJob(reason, tip);
}

bool CExposureControl::JobFailed() const
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    return m_bJobFailed;
}

// Sleeps for ms but wakes early on a failure or a stop. True means the job may go on; after false
// the caller asks JobFailed to tell the two apart. With 0 ms it is a plain test of both.
bool CExposureControl::Pause(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_replyMutex);
    m_replyCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_bJobFailed || IsStopped(); });
    return !m_bJobFailed && !IsStopped();
}

// The common wait of the job. done runs with m_replyMutex held and must not lock it; onPoll runs
// without it. Done means the condition holds, Failed that the job has failed, and Stopped either a
// stop or, with a timeoutMs above 0, that the time is up. A timeoutMs of 0 sets no bound.
// endOnStop false suits a job already stopped, whose flag would otherwise end the wait at once.
template <typename Done, typename Poll>
CExposureControl::Outcome CExposureControl::WaitReplies(Done done, uint32_t pollMs, uint32_t timeoutMs, Poll onPoll,
                                                        bool endOnStop)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto stopped = [&] { return endOnStop && IsStopped(); };
    // Copied once for the whole wait; 0 turns the silence test off.
    uint32_t silenceMs;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        silenceMs = m_timings.PGSilenceMs;
    }
    for (;;) {
        bool silent = false;
        {
            std::unique_lock<std::mutex> lock(m_replyMutex);
            // The order decides ties: a failure outranks a met condition, and a met condition
            // outranks a stop, so a stop that arrives together with the last reply still gives
            // Done.
            if (m_bJobFailed)
                return Outcome::Failed;
            if (done())
                return Outcome::Done;
            if (stopped())
                return Outcome::Stopped;
            // Only a running job's wait judges the silence; a stopped one has its own bound.
            const bool owed = !m_outBlocks.empty() || m_outStops > 0;
            // Silence counts only while a reply is owed. With a limit of 5000 ms, a block
            // outstanding and the last activity 5200 ms ago, the generator is taken as silent;
            // with nothing outstanding the same gap means nothing.
            silent = endOnStop && owed && silenceMs > 0 &&
                     std::chrono::steady_clock::now() - m_lastPeerActivity >= std::chrono::milliseconds(silenceMs);
        }
        // Handled after the lock is released, because FailJob takes the same mutex.
        if (silent) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CExposureControl Pattern Generator Silent For %u ms!",
                                             silenceMs);
            FailJob("pattern generator silent for " + std::to_string(silenceMs) + " ms", "图形发生器无应答");
            return Outcome::Failed;
        }
        // Tested after done, so a wait whose replies have arrived still succeeds when the link
        // drops right behind them.
        if (m_pLink && !m_pLink->IsConnected()) {
            FailLinkLost();
            return Outcome::Failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (timeoutMs > 0 && now >= deadline)
            return Outcome::Stopped;
        // May itself fail the job; the wait below then returns at once and the next round gives
        // Failed.
        onPoll();
        auto wait = std::chrono::milliseconds(pollMs);
        // Shortens the last sleep to the time left: with a 100 ms poll and 30.4 ms to go it waits
        // 30 + 1 ms. The extra millisecond makes up for the truncation, so the wake-up does not
        // come just before the deadline.
        if (timeoutMs > 0)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                      std::chrono::milliseconds(1));
        std::unique_lock<std::mutex> lock(m_replyMutex);
        m_replyCond.wait_for(lock, wait, [&] { return m_bJobFailed || stopped() || done(); });
    }
}

CExposureControl::Outcome CExposureControl::WaitSendRoom(uint32_t pollMs)
{
    // No link counts as room: the send that follows fails on it and reports the failure.
    if (!m_pLink || m_pLink->HasSendRoom())
        return Outcome::Done;
    CKernelLog::GetInstance()->Write(LOG_INFO, "CExposureControl::DealSubField Send Queue Full, Waiting For The Link!");
    // The send thread drains the queue as replies open the send window; replies wake the wait.
    return WaitReplies([&] { return m_pLink->HasSendRoom(); }, pollMs, 0, [] {});
}

// Takes one copy of the counters, so the numbers in an event belong together, and calls the
// listener without a lock held.
void CExposureControl::ReportProgress()
{
    if (auto listener = UIListener()) {
        const ExposureProgress p = m_progress.GetProgress();
        listener->ExposureProgressEvent(p.FileNum, p.FileIndex, p.TXNum, p.TXIndex, p.ElementNum, p.ElementIndex,
                                        p.ColNum, p.RowNum, p.CurrentRow, p.CurrentCol);
    }
}

// Takes jobs one by one in queue order. The stop event is looked at between jobs only; a job under
// way ends through the stop flag and the waits that watch it.
void CExposureControl::TaskFunc()
{
    CKernelLog* log = CKernelLog::GetInstance();
    log->Write(LOG_INFO, "CExposureControl::TaskFunc Start!");
    while (!m_stopEvent.Wait(0)) {
        std::optional<Job> job;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                // Set under the lock that takes the job out of the queue, so IsExposureRunning
                // cannot find the job neither queued nor active.
                m_bJobActive = true;
            }
        }
        if (!job) {
            m_jobEvent.Wait(CKernelEvent::MAX_WAIT_MS);
            // Reset after the wait and before the queue is looked at again. A start queues its job
            // before setting the event, so even if this reset wipes that signal, the next round
            // finds the job.
            m_jobEvent.Reset();
            continue;
        }
        RunJob(*job);
    }
    log->Write(LOG_INFO, "CExposureControl::TaskFunc End!");
}

// Runs one job from a clean reply state to its tip. ExposeLayer does the work; afterwards a
// stopped job gets time for its frames to be answered, the log is closed, the shared flags are
// settled under the queue lock, and one tip tells how it ended.
void CExposureControl::RunJob(const Job& job)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ExposureWorkerTimings timings;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        timings = m_timings;
        // What earlier jobs left unanswered belongs to no job now.
        m_staleBlocks += int64_t(m_outBlocks.size());
        // This job's waits test these for empty, so leftovers would make it wait for frames it
        // never sent. Two blocks left by an earlier job raise m_staleBlocks by 2 and leave the
        // list empty.
        m_outBlocks.clear();
        m_staleStops += m_outStops;
        m_outStops = 0;
        // Without this, the failure of an earlier job would end the first wait of this one, and
        // FailJob would keep the old reason.
        m_bJobFailed = false;
        m_strFailReason.clear();
        m_strFailTip.clear();
    }
    m_pGraphicLog->Start();
    m_jobStart = job.Start;
    // True when the last field positioned belongs to this same start. In start 4 with three
    // layers, the first job still finds an older number and gets false; the second finds 4 and
    // gets true.
    m_bFollowsLayer = m_prevFieldStart == job.Start;
    // No place is noted yet, so FailIfStageMoved judges nothing until a field has begun.
    m_bStandKnown = false;
    Outcome outcome = ExposeLayer(job);
    const bool online = m_bOnline.load();
    if (outcome == Outcome::Stopped && online) {
        // The frames already on the link are still drawn: the job ends once they are answered,
        // or when the set wait has passed.
        const Outcome wait = WaitReplies(
            [&] { return m_bShuttingDown.load() || (m_outBlocks.empty() && m_outStops == 0); }, timings.ReplyPollMs,
            timings.StoppedReplyWaitMs, [] {}, false);
        if (wait != Outcome::Done)
            log->Write(LOG_WARN, "CExposureControl::TaskFunc Stopped Job Ends With Frames Unanswered!");
    }
    // A failure may be raised by another thread after the last wait ended well; it still makes the
    // job a failed one.
    if (outcome == Outcome::Done && JobFailed())
        outcome = Outcome::Failed;
    if (outcome == Outcome::Done && m_statistics.IsAllAnswered())
        log->Write(LOG_INFO, "CExposureControl::CommonResponse Exposure Over! StatisticsInfo:%s, ProgressInfo:%s",
                   m_statistics.GetStatisticsText().c_str(), m_progress.GetProgressText().c_str());
    m_pGraphicLog->Close();

    std::string failTip;
    if (outcome == Outcome::Failed) {
        std::string reason;
        {
            std::lock_guard<std::mutex> replyLock(m_replyMutex);
            reason = m_strFailReason;
            failTip = m_strFailTip;
        }
        log->WriteItems(LOG_ERROR, "CExposureControl::TaskFunc Exposure Ended By A Fault! ", reason);
    }
    bool stopRequested = false;
    {
        // StopExposure sets the stop flag under this same lock, so a stop either meets this job
        // while it is active or finds no active job. It cannot leave a flag behind that would stop
        // the next job.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        stopRequested = m_info.IsStopExposure();
        m_info.SetStopExposure(false);
        // Drops the rest of the start only if no stop was asked for. StopExposure has already
        // emptied the queue, so jobs found here after a stop were started later and must stay.
        if (outcome == Outcome::Failed && !stopRequested)
            m_jobs.clear();  // the rest of a multi-field start goes with it
        // After a stop the running flag belongs to whatever was started since.
        if (!stopRequested && m_jobs.empty())
            m_info.SetExposureStart(false);
        m_bJobActive = false;
    }
    // A failure the operator did not ask for says so, with its reason; a stop says stopped.
    if (outcome == Outcome::Done)
        Tip(TIP_FINISHED);
    else if (outcome == Outcome::Failed && !stopRequested)
        Tip(TIP_FAILED + (failTip.empty() ? std::string("未知原因") : failTip));
    else
        Tip(TIP_STOPPED);
}

// Exposes one layer: reads and checks its fields, waits for a standing stage where needed, sends
// the exposure parameters, sets the counters, walks the main fields and then waits for the
// outstanding replies. The result of the first step that does not return Done is passed up
// unchanged.
CExposureControl::Outcome CExposureControl::ExposeLayer(const Job& job)
{
    const ExposureLayerTable& layer = job.Layer;
    const bool reportFields = job.Kind == 2;
    CKernelLog* log = CKernelLog::GetInstance();
    // subs runs parallel to mains: the loop below adds one entry for each main field or returns,
    // so subs[i] holds the sub fields of mains[i].
    const auto mains = ExposureMainFieldDao::GetInstance()->GetMainFields(layer.layerId);
    std::vector<std::vector<ExposureSubFieldTable>> subs;
    subs.reserve(mains.size());
    // A field without extent would send every coordinate as 0: the job is refused before its
    // first frame.
    for (const auto& main : mains) {
        if (int64_t(main.sizeX) <= 0 || int64_t(main.sizeY) <= 0) {
            log->Write(LOG_ERROR, "CExposureControl::TaskFunc Main Field Without Extent! Id:%llu, sizeX:%lld, sizeY:%lld",
                       (unsigned long long)main.id, (long long)main.sizeX, (long long)main.sizeY);
            FailJob("main field without extent", "主场大小为0");
            return Outcome::Failed;
        }
        subs.push_back(ExposureSubFieldDao::GetInstance()->SelectByMainField(layer.layerId, main.id));
        for (const auto& sub : subs.back())
            if (int64_t(sub.sizeX) <= 0 || int64_t(sub.sizeY) <= 0) {
                log->Write(LOG_ERROR,
                           "CExposureControl::TaskFunc Sub Field Without Extent! Id:%llu, sizeX:%lld, sizeY:%lld",
                           (unsigned long long)sub.id, (long long)sub.sizeX, (long long)sub.sizeY);
                FailJob("sub field without extent", "子场大小为0");
                return Outcome::Failed;
            }
    }
    const int64_t txNum = ExposureSubFieldDao::GetInstance()->CountByLayer(layer.layerId);
    const int64_t elementNum = ExposureGraphicDao::GetInstance()->CountByLayer(layer.layerId);
    // Raised after the size checks and once per job: a layer refused for its sizes does not
    // announce a start, and a start of three layers announces three.
    Tip(TIP_STARTED);
    // The first field of a start is written where the stage stands: nothing goes to the pattern
    // generator before it stands.
    if (auto stage = CExposureStage::GetInstance(); stage && !m_bFollowsLayer && !mains.empty()) {
        // Later layers of a start skip this wait here; DealMainField still waits for rest before
        // it writes a field.
        const Outcome rest = WaitForStageAtRest(*stage, mains.front());
        if (rest != Outcome::Done)
            return rest;
    }

    // Read once, so the parameter frame and the final wait for replies follow the same mode.
    const bool online = m_bOnline.load();
    if (online) {
        const ExposureControlInfo info = m_info.GetExposureControlInfo();
        if (info.AreaPixel != 0) {
            if (!m_pLink || !m_pLink->AsynSendData(BuildExposureParamFrame(info))) {
                FailSend("exposure parameters not sent", "曝光参数未能发送到图形发生器");
                return Outcome::Failed;
            }
        } else {
            log->Write(LOG_ERROR, "CExposureControl::InitExposureParam AreaPixel Is 0!");
        }
    }
    // The counters are those of the whole start: its layers, and its sub fields sent so far,
    // set at once (a reader between two layers saw them 0) and told before the first sub field.
    ExposureProgress begin;
    // A count below 1 is shown as 1 file; the upper limits here keep the 16-bit counters from
    // wrapping.
    begin.FileNum = int16_t(std::clamp<int64_t>(job.FileCount, 1, 32767));
    begin.FileIndex = int16_t(std::clamp<int64_t>(job.FileIndex, 0, 32767));
    // TxTotal was counted when the job was queued, txNum just now; the larger wins, so the index
    // cannot pass the total. With TxTotal 35, TxBefore 30 and 8 sub fields now, the total shown is
    // 38.
    begin.TXNum = int16_t(std::min<int64_t>(std::max(job.TxTotal, job.TxBefore + txNum), 32767));
    begin.TXIndex = int16_t(std::min<int64_t>(job.TxBefore, 32767));
    // Rounded up, so a chip of 1000 with sub fields of 300 shows 4 columns.
    begin.ColNum = int16_t(std::min<int64_t>(CeilDiv(int64_t(layer.chipSizeX), int64_t(layer.subSizeX)), 32767));
    begin.RowNum = int16_t(std::min<int64_t>(CeilDiv(int64_t(layer.chipSizeY), int64_t(layer.subSizeY)), 32767));
    begin.ElementNum = int32_t(std::min<int64_t>(elementNum, INT32_MAX));
    m_progress.Begin(begin);
    ReportProgress();
    m_statistics.ResetStatistics();
    m_statistics.ResetTXStatistics();

    // Counts from 1 across the whole start: with 10 sub fields in earlier layers this layer begins
    // at 11. DealMainField advances it by reference, so it runs on from one main field to the
    // next.
    int64_t subCounter = job.TxBefore + 1;
    for (size_t i = 0; i < mains.size(); ++i) {
        if (IsStopped()) {
            log->Write(LOG_INFO, "CExposureControl::TaskFunc! Stop Exposure in main field loop!");
            return Outcome::Stopped;
        }
        const Outcome r = DealMainField(layer, mains[i], subs[i], subCounter, reportFields);
        if (r != Outcome::Done) {
            if (r == Outcome::Failed)
                log->Write(LOG_ERROR, "CExposureControl::TaskFunc! DealMainField failed!");
            return r;
        }
    }
    // Offline no block was sent, so there is no reply to wait for.
    if (!online)
        return IsStopped() ? Outcome::Stopped : Outcome::Done;
    uint32_t pollMs;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        pollMs = m_timings.ReplyPollMs;
    }
    // Every frame of the layer answered ends it.
    return WaitReplies([&] { return m_outBlocks.empty() && m_outStops == 0; }, pollMs, 0, [] {});
}

// Writes one main field: step the stage, report the field if asked and wait for its release, wait
// until the stage stands, note that place, then expose the sub fields against it. Noting the place
// must come after the release, since the stage may be moved while the field waits.
CExposureControl::Outcome CExposureControl::DealMainField(const ExposureLayerTable& layer,
                                                          const ExposureMainFieldTable& main,
                                                          const std::vector<ExposureSubFieldTable>& subs,
                                                          int64_t& subCounter, bool reportFields)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The place noted for the previous field is void once the stage steps on; a new one is noted
    // below.
    m_bStandKnown = false;
    if (const Outcome reached = AdjustStageControlByMainTable(layer, main); reached != Outcome::Done)
        return reached;
    // A stop can arrive after the step has ended well; this catches it before the field is
    // reported.
    if (IsStopped())
        return Outcome::Stopped;
    if (reportFields) {
        const Outcome released = ReportFieldAndWait(main);
        if (released != Outcome::Done)
            return released;
    }
    log->Write(LOG_INFO, "CExposureControl::DealMainField rowMF = %d, colMF = %d!", int(main.rowIndex),
               int(main.colIndex));
    auto stage = CExposureStage::GetInstance();
    if (stage) {
        // Whatever brought the stage here (the step, or the mark scans of a released field), the
        // field is written on a stage at rest, and only while it stays where it stood.
        if (const Outcome rest = WaitForStageAtRest(*stage, main); rest != Outcome::Done)
            return rest;
        // From here on the checks before, during and after the sub fields measure movement against
        // this position.
        NoteStandingPlace(*stage);
        // AdjustStageControlByMainTable raised the busy flag before the step; it is down while the
        // field is written and goes up again after the last sub field.
        stage->SetStageBusyFlag(false);
    }
    const int64_t nx = CeilDiv(int64_t(main.sizeX), int64_t(layer.subSizeX));
    const int64_t ny = CeilDiv(int64_t(main.sizeY), int64_t(layer.subSizeY));
    for (const auto& sub : subs) {
        if (IsStopped()) {
            log->Write(LOG_INFO, "CExposureControl::DealMainField! Stop Exposure in sub field loop!");
            return Outcome::Stopped;
        }
        if (FailIfStageMoved(main))
            return Outcome::Failed;
        // Set before the sub field is exposed, so it names the current one. Only the stored value
        // is limited to 32767; subCounter itself runs on.
        m_progress.SetTXIndex(int16_t(std::min<int64_t>(subCounter, 32767)));
        ++subCounter;
        // Turns the position inside a main field into one across the chip, from 1. With 4
        // sub-field rows per main field, sub row 1 of main row 2 gives 1 + 4 * 2 + 1 = 10. The
        // lower limit of 1 keeps main fields distinct when the layer's sub-field size is 0.
        m_progress.SetCurrentField(int64_t(sub.rowIndex) + std::max<int64_t>(ny, 1) * int64_t(main.rowIndex) + 1,
                                   int64_t(sub.colIndex) + std::max<int64_t>(nx, 1) * int64_t(main.colIndex) + 1);
        const Outcome r = DealSubField(layer, main, sub);
        if (r != Outcome::Done) {
            if (r == Outcome::Failed)
                log->Write(LOG_ERROR, "CExposureControl::DealMainField! DealSubField failed!");
            return r;
        }
    }
    // The last sub field too was written on a stage that stood.
    if (FailIfStageMoved(main))
        return Outcome::Failed;
    if (stage)
        stage->SetStageBusyFlag(true);
    return Outcome::Done;
}

namespace {

// Picometres of the layer's data unit to whole nanometres, within int.
int ToNanometres(int64_t pm)
{
    // Halves round away from zero: 1500 pm gives 2 nm and -1500 pm gives -2 nm.
    const double nm = std::round(double(pm) / 1000.0);
    // Limited while still a double, because converting a double outside the range of int is
    // undefined.
    return int(std::clamp(nm, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

// Hands a field to the listener and holds the job until m_bFieldWait falls, which
// ResetExposureFlag does. Done means released, or nobody there to release it; a stop, a shutdown
// or a failure ends the wait as Stopped or Failed.
CExposureControl::Outcome CExposureControl::ReportFieldAndWait(const ExposureMainFieldTable& main)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const int x = ToNanometres(main.startX);
    const int y = ToNanometres(main.startY);
    const int width = ToNanometres(int64_t(main.sizeX));
    const int height = ToNanometres(int64_t(main.sizeY));
    // Fetches the listener afresh on each call, because it can be replaced or removed while the
    // field waits.
    auto releasing = [this] {
        const auto listener = UIListener();
        return listener && listener->ReleasesExposureField();
    };
    if (!releasing()) {
        // Nobody would release the field: it is reported and exposed at once.
        log->Write(LOG_INFO, "CExposureControl::DealMainField Field Reported, No Listener Releases It! x:%d, y:%d, "
                   "width:%d, height:%d", x, y, width, height);
        if (auto listener = UIListener())
            listener->ExposureFieldChangeEvent(x, y, width, height);
        return Outcome::Done;
    }
    {
        // Raised before the report: a release from inside the listener is not lost.
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_bFieldWait = true;
    }
    log->Write(LOG_INFO, "CExposureControl::DealMainField Field Reported! x:%d, y:%d, width:%d, height:%d", x, y, width,
               height);
    if (auto listener = UIListener())
        listener->ExposureFieldChangeEvent(x, y, width, height);
    uint32_t pollMs;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        // At least 1 ms: with 0 the loop below would spin without sleeping.
        pollMs = std::max<uint32_t>(m_timings.ReplyPollMs, 1);
    }
    // The listener is asked outside the reply mutex (it may take its own locks, and call back).
    for (bool stillReleasing = true;; stillReleasing = releasing()) {
        std::unique_lock<std::mutex> lock(m_replyMutex);
        const auto ended = [&] { return !m_bFieldWait || m_bJobFailed || IsStopped() || m_bShuttingDown.load(); };
        // Gives up the wait only if nothing else has ended it; a release, stop or failure that
        // came at the same time is left to the code after the loop.
        if (!stillReleasing && !ended()) {
            m_bFieldWait = false;
            log->Write(LOG_WARN, "CExposureControl::DealMainField The Releasing Listener Went Away, Field Exposed!");
            return Outcome::Done;
        }
        // False means the poll time ran out with the field still held; the loop then asks again
        // whether a listener is there to release it.
        if (m_replyCond.wait_for(lock, std::chrono::milliseconds(pollMs), ended))
            break;
    }
    std::unique_lock<std::mutex> lock(m_replyMutex);
    // Looked at first, so a release wins over a stop that came with it; the checks that follow in
    // DealMainField still see the stop.
    if (!m_bFieldWait)
        return Outcome::Done;
    m_bFieldWait = false;
    log->Write(LOG_INFO, "CExposureControl::DealMainField! Stop Exposure in field wait!");
    return m_bJobFailed ? Outcome::Failed : Outcome::Stopped;
}

// Releases the field held in ReportFieldAndWait. It is also safe to call with no field waiting:
// the flag is then already down and the notify only makes waits test their conditions again.
void CExposureControl::ResetExposureFlag()
{
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_bFieldWait = false;
        m_replyCond.notify_all();
    }
    // Clearing the stop flag of a job that is still ending would let it go on.
    if (!IsExposureRunning())
        m_info.SetStopExposure(false);
}

bool CExposureControl::IsWaitingForField() const
{
    std::lock_guard<std::mutex> lock(m_replyMutex);
    return m_bFieldWait;
}

// Moves the stage by the difference between this field's start and that of the last field reached,
// then polls until it stands on target. Each round asks in order: stop, lost link, still moving,
// arrived, position not read since the stop, and last standing off target. The order matters
// because the later answers mean something only when the earlier ones are ruled out.
CExposureControl::Outcome CExposureControl::AdjustStageControlByMainTable(const ExposureLayerTable& layer,
                                                                          const ExposureMainFieldTable& main)
{
    CKernelLog* log = CKernelLog::GetInstance();
    auto stage = CExposureStage::GetInstance();
    if (!stage)
        return Outcome::Done;  // no stage: exposed where it stands
    ExposureWorkerTimings timings;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        timings = m_timings;
    }
    // Row 0, column 0 is exposed where the stage stands, unless an earlier layer of the same
    // start has moved the stage: the layers of a multi-field start share one layout's
    // coordinates, and the stage is where that layer's last field left it.
    const bool origin = main.rowIndex == 0 && main.colIndex == 0 && !m_bFollowsLayer;
    // Makes this field its own reference, so du and dv come out as 0 and the next field steps from
    // here.
    if (origin) {
        m_prevStartX = main.startX;
        m_prevStartY = main.startY;
        m_prevFieldStart = m_jobStart;
    }
    // Differences of whole layout units first, so far starts keep their exact step.
    const double du = double(main.startX - m_prevStartX) / 1e9;
    const double dv = double(main.startY - m_prevStartY) / 1e9;
    stage->SetStageBusyFlag(true);
    log->Write(LOG_DEBUG, "CExposureControl::AdjustStageControlByMainTable row:%d,col:%d", int(main.rowIndex),
               int(main.colIndex));
    // Written before the step, so the "start" row holds the position the stage leaves; the "end"
    // row is written after arrival.
    RecordExposurePoint(layer, main, "start");
    if (!origin) {
        if (!stage->StageControlMoveDeltaUV(du, dv)) {
            // A step that could not go out is the driver's refusal only while the controller
            // is there to refuse it: a link lost or a controller gone silent is named as such.
            if (stage->IsLinkDown()) {
                log->Write(LOG_ERROR,
                           "CExposureControl::AdjustStageControlByMainTable StageControlMoveDeltaUV Failed, Stage Link "
                           "Lost!");
                FailJob("link to the stage lost at the field step", "与工件台的连接断开");
            } else if (stage->IsNotAnswering()) {
                log->Write(LOG_ERROR,
                           "CExposureControl::AdjustStageControlByMainTable StageControlMoveDeltaUV Failed, Stage Not "
                           "Answering!");
                FailJob("stage not answering at the field step", "工件台无应答");
            } else {
                log->Write(LOG_ERROR,
                           "CExposureControl::AdjustStageControlByMainTable StageControlMoveDeltaUV Failed!");
                FailJob("field step refused by the stage", "工件台拒绝了移动");
            }
            return Outcome::Failed;
        }
        // offTarget and offSince time how long the stage has stood off target without a break;
        // motion or a position not yet read clears the mark.
        bool offTarget = false;
        std::chrono::steady_clock::time_point offSince{};
        // The move may take its distance over its speed, and the margin on top.
        const double speed = stage->StepSpeed(du, dv);
        const double distance = std::hypot(du, dv);
        // A step of 3 mm by 4 mm is 5 mm long and takes 500 ms at 10 mm/s; a margin of 2000 ms
        // makes the bound 2500 ms. An unknown speed of 0 leaves the margin alone, and the cap of
        // one day keeps a tiny speed from giving a number too large to convert.
        const double travelMs = speed > 0.0 ? std::min(distance / speed * 1000.0, 86400000.0) : 0.0;
        const auto moveBound = std::chrono::milliseconds(int64_t(travelMs) + int64_t(timings.StageMoveMarginMs));
        const auto moveStart = std::chrono::steady_clock::now();
        for (;;) {
            if (IsStopped()) {
                log->Write(LOG_INFO, "CExposureControl::AdjustStageControlByMainTable Stop Exposure! Exit ! ");
                // The stop flag alone does not halt a move already given to the stage; this does,
                // and waits a bounded time for it to stand.
                StopFieldStep(*stage);
                return Outcome::Stopped;
            }
            if (stage->IsLinkDown()) {
                log->Write(LOG_ERROR, "CExposureControl::AdjustStageControlByMainTable Stage Link Lost!");
                // With the link gone the stage cannot report the end of the move, so it is given
                // up here instead of staying marked as under way.
                stage->AbandonMove();
                FailJob("link to the stage lost during the field step", "与工件台的连接断开");
                return Outcome::Failed;
            }
            if (stage->IsMoving() || stage->GetRunState() != 0) {
                offTarget = false;
                if (std::chrono::steady_clock::now() - moveStart > moveBound) {
                    log->Write(LOG_ERROR,
                               "CExposureControl::AdjustStageControlByMainTable Stage Still Moving After %lld ms!",
                               (long long)moveBound.count());
                    stage->AbandonMove();
                    FailJob("stage still moving after " + std::to_string(moveBound.count()) + " ms", "工件台移动超时");
                    return Outcome::Failed;
                }
            } else if (stage->IsStageControlStop()) {
                // Reached only with both moving signs clear, so a stage that merely passes its
                // target does not count as arrived.
                break;
            } else if (!stage->IsPositionReadSinceRest()) {
                // The position is one polled during the move: wherever it lies, it does not
                // say where the stage stopped. The next poll does, within the move's bound.
                offTarget = false;
                if (std::chrono::steady_clock::now() - moveStart > moveBound) {
                    log->Write(LOG_ERROR,
                               "CExposureControl::AdjustStageControlByMainTable No Stage Position Read After The Stop "
                               "Within %lld ms!",
                               (long long)moveBound.count());
                    stage->AbandonMove();
                    FailJob("no stage position read after the stop within " + std::to_string(moveBound.count()) +
                                " ms",
                            "工件台无应答");
                    return Outcome::Failed;
                }
            } else {
                const auto now = std::chrono::steady_clock::now();
                // The first sight off target starts the clock, so a stage that is still settling
                // has time. With a wait of 500 ms and first seen at 100 ms, the job fails at the
                // first poll from 600 ms on.
                if (!offTarget) {
                    offTarget = true;
                    offSince = now;
                } else if (now - offSince >= std::chrono::milliseconds(timings.OffTargetWaitMs)) {
                    log->Write(LOG_ERROR, "CExposureControl::AdjustStageControlByMainTable Stage Stopped Off Target!");
                    stage->TargetMissed();
                    FailJob("stage stopped outside tolerance", "工件台未到达目标位置");
                    return Outcome::Failed;
                }
            }
            log->Write(LOG_DEBUG, "CExposureControl::AdjustStageControlByMainTable Wait StageControl!");
            // Pause also returns false on a stop; that case falls through to the top of the loop,
            // which stops the step and returns Stopped.
            if (!Pause(timings.StagePollMs) && JobFailed()) {
                // A job that fails (the pattern generator's link, say) leaves no step running.
                StopFieldStep(*stage);
                return Outcome::Failed;
            }
        }
    }
    // Moved on only after arrival, so a failed or stopped step leaves the last field reached as
    // the reference. The start number marks that the stage now belongs to this start, which makes
    // its next layer a following one.
    m_prevStartX = main.startX;
    m_prevStartY = main.startY;
    m_prevFieldStart = m_jobStart;
    log->Write(LOG_DEBUG, "CExposureControl::AdjustStageControlByMainTable StageControl Over!");
    RecordExposurePoint(layer, main, "end");
    return Outcome::Done;
}

// Returns Done once two things hold together: the stage does not move, and its position was read
// after it stopped. Stop, failure and a lost link are looked at first, so they end the wait even
// on a standing stage.
CExposureControl::Outcome CExposureControl::WaitForStageAtRest(CExposureStage& stage, const ExposureMainFieldTable& main)
{
    CKernelLog* log = CKernelLog::GetInstance();
    ExposureWorkerTimings timings = GetTimings();
    const auto start = std::chrono::steady_clock::now();
    // A stage stands where it is once a position was read after it stopped: a poll answered
    // during a move does not say where it ended, and a move given up on a controller that did
    // not answer counts as ended before anything was read of its end.
    bool wasMoving = false;
    // Like wasMoving, it limits its log message to one per wait instead of one per poll.
    bool placeAwaited = false;
    for (;;) {
        if (IsStopped())
            return Outcome::Stopped;
        if (JobFailed())
            return Outcome::Failed;
        if (stage.IsLinkDown()) {
            log->Write(LOG_ERROR, "CExposureControl::WaitForStageAtRest Stage Link Lost!");
            FailJob("link to the stage lost before main field R" + std::to_string(main.rowIndex) + "C" +
                        std::to_string(main.colIndex),
                    "与工件台的连接断开");
            return Outcome::Failed;
        }
        const bool moving = StageMoving(stage);
        const bool placeRead = stage.IsPositionReadSinceRest();
        if (!moving && placeRead)
            return Outcome::Done;
        if (moving && !wasMoving)
            log->Write(LOG_INFO, "CExposureControl::WaitForStageAtRest The Stage Moves, Main Field R%lluC%llu Waits!",
                       (unsigned long long)main.rowIndex, (unsigned long long)main.colIndex);
        if (!moving && !placeAwaited)
            log->Write(LOG_INFO,
                       "CExposureControl::WaitForStageAtRest No Stage Position Read Since It Stood, Main Field "
                       "R%lluC%llu Waits!",
                       (unsigned long long)main.rowIndex, (unsigned long long)main.colIndex);
        wasMoving = wasMoving || moving;
        placeAwaited = placeAwaited || !moving;
        // One bound from entry for the whole wait; it does not start again when the motion ends
        // and the position is awaited. The state at its end picks the message, still moving or no
        // position read.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timings.StageMoveMarginMs)) {
            const std::string field = "main field R" + std::to_string(main.rowIndex) + "C" + std::to_string(main.colIndex);
            if (moving) {
                log->Write(LOG_ERROR, "CExposureControl::WaitForStageAtRest Stage Still Moving After %u ms!",
                           timings.StageMoveMarginMs);
                FailJob("stage still moving after " + std::to_string(timings.StageMoveMarginMs) + " ms before " + field,
                        "工件台移动超时");
            } else {
                log->Write(LOG_ERROR, "CExposureControl::WaitForStageAtRest No Stage Position Read Within %u ms!",
                           timings.StageMoveMarginMs);
                FailJob("no stage position read since it stood within " + std::to_string(timings.StageMoveMarginMs) +
                            " ms before " + field,
                        "工件台无应答");
            }
            return Outcome::Failed;
        }
        if (!Pause(timings.StagePollMs))
            return JobFailed() ? Outcome::Failed : Outcome::Stopped;
    }
}

// Stops a step that is being left and waits for the stage to stand, at most StopConfirmWaitMs. It
// returns nothing, because the caller ends its job either way; an unconfirmed stop is told to the
// user by a tip.
void CExposureControl::StopFieldStep(CExposureStage& stage)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!StageMoving(stage))
        return;
    stage.StopMove();
    log->Write(LOG_INFO, "CExposureControl::StopFieldStep The Field Step Is Stopped!");
    const ExposureWorkerTimings timings = GetTimings();
    const auto start = std::chrono::steady_clock::now();
    // A stage that answers stands within moments of its stop. One that does not (a controller
    // frozen in the step) holds the job no longer: the stop stays with the stage, which keeps the
    // step marked moving until its controller tells it stands, and no start is taken meanwhile.
    while (StageMoving(stage) && !stage.IsLinkDown()) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timings.StopConfirmWaitMs)) {
            log->Write(LOG_ERROR,
                       "CExposureControl::StopFieldStep The Stop Is Not Confirmed: The Stage Still Moves %u ms After "
                       "It!",
                       timings.StopConfirmWaitMs);
            Tip(TIP_STOP_UNCONFIRMED);
            return;
        }
        // Sleeps on the condition so that a shutdown cuts it short. A stop or a failure is not in
        // the test: one of them is the reason for being here and would turn the wait into a busy
        // loop. The poll time is held between 1 and 10 ms, so 50 becomes 10 and 0 becomes 1.
        std::unique_lock<std::mutex> lock(m_replyMutex);
        if (m_replyCond.wait_for(lock, std::chrono::milliseconds(std::clamp<uint32_t>(timings.StagePollMs, 1, 10)),
                                 [&] { return m_bShuttingDown.load(); }))
            return;  // shutting down: the stop is sent, nobody waits for it
    }
}

// Call it only after WaitForStageAtRest gave Done: a position read during a move would later make
// a standing stage look as if it had moved.
void CExposureControl::NoteStandingPlace(CExposureStage& stage)
{
    const ExposureStagePosition pos = stage.GetStagePosition();
    m_standU = pos.CurrentU;
    m_standV = pos.CurrentV;
    m_bStandKnown = true;
}

// True means the stage left the noted place and the job has been failed here, so the caller only
// has to leave. False also covers no noted place and no stage, where there is nothing to compare.
bool CExposureControl::FailIfStageMoved(const ExposureMainFieldTable& main)
{
    if (!m_bStandKnown)
        return false;
    auto stage = CExposureStage::GetInstance();
    if (!stage)
        return false;
    // The arrival test's band: a stage standing within it has not moved.
    const BaseConfig* base = m_pConfig->GetBaseSetting();
    // The settings are in nanometres and the positions in millimetres, hence 1e-6; the larger size
    // counts for both directions. Limits of 200 and -300 give 300 nm, or 0.0003 mm.
    const double tolerance = std::max(std::fabs(base->MaxFTValue), std::fabs(base->MinFTValue)) * 1e-6;
    const bool moving = StageMoving(*stage);
    const ExposureStagePosition pos = stage->GetStagePosition();
    // Measured from the noted place, not from the previous check, so a slow drift adds up until it
    // leaves the band.
    const double du = pos.CurrentU - m_standU;
    const double dv = pos.CurrentV - m_standV;
    if (!moving && std::fabs(du) <= tolerance && std::fabs(dv) <= tolerance)
        return false;
    const std::string field = "R" + std::to_string(main.rowIndex) + "C" + std::to_string(main.colIndex);
    CKernelLog::GetInstance()->Write(LOG_ERROR,
                                     "CExposureControl::FailIfStageMoved The Stage Moved During Main Field %s! "
                                     "Moving:%d, dU:%lld nm, dV:%lld nm",
                                     field.c_str(), int(moving), (long long)std::llround(du * 1e6),
                                     (long long)std::llround(dv * 1e6));
    FailJob("stage moved during the exposure of main field " + field, "工件台在曝光中移动（主场 " + field + "）");
    return true;
}

void CExposureControl::RecordExposurePoint(const ExposureLayerTable& layer, const ExposureMainFieldTable& main,
                                           const char* status)
{
    if (!m_pConfig->GetBaseSetting()->SaveExposurePositionEnable)
        return;
    auto stage = CExposureStage::GetInstance();
    // Without a stage the position columns are written as 0.
    const ExposureStagePosition pos = stage ? stage->GetStagePosition() : ExposureStagePosition{};
    CExposurePointTable row;
    row.fileName = "Layer" + std::to_string(layer.layerId);
    row.exposureStatus = status;
    row.rowIndex = main.rowIndex;
    row.colIndex = main.colIndex;
    // Picometres to millimetres: a start of 2000000000 is stored as 2.
    row.fieldX = double(main.startX) * 1e-9;
    row.fieldY = double(main.startY) * 1e-9;
    row.currentU = pos.CurrentU;
    row.currentV = pos.CurrentV;
    row.destU = pos.DestU;
    row.destV = pos.DestV;
    // Millimetres to nanometres: a target 0.0005 mm ahead of the position is stored as 500.
    row.differenceU = (pos.DestU - pos.CurrentU) * 1000000.0;
    row.differenceV = (pos.DestV - pos.CurrentV) * 1000000.0;
    CExposurePointDao::GetInstance()->Insert(row);
}

// Sends the same frame for two purposes: StopExposure uses it for the user's stop, and
// DealSubField to close a sub field's blocks. Offline there is nothing to send, which counts as
// success.
bool CExposureControl::SendStopExposure()
{
    if (!m_bOnline.load() || !m_pLink)
        return true;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        // Restarts the silence clock only if nothing was owed, so idle time before this frame is
        // not held against the generator. With replies already owed the clock runs on; restarting
        // it for each frame would hide a generator that has gone silent.
        if (m_outBlocks.empty() && m_outStops == 0)
            m_lastPeerActivity = std::chrono::steady_clock::now();
        // Counted before the send, because the reply can arrive on another thread before
        // AsynSendData returns.
        ++m_outStops;
    }
    m_statistics.AddStatisticsCount(true);
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_STOP_EXPOSURE;
    if (m_pLink->AsynSendData(h))
        return true;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        --m_outStops;
    }
    // Balances the count added above: a frame that did not go out is booked as answered, so sent
    // and answered can still meet.
    m_statistics.AddStatisticsCount(false);
    return false;
}

// Books the block as owed, then sends it. On false the entry in m_outBlocks has been taken back
// and the caller must fail the job.
bool CExposureControl::SendBlock(const std::vector<uint8_t>& payload, int64_t records)
{
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        // As in SendStopExposure, the silence clock starts with the first frame owed and not with
        // later ones.
        if (m_outBlocks.empty() && m_outStops == 0)
            m_lastPeerActivity = std::chrono::steady_clock::now();
        m_outBlocks.push_back(records);
    }
    m_statistics.AddStatisticsInfo(true, records);
    m_statistics.AddTXStatisticsInfo(true, records);
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_BLOCK_EXPOSURE;
    h.ParamArray[0] = uint32_t(records);
    if (m_pLink && m_pLink->AsynSendData(h, payload.data(), uint32_t(payload.size())))
        return true;
    std::lock_guard<std::mutex> lock(m_replyMutex);
    // The block was added at the back, so it is taken off there; the test is needed because
    // pop_back on an empty container is undefined.
    if (!m_outBlocks.empty())
        m_outBlocks.pop_back();
    return false;
}

// Exposes one sub field: point the main field at its centre, read its shapes page by page, pack
// them into blocks, send each block when full, then send a closing frame and wait until the blocks
// are answered. Offline the same walk is made, with a pause in place of sending and waiting.
CExposureControl::Outcome CExposureControl::DealSubField(const ExposureLayerTable& layer,
                                                         const ExposureMainFieldTable& main,
                                                         const ExposureSubFieldTable& sub)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const bool online = m_bOnline.load();
    ExposureWorkerTimings timings;
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        timings = m_timings;
    }
    // Uses the centre, not the corner: a start of 300 and a size of 100 give 350, scaled against
    // the main field's size, which ExposeLayer has checked to be above 0.
    const uint32_t x = ScaleToDAC(int64_t(sub.startX) + int64_t(sub.sizeX) / 2, int64_t(main.sizeX), 20);
    const uint32_t y = ScaleToDAC(int64_t(sub.startY) + int64_t(sub.sizeY) / 2, int64_t(main.sizeY), 20);
    if (online) {
        InFrameHeader h;
        h.Cmd = PG_CMD_EXPOSURE;
        h.SubCmd = PG_SUB_MAINFIELD_DWELL;
        h.ParamArray[0] = x;
        h.ParamArray[1] = y;
        if (!m_pLink || !m_pLink->AsynSendData(h)) {
            FailSend("main-field dwell not sent");
            return Outcome::Failed;
        }
    }
    // Gives the dwell time to settle before the first block may go out; a stop or failure in that
    // time ends the sub field with no block sent.
    if (!Pause(timings.DwellSettleMs))
        return JobFailed() ? Outcome::Failed : Outcome::Stopped;

    m_statistics.ResetTXStatistics();
    // Offline no block leaves, so none is logged and the copies in logRecords are not made.
    const bool logOn = online && m_pGraphicLog->IsEnabled();
    const std::string source = "src:EGT LId:" + std::to_string(layer.layerId) + " MFId:" + std::to_string(main.id) +
                               " MF:" + std::to_string(main.rowIndex) + "," + std::to_string(main.colIndex) +
                               " SFId:" + std::to_string(sub.id) + " SF:" + std::to_string(sub.rowIndex) + "," +
                               std::to_string(sub.colIndex);
    const int64_t subSizeX = int64_t(sub.sizeX);
    const int64_t subSizeY = int64_t(sub.sizeY);
    std::vector<uint8_t> payload;
    std::vector<std::vector<uint16_t>> logRecords;
    int64_t blockRecords = 0;
    int64_t blockIndex = 0;
    // Number of the first shape in the block being filled, as the log shows it.
    int64_t firstShape = 1;
    int64_t shapeNumber = 0;  // rows read, 1-based numbers of the shapes in this sub field
    int64_t sent = 0;
    bool stopped = false;
    // Sends the block being filled and opens the next. False means leave the sub field: with
    // stopped set it was a stop during the wait for room, otherwise the job has already been
    // failed. An empty block is a success and sends nothing.
    auto flush = [&]() -> bool {
        if (blockRecords == 0)
            return true;
        ++blockIndex;
        if (online) {
            // Waits for room first, since this can take long; the check on the stage comes after
            // it, right before the block is logged and sent.
            if (const Outcome room = WaitSendRoom(timings.ReplyPollMs); room != Outcome::Done) {
                stopped = room == Outcome::Stopped;
                return false;
            }
            // No block goes out on a stage that left the field's place.
            if (FailIfStageMoved(main))
                return false;
            if (logOn)
                m_pGraphicLog->AppendBlock(source, blockIndex, firstShape, logRecords);
            if (!SendBlock(payload, blockRecords)) {
                FailSend("block not sent");
                return false;
            }
        }
        sent += blockRecords;
        payload.clear();
        logRecords.clear();
        blockRecords = 0;
        firstShape = shapeNumber + 1;
        return true;
    };
    // Room for one full block. flush clears the vector but keeps its storage, so later blocks
    // reuse it.
    payload.reserve(size_t(PG_MAX_BLOCK_RECORDS) * PG_RECORD_WORDS * 2);
    uint64_t afterId = 0;
    for (;;) {
        const auto rows = ExposureGraphicDao::GetInstance()->SelectBySubFieldPage(sub.id, afterId, PG_MAX_BLOCK_RECORDS);
        if (rows.empty())
            break;
        // The next page asks for rows after this id, so no offset is counted and rows already
        // taken are not read again.
        afterId = rows.back().id;
        for (const auto& row : rows) {
            if (IsStopped()) {
                log->Write(LOG_INFO, "CExposureControl::TaskExposure! Exit File Loop! ");
                stopped = true;
                break;
            }
            // Counts rows of an unknown kind too, so a shape's number stays its place in the sub
            // field.
            ++shapeNumber;
            ExposureRecordShape shape;
            if (!ShapeOfRow(row, shape)) {
                log->Write(LOG_ERROR, "CExposureControl::DealSubField Shape Of Unknown Kind Not Sent! Id:%llu, SubId:%llu, Type:%s",
                           (unsigned long long)row.id, (unsigned long long)sub.id,
                           FormatHexValue(uint32_t(row.type)).c_str());
                // With the block still empty, its first shape moves past the skipped row: if row 1
                // is unknown, the block starts at 2. Inside a begun block the first number stays.
                if (blockRecords == 0)
                    firstShape = shapeNumber + 1;
                continue;
            }
            const auto words = PackExposureRecord(shape, subSizeX, subSizeY);
            const size_t at = payload.size();
            // Grown by one record of two bytes per word before the write; word w then lands at
            // byte at + 2 * w.
            payload.resize(at + PG_RECORD_WORDS * 2);
            for (int w = 0; w < PG_RECORD_WORDS; ++w)
                WriteU16Le(payload.data() + at + 2 * w, words[size_t(w)]);
            if (logOn)
                logRecords.emplace_back(words.begin(), words.end());
            // Counted first, then compared, so the record just packed is part of the block that
            // goes out.
            if (++blockRecords == PG_MAX_BLOCK_RECORDS && !flush()) {
                if (!stopped)
                    return Outcome::Failed;
                break;  // stopped while waiting for room on the link
            }
        }
        // A page shorter than asked for was the last, which saves one query. If the rows fill
        // their pages exactly, one more query comes back empty and ends the loop above.
        if (stopped || int64_t(rows.size()) < PG_MAX_BLOCK_RECORDS)
            break;
    }
    log->Write(LOG_INFO, "CExposureControl::DealSubField rowSF = %d, colSF = %d! graphicCount = %lld",
               int(sub.rowIndex), int(sub.colIndex), (long long)shapeNumber);
    // Skipped rows are counted, so a sub field holding only unknown kinds does not end here; it
    // sends no block but still gets its closing frame.
    if (shapeNumber == 0) {
        // Nothing to draw, but the sub field is passed: the counters move on with it (the last
        // sub fields of a start, when empty, left them short of its end).
        ReportProgress();
        return Outcome::Done;
    }
    // stopped is read twice because flush can set it. After a stop the first test skips flush, so
    // a half-filled block is not sent.
    if (!stopped && !flush() && !stopped)
        return Outcome::Failed;  // (a stop during the wait for room is no failure)
    // Sent after a stop as well, so blocks already on the link are closed. Its reply is not
    // awaited here but at the end of the layer, or in RunJob for a stopped job.
    if (online && !SendStopExposure()) {
        FailSend("closing frame not sent");
        return Outcome::Failed;
    }
    if (stopped || IsStopped()) {
        log->Write(LOG_INFO, "CExposureControl::DealSubField! Stop Exposure in graphics loop!");
        return Outcome::Stopped;
    }
    if (!online) {
        // Stands in for the time the replies would take, and still ends early on a stop or a
        // failure.
        if (!Pause(timings.ReplyPollMs + timings.OfflineSubFieldMs))
            return JobFailed() ? Outcome::Failed : Outcome::Stopped;
        // Offline no replies move the index, so the rows read are added in one step: from -1, 250
        // shapes give 249.
        m_progress.AddElementIndex(int32_t(shapeNumber));
        ReportProgress();
        log->Write(LOG_INFO, "CExposureControl::DealSubField Exposure OK!");
        return Outcome::Done;
    }
    // A stage that moves while the blocks are drawn ends the job at the next poll.
    const Outcome r = WaitReplies([&] { return m_outBlocks.empty(); }, timings.ReplyPollMs, 0, [&] {
        // Runs without the reply mutex, so the listener may call back into this class. The result
        // of FailIfStageMoved can be ignored: its FailJob makes the wait end as Failed.
        ReportProgress();
        FailIfStageMoved(main);
    });
    if (r == Outcome::Stopped)
        log->Write(LOG_INFO, "CExposureControl::DealSubField Stop Exposure! Exit Wait Loop!");
    if (r != Outcome::Done)
        return r;
    // The polls ran before the last reply: the listener also sees the count it ended with.
    ReportProgress();
    // Called for its effect: if the sub field's pair is balanced, both counts go back to 0.
    m_statistics.IsTXAllAnswered();
    log->Write(LOG_INFO, "CExposureControl::DealSubField Exposure OK!");
    return Outcome::Done;
}

}  // namespace Travine
