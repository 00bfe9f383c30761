#include "shell/TRVTaskHandle.h"

#include "interface/EntityOperationInterface.h"
#include "interface/StageControlInterface.h"
#include "shell/EventDispatch.h"
#include "shell/OperateManager.h"
#include "shell/OverlayTaskState.h"
#include "shell/ShellSingleton.h"
#include "shell/TRVTaskStore.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QMetaObject>
#include <QTime>

#include <algorithm>
#include <string>

using Travine::STRUCT_EXPOSURE_LAYER_UI_INFO;
using Travine::STRUCT_TRV_TASK_PARAM;

namespace {

Travine::CTravineEntityOperationInterface* Entities()
{
    return Travine::CTravineEntityOperationInterface::GetInstance();
}

Travine::CTravineStageControlInterface* Stage()
{
    return Travine::CTravineStageControlInterface::GetInstance();
}

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

// The five members of the overlay panel the jobs need, as Qt's meta-object names them.
constexpr const char* kPanelSlots[] = {"on_startOverlayBtn_clicked()", "slotStartMultipleFieldOverlay()",
                                       "slotStartExposure()", "slotStopOverlayTask()"};
constexpr const char* kPanelFinished = "sigExposureFinished()";
// Optional: a job that was stopped or failed before its end.
constexpr const char* kPanelStopped = "sigExposureStopped()";

bool OffersPanelMembers(const QObject* object)
{
    const QMetaObject* meta = object->metaObject();
    for (const char* slot : kPanelSlots)
        if (meta->indexOfSlot(slot) < 0)
            return false;
    return meta->indexOfSignal(kPanelFinished) >= 0;
}

}  // namespace

TRVTaskHandle* TRVTaskHandle::instance()
{
    return GuardedInstance<TRVTaskHandle>([] { return new TRVTaskHandle; });
}

TRVTaskHandle::TRVTaskHandle()
{
    m_pTaskStore = TRVTaskStore::instance();
    m_taskSteps = {
        [this] { stepBegin(); },
        [this] { stepMoveStage(); },
        [this] { stepOpenLayout(); },
        [this] { stepSetConvertLayers(); },
        [this] { stepSetConvertRule(); },
        [this] { stepConvert(); },
        [this] { stepMarks(); },
        [this] { stepExposureParams(); },
        [this] { stepSetExposureLayers(); },
        [this] { stepStartJob(); },
        [this] { stepFinish(); },
    };
    connect(this, &TRVTaskHandle::sigNextTask, this, &TRVTaskHandle::slotNextTask, Qt::DirectConnection);
    OperateManager* manager = OperateManager::instance();
    connect(manager, &OperateManager::sigSuccessLoadTRV, this, &TRVTaskHandle::slotSuccessLoadTRV);
    // Queued: runs after the manager's own handler of the same load (connected before), which
    // opens the drawing window and announces a successful load.
    connect(manager, &OperateManager::sigLoadTRV, this, &TRVTaskHandle::slotLoadTRV, Qt::QueuedConnection);
    connect(manager, &OperateManager::sigGraphic2DatabaseResultEvent, this, &TRVTaskHandle::slotShapesReady);
    // Emitted on the conversion worker's thread: delivered queued.
    connect(manager, &OperateManager::sigCloseExportEDFPanel, this, &TRVTaskHandle::slotEDFOver);
    m_stagePoll.setInterval(kStagePollMs);
    connect(&m_stagePoll, &QTimer::timeout, this, &TRVTaskHandle::slotStagePoll);
}

STRUCT_TRV_TASK_PARAM* TRVTaskHandle::currentTask() const { return m_pTaskStore->currentTask(); }

void TRVTaskHandle::logBanner(const char* text, const STRUCT_TRV_TASK_PARAM& task)
{
    log(QString::fromUtf8(text) + Utf8(task.m_strProjectName) + QStringLiteral("  ======================="));
}

void TRVTaskHandle::noteStartTime()
{
    m_iStartTime = QTime::currentTime().msecsSinceStartOfDay();
    emit sigStartTime();
}

