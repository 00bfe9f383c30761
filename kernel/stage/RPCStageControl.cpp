#include "stage/RPCStageControl.h"

#include "Common/Log/KernelLog.h"
#include "StageRpc.pb.h"
#include "ZRUtils/Event.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "eventloop/ThreadPool.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"

#include <chrono>

namespace Travine {
namespace {

using namespace Zerra::Utils;
using TRVServer::ProtoRpc::AcsMoveRequest;
using TRVServer::ProtoRpc::AcsPositionResponse;
using TRVServer::ProtoRpc::NoneRequest;
using TRVServer::ProtoRpc::NoneResponse;

constexpr const char* kTag = "TravineServer";

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

template <class Req, class Resp>
std::shared_ptr<CProtobufEventCaller<Req, Resp>> MakeCaller(std::shared_ptr<Req> request, EnumEventCallerMode mode,
                                                           std::function<void(int)> done = nullptr)
{
    auto caller = std::make_shared<CProtobufEventCaller<Req, Resp>>(std::move(request));
    caller->setBlocking(mode, std::move(done));
    return caller;
}

int Invoke(const char* key, std::shared_ptr<CEventCaller> caller, bool oneWay)
{
    return CRpcHandlerTransport::instance()->invoke(kTag, RpcHandlerClient, key, std::move(caller), oneWay, 0);
}

// Calls key and waits for the answer (or the call's own time-out), but no longer than until the
// driver stops: a server that accepted the link and stays silent holds no close. The answer's
// code, or -1 when the driver stopped first.
// onLate, when given, runs once (without the context's lock) if no answer came by lateAt; the
// wait goes on afterwards.
template <class Resp>
int InvokeUntilStopped(const std::shared_ptr<RPCStageContext>& context, const char* key,
                       std::shared_ptr<CProtobufEventCaller<NoneRequest, Resp>>& caller,
                       std::chrono::steady_clock::time_point lateAt = {}, const std::function<void()>& onLate = nullptr)
{
    struct Answer {
        bool done = false;
        int code = -1;
    };
    auto answer = std::make_shared<Answer>();
    caller = MakeCaller<NoneRequest, Resp>(std::make_shared<NoneRequest>(), EventCallerAsync,
                                           [context, answer](int code) {
                                               {
                                                   std::lock_guard<std::mutex> lock(context->mutex);
                                                   answer->done = true;
                                                   answer->code = code;
                                               }
                                               context->cond.notify_all();
                                           });
    const int rc = Invoke(key, caller, false);
    if (rc != 0)
        return rc;
    std::unique_lock<std::mutex> lock(context->mutex);
    const auto ready = [&] { return answer->done || context->stop.load(); };
    if (onLate && !context->cond.wait_until(lock, lateAt, ready)) {
        lock.unlock();
        onLate();
        lock.lock();
    }
    context->cond.wait(lock, ready);
    return answer->done ? answer->code : -1;
}

}  // namespace

bool RPCStageContext::Sleep(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop.load(); });
    return !stop.load();
}

void RPCStageContext::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cond.notify_all();
}

RPCStageControl::RPCStageControl(CSystemConfig* config, IStageLbcLoop* lbc)
    : StageControlBase(config, lbc), m_pContext(std::make_shared<RPCStageContext>())
{
    m_iStageType = 4;
    // The range limits of the server's stage are those of the ACS section.
    const ACSPLConfig* a = m_pConfig->GetACSPLSetting();
    m_stageInfo.SetRangeLimits(a->PosMaxLimit, a->PosMinLimit);
}

RPCStageControl::~RPCStageControl()
{
    m_pContext->Stop();
    WaitForTasks();
}

void RPCStageControl::WaitForTasks()
{
    std::unique_lock<std::mutex> lock(m_pContext->mutex);
    m_pContext->cond.wait(lock, [this] { return m_pContext->tasks == 0; });
}

void RPCStageControl::Post(std::function<void()> fn)
{
    auto context = m_pContext;
    {
        std::lock_guard<std::mutex> lock(context->mutex);
        ++context->tasks;
    }
    platform::GlobalThreadPool::instance().post([context, fn = std::move(fn)] {
        fn();
        {
            std::lock_guard<std::mutex> lock(context->mutex);
            --context->tasks;
        }
        context->cond.notify_all();
    });
}

bool RPCStageControl::Open()
{
    m_bPositionLost = false;
    m_bOpened = true;
    Tip("工件台未打开");
    {
        std::lock_guard<std::mutex> lock(m_pContext->mutex);
        m_pContext->stop = false;
    }
    Post([this] { StatusLoop(); });
    return true;
}

bool RPCStageControl::Close()
{
    m_bOpened = false;
    m_pContext->Stop();
    return true;
}

bool RPCStageControl::IsLinkDown()
{
    if (!m_bOpened.load())
        return false;
    // The client's handler is registered only while its connection is open: a server that
    // went away is seen at once, not at the next status poll.
    return m_bPositionLost.load() || !m_pContext->connected.load() ||
           !CRpcHandlerTransport::instance()->getHandler(kTag, RpcHandlerClient);
}

