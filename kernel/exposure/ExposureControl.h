#pragma once
// CExposureControl: the exposure control of the kernel. It keeps the exposure parameters,
// progress and statistics (ExposureControlInfo.h), sends the loop-exposure parameters and the
// arbitrary-curve exposure to the pattern generator, relays the EDF conversion's news to the
// user interface, and listens to the generator's exposure replies (Cmd 0x6301).
//
// Frames are sent only while the online flag is set, which Init reads from
// [ExposureInfo] OpenExposureModel; before Init the control is offline.
//
// Exposure: a start queues a job; the job thread (started by Init) walks the layer's main
// fields, steps the stage between them (ExposureStage.h), and for each sub field sends the
// main-field dwell, the shapes as blocks of at most 60000 records (read from the database a
// block at a time) and a closing frame, then waits until the blocks are acknowledged. The job
// ends with "曝光结束" once every frame it sent is answered (offline: after the walk), with
// "曝光停止" after a stop, or with "曝光失败：" and the reason after a fault: a refused or
// unanswered send, a failure reply, a reply counting fewer records than its block, a lost
// link (to the pattern generator or the stage), a pattern generator silent too long, a refused
// field step, a stage that ended its move off target or moves too long, a field without
// extent. Blocks are queued on the link only while
// its send queue has room. A stopped job ends once the frames it sent are answered or the set
// wait (StoppedReplyWaitMs) has passed. A multi-field job reports each main field once the
// stage is there (ExposureFieldChangeEvent) and, while the listener releases fields, exposes
// it only after ResetExposureFlag releases it, so that the overlay workflow can align the field
// first; a stop during that wait ends the job without exposing the field. The layers of one
// multi-field start share the stage: only the first field reached stands where the stage was
// found, every later one (a following layer's row 0, column 0 too) is a step from the field
// before. Replies are matched to frames in the order sent; those owed to an earlier job or to
// Init's closing frame count for no job.
//
// The beam writes only on a stage that stands: a start is refused while the stage moves, the
// first field of a start waits until it stands and a position was read since (nothing is sent
// before; a controller that gives none within the stage's margin fails the job with
// "工件台无应答"), and a field reached by
// a step is written once the step has ended there. A stop or a fault during a field step stops
// the step with the stage's own stop, and the job ends once the stage stands. Before each sub
// field and each block, and at each poll while blocks are drawn, the job checks that the stage
// still stands where the field was reached (within the arrival test's band): one that moved
// fails the job with "工件台在曝光中移动（主场 R<r>C<c>）".
//
// Threads: the facade's calls come from the GUI thread; replies arrive on the link's dispatch
// thread (CommonResponse, and through it the arbitrary-curve listener). Listeners are called
// on the thread that raised the event and must hand their work to their own thread.

#include "exposure/ExposureControlInfo.h"
#include "exposure/ExposureProgressInfo.h"
#include "exposure/ExposureStatistics.h"
#include "exposure/PGFrame.h"
#include "exposure/PGNetworkEvent.h"

#include "exposure_db/ExposureMainFieldTable.h"
#include "exposure_db/ExposureSubFieldTable.h"
#include "foundation/KernelEvent.h"
#include "foundation/SystemConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class CExposureGraphicDataLog;
class CExposureStage;
class CPGNetwork;
class IEDFConversionHost;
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
    // A multi-field job reached a main field: its lower-left corner and size in nanometres of
    // layout coordinates. When the listener releases fields (ReleasesExposureField), the field
    // is not exposed until CExposureControl::ResetExposureFlag (or a stop); the call may come
    // back into the control from inside.
    virtual void ExposureFieldChangeEvent(int x, int y, int width, int height)
    {
        (void)x, (void)y, (void)width, (void)height;
    }
    // True when this listener answers each field report with ResetExposureFlag. The job waits
    // at a field only while the registered listener says so: without one it goes on at once.
    virtual bool ReleasesExposureField() const { return false; }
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
// The "exposure param" frame of a job's start: P0-P2 the area, line and dot dwell times x 1e6,
// P3-P4 the area and line steps in DAC steps, P5-P7 the dot, line and area doses.
InFrameHeader BuildExposureParamFrame(const ExposureControlInfo& info);