bool TRVTaskHandle::isExposureTask(const STRUCT_TRV_TASK_PARAM& task) const
{
    return task.m_strTaskType == Travine::TRV_TASK_TYPE_EXPOSURE;
}

void TRVTaskHandle::failTask()
{
    m_wait = Wait::None;
    m_stagePoll.stop();
    if (STRUCT_TRV_TASK_PARAM* task = currentTask())
        task->m_sStatus = Travine::TRV_TASK_ABNORMAL;
    emit sigUpdateTaskList();
}

void TRVTaskHandle::finishTask()
{
    if (const STRUCT_TRV_TASK_PARAM* task = currentTask())
        logBanner("【任务结束】", *task);
    log("检测下一任务");
    if (STRUCT_TRV_TASK_PARAM* current = currentTask())
        current->m_sStatus = Travine::TRV_TASK_DONE;
    ++m_pTaskStore->m_iCurrentIndex;
    emit sigSaveTaskInfo();
}

// ---- slots ----

void TRVTaskHandle::slotTaskStart()
{
    m_bRunning = true;
    m_bStop = false;
    m_iLoadObjectID = 0;
    m_iLoadCellHandle = 0;
    m_iStepIndex = 0;
    m_wait = Wait::None;
    m_stagePoll.stop();
    // An index outside the list (deleting tasks before it, or a task file, can leave it there)
    // names no task: the run begins at the first task not done yet, if there is one.
    if (!currentTask()) {
        const auto& tasks = m_pTaskStore->m_tasks;
        const auto pending = std::find_if(tasks.begin(), tasks.end(), [](const STRUCT_TRV_TASK_PARAM& task) {
            return task.m_sStatus != Travine::TRV_TASK_DONE;
        });
        if (pending != tasks.end())
            m_pTaskStore->m_iCurrentIndex = int32_t(pending - tasks.begin());
    }
    // Done tasks are passed over one after another here, not by starting again.
    for (;;) {
        STRUCT_TRV_TASK_PARAM* task = currentTask();
        if (task) {
            task->m_iCurrentStep = 0;
            task->m_iStepCount = kStepCount;
        }
        noteStartTime();
        if (!task) {
            log("没有任务可以执行 ...");
            m_bRunning = false;
            if (!m_pTaskStore->m_tasks.empty())
                log("【所有任务已执行完毕】");
            break;
        }
        if (task->m_sStatus == Travine::TRV_TASK_DONE) {
            logBanner("【任务已完成】", *task);
            finishTask();
            continue;
        }
        logBanner("【任务开始】", *task);
        m_iStepIndex = 0;
        noteStartTime();
        emit sigNextTask();
        break;
    }
    emit sigUpdateTaskList();
}

void TRVTaskHandle::slotNextTask()
{
    if (!m_bRunning || m_bStop)
        return;
    STRUCT_TRV_TASK_PARAM* task = currentTask();
    if (!task)
        return;
    task->m_sStatus = Travine::TRV_TASK_IN_PROGRESS;
    if (m_iStepIndex < int(m_taskSteps.size())) {
        task->m_iCurrentStep = m_iStepIndex;
        task->m_iStepCount = int(m_taskSteps.size());
        const int step = m_iStepIndex++;
        m_taskSteps[size_t(step)]();
        emit sigUpdateTaskList();
        return;
    }
    task->m_sStatus = Travine::TRV_TASK_DONE;
    emit sigUpdateTaskList();
    log("【任务结束】");
}

void TRVTaskHandle::slotNextTaskProgress()
{
    // Only the end of the job the start step handed over ends a task.
    if (!m_bRunning || m_wait != Wait::Job)
        return;
    m_wait = Wait::None;
    if (!currentTask())
        return;
    if (m_bStop) {
        // A stopped batch starts nothing more; the job did not end as the task planned.
        failTask();
        return;
    }
    finishTask();
    slotTaskStart();
}

