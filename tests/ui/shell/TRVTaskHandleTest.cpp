// The batch task sequencer on the started kernel with mockrig's peers: real project files are
// opened into drawing windows of the main window, converted to EDF and handed to a panel in an
// "overlay" window that stands in for the overlay workflow; the task log is collected from
// sigLog. Done tasks are passed over, halts stop the batch with their log line and status, and
// neither another window's load nor a conversion or job end after a stop moves a task on.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "FakeACSController.h"
#include "PeerHost.h"
#include "exposure/ExposureProgressWidget.h"
#include "exposure/ExposureTimeCompute.h"
#include "jobs/TrvTaskExecProgress.h"
#include "interface/EntityOperationInterface.h"
#include "interface/StageControlInterface.h"
#include "shell/IdealMarks.h"
#include "shell/MyMdiWindow.h"
#include "shell/OperateManager.h"
#include "shell/OverlayTaskState.h"
#include "shell/TRVTaskHandle.h"
#include "shell/TRVTaskStore.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/EventDrain.h"
#include "support/RectLayout.h"
#include "support/StageSpeeds.h"
#include "support/UiHost.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Travine;
using travine::test::PromptRecorder;
using travine::test::UiHost;

const QString kBar = QStringLiteral("  =======================");

}  // namespace

// Stands in for the overlay workflow panel: the four slots the sequencer drives and the signals
// that end a job. A job is started on a stage that stands still or it is refused its first step.
class TestOverlayPanel : public QWidget {
    Q_OBJECT
public:
    int opened = 0, multiple = 0, exposures = 0, stops = 0;
    int startsOnAMovingStage = 0;
signals:
    void sigExposureFinished();
    void sigExposureStopped();
public slots:
    void on_startOverlayBtn_clicked() { ++opened; }
    void slotStartMultipleFieldOverlay() { ++multiple, noteStage(); }
    void slotStartExposure() { ++exposures, noteStage(); }
    void slotStopOverlayTask() { ++stops; }
private:
    void noteStage() { startsOnAMovingStage += CTravineStageControlInterface::GetInstance()->IsStageMoving(); }
};

// The main window with the slot through which the sequencer asks for an overlay panel.
class OverlayHookMain : public TravineMain {
    Q_OBJECT
public:
    std::function<void()> onOpenOverlayPanel;
    int overlayRequests = 0;
public slots:
    void openOverlayPanel() {
        ++overlayRequests;
        if (onOpenOverlayPanel) onOpenOverlayPanel();
    }
};