// The waits of the job thread, in milliseconds.
struct ExposureWorkerTimings {
    uint32_t DwellSettleMs = 100;         // after each main-field dwell frame
    uint32_t StagePollMs = 100;           // stage polls
    uint32_t ReplyPollMs = 50;            // acknowledgement polls (each raises the progress event)
    uint32_t OfflineSubFieldMs = 1000;    // the dry run's time per sub field with shapes
    uint32_t StoppedReplyWaitMs = 10000;  // for the replies of a stopped job
    // How long a stopped field step waits for the stage to confirm the stop (to stand); a stage
    // that does not (a frozen controller) leaves the stop recorded as not confirmed.
    uint32_t StopConfirmWaitMs = 500;
    // The three bounds below come from the settings record's [ExposureInfo] keys when a control
    // is made (MachineWaitConfig); these are their values for a key the file does not set.
    // A stage standing outside tolerance on a position read after it stopped.
    uint32_t OffTargetWaitMs = MachineWaitConfig{}.OffTargetWaitTime;
    // A field step still moving, or with no position read since it stood, after its distance
    // over its speed plus this margin ends the job.
    uint32_t StageMoveMarginMs = MachineWaitConfig{}.StageMoveMarginTime;
    // A pattern generator that owes answers and sends none for this long ends the job.
    uint32_t PGSilenceMs = MachineWaitConfig{}.PGSilenceTime;
};

class CExposureControl : public IPGNetworkEvent {
public:
    // Largest number of points in one arbitrary-curve frame (the frame must fit the link's
    // 16 MiB limit).
    static constexpr int32_t MAX_ARBTRA_POINTS_PER_FRAME = int32_t((PG_MAX_FRAME_SIZE - PG_FRAME_HEADER_SIZE) / 8);

    // The process-wide exposure control over the process-wide settings, link, scan-field
    // adjustment and graphic-data log.
    static CExposureControl* GetInstance();

    // An exposure control over the given objects (tests); they must outlive it. Without a log
    // the control keeps one of its own over config.
    CExposureControl(CSystemConfig* config, CPGNetwork* link, CScanFieldAdjust* adjust,
                     CExposureGraphicDataLog* graphicLog = nullptr);
    ~CExposureControl() override;  // UnInit, unregisters from the link
    CExposureControl(const CExposureControl&) = delete;
    CExposureControl& operator=(const CExposureControl&) = delete;

    // Reads the online flag, registers with the link for the exposure replies (0x6301 with
    // 0xA011..0xA018, 0xA021, 0xA022, 0xA020), sends one closing frame (online) and starts the
    // job thread. True.
    bool Init();
    // Closes the graphic-data log, ends a running job ("曝光停止"), ends the job thread and
    // drops the queued jobs. True. Init may be called again afterwards.
    bool UnInit();
    bool IsOnline() const { return m_bOnline.load(); }
    // Set before Init or between jobs. A new control takes the bounds of the settings record.
    void SetTimings(const ExposureWorkerTimings& timings);
    ExposureWorkerTimings GetTimings() const;

    // Queues the selected layer. False, with the tip "已开始曝光,请等待曝光结束", while an
    // exposure runs; false, with the tip "图形发生器未连接,曝光被拒绝", online while the link to
    // the pattern generator is down; false, with the tip "工件台正在移动,曝光被拒绝", while the
    // stage moves (a moving flag or a motion program); false when the selected layer has no row. The layer is
    // read again from the database first: one that is no longer there or has no main field is
    // refused with the tip "曝光图层不存在：<layer name>", one whose latest conversion failed
    // (failedJobs) with "图层转换未完成：<layer name>"; nothing is exposed then. Online or not, a
    // stage whose controller link is down refuses with "与工件台的连接断开,曝光被拒绝" (a stage
    // switched off in the settings has no link to lose); no layer chosen with "请选择曝光层".
    bool SingleFieldExposure();
    // Queues each checked layer item (as the user interface last stored them) as a multi-field
    // job, in item order. False while running, without items or without a checked item whose
    // layer has a row, and (exposing nothing) when a checked layer is refused as above.
    bool MultipleFieldExposure();
    // One start over the checked layer items, as MultipleFieldExposure (the same refusals), whose
    // jobs report no field and wait for no release: a task's layers exposed one after the other,
    // each placed from its own start point (its first field a step from the layer before).
    bool SelectedLayersExposure();
    // Releases a multi-field job waiting at a reported field; with no job under way, also
    // clears a stop request left over from an earlier job.
    void ResetExposureFlag();
    // True while a multi-field job waits for the release of a reported field.
    bool IsWaitingForField() const;
    // Sends a closing frame (online), sets the stop flag of the running job, clears the running
    // flag and drops the jobs not yet begun. A job in a field step stops the step (on its thread)
    // and ends once the stage stands.
    void StopExposure();
    // True while a job is queued or being exposed (a stopped job until it has ended).
    bool IsExposureRunning() const;
    // The tip of the last start refused (any of the three starts), for a caller that has no
    // window the tip could reach; empty after a start that was queued.
    std::string GetStartRefusal() const;
    // What the EDF conversion asks of this control (its messages, the field sizes, whether an
    // exposure runs). The process-wide control registers it when created.
    IEDFConversionHost* GetEDFConversionHost();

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
    struct Job {
        int Kind = 1;  // 1 single field (or one layer of a selected-layers start), 2 one layer of a multi-field start
        ExposureLayerTable Layer;
        uint64_t Start = 0;  // the start that queued it; the layers of one start share the stage
        // Its place in the start, for the progress: the layer's index and the start's layer
        // count, the sub fields of the layers before it and of all the start's layers.
        int64_t FileIndex = 0;
        int64_t FileCount = 1;
        int64_t TxBefore = 0;
        int64_t TxTotal = 0;
    };
    enum class Outcome { Done, Stopped, Failed };