void TRVTaskHandle::slotJobStopped()
{
    // The job the start step handed over ended without finishing: the task halts as a failed step does.
    if (!m_bRunning || m_wait != Wait::Job)
        return;
    log("曝光停止");
    failTask();
}

void TRVTaskHandle::slotSuccessLoadTRV(unsigned long alEntityOperationObjectID, unsigned long alCellHandle)
{
    if (m_wait != Wait::Load || long(alEntityOperationObjectID) != long(m_iLoadObjectID))
        return;
    log(QStringLiteral("打开TRV文件成功 OperationObjectID: %1  CellHandle:%2")
            .arg(alEntityOperationObjectID)
            .arg(alCellHandle));
    m_iLoadObjectID = int32_t(alEntityOperationObjectID);
    m_iLoadCellHandle = int32_t(alCellHandle);
    // The cell the task names, when the layout opened at another one.
    if (STRUCT_TRV_TASK_PARAM* task = currentTask(); task && !task->m_strCellName.empty()) {
        std::vector<Travine::STRUCT_CELL_UI_INFO> cells;
        Entities()->GetAllCellInfo(uint32_t(m_iLoadObjectID), cells);
        const auto named = std::find_if(cells.begin(), cells.end(), [&](const Travine::STRUCT_CELL_UI_INFO& c) {
            return c.CellName == task->m_strCellName;
        });
        if (named == cells.end()) {
            log(QStringLiteral("图块不存在：") + Utf8(task->m_strCellName));
            m_wait = Wait::None;
            failTask();
            return;
        }
        if (int32_t(named->CellHandle) != m_iLoadCellHandle) {
            OperateManager::instance()->openCellWindow(m_iLoadObjectID, int(named->CellHandle));
            m_iLoadCellHandle = int32_t(named->CellHandle);
            log(QStringLiteral("打开图块: ") + Utf8(task->m_strCellName));
        }
    }
    const auto found = OperateManager::instance()->findDrawCell(m_iLoadObjectID, m_iLoadCellHandle);
    if (found.first < 0) {
        m_wait = Wait::None;
        emit sigNextTask();
        return;
    }
    // The conversion reads the shapes of the cell last taken into the design database.
    m_wait = Wait::Shapes;
    Entities()->SetGeomSegConvertParam(m_iLoadObjectID, m_iLoadCellHandle);
}

void TRVTaskHandle::slotShapesReady(bool success)
{
    if (m_wait != Wait::Shapes)
        return;
    m_wait = Wait::None;
    if (!success) {
        log("图形保存到数据库失败");
        failTask();
        return;
    }
    STRUCT_TRV_TASK_PARAM* task = currentTask();
    std::string text;
    if (task && Entities()->GetEDFLayerName(uint32_t(m_iLoadObjectID), uint32_t(m_iLoadCellHandle), text)) {
        const QJsonArray data = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("Data").toArray();
        for (const QJsonValue& entry : data) {
            const QJsonObject object = entry.toObject();
            STRUCT_EXPOSURE_LAYER_UI_INFO layer;
            layer.m_iLayerID = object.value("LayerID").toInt();
            layer.m_strLayerName = object.value("LayerName").toString().toStdString();
            task->m_allLayers.push_back(std::move(layer));
        }
    }
    emit sigNextTask();
}

void TRVTaskHandle::slotLoadTRV(unsigned long documentId, unsigned long, const QString&, bool)
{
    // A load that succeeded has been announced by now; one still waited for failed or opened
    // no drawing window.
    if (m_wait != Wait::Load || long(documentId) != long(m_iLoadObjectID))
        return;
    log("打开TRV文件失败");
    failTask();
}

void TRVTaskHandle::slotEDFOver()
{
    if (!m_bRunning)
        return;
    // A conversion that wrote no EDF file leaves nothing to expose.
    const bool good = OperateManager::lastEDFConversionSucceeded();
    log(good ? "EDF转换成功" : "EDF转换失败");
    if (m_wait != Wait::Conversion || m_bStop)
        return;
    m_wait = Wait::None;
    if (!good) {
        failTask();
        return;
    }
    emit sigNextTask();
}