namespace {

class TaskSequencer : public ::testing::Test {
protected:
    // The program folder's settings: mockrig's peers by default.
    virtual travine::test::UiHostOptions HostOptions() { return {}; }
    void SetUp() override {
        travine::test::EnsureUiApplication();
        host = std::make_unique<UiHost>(HostOptions());
        prompts = std::make_unique<PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        main = std::make_unique<OverlayHookMain>();
        ASSERT_EQ(main->initCode(), 0) << host->kernelLog();
        // The start position's move takes a second or two.
        ASSERT_TRUE(travine::test::SetStageSpeeds(5000));
        seq = TRVTaskHandle::instance();
        store = TRVTaskStore::instance();
        store->m_tasks.clear();
        store->m_iCurrentIndex = 0;
        OverlayTaskState::instance()->mode = 0;
        sink = std::make_unique<QObject>();
        QObject::connect(seq, &TRVTaskHandle::sigLog, sink.get(), [this](const QString& line) {
            lines << line;
            if (onLine) onLine(line);
        });
        layout = WriteLayout("layouts/top.trv");
    }
    void TearDown() override {
        onLine = nullptr;
        if (seq) seq->slotStopAllTask();
        // A move still running when the kernel stops would leave the stage busy for the next
        // start in this process.
        if (main && main->initCode() == 0) {
            CTravineStageControlInterface::GetInstance()->StopStageControl();
            CStageControlInfoCache* stage = CStageControlMgr::GetInstance()->GetStageControlInfoCache();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000)) << "waited for the stage to stop";
        }
        sink.reset();
        delete panelWindow.data();
        main.reset();
        prompts.reset();
        host.reset();
    }

    // One cell "Top": a 20 um square on layer 1 and one on layer 2; with marks, four crosses
    // on mark layer 62 around the 100 um work area's centre.
    std::string WriteLayout(const std::string& name, bool withMarks = false) {
        std::vector<travine::test::LayoutRect> rects = {{1, 0, 0, 20000, 20000}, {2, 30000, 0, 50000, 20000}};
        std::optional<STRUCT_WORK_AREA_PARAM> area;
        if (withMarks) {
            for (auto [x, y] : {std::pair{30000.0, 30000.0}, {70000.0, 30000.0}, {30000.0, 70000.0}, {70000.0, 70000.0}})
                travine::test::AddCross(rects, 62, x, y, 3000, 500);
            area = STRUCT_WORK_AREA_PARAM{true, 0, 0, 100, 100};
        }
        const std::filesystem::path path = host->folder().path() / name;
        EXPECT_TRUE(travine::test::WriteRectLayout(path, rects, area));
        return path.string();
    }

    // A consistent exposure task on the layout: layer 1 exposed, start at (1000, 2000) um.
    STRUCT_TRV_TASK_PARAM ExposureTask(const std::string& name) const {
        STRUCT_TRV_TASK_PARAM task;
        task.m_strProjectName = name;
        task.m_strTaskType = TRV_TASK_TYPE_EXPOSURE;
        task.m_strTRVFilePath = layout;
        task.m_iStartX = 1000;
        task.m_iStartY = 2000;
        task.m_exposureLayerIds = {1};
        ExposureControlInfo& p = task.m_exposureUIParam;
        p.WriteFieldSize = 100;
        p.BeamCurrent = 1;
        p.AreaStepSize = 1, p.AreaDwellTime = 1, p.AreaDose = 100;
        p.LineStepSize = 100, p.LineDwellTime = 1, p.LineDose = 100;
        p.DotDwellTime = 0.1, p.DotDose = 100;
        return task;
    }

    TestOverlayPanel* AddPanel() {
        auto* window = new MyMdiWindow;
        window->m_strFuncModule = QStringLiteral("overlay");
        auto* panel = new TestOverlayPanel;
        window->setWidget(panel);
        main->mdiArea()->addSubWindow(window);
        window->show();
        panelWindow = window;
        return panel;
    }

    bool WaitForLine(const QString& line, int timeoutMs = 20000) {
        return QTest::qWaitFor([&] { return lines.contains(line); }, timeoutMs);
    }
    QString Dump() const { return lines.join('\n'); }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<PromptRecorder> prompts;
    std::unique_ptr<OverlayHookMain> main;
    TRVTaskHandle* seq = nullptr;
    TRVTaskStore* store = nullptr;
    std::unique_ptr<QObject> sink;
    QStringList lines;
    std::function<void(const QString&)> onLine;
    QPointer<MyMdiWindow> panelWindow;
    std::string layout;
};

TEST_F(TaskSequencer, DoneTasksArePassedOverAndAnIndexOutsideTheListFindsThePendingTask) {
    STRUCT_TRV_TASK_PARAM a = ExposureTask("A"), b = ExposureTask("B"), c = ExposureTask("C");
    a.m_sStatus = b.m_sStatus = TRV_TASK_DONE;
    c.m_strTRVFilePath = (host->folder().path() / "missing.trv").string();
    store->m_tasks = {a, b, c};
    seq->slotTaskStart();
    const QStringList head = {"【任务已完成】A" + kBar, "【任务结束】A" + kBar, "检测下一任务",
                              "【任务已完成】B" + kBar, "【任务结束】B" + kBar, "检测下一任务",
                              "【任务开始】C" + kBar};
    ASSERT_GE(lines.size(), head.size()) << Dump().toStdString();
    EXPECT_EQ(lines.mid(0, head.size()), head) << Dump().toStdString();
    EXPECT_EQ(store->m_iCurrentIndex, 2);
    EXPECT_EQ(seq->currentTask(), &store->m_tasks[2]);
    ASSERT_TRUE(WaitForLine("打开TRV文件失败")) << Dump().toStdString();
    EXPECT_EQ(store->m_tasks[2].m_sStatus, TRV_TASK_ABNORMAL);

    // An index outside the list (past its end as deleting done tasks leaves it, or negative as a
    // task file may hold it) starts at the first task not done.
    for (const int index : {5, -1}) {
        SCOPED_TRACE(index);
        lines.clear();
        store->m_iCurrentIndex = index;
        seq->slotTaskStart();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.front(), "【任务开始】C" + kBar) << Dump().toStdString();
        EXPECT_EQ(store->m_iCurrentIndex, 2);
        ASSERT_TRUE(WaitForLine("打开TRV文件失败")) << Dump().toStdString();
    }

    // With every task done the index past the end ends the run; then an empty list.
    lines.clear();
    store->m_tasks[2].m_sStatus = TRV_TASK_DONE;
    store->m_iCurrentIndex = 5;
    seq->slotTaskStart();
    EXPECT_EQ(lines, QStringList({"没有任务可以执行 ...", "【所有任务已执行完毕】"}));
    EXPECT_FALSE(seq->isRunning());
    EXPECT_EQ(seq->currentTask(), nullptr);
    lines.clear();
    store->m_tasks.clear();
    store->m_iCurrentIndex = 0;
    seq->slotTaskStart();
    EXPECT_EQ(lines, QStringList({"没有任务可以执行 ..."}));
    EXPECT_FALSE(seq->isRunning());
}