    // The checked layer items as jobs of the kind, one start; caller names the start in the log.
    bool QueueCheckedLayers(int kind, const char* caller);
    void StartJobThread();
    void TaskFunc();
    void RunJob(const Job& job);
    Outcome ExposeLayer(const Job& job);
    Outcome DealMainField(const ExposureLayerTable& layer, const ExposureMainFieldTable& main,
                          const std::vector<ExposureSubFieldTable>& subs, int64_t& subCounter, bool reportFields);
    // Reports the field to the listener and waits for its release; Done when released.
    Outcome ReportFieldAndWait(const ExposureMainFieldTable& main);
    Outcome DealSubField(const ExposureLayerTable& layer, const ExposureMainFieldTable& main,
                         const ExposureSubFieldTable& sub);
    // Brings the stage to the main field: a step from the field before, or, for the first field
    // of a start, a wait until the stage stands where it is. Done once it stands there.
    Outcome AdjustStageControlByMainTable(const ExposureLayerTable& layer, const ExposureMainFieldTable& main);
    // The first field of a start: waits until the stage stands (no moving flag, no motion
    // program, a position read since it stood), within the move margin.
    Outcome WaitForStageAtRest(CExposureStage& stage, const ExposureMainFieldTable& main);
    // A field step ended by a stop or a fault: the stage is told to stop and, unless the control
    // is shutting down, the job waits (within the move margin) until it stands.
    void StopFieldStep(CExposureStage& stage);
    // Remembers where the stage stands for the field it has reached.
    void NoteStandingPlace(CExposureStage& stage);
    // The stage no longer stands where the field was reached: the job fails naming the field.
    // False when it still stands there (or there is no stage).
    bool FailIfStageMoved(const ExposureMainFieldTable& main);
    // The stage is moving (a moving flag or a motion program), so nothing may be exposed.
    static bool StageMoving(CExposureStage& stage);
    // A start while the stage moves: the tip "工件台正在移动,曝光被拒绝", a log line naming the
    // caller, true (the start is refused).
    bool RefusedForTheStage(const char* caller);
    void RecordExposurePoint(const ExposureLayerTable& layer, const ExposureMainFieldTable& main, const char* status);
    bool SendStopExposure();
    bool SendBlock(const std::vector<uint8_t>& payload, int64_t records);
    // Waits until done() holds (checked under the reply mutex), polling every pollMs; ends
    // early on a fault or a lost link, on a stop unless !endOnStop (the replies of a stopped
    // job), or after timeoutMs (0: none; Stopped then). onPoll runs at each poll outside the
    // mutex.
    template <typename Done, typename Poll>
    Outcome WaitReplies(Done done, uint32_t pollMs, uint32_t timeoutMs, Poll onPoll, bool endOnStop = true);
    // Waits while the link's send queue is full (no memory for the whole sub field at once);
    // Done once it has room, else how the wait ended.
    Outcome WaitSendRoom(uint32_t pollMs);
    // The progress as it stands, to the listener.
    void ReportProgress();
    // Sleeps up to ms, waking early on a stop or a fault; false when either ended it.
    bool Pause(uint32_t ms);
    // Ends the running job as failed (once): reason for the log, tip the operator's words
    // (the job's end tip is "曝光失败：" and it).
    void FailJob(const std::string& reason, const std::string& tip);
    // The job fails for the lost link to the pattern generator.
    void FailLinkLost();
    // A frame that could not go out fails the job with tip; when the link is down by then, for
    // the lost link, whether the link's own report of the loss has come through or not.
    void FailSend(const std::string& reason, const std::string& tip = "数据未能发送到图形发生器");
    // Online without a connected link to the pattern generator: the tip saying so, a log line
    // naming the caller, true (the start is refused).
    bool RefusedForTheLink(const char* caller);
    bool JobFailed() const;
    bool IsStopped() const { return m_info.IsStopExposure(); }
    void Tip(const std::string& text);
    // A refused start: keeps the tip for GetStartRefusal and raises it unless told not to.
    void Refuse(const std::string& tip, bool raiseTip = true);
    void ForgetStartRefusal();
    // The layer's row as the database holds it now; nullopt, with the refusing tip, when it may
    // not be exposed (see SingleFieldExposure).
    std::optional<ExposureLayerTable> CurrentLayerRow(const ExposureLayerTable& kept);