void RPCStageControl::StatusLoop()
{
    auto& ctx = *m_pContext;
    while (!ctx.stop) {
        const bool previous = ctx.connected.load();
        std::shared_ptr<CProtobufEventCaller<NoneRequest, NoneResponse>> caller;
        const int rc = InvokeUntilStopped(m_pContext, "hw/status/ACS", caller);
        if (ctx.stop)
            break;
        const bool connected = rc == 0 && caller->response() && caller->response()->ok();
        if (rc == 0)
            NoteAnswer();
        ctx.connected = connected;
        if (connected && !previous && !ctx.stop) {
            Tip("工件台连接成功");
            PositionPoll();
        } else if (!connected && previous && !ctx.stop) {
            Tip("工件台连接错误");
        } else if (connected && m_bPositionLost.load() && m_stageInfo.GetRunState() == 0 && !m_stageInfo.IsMoving()) {
            RecheckLostPosition();
        }
        if (!ctx.Sleep(m_uiStatusPeriodMs.load()))
            break;
    }
}

void RPCStageControl::PositionPoll()
{
    auto& ctx = *m_pContext;
    int failures = 0;
    // A stop sent from here on ends the move: its own reads tell when the stage stands
    // (ConfirmStop), and this poll touches neither the flags nor the move's end any more.
    const uint64_t stopId = m_ullStopId.load();
    const auto stopped = [&] { return m_ullStopId.load() != stopId; };
    for (;;) {
        if (ctx.stop || stopped())
            return;  // the run state is left as it is
        std::shared_ptr<CProtobufEventCaller<NoneRequest, AcsPositionResponse>> caller;
        const int rc = InvokeUntilStopped(m_pContext, "hw/ACS/position", caller);
        if (ctx.stop || stopped())
            return;
        const auto& r = caller->response();
        std::unique_lock<std::mutex> stopLock(m_stopMutex, std::defer_lock);
        if (rc != 0 || !r || !r->valid()) {
            if (rc != 0)
                Log()->Write(LOG_ERROR, "RPCStageControl getPosition failed.rpcError:%d", rc);
            else
                Log()->Write(LOG_ERROR, "RPCStageControl getPosition failed");
            // Tried again while the server is there (a failed call asks the status first);
            // without it, or after MAX_POSITION_FAILURES in a row, the move cannot be followed:
            // it ends, not as a finished move, and the stage is not known to stand.
            if (++failures < MAX_POSITION_FAILURES && ctx.Sleep(POSITION_PERIOD_MS)) {
                bool reachable = true;
                if (rc != 0) {
                    std::shared_ptr<CProtobufEventCaller<NoneRequest, NoneResponse>> status;
                    reachable = InvokeUntilStopped(m_pContext, "hw/status/ACS", status) == 0 && status->response() &&
                                status->response()->ok();
                    ctx.connected = reachable;
                }
                if (reachable)
                    continue;
            }
            stopLock.lock();
            if (!ctx.stop && !stopped()) {
                // With the server there, its stage's place is lost until a read shows it
                // standing; without it, the link is down anyway.
                if (ctx.connected.load() && !m_bPositionLost.exchange(true))
                    Log()->Write(LOG_ERROR,
                                 "RPCStageControl %d position reads failed in a row: the stage is not known to stand "
                                 "until a read shows it",
                                 failures);
                const bool moving = m_stageInfo.IsMoving();
                m_stageInfo.ClearMovingFlags();
                m_stageInfo.SetRunState(0);
                if (moving)
                    ReportMoveState(false, false);
                ReportCoordinateChanged();
            }
            return;
        }
        failures = 0;
        stopLock.lock();
        // A stop sent while the answer was on its way takes over: its own reads tell.
        if (ctx.stop || stopped())
            return;
        m_bPositionLost = false;
        // The flags first: the position of the same answer is one read after the stage stood.
        m_stageInfo.SetXMovingFlag(r->xmoving());
        m_stageInfo.SetYMovingFlag(r->ymoving());
        m_stageInfo.SetCurGXY(r->x(), r->y());
        stopLock.unlock();
        ReportCoordinateChanged();
        if (r->xmoving() || r->ymoving()) {
            if (!ctx.Sleep(POSITION_PERIOD_MS))
                return;
            continue;
        }
        Log()->Write(LOG_INFO, "RPCStageControl StageControl Over!");
        ReportMoveState(false, false);
        const double stable = m_stageInfo.GetLBCSettingInfo().m_dbStableTime;
        if (stable > 0.0 && !ctx.Sleep(uint32_t(std::min(stable, 3600.0) * 1000.0)))
            return;
        NotifyStageMoveFinished();
        stopLock.lock();
        if (!stopped())
            m_stageInfo.SetRunState(0);
        return;
    }
}