// Steps 1 to 10 on the layout, tasks appended while it loads, the job's end starting the next.
TEST_F(TaskSequencer, ExposureTaskRunsToThePanelAndItsEndStartsTheNext) {
    TestOverlayPanel* panel = AddPanel();
    STRUCT_TRV_TASK_PARAM next = ExposureTask("B");
    next.m_strTRVFilePath = (host->folder().path() / "missing.trv").string();
    store->m_tasks = {ExposureTask("A"), next};
    // The stage takes moves only while it stands still.
    CStageControlInfoCache* stage = CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000));
    seq->slotTaskStart();
    EXPECT_TRUE(seq->isRunning());
    // The store moves its records while the layout loads.
    for (int i = 0; i < 64; ++i) store->m_tasks.push_back(ExposureTask("filler"));

    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString() << host->kernelLog();
    const QStringList expected = {"【任务开始】A" + kBar,
                                  "移动工件台: 1000:2000",
                                  "打开TRV文件: " + QString::fromStdString(layout),
                                  "打开TRV文件成功 OperationObjectID: ",
                                  "设置转换层",
                                  "设置转换规则 ...",
                                  "读取默认 GetEDFLayerParam ",
                                  "SetEDFLayerParam: ",
                                  "转为EDF...",
                                  "EDF转换完毕",  // the exposure panel's end-of-conversion note
                                  "EDF转换成功",
                                  "曝光参数计算...",
                                  "曝光参数设置完毕",
                                  "曝光层设置....",
                                  "曝光层设置成功",
                                  "曝光任务开始..."};
    ASSERT_EQ(lines.size(), expected.size()) << Dump().toStdString();
    for (int i = 0; i < expected.size(); ++i) EXPECT_TRUE(lines[i].startsWith(expected[i])) << lines[i].toStdString();

    EXPECT_TRUE(host->peers().waitForLog("KDT105 PA 200000,400000", 20000));
    const EDFTransTaskResult conversion = CTravineEntityOperationInterface::GetInstance()->GetLastEDFTaskResult();
    EXPECT_TRUE(conversion.IsGood());
    EXPECT_GT(conversion.FilesWritten, 0u) << Dump().toStdString();

    const STRUCT_TRV_TASK_PARAM& a = store->m_tasks[0];
    EXPECT_EQ(a.m_sStatus, TRV_TASK_IN_PROGRESS);
    EXPECT_EQ(a.m_iCurrentStep, 9);
    EXPECT_EQ(a.m_iStepCount, 11);
    ASSERT_EQ(a.m_allLayers.size(), 2u);
    EXPECT_EQ(a.m_allLayers[0].m_iLayerID, 1);
    EXPECT_EQ(a.m_allLayers[0].m_strLayerName, "Layer1");
    EXPECT_EQ(a.m_allLayers[1].m_iLayerID, 2);
    ASSERT_EQ(a.m_exposureLayers.size(), 1u);
    EXPECT_EQ(a.m_exposureLayers[0].m_iLayerID, 1);
    EXPECT_TRUE(a.m_exposureLayers[0].m_bSelect);
    EXPECT_EQ(OverlayTaskState::instance()->mode, 3);
    EXPECT_EQ(panel->exposures, 1);
    EXPECT_EQ(panel->multiple, 0);
    EXPECT_EQ(seq->overlayPanel(), panel);

    lines.clear();
    emit panel->sigExposureFinished();
    ASSERT_GE(lines.size(), 3) << Dump().toStdString();
    EXPECT_EQ(lines.mid(0, 3), QStringList({"【任务结束】A" + kBar, "检测下一任务", "【任务开始】B" + kBar}));
    EXPECT_EQ(store->m_tasks[0].m_sStatus, TRV_TASK_DONE);
    EXPECT_EQ(store->m_iCurrentIndex, 1);
    ASSERT_TRUE(WaitForLine("打开TRV文件失败")) << Dump().toStdString();
    EXPECT_EQ(store->m_tasks[1].m_sStatus, TRV_TASK_ABNORMAL);
    // A second end of a job nobody waits for moves nothing.
    emit panel->sigExposureFinished();
    EXPECT_EQ(store->m_iCurrentIndex, 1);
}