    std::shared_ptr<ITravineExposureUIEvent> UIListener() const;
    std::shared_ptr<ITravineArbtraExposureUIEvent> ArbtraListener() const;

    CSystemConfig* m_pConfig;
    CPGNetwork* m_pLink;
    CExposureGraphicDataLog* m_pGraphicLog;
    std::unique_ptr<CExposureGraphicDataLog> m_ownedGraphicLog;
    std::atomic<bool> m_bOnline{false};
    std::atomic<bool> m_bRegistered{false};
    CExposureControlInfo m_info;
    CExposureProgressInfo m_progress;
    CExposureStatistics m_statistics;
    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineExposureUIEvent> m_uiListener;
    std::shared_ptr<ITravineArbtraExposureUIEvent> m_arbtraListener;

    CScanFieldAdjust* m_pAdjust;
    std::unique_ptr<IEDFConversionHost> m_edfHost;
    bool m_bEdfHostRegistered = false;  // the process-wide control only
    ExposureWorkerTimings m_timings;
    std::mutex m_lifeMutex;  // Init and UnInit
    std::thread m_jobThread;
    std::atomic<bool> m_bThreadStarted{false};
    std::atomic<bool> m_bShuttingDown{false};
    CKernelEvent m_stopEvent;
    CKernelEvent m_jobEvent;
    mutable std::mutex m_queueMutex;
    std::deque<Job> m_jobs;
    bool m_bJobActive = false;  // under m_queueMutex
    uint64_t m_startCount = 0;  // starts queued so far, under m_queueMutex
    mutable std::mutex m_refusalMutex;
    std::string m_strStartRefusal;

    // Reply bookkeeping, under m_replyMutex.
    mutable std::mutex m_replyMutex;
    std::condition_variable m_replyCond;
    int64_t m_staleBlocks = 0;       // block replies owed to earlier jobs
    int64_t m_staleStops = 0;        // closing-frame replies owed to earlier jobs or Init
    std::deque<int64_t> m_outBlocks; // record counts of this job's unanswered blocks
    int64_t m_outStops = 0;          // this job's unanswered closing frames
    bool m_bJobFailed = false;
    std::string m_strFailReason;
    std::string m_strFailTip;
    bool m_bFieldWait = false;       // a reported field waits for its release
    // The last reply of the pattern generator, or the moment a frame became outstanding with
    // none before it: the silence of a peer that owes answers is counted from here.
    std::chrono::steady_clock::time_point m_lastPeerActivity{};

    // Stage steps (job thread): the start of the main field the stage was brought to last, and
    // the start whose job brought it there. A layer that follows another of its start in the
    // stage has its row 0, column 0 reached by a step too, not exposed where the stage stands.
    int64_t m_prevStartX = 0;
    int64_t m_prevStartY = 0;
    uint64_t m_prevFieldStart = 0;
    uint64_t m_jobStart = 0;
    bool m_bFollowsLayer = false;
    // Where the stage stood (U, V) when the current main field was reached.
    bool m_bStandKnown = false;
    double m_standU = 0.0;
    double m_standV = 0.0;
};

}  // namespace Travine