void RPCStageControl::RecheckLostPosition()
{
    // One read per status pass, its failures unlogged: the loss was logged once.
    std::shared_ptr<CProtobufEventCaller<NoneRequest, AcsPositionResponse>> caller;
    const int rc = InvokeUntilStopped(m_pContext, "hw/ACS/position", caller);
    const auto& r = caller->response();
    if (m_pContext->stop || rc != 0 || !r || !r->valid() || r->xmoving() || r->ymoving())
        return;
    NoteAnswer();
    m_stageInfo.SetCurGXY(r->x(), r->y());
    m_bPositionLost = false;
    Log()->Write(LOG_INFO, "RPCStageControl a position read shows the stage standing again");
    ReportCoordinateChanged();
}

bool RPCStageControl::doMove(double x, double y)
{
    Log()->Write(LOG_INFO, "RPCStageControl ready doMove! dbX: %.6lf, dbY: %.6lf", x, y);
    auto request = std::make_shared<AcsMoveRequest>();
    request->set_x(x);
    request->set_y(y);
    auto context = m_pContext;
    auto holder = std::make_shared<std::weak_ptr<CProtobufEventCaller<AcsMoveRequest, NoneResponse>>>();
    auto caller = MakeCaller<AcsMoveRequest, NoneResponse>(request, EventCallerAsync, [this, context, holder](int rc) {
        // A task only while it runs: an answer that comes after the close touches nothing of
        // the driver, which may be gone, and waiting for one would let a silent server hold
        // the close for the call's whole time-out.
        {
            std::lock_guard<std::mutex> lock(context->mutex);
            if (context->stop)
                return;
            ++context->tasks;
        }
        auto finish = [context] {
            {
                std::lock_guard<std::mutex> lock(context->mutex);
                --context->tasks;
            }
            context->cond.notify_all();
        };
        auto self = holder->lock();
        const bool ok = rc == 0 && self && self->response() && self->response()->ok();
        if (ok && !context->stop) {
            PositionPoll();
        } else if (!context->stop) {
            Log()->Write(LOG_ERROR, "RPCStageControl doMove Error, because RPC error.");
            // A refused move must not leave the stage looking busy.
            m_stageInfo.ClearMovingFlags();
            m_stageInfo.SetRunState(0);
            ReportMoveState(false, false);
        }
        finish();
    });
    *holder = caller;
    // Running before the call goes out: a refusal can complete on the client's thread before
    // Invoke returns, and its reset must not be overwritten afterwards.
    m_stageInfo.SetRunState(1);
    const int rc = Invoke("hw/ACS/xyAbsMove", caller, false);
    if (rc != 0) {
        m_stageInfo.SetRunState(0);
        Tip("工件台未打开");
        Log()->Write(LOG_ERROR, "RPCStageControl doMove Error, because RPC error:%d!", rc);
        return false;
    }
    return true;
}

bool RPCStageControl::check()
{
    auto caller = MakeCaller<NoneRequest, NoneResponse>(std::make_shared<NoneRequest>(), EventCallerAsync);
    const int rc = Invoke("hw/ACS/stopmove", caller, true);
    if (rc != 0) {
        Log()->Write(LOG_ERROR, "RPCStageControl check Error, because RPC error:%d!", rc);
        StopNotSent("RPCStageControl::check");
        return false;
    }
    m_stageInfo.SetRunState(3);
    // The server answers nothing to the notification: the stage counts as stopped once a
    // position read asked after it shows it standing.
    uint64_t stopId = 0;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        stopId = ++m_ullStopId;
    }
    Post([this, stopId] { ConfirmStop(stopId); });
    return true;
}

void RPCStageControl::ConfirmStop(uint64_t stopId)
{
    auto& ctx = *m_pContext;
    const uint32_t timeoutMs = m_uiStopTimeoutMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool failed = false;
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (!failed && m_ullStopId.load() == stopId) {
            failed = true;
            StopFailed("no position read showed the stage standing within " + std::to_string(timeoutMs) + " ms");
        }
    };
    while (!ctx.stop && m_ullStopId.load() == stopId && (m_bStopOutstanding.load() || IsStopUnconfirmed())) {
        std::shared_ptr<CProtobufEventCaller<NoneRequest, AcsPositionResponse>> caller;
        const int rc = InvokeUntilStopped(m_pContext, "hw/ACS/position", caller, deadline, fail);
        if (ctx.stop || m_ullStopId.load() != stopId)
            return;
        const auto& r = caller->response();
        if (rc == 0 && r && r->valid()) {
            NoteAnswer();
            {
                std::lock_guard<std::mutex> lock(m_stopMutex);
                // A later stop counts only on reads asked after it.
                if (m_ullStopId.load() != stopId)
                    return;
                m_bPositionLost = false;
                if (!r->xmoving() && !r->ymoving()) {
                    // Read with the stage standing: taken once it counts as standing, it is
                    // where the next move starts.
                    StopAcknowledged();
                    m_stageInfo.SetCurGXY(r->x(), r->y());
                    ReportCoordinateChanged();
                    return;
                }
                m_stageInfo.SetCurGXY(r->x(), r->y());
            }
            ReportCoordinateChanged();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            fail();
        if (!ctx.Sleep(POSITION_PERIOD_MS))
            return;
    }
}

}  // namespace Travine