// The exposure layers of a task carry the EDF file the conversion wrote for them. Beside it lie
// the statistics file and the layer image that come from outside: the estimate is not 0, the
// exposure's progress bar moves, and the task progress window shows the layer image.
TEST_F(TaskSequencer, ExposureLayersCarryTheirEdfFileForTheEstimateAndTheLayerImage) {
    const std::filesystem::path dest = host->folder().path() / "Dest";
    const std::filesystem::path edf = dest / "TopL1R0C0.edf";  // cell "Top", layer 1, first main field
    std::filesystem::create_directories(dest);
    {
        QFile sta(QString::fromStdString((dest / "TopL1R0C0.sta").string()));
        ASSERT_TRUE(sta.open(QIODevice::WriteOnly));
        sta.write("total_shape_count=200\nfield_count=2\ntotal_area_with_dose=4e8\n");
    }
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString((dest / "TopL1R0C0.bmp").string())));

    TrvTaskExecProgress progressWindow(nullptr, seq);
    QObject::connect(seq, &TRVTaskHandle::sigStartExposureOrOverLay, &progressWindow,
                     &TrvTaskExecProgress::slotStartExposureOrOverLay);
    progressWindow.show();
    AddPanel();
    store->m_tasks = {ExposureTask("A")};
    CStageControlInfoCache* stage = CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000));
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString() << host->kernelLog();

    const STRUCT_TRV_TASK_PARAM& a = store->m_tasks[0];
    ASSERT_EQ(a.m_exposureLayers.size(), 1u);
    EXPECT_EQ(a.m_exposureLayers[0].m_strFilePath, edf.string());
    EXPECT_TRUE(std::filesystem::exists(edf));

    EXPECT_GT(ExposureTimeCompute::computeExposureTime().totalTime, 0.0);
    ExposureProgressWidget exposure(true);
    exposure.show();
    auto* bar = exposure.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    ASSERT_NE(bar, nullptr);
    // The bar moves with the sub fields sent (two of four), not with the time against the estimate.
    exposure.showProgressEvent(1, 0, 4, 3, 200, 99, 1, 2, 1, 1);
    EXPECT_EQ(bar->value(), 50);

    int shown = 0;
    for (QLabel* label : progressWindow.lbl_img->findChildren<QLabel*>()) {
        const QImage image = label->pixmap().toImage();
        shown += !image.isNull() && image.pixelColor(image.width() / 2, image.height() / 2) == QColor(Qt::green);
    }
    EXPECT_EQ(shown, 1) << "the layer image on the task progress window";
}

// An overlay task: its marks are taken from the converted layout, the main window is asked for
// the overlay panel, and the panel opens its mode choice and starts the multi-field overlay.
TEST_F(TaskSequencer, OverlayTaskTakesItsMarksAndStartsTheOverlayInThePanel) {
    TestOverlayPanel* panel = nullptr;
    main->onOpenOverlayPanel = [&] { panel = AddPanel(); };
    STRUCT_TRV_TASK_PARAM task = ExposureTask("O");
    task.m_strTaskType = "套刻任务";
    task.m_strTRVFilePath = WriteLayout("layouts/marks.trv", true);
    task.m_exposureLayerIds = {1, 62};
    task.m_markLayerIds = {62};
    store->m_tasks = {task};
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("套刻任务开始...")) << Dump().toStdString() << host->kernelLog();
    EXPECT_TRUE(lines.contains("获取标记成功")) << Dump().toStdString();
    std::vector<STRUCT_TASK_MARK> marks;
    IdealMarks::instance()->getMarks(marks);
    EXPECT_EQ(marks.size(), 4u);
    EXPECT_EQ(IdealMarks::instance()->markLayerId(), 62);
    EXPECT_EQ(main->overlayRequests, 1);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(seq->overlayPanel(), panel);
    EXPECT_EQ(panel->opened, 1);
    EXPECT_EQ(panel->multiple, 1);
    EXPECT_EQ(panel->exposures, 0);
    EXPECT_EQ(OverlayTaskState::instance()->mode, 3);
    EXPECT_EQ(store->m_tasks[0].m_exposureLayers.size(), 2u);
}