void TRVTaskHandle::slotStopAllTask()
{
    m_bStop = true;
    // The job is told to stop below and still reports its end; nothing else is waited for.
    if (m_wait != Wait::Job)
        m_wait = Wait::None;
    m_stagePoll.stop();
    emit sigStopAllTask();
    log("终止所有任务...");
}

bool TRVTaskHandle::isWorking() const
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    return m_bRunning && !m_bStop && task && task->m_sStatus == Travine::TRV_TASK_IN_PROGRESS;
}

void TRVTaskHandle::stopForQuit()
{
    if (!m_bRunning)
        return;
    const bool working = isWorking();
    m_bStop = true;
    m_wait = Wait::None;
    m_stagePoll.stop();
    log("终止所有任务...");
    if (working) {
        log("曝光停止");
        failTask();
    } else {
        emit sigUpdateTaskList();
    }
    m_bRunning = false;
}

// ---- steps ----

void TRVTaskHandle::stepBegin()
{
    emit sigCurrentTaskStart();
    emit sigNextTask();
}

void TRVTaskHandle::stepMoveStage()
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    log(QStringLiteral("移动工件台: ") + QString::number(task->m_iStartX, 'g', 6) + QLatin1Char(':') +
        QString::number(task->m_iStartY, 'g', 6));
    // The task keeps micrometres; the move takes millimetres. The move runs on the stage's
    // command thread: a controller that does not answer holds that thread up to its time-outs,
    // never this one. The steps up to the job go on meanwhile; the job waits for the move's
    // report and for the stage to stand (stepStartJob).
    const double x = task->m_iStartX / 1000.0, y = task->m_iStartY / 1000.0;
    const uint64_t token = ++m_iMoveToken;
    m_startMove = StartMove::Pending;
    QPointer<TRVTaskHandle> self(this);
    const bool queued = Stage()->RunOnStageThread([x, y] { return Stage()->StageControlMoveByCustomUI(x, y); },
                                                  [self, token](bool started) {
                                                      QMetaObject::invokeMethod(
                                                          qApp,
                                                          [self, token, started] {
                                                              if (self)
                                                                  self->startMoveReported(token, started);
                                                          },
                                                          Qt::QueuedConnection);
                                                  });
    if (!queued) {
        m_startMove = StartMove::Refused;
        log("移动工件台失败：工件台忙");
        failTask();
        return;
    }
    emit sigNextTask();
}

void TRVTaskHandle::startMoveReported(uint64_t token, bool started)
{
    // A report of an earlier task's move changes nothing now.
    if (token != m_iMoveToken || m_startMove != StartMove::Pending)
        return;
    m_startMove = started ? StartMove::Taken : StartMove::Refused;
    if (started)
        return;
    // The job would expose wherever the stage happens to stand.
    log(Stage()->IsStageLinkDown() ? "移动工件台失败：工件台连接断开" : "移动工件台失败");
    if (m_bRunning && !m_bStop && m_wait != Wait::Job && currentTask())
        failTask();
}

void TRVTaskHandle::stepOpenLayout()
{
    const std::string path = currentTask()->m_strTRVFilePath;
    log(QStringLiteral("打开TRV文件: ") + Utf8(path));
    OperateManager* manager = OperateManager::instance();
    m_wait = Wait::Load;
    // A layout open already (by the operator, or by an earlier task) is used as it stands: its
    // load ended before, so its cell is taken at once. One still loading is waited for.
    const int open = manager->documentOfFile(Utf8(path));
    if (open > 0 && !manager->isLoading(open)) {
        m_iLoadObjectID = open;
        const int cell = manager->showDocument(open);
        if (cell <= 0) {
            log("打开TRV文件失败");
            failTask();
            return;
        }
        slotSuccessLoadTRV(ulong(open), ulong(cell));
        return;
    }
    m_iLoadObjectID = manager->openFile(1, Utf8(path));
    if (m_iLoadObjectID <= 0) {
        log("打开TRV文件失败");
        failTask();
    }
}