TEST_F(TaskSequencer, HaltsLogTheirLineAndKeepTheBatchStill) {
    struct Case {
        const char* name;
        std::function<void(STRUCT_TRV_TASK_PARAM&)> edit;
        bool panel;
        QString last;
        int16_t status;
        bool editLayersDuringConversion = false;
    };
    const std::string garbage = host->folder().writeFile("layouts/garbage.trv", "not a project").string();
    const std::string missing = (host->folder().path() / "layouts/missing.trv").string();
    const Case cases[] = {
        {"no exposure layer ids", [](auto& t) { t.m_exposureLayerIds.clear(); }, true, "曝光层为空, 无法继续执行",
         TRV_TASK_IN_PROGRESS},
        {"no mark layer ids", [](auto& t) { t.m_strTaskType = "套刻任务"; }, true, "标记数为0, 无法执行套刻任务",
         TRV_TASK_IN_PROGRESS},
        {"no mark layer in the layout",
         [](auto& t) {
             t.m_strTaskType = "套刻任务";
             t.m_markLayerIds = {63};
         },
         true, "获取标记失败 ", TRV_TASK_ABNORMAL},
        {"area refused", [](auto& t) { t.m_exposureUIParam.AreaDose = 500; }, true, "曝光参数计算: 区域参数设置有误",
         TRV_TASK_IN_PROGRESS},
        {"line refused", [](auto& t) { t.m_exposureUIParam.LineDose = 500; }, true, "曝光参数计算: 线参数设置有误",
         TRV_TASK_IN_PROGRESS},
        {"dot refused", [](auto& t) { t.m_exposureUIParam.DotDose = 500; }, true, "曝光参数计算: 点参数设置有误",
         TRV_TASK_IN_PROGRESS},
        // The layers are edited in the task list while the conversion runs.
        {"no exposure layer matches", [](auto&) {}, true, " 曝光层为空!任务执行失败 ", TRV_TASK_IN_PROGRESS, true},
        {"conversion writes nothing", [](auto& t) { t.m_exposureLayerIds = {9}; }, true, "EDF转换失败",
         TRV_TASK_ABNORMAL},
        {"no overlay panel", [](auto&) {}, false, "未找到套刻面板", TRV_TASK_ABNORMAL},
        {"cell not in the layout", [](auto& t) { t.m_strCellName = "无此图块"; }, true, "图块不存在：无此图块",
         TRV_TASK_ABNORMAL},
        {"missing layout", [&](auto& t) { t.m_strTRVFilePath = missing; }, true, "打开TRV文件失败", TRV_TASK_ABNORMAL},
        {"not a project file", [&](auto& t) { t.m_strTRVFilePath = garbage; }, true, "打开TRV文件失败",
         TRV_TASK_ABNORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's start move has ended: a move refused as the stage still runs fails
        // its task before the step the case is about.
        ASSERT_TRUE(QTest::qWaitFor([] { return !CTravineStageControlInterface::GetInstance()->IsStageMoving(); },
                                    20000));
        delete panelWindow.data();
        if (c.panel) AddPanel();
        STRUCT_TRV_TASK_PARAM task = ExposureTask("T");
        c.edit(task);
        store->m_tasks = {task, ExposureTask("next")};
        store->m_iCurrentIndex = 0;
        lines.clear();
        onLine = [&](const QString& line) {
            if (c.editLayersDuringConversion && line == "EDF转换成功") store->m_tasks[0].m_exposureLayerIds = {9};
        };
        seq->slotTaskStart();
        ASSERT_TRUE(WaitForLine(c.last)) << Dump().toStdString();
        // The halt is the last thing that happened: nothing was queued after it.
        QCoreApplication::processEvents();
        EXPECT_EQ(lines.last(), c.last) << Dump().toStdString();
        EXPECT_EQ(store->m_tasks[0].m_sStatus, c.status);
        EXPECT_EQ(store->m_iCurrentIndex, 0);
        EXPECT_FALSE(lines.contains("【任务开始】next" + kBar));
        seq->slotStopAllTask();
    }
}

// A task that names its cell converts that cell, also when the layout opens at another one.
TEST_F(TaskSequencer, TheTaskConvertsTheCellItNames) {
    std::vector<STRUCT_CELL> cells(2);
    cells[0].CellName = "LEAF";
    cells[1].CellName = "Top";
    for (STRUCT_CELL& c : cells) c.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    for (auto [cell, layer] : {std::pair{0, 2}, {1, 1}}) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(20000, 20000), layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        cells[size_t(cell)].EntityList.push_back(std::move(rect));
    }
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    reference->CellHandle = cells[0].Handle;
    reference->InstanceName = "LEAF";
    reference->DesPoint = STRUCT_POINT2D(40000, 0);
    cells[1].EntityList.push_back(std::move(reference));
    const std::string path = (host->folder().path() / "layouts/two cells.trv").string();
    // Saved from LEAF: the layout opens there.
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList(), cells[0].Handle));

    AddPanel();
    STRUCT_TRV_TASK_PARAM task = ExposureTask("named");
    task.m_strTRVFilePath = path;
    task.m_strCellName = "Top";  // layer 1 is Top's only
    store->m_tasks = {task};
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("EDF转换成功")) << Dump().toStdString();
    EXPECT_TRUE(lines.contains("打开图块: Top")) << Dump().toStdString();
}

TEST_F(TaskSequencer, AnotherWindowsLoadDoesNotResumeTheTask) {
    AddPanel();
    const std::string other = WriteLayout("layouts/other.trv");
    // The worker reads files in order: the other window's layout is loaded first.
    const int otherId = OperateManager::instance()->openFile(1, QString::fromStdString(other));
    ASSERT_GT(otherId, 0);
    store->m_tasks = {ExposureTask("A")};
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString();
    const QStringList loads = lines.filter("打开TRV文件成功");
    ASSERT_EQ(loads.size(), 1) << Dump().toStdString();
    EXPECT_FALSE(loads[0].startsWith(QStringLiteral("打开TRV文件成功 OperationObjectID: %1 ").arg(otherId)));
}

// One document per file: tasks on a layout that is open (the operator's, or an earlier task's)
// use its document, read nothing again and convert only their own layers.
TEST_F(TaskSequencer, TasksOnAnOpenLayoutUseItsDocument) {
    TestOverlayPanel* panel = AddPanel();
    OperateManager* manager = OperateManager::instance();
    QSignalSpy loaded(manager, &OperateManager::sigSuccessLoadTRV);
    const int open = manager->openFile(1, QString::fromStdString(layout));
    ASSERT_GT(open, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.isEmpty(); }, 20000));
    STRUCT_TRV_TASK_PARAM a = ExposureTask("A"), b = ExposureTask("B");
    b.m_exposureLayerIds = {2};
    store->m_tasks = {a, b};
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString();
    const QString opened = QStringLiteral("打开TRV文件成功 OperationObjectID: %1 ").arg(open);
    EXPECT_EQ(lines.filter("打开TRV文件成功").size(), 1);
    EXPECT_EQ(lines.filter(opened).size(), 1) << Dump().toStdString();
    ASSERT_EQ(store->m_tasks[0].m_exposureLayers.size(), 1u);
    EXPECT_EQ(store->m_tasks[0].m_exposureLayers[0].m_iLayerID, 1);
    lines.clear();
    emit panel->sigExposureFinished();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString();
    EXPECT_EQ(lines.filter(opened).size(), 1) << Dump().toStdString();
    ASSERT_EQ(store->m_tasks[1].m_exposureLayers.size(), 1u);
    EXPECT_EQ(store->m_tasks[1].m_exposureLayers[0].m_iLayerID, 2);
    EXPECT_EQ(loaded.size(), 1);
    EXPECT_EQ(manager->objects().size(), 1u);
    // B's conversion wrote layer 2 only: A's layer 1 was not chosen again.
    const std::filesystem::path dest = host->folder().path() / "Dest";
    EXPECT_TRUE(std::filesystem::exists(dest / "TopL2R0C0.edf"));
    EXPECT_FALSE(std::filesystem::exists(dest / "TopL1R0C0.edf"));
}

TEST_F(TaskSequencer, AfterAStopNeitherAConversionNorAJobEndMovesOn) {
    TestOverlayPanel* panel = AddPanel();
    store->m_tasks = {ExposureTask("A"), ExposureTask("B")};
    // Stopped while the conversion runs: its end is logged, no step follows.
    onLine = [this](const QString& line) {
        if (line == "转为EDF...") seq->slotStopAllTask();
    };
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("EDF转换成功")) << Dump().toStdString();
    QCoreApplication::processEvents();
    // The exposure panel's end-of-conversion note goes to the log while the run winds down.
    QStringList steps = lines;
    steps.removeAll(QStringLiteral("EDF转换完毕"));
    EXPECT_EQ(steps.mid(steps.size() - 3),
              QStringList({"转为EDF...", "终止所有任务...", "EDF转换成功"}));
    EXPECT_EQ(store->m_tasks[0].m_iCurrentStep, 5);
    EXPECT_TRUE(seq->isRunning());

    // Stopped while the job runs: the panel is told, and the job's end starts no task. (The
    // first start's move has ended: a start move refused as the stage still runs fails its task.)
    onLine = nullptr;
    lines.clear();
    store->m_tasks[0].m_sStatus = TRV_TASK_NOT_STARTED;
    ASSERT_TRUE(QTest::qWaitFor([] { return !CTravineStageControlInterface::GetInstance()->IsStageMoving(); }, 20000));
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString();
    seq->slotStopAllTask();
    EXPECT_EQ(panel->stops, 1);
    emit panel->sigExposureFinished();
    EXPECT_EQ(lines.last(), "终止所有任务...");
    EXPECT_EQ(store->m_tasks[0].m_sStatus, TRV_TASK_ABNORMAL);
    EXPECT_EQ(store->m_iCurrentIndex, 0);
    EXPECT_EQ(store->m_tasks[1].m_sStatus, TRV_TASK_NOT_STARTED);

    // Stopped while the layout loads: the load that ends later starts nothing, not even the
    // transfer of its shapes into the design database. (Closed first: an open layout is used as
    // it is, without a load.)
    OperateManager::instance()->closeAll();
    lines.clear();
    store->m_tasks[0].m_sStatus = TRV_TASK_NOT_STARTED;
    QSignalSpy loaded(OperateManager::instance(), &OperateManager::sigSuccessLoadTRV);
    QSignalSpy shapes(OperateManager::instance(), &OperateManager::sigGraphic2DatabaseResultEvent);
    seq->slotTaskStart();
    ASSERT_EQ(lines.last(), "打开TRV文件: " + QString::fromStdString(layout));
    seq->slotStopAllTask();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.isEmpty(); }, 20000)) << host->kernelLog();
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events after the load were not handled";
    EXPECT_EQ(lines.filter("打开TRV文件成功"), QStringList()) << Dump().toStdString();
    EXPECT_TRUE(shapes.isEmpty());
    EXPECT_EQ(lines.last(), "终止所有任务...");
}