void TRVTaskHandle::stepSetConvertLayers()
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    log("设置转换层");
    if (task->m_exposureLayerIds.empty()) {
        log("曝光层为空, 无法继续执行");
        return;
    }
    QJsonArray layers;
    for (int id : task->m_exposureLayerIds)
        layers.append(QJsonObject{{"LayerID", id}});
    const QJsonObject selection{{"Data", QJsonObject{{"LayerArray", layers}}}};
    const auto [document, cell] = OperateManager::instance()->findDrawCell(m_iLoadObjectID, m_iLoadCellHandle);
    if (document >= 0)
        Entities()->SetEDFSelectLayer(uint32_t(document), uint32_t(cell),
                                      QJsonDocument(selection).toJson(QJsonDocument::Indented).toStdString());
    emit sigNextTask();
}

void TRVTaskHandle::stepSetConvertRule()
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    log("设置转换规则 ...");
    const auto [document, cell] = OperateManager::instance()->findDrawCell(m_iLoadObjectID, m_iLoadCellHandle);
    if (document < 0) {
        log("未找到绘图窗口");
        return;
    }
    std::string rule = task->m_strGraphTransRule;
    if (rule.empty()) {
        Entities()->GetEDFLayerParam(uint32_t(document), uint32_t(cell), rule);
        log("读取默认 GetEDFLayerParam ");
    }
    Entities()->SetEDFLayerParam(uint32_t(document), uint32_t(cell), rule);
    log(QStringLiteral("SetEDFLayerParam: ") + Utf8(rule));
    emit sigNextTask();
}

void TRVTaskHandle::stepConvert()
{
    log("转为EDF...");
    const auto [document, cell] = OperateManager::instance()->findDrawCell(m_iLoadObjectID, m_iLoadCellHandle);
    m_wait = Wait::Conversion;
    if (!OperateManager::instance()->TRV2EDF(document, cell)) {
        log("EDF转换失败");
        failTask();
    }
}

void TRVTaskHandle::stepMarks()
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    if (isExposureTask(*task)) {
        emit sigNextTask();
        return;
    }
    log("获取标记....");
    if (task->m_markLayerIds.empty()) {
        log("标记数为0, 无法执行套刻任务");
        return;
    }
    if (!OperateManager::instance()->extractIdealMarksOfCell(task->m_markLayerIds, m_iLoadObjectID,
                                                            m_iLoadCellHandle)) {
        // The task list shows the status with the step's own update.
        if (STRUCT_TRV_TASK_PARAM* current = currentTask())
            current->m_sStatus = Travine::TRV_TASK_ABNORMAL;
        log("获取标记失败 ");
        return;
    }
    log("获取标记成功");
    emit sigNextTask();
}

void TRVTaskHandle::stepExposureParams()
{
    const STRUCT_TRV_TASK_PARAM* task = currentTask();
    log("曝光参数计算...");
    static constexpr const char* kRefused[] = {"曝光参数计算: 区域参数设置有误", "曝光参数计算: 线参数设置有误",
                                               "曝光参数计算: 点参数设置有误"};
    for (short type = 1; type <= 3; ++type) {
        if (EventDispatch::instance()->CalculateExposureParam(type, task->m_exposureUIParam) == 0) {
            log(kRefused[type - 1]);
            return;
        }
    }
    log("曝光参数设置完毕");
    emit sigNextTask();
}

void TRVTaskHandle::stepSetExposureLayers()
{
    STRUCT_TRV_TASK_PARAM* task = currentTask();
    log("曝光层设置....");
    if (!task->m_exposureLayerIds.empty()) {
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> list;
        EventDispatch::instance()->GetExposureLayers(list);
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> chosen;
        for (int id : task->m_exposureLayerIds) {
            for (STRUCT_EXPOSURE_LAYER_UI_INFO& item : list) {
                if (item.m_iLayerID == id) {
                    item.m_bSelect = true;
                    chosen.push_back(item);
                    break;
                }
            }
        }
        task->m_exposureLayers = std::move(chosen);
        if (!task->m_exposureLayers.empty())
            EventDispatch::instance()->SetExposureLayers(task->m_exposureLayers);
    }
    if (task->m_exposureLayers.empty()) {
        log(" 曝光层为空!任务执行失败 ");
        return;
    }
    log("曝光层设置成功");
    emit sigNextTask();
}