// The start position's move runs while the layout is loaded and converted; the job waits until
// the stage stands still. A stop while it waits ends the wait: no job starts after the move.
TEST_F(TaskSequencer, TheJobWaitsForTheStartMoveAndAStopEndsThatWait) {
    TestOverlayPanel* panel = AddPanel();
    // So slow that no move ends by itself while the test runs, however long the steps before the
    // job take: the test ends each move with a stop of the stage when it has seen the wait.
    ASSERT_TRUE(travine::test::SetStageSpeeds(1));
    CTravineStageControlInterface* stage = CTravineStageControlInterface::GetInstance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsStageMoving(); }, 20000));
    STRUCT_TRV_TASK_PARAM a = ExposureTask("A"), b = ExposureTask("B");
    a.m_iStartX = 100, a.m_iStartY = 0;
    b.m_iStartX = -100, b.m_iStartY = 0;
    store->m_tasks = {a, b};
    std::vector<bool> movingBeforeJob;
    onLine = [&](const QString& line) {
        if (line == "曝光层设置成功") movingBeforeJob.push_back(stage->IsStageMoving());
    };

    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光层设置成功")) << Dump().toStdString();
    ASSERT_EQ(movingBeforeJob, std::vector<bool>{true});
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    EXPECT_EQ(panel->exposures, 0);
    EXPECT_EQ(store->m_tasks[0].m_iCurrentStep, 9);
    EXPECT_EQ(store->m_tasks[0].m_sStatus, TRV_TASK_IN_PROGRESS);
    // The move has gone out (a stop drops what is not sent yet); the stage stands still once
    // stopped, and the job starts at the next poll.
    ASSERT_TRUE(host->peers().waitForLog("KDT105 BGXY", 20000));
    EXPECT_TRUE(host->peers().waitForLog("KDT105 PA 20000,0", 20000));
    ASSERT_TRUE(stage->StopStageControl());
    ASSERT_TRUE(WaitForLine("曝光任务开始...", 30000)) << Dump().toStdString();
    EXPECT_EQ(panel->exposures, 1);
    EXPECT_EQ(panel->startsOnAMovingStage, 0);

    // B moves past the origin, from where A's move was stopped; stopped while its job waits for
    // the stage.
    lines.clear();
    emit panel->sigExposureFinished();
    ASSERT_TRUE(WaitForLine("曝光层设置成功")) << Dump().toStdString();
    ASSERT_EQ(movingBeforeJob, (std::vector<bool>{true, true}));
    seq->slotStopAllTask();
    ASSERT_TRUE(stage->StopStageControl());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsStageMoving(); }, 30000)) << "waited for the move to end";
    // A poll of the stage after the stop, now that it stands still, starts no job.
    ASSERT_TRUE(QMetaObject::invokeMethod(seq, "slotStagePoll"));
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events after the stop were not handled";
    EXPECT_EQ(panel->exposures, 1);
    EXPECT_FALSE(lines.contains("曝光任务开始...")) << Dump().toStdString();
    EXPECT_EQ(lines.last(), "终止所有任务...");
    EXPECT_EQ(store->m_tasks[1].m_sStatus, TRV_TASK_IN_PROGRESS);
}

// A job that the kernel stopped or failed ends its task as a failed step does: status 3, the
// batch still, and no later job end moves it on.
TEST_F(TaskSequencer, AStoppedJobFailsItsTaskAndStartsNoOther) {
    TestOverlayPanel* panel = AddPanel();
    store->m_tasks = {ExposureTask("A"), ExposureTask("B")};
    seq->slotTaskStart();
    ASSERT_TRUE(WaitForLine("曝光任务开始...")) << Dump().toStdString();
    lines.clear();
    emit panel->sigExposureStopped();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "曝光停止");
    EXPECT_EQ(store->m_tasks[0].m_sStatus, TRV_TASK_ABNORMAL);
    EXPECT_EQ(store->m_iCurrentIndex, 0);
    emit panel->sigExposureFinished();
    emit panel->sigExposureStopped();
    EXPECT_EQ(lines.count(QStringLiteral("曝光停止")), 1);
    EXPECT_EQ(store->m_iCurrentIndex, 0);
    EXPECT_EQ(store->m_tasks[1].m_sStatus, TRV_TASK_NOT_STARTED);
}

}  // namespace

#include "TRVTaskHandleTest.moc"

namespace {

// The sequencer on an ACS stage (the stand-in controller) that falls silent: the start move
// waits on it for its time-outs on the stage's thread, while the GUI thread runs on.
class TaskSequencerOnACS : public TaskSequencer {
protected:
    static constexpr int kRequestTimeoutMs = 5000;
    travine::test::UiHostOptions HostOptions() override {
        travine::test::UiHostOptions options;
        options.keys = {{"Workstage/Type", "3"},
                        {"KDT105/OpenModel", "0"},
                        {"ACSPL/OpenModel", "1"},
                        {"ACSPL/IP", "127.0.0.1"},
                        {"ACSPL/Port", std::to_string(acs.port())},
                        {"ACSPL/ConnectTimeout", "5000"},
                        {"ACSPL/Requestimeout", std::to_string(kRequestTimeoutMs)},
                        {"ACSPL/ReconnDelayTime", "100"},
                        {"ACSPL/PosDelay", "50"}};
        return options;
    }
    void TearDown() override {
        acs.setFault(acstest::Fault::None);
        TaskSequencer::TearDown();
    }
    acstest::FakeACSController acs;
};

TEST_F(TaskSequencerOnACS, TheStartMoveRunsOnTheStageThreadAndASilentControllerFailsTheTask) {
    TestOverlayPanel* panel = AddPanel();
    CTravineStageControlInterface* stage = CTravineStageControlInterface::GetInstance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsStageLinkDown(); }, 20000)) << host->kernelLog();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto h = acs.history();
            return std::find(h.begin(), h.end(), "SETTLE(0)=20") != h.end();
        },
        20000))
        << "waited for the connection's work";
    acs.setFault(acstest::Fault::Silent);
    const size_t framesBefore = acs.frames().size();
    const auto moveSent = [&] {
        const auto frames = acs.frames();
        for (size_t i = framesBefore; i < frames.size(); ++i)
            if (frames[i].payload.find("ENABLE") != std::string::npos) return true;
        return false;
    };
    const std::string moveFailed = "ACSPLStageControl doMove ENABLE (0,1) failed!";
    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(20);

    store->m_tasks = {ExposureTask("A")};
    seq->slotTaskStart();
    // The step has handed the move over and returned: the controller is still being waited for.
    ASSERT_TRUE(QTest::qWaitFor(moveSent, 20000)) << "waited for the move to go out";
    EXPECT_EQ(host->kernelLog().find(moveFailed), std::string::npos)
        << "the move had ended before the step returned";
    const int ticksAtMove = ticks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines.filter("移动工件台失败").isEmpty(); }, 60000))
        << Dump().toStdString();
    EXPECT_GT(ticks, ticksAtMove) << "the GUI thread stood still while the move waited";
    EXPECT_NE(host->kernelLog().find(moveFailed), std::string::npos);
    // The steps went on meanwhile; the job never started where the stage happened to stand.
    EXPECT_TRUE(lines.contains(QStringLiteral("打开TRV文件: ") + QString::fromStdString(layout))) << Dump().toStdString();
    ASSERT_TRUE(travine::test::DrainPostedEvents());
    EXPECT_EQ(panel->exposures, 0);
    EXPECT_FALSE(lines.contains("曝光任务开始...")) << Dump().toStdString();
    EXPECT_EQ(store->m_tasks[0].m_sStatus, TRV_TASK_ABNORMAL);
}

}  // namespace