void TRVTaskHandle::stepStartJob()
{
    // The job steps the stage to its fields: a move still under way (the start position of
    // step 2) would refuse the first step, and one not reported yet may not have begun.
    if (m_startMove == StartMove::Refused) {
        failTask();
        return;
    }
    if (m_startMove == StartMove::Pending || Stage()->IsStageMoving()) {
        m_wait = Wait::Stage;
        m_stagePoll.start();
        return;
    }
    startJob();
}

void TRVTaskHandle::slotStagePoll()
{
    if (m_wait != Wait::Stage || !m_bRunning || m_bStop) {
        m_stagePoll.stop();
        return;
    }
    if (m_startMove == StartMove::Refused) {
        failTask();
        return;
    }
    if (m_startMove == StartMove::Pending || Stage()->IsStageMoving())
        return;
    m_stagePoll.stop();
    m_wait = Wait::None;
    startJob();
    emit sigUpdateTaskList();
}

void TRVTaskHandle::startJob()
{
    emit sigStartExposureOrOverLay();
    if (isExposureTask(*currentTask())) {
        log("曝光任务开始...");
        startExposureTask();
    } else {
        log("套刻任务开始...");
        startOverlayTask();
    }
}

void TRVTaskHandle::stepFinish() { emit sigNextTask(); }

// ---- the overlay panel ----

QObject* TRVTaskHandle::findOverlayPanel()
{
    if (m_pOverlayPanel)
        return m_pOverlayPanel;
    OperateManager* manager = OperateManager::instance();
    QWidget* widget = manager->findModuleWidget(QStringLiteral("overlay"));
    if (!widget && manager->mdiArea()) {
        QWidget* window = manager->mdiArea()->window();
        if (window && window->metaObject()->indexOfSlot("openOverlayPanel()") >= 0) {
            QMetaObject::invokeMethod(window, "openOverlayPanel", Qt::DirectConnection);
            widget = manager->findModuleWidget(QStringLiteral("overlay"));
        }
    }
    if (!widget || !OffersPanelMembers(widget))
        return nullptr;
    m_pOverlayPanel = widget;
    connect(this, SIGNAL(sigOpenOverlayPanel()), widget, SLOT(on_startOverlayBtn_clicked()));
    connect(this, SIGNAL(sigStartOverlayInPanel()), widget, SLOT(slotStartMultipleFieldOverlay()));
    connect(this, SIGNAL(sigStartExposureInPanel()), widget, SLOT(slotStartExposure()));
    connect(this, SIGNAL(sigStopAllTask()), widget, SLOT(slotStopOverlayTask()));
    connect(widget, SIGNAL(sigExposureFinished()), this, SLOT(slotNextTaskProgress()));
    if (widget->metaObject()->indexOfSignal(kPanelStopped) >= 0)
        connect(widget, SIGNAL(sigExposureStopped()), this, SLOT(slotJobStopped()));
    return widget;
}

bool TRVTaskHandle::prepareJob()
{
    if (!findOverlayPanel()) {
        log("未找到套刻面板");
        failTask();
        return false;
    }
    // The batch runs the overlay in automatic mode.
    OverlayTaskState::instance()->mode = 3;
    m_wait = Wait::Job;
    return true;
}

void TRVTaskHandle::startExposureTask()
{
    if (prepareJob())
        emit sigStartExposureInPanel();
}

void TRVTaskHandle::startOverlayTask()
{
    if (!prepareJob())
        return;
    emit sigOpenOverlayPanel();
    emit sigStartOverlayInPanel();
}
