// The task editor on the started kernel: the kernel's state in a new task, the layout opened into
// its own drawing window with its layer and mark boxes, the conversion selection and rule, the
// marks of its own layout, the time estimate, the stage position, OK and its refusals, and an
// edited task that reads nothing from the kernel.

#include "TaskWindowFixture.h"

#include "exposure/ExposureTimeCompute.h"
#include "calibration/MarkAutoScanSettingPanel.h"
#include "files/EDFTransMgr.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "PeerHost.h"
#include "interface/EntityOperationInterface.h"
#include "shell/EventDispatch.h"
#include "shell/InformationDialog.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "files/TRVDataFile.h"

#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <set>

using Travine::STRUCT_TRV_TASK_PARAM;
using namespace jobs_test;

namespace {

using EditorTest = TaskWindowTest;

// Every layer of the kernel's conversion cache that is marked for conversion.
std::vector<int> SelectedForConversion()
{
    std::vector<int> ids;
    for (const auto& [id, info] : Travine::CEDFTransMgr::GetInstance()->GetTempInfoCache().GetLayerTempInfoMap())
        if (info.GeomSegShapes && info.GeomSegShapes->IsSelected())
            ids.push_back(int(id));
    return ids;
}

// A stored task as the task list keeps it: exposure task with marks, a rule and a time.
STRUCT_TRV_TASK_PARAM StoredTask()
{
    STRUCT_TRV_TASK_PARAM task;
    task.m_strID = "17000000005";
    task.m_strProjectName = "旧项目";
    task.m_strTaskType = Travine::TRV_TASK_TYPE_EXPOSURE;
    task.m_strTRVFilePath = "/data/old.trv";
    task.m_strGraphTransRule = "{\"LayerID\":1}";
    task.m_exposureUIParam.WriteFieldSize = 123.25;
    task.m_exposureUIParam.LineStepSize = 0.5;
    task.m_allLayers.resize(2);
    task.m_allLayers[0].m_iLayerID = 5, task.m_allLayers[0].m_strLayerName = "Layer5";
    task.m_allLayers[1].m_iLayerID = 7, task.m_allLayers[1].m_strLayerName = "Layer7";
    task.m_exposureLayerIds = {5};
    task.m_marks = {{1, 2, 3, 4, 0}, {5, 6, 7, 8, 0}};
    task.m_iStartX = 12.5;
    task.m_iStartY = -3;
    task.m_iAllTime = 77;
    task.m_sStatus = Travine::TRV_TASK_DONE;
    task.m_autoOpenCVSetting.uuid = "u1";
    task.m_autoOpenCVSetting.m_strSettingName = "设置一";
    return task;
}

}  // namespace

// The task's estimate is the exposure dialog's over the chosen layers' statistics files, plus
// 2 s per mark; without statistics there is none, marks or not (an estimate of 0 made the task
// run say 81 % and "预计还将耗时 00秒" with 62 % of its sub fields sent).
TEST(TaskEditorEstimate, TheExposureEstimateOfTheChosenLayersPlusMarks)
{
    travine::test::TempDir dir("task-estimate");
    // The exposure dialog's worked example: 26.4773 s, with the loop set 28.7762 s (no EDF files:
    // no sub fields to settle after; each of the 3 steps 6 s and 1.1 s of settle).
    const std::string chip = "total_shape_count=1001\nfield_count=4\ntotal_line_length_with_dose=2000000\n"
                             "total_area_with_dose=100000000\npoint_count_with_dose=100\n";
    dir.writeFile("chip.sta", chip);
    dir.writeFile("upper.sta", chip);
    // A converted layer: one statistics file per main field, each with the layer's 2 fields.
    dir.writeFile("conv/L3R0C0.sta", "total_shape_count=10\nfield_count=2\n");
    dir.writeFile("conv/L3R0C1.sta", "total_shape_count=30\nfield_count=2\n");
    const auto item = [](int id, const std::string& path) {
        Travine::STRUCT_EXPOSURE_LAYER_UI_INFO layer;
        layer.m_iLayerID = id;
        layer.m_strFilePath = path;
        return layer;
    };
    const std::string folder = dir.path().string() + "/";
    const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers = {
        item(1, folder + "chip.edf"), item(2, folder + "missing.edf"), item(3, folder + "conv/L3R0C0.edf"),
        item(4, folder + "upper.EDF"),
    };
    Travine::ExposureControlInfo p;
    p.LineBeamSpeed = 2;
    p.AreaStepSize = 0.01;
    p.AreaDwellTime = 0.001;
    p.DotDwellTime = 0.5;
    Travine::ExposureLoopInfo loop;
    loop.LoopCount = 3;
    loop.StepSize = 10;
    loop.DwellTime = 0.001;
    // Layer 3: 40 shapes in 2 fields, nothing to expose: 0.00195 + 1.02 + 7.1 s and their bytes.
    const double converted = 39 * 0.00005 + 40 * 0.0005 + 2 * 0.5 + 6 + 1.1 + 40 * 40 / 1e8;
    const double chipSeconds = 2.6264 + 0.05 + 3 * 7.1 + 2.5005 + 1001 * 40 / 1e8;
    struct Case {
        std::vector<int> chosen;
        const Travine::ExposureLoopInfo* loop;
        int marks;
        double expected;
    };
    const Case cases[] = {
        {{1}, nullptr, 0, chipSeconds},
        {{1}, nullptr, 4, chipSeconds + 8},
        {{1}, &loop, 0, 28.7762},
        {{3}, nullptr, 0, converted},
        // Both layers are one estimate: 1041 shapes in 6 fields, not the sum of two estimates.
        {{3, 1}, nullptr, 0, 1040 * 0.00005 + 1041 * 0.0005 + 6 * 0.5 + 5 * 7.1 + 1041 * 40 / 1e8 + 2.6264},
        // Nothing to read it from: no estimate, whatever the marks.
        {{2}, nullptr, 3, 0},
        {{4}, nullptr, 0, 0},
        {{}, nullptr, 2, 0},
    };
    for (const Case& c : cases) {
        const double seconds = TrvTaskEditInfoPanel::estimateSeconds(layers, c.chosen, p, c.loop, c.marks);
        EXPECT_NEAR(seconds, c.expected, 1e-4) << c.chosen.size() << " layers, " << c.marks << " marks";
    }
}

TEST(TaskEditorEstimate, LayerImagesBesideLowerCaseEdfFiles)
{
    const auto item = [](int id, const std::string& path) {
        Travine::STRUCT_EXPOSURE_LAYER_UI_INFO layer;
        layer.m_iLayerID = id;
        layer.m_strFilePath = path;
        return layer;
    };
    const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers = {
        item(1, "/d/half.edf"),     // the image beside it
        item(2, "/d/missing.edf"),  // listed whether there or not
        item(3, "/d/upper.EDF"),    // another extension
        item(4, "/d/noextension"),  // none
        item(5, "/d/other.edf"),    // not chosen
    };
    EXPECT_EQ(TrvTaskEditInfoPanel::layerImages(layers, {4, 3, 2, 1}),
              (std::vector<std::string>{"/d/half.bmp", "/d/missing.bmp"}));
}

TEST(TaskEditorIds, SecondsAndAFreeDigit)
{
    std::set<std::string> taken;
    const auto isTaken = [&taken](const std::string& id) { return taken.count(id) > 0; };
    const std::string first = TrvTaskEditInfoPanel::newTaskId(1765000000, isTaken);
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first.substr(0, 10), "1765000000");
    EXPECT_TRUE(first[10] >= '1' && first[10] <= '9') << first;
    // Eight digits taken: the ninth, every time.
    for (char d = '1'; d <= '8'; ++d)
        taken.insert(std::string("1765000000") + d);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(TrvTaskEditInfoPanel::newTaskId(1765000000, isTaken), "17650000009");
    // All nine taken: the next second.
    taken.insert("17650000009");
    const std::string next = TrvTaskEditInfoPanel::newTaskId(1765000000, isTaken);
    EXPECT_EQ(next.substr(0, 10), "1765000001");
    // The store's ids count.
    TRVTaskStore& store = FreshStore();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (char d = '1'; d <= '9'; ++d) {
        store.m_tasks.emplace_back();
        store.m_tasks.back().m_strID = std::to_string(now) + d;
    }
    const std::string fresh = TrvTaskEditInfoPanel::newTaskId(store);
    EXPECT_GT(std::stoll(fresh.substr(0, fresh.size() - 1)), now);
    FreshStore();
}

// A new editor shows the kernel's state; the layout opens in its own window with its boxes, every
// layer is selected for conversion, layer 1 enables the rule, the rule queues the conversion.
TEST_F(EditorTest, NewTaskFromTheKernelAndTheChosenLayout)
{
    const std::vector<Travine::STRUCT_TASK_MARK> current = {{1, 1, 2, 2, 0}, {3, 3, 2, 2, 0}, {5, 5, 2, 2, 0}};
    IdealMarks::instance()->setMarks(62, current);
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> kernelLayers;
    EventDispatch::instance()->GetExposureLayers(kernelLayers);
    const Travine::ExposureControlInfo params = EventDispatch::instance()->GetExposureControlInfo();

    TrvTaskEditInfoPanel editor(nullptr);
    EXPECT_EQ(editor.windowTitle(), QStringLiteral("任务属性"));
    EXPECT_EQ(editor.writeFieldSizeVal->text(), QString::number(params.WriteFieldSize, 'f', 4));
    EXPECT_DOUBLE_EQ(editor.lineStepVal->value(), std::round(params.LineStepSize * 1e4) / 1e4);
    EXPECT_TRUE(editor.task().m_exposureUIParam == params);
    EXPECT_EQ(BoxIds(editor.groupBoxLayers), std::vector<int>(kernelLayers.size(), -1));
    for (QCheckBox* box : editor.groupBoxLayers->findChildren<QCheckBox*>())
        EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(editor.txtMarksNums->text(), "3");
    EXPECT_EQ(editor.cboxTaskType->currentText(), QStringLiteral("套刻任务"));
    EXPECT_TRUE(editor.groupBoxOverlay->isEnabled());
    EXPECT_FALSE(editor.btnSetGraphTransRule->isEnabled());

    ASSERT_TRUE(ChooseLayout(&editor, layout)) << host->kernelLog();
    const PromptRequest ask = prompts->requests().front();
    EXPECT_EQ(ask.kind, PromptKind::OpenFile);
    EXPECT_EQ(ask.caption, QStringLiteral("打开TRV文件"));
    EXPECT_EQ(ask.folder, QString::fromStdString(host->programDir()) + "Dest/");
    EXPECT_EQ(ask.filter, QStringLiteral("TRV文件 (*.trv);"));
    EXPECT_EQ(editor.txtTrvFilePath->text(), QString::fromStdString(layout));
    EXPECT_EQ(BoxIds(editor.groupBoxLayers), (std::vector<int>{1, 61, 62}));
    EXPECT_EQ(BoxIds(editor.groupBoxMarkLayers), (std::vector<int>{61, 62}));
    EXPECT_EQ(OperateManager::instance()->findDrawCell(int(editor.documentId()), int(editor.cellHandle())).first,
              int(editor.documentId()));
    EXPECT_EQ(SelectedForConversion(), (std::vector<int>{1, 61, 62}));

    // Layer 1 on and off again, then on.
    QCheckBox* layer1 = BoxOf(editor.groupBoxLayers, 1);
    layer1->click();
    EXPECT_EQ(editor.task().m_exposureLayerIds, std::vector<int>{1});
    EXPECT_TRUE(editor.btnSetGraphTransRule->isEnabled());
    layer1->click();
    EXPECT_TRUE(editor.task().m_exposureLayerIds.empty());
    EXPECT_FALSE(editor.btnSetGraphTransRule->isEnabled());
    layer1->click();

    // The rule is kept; nothing converts before OK.
    QSignalSpy converted(OperateManager::instance(), &OperateManager::sigCloseExportEDFPanel);
    AcceptRule(&editor);
    EXPECT_FALSE(editor.task().m_strGraphTransRule.empty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(converted.isEmpty());
    EXPECT_EQ(Travine::CTravineEntityOperationInterface::GetInstance()->GetLastEDFTaskResult().FilesWritten, 0u);

    // OK converts, waits for the end with only Cancel on, then hands the task back with the
    // estimate of the converted layer (the exposure dialog's, from the statistics files the
    // conversion wrote beside its EDF files, its field steps at the kernel's stage speeds) and
    // 2 s for each of the overlay task's three marks.
    QSignalSpy added(&editor, &TrvTaskEditInfoPanel::sigAddTask);
    editor.btnTRVTaskOk->click();
    if (added.isEmpty()) {
        EXPECT_FALSE(editor.btnTRVTaskOk->isEnabled());
        EXPECT_FALSE(editor.btnOpenTRVFile->isEnabled());
        EXPECT_TRUE(editor.btnCancel->isEnabled());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !added.isEmpty(); }, kWaitMs)) << host->kernelLog();
    EXPECT_EQ(converted.size(), 1);
    EXPECT_GT(Travine::CTravineEntityOperationInterface::GetInstance()->GetLastEDFTaskResult().FilesWritten, 0u);
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> convertedLayers;
    EventDispatch::instance()->GetExposureLayers(convertedLayers);
    const StageStepSpeeds speeds = ExposureTimeCompute::kernelStageSpeeds();
    const double exposure = TrvTaskEditInfoPanel::estimateSeconds(convertedLayers, {1}, params, nullptr, 0, &speeds);
    ASSERT_GT(exposure, 0) << "no statistics beside the converted layer's EDF files";
    const double seconds = exposure + 6;
    EXPECT_EQ(editor.txtTaskTime->text(), QString::number(seconds, 'f', 4));
    EXPECT_FALSE(editor.findChild<QLabel*>("label_39")->isHidden());
    const auto task = added.front().front().value<STRUCT_TRV_TASK_PARAM>();
    EXPECT_EQ(task.m_iAllTime, int(seconds));
    // The layer image beside its first main field's EDF file, for the progress window.
    ASSERT_EQ(task.m_strPendingImgs.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(task.m_strPendingImgs[0]).endsWith("R0C0.bmp")) << task.m_strPendingImgs[0];
    EXPECT_EQ(task.m_strCellName, "Top");
    // The editor tells the conversion's end by handing the task back: no box of the exposure
    // panel behind it, no message.
    QCoreApplication::processEvents();
    for (auto* box : main->findChildren<InformationDialog*>())
        EXPECT_FALSE(box->isVisible()) << box->findChild<QLabel*>()->text().toStdString();
    EXPECT_TRUE(prompts->messageBoxes().empty());
    EXPECT_EQ(OperateManager::instance()->conversionWaiter(), nullptr);
}

// A layout of several cells: the cell box offers the top cell first, the layers are the chosen
// cell's (a reference's layers with it), and the task names the cell.
TEST_F(EditorTest, CellBoxOffersEveryCellTopCellFirst)
{
    using namespace Travine;
    std::vector<STRUCT_CELL> cells(2);
    cells[0].CellName = "CELL_B";
    cells[1].CellName = "TOP";
    for (STRUCT_CELL& c : cells)
        c.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    auto add = [](STRUCT_CELL& cell, int layer, double x) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, 0), STRUCT_POINT2D(x + 50000, 40000), layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        cell.EntityList.push_back(std::move(rect));
    };
    add(cells[0], 3, 0);
    add(cells[1], 1, 100000);
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    reference->CellHandle = cells[0].Handle;
    reference->InstanceName = "CELL_B";
    cells[1].EntityList.push_back(std::move(reference));
    const std::filesystem::path path = host->folder().path() / "Dest" / "hierarchy.trv";
    CTRVDataFile project;
    ASSERT_TRUE(project.SaveTRVFile(path.string(), cells, {{cells[1].Handle, {true, 0, 0, 400, 300}}},
                                    BuildDefaultLayerList()));

    TrvTaskEditInfoPanel editor(nullptr);
    ASSERT_TRUE(ChooseLayout(&editor, path.string(), 2)) << host->kernelLog();
    ASSERT_EQ(editor.cboxCell->count(), 2);
    EXPECT_EQ(editor.cboxCell->itemText(0), "TOP");
    EXPECT_EQ(editor.cboxCell->itemText(1), "CELL_B");
    EXPECT_EQ(editor.cboxCell->currentIndex(), 0);
    EXPECT_EQ(editor.cellHandle(), long(cells[1].Handle));
    EXPECT_EQ(BoxIds(editor.groupBoxLayers), (std::vector<int>{1, 3}));
    EXPECT_EQ(editor.task().m_strCellName, "TOP");

    editor.cboxCell->setCurrentIndex(1);
    emit editor.cboxCell->activated(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return BoxIds(editor.groupBoxLayers) == std::vector<int>{3}; }, kWaitMs));
    EXPECT_EQ(editor.cellHandle(), long(cells[0].Handle));
    EXPECT_EQ(editor.task().m_strCellName, "CELL_B");
    EXPECT_GE(OperateManager::instance()->findDrawCell(int(editor.documentId()), int(cells[0].Handle)).first, 0);

    // An edited task that names its cell opens at that cell.
    STRUCT_TRV_TASK_PARAM named = StoredTask();
    named.m_strCellName = "CELL_B";
    TrvTaskEditInfoPanel again(nullptr, named);
    ASSERT_TRUE(ChooseLayout(&again, path.string(), 1)) << host->kernelLog();
    EXPECT_EQ(again.cboxCell->currentText(), "CELL_B");
    EXPECT_TRUE(prompts->messageBoxes().empty());
}

// Marks of the editor's own layout, while another drawing window is in front; no estimate before
// the conversion; unchecking the last mark box.
TEST_F(EditorTest, MarkBoxesTakeTheLayoutsOwnMarksAndFeedTheEstimate)
{
    TrvTaskEditInfoPanel editor(nullptr);
    ASSERT_TRUE(ChooseLayout(&editor, layout)) << host->kernelLog();
    OperateManager::instance()->newLayoutFile();
    const auto front = OperateManager::instance()->activeDrawCell();
    ASSERT_GT(front.first, 0);
    ASSERT_NE(front.first, int(editor.documentId()));

    BoxOf(editor.groupBoxLayers, 1)->click();

    BoxOf(editor.groupBoxMarkLayers, 62)->click();
    EXPECT_EQ(editor.task().m_markLayerIds, std::vector<int>{62});
    ASSERT_EQ(editor.task().m_marks.size(), 4u) << host->kernelLog();
    EXPECT_EQ(editor.txtMarksNums->text(), "4");
    EXPECT_EQ(editor.cboxTaskType->currentIndex(), 1);
    EXPECT_EQ(editor.task().m_strTaskType, Travine::TRV_TASK_TYPE_OVERLAY);
    EXPECT_TRUE(editor.imageList().empty());
    // Nothing converted yet: no statistics to time the exposure from, so no estimate, marks or
    // not (never a time of the marks alone, nor 0 s).
    EXPECT_EQ(editor.txtTaskTime->text(), QStringLiteral("无估计"));
    EXPECT_TRUE(editor.findChild<QLabel*>("label_39")->isHidden());
    EXPECT_EQ(editor.task().m_iAllTime, 0);

    // The last mark box off: an exposure task without marks.
    BoxOf(editor.groupBoxMarkLayers, 62)->click();
    EXPECT_TRUE(editor.task().m_markLayerIds.empty());
    EXPECT_TRUE(editor.task().m_marks.empty());
    EXPECT_EQ(editor.txtMarksNums->text(), "0");
    EXPECT_EQ(editor.cboxTaskType->currentIndex(), 0);
    EXPECT_EQ(editor.task().m_strTaskType, Travine::TRV_TASK_TYPE_EXPOSURE);
    EXPECT_FALSE(editor.groupBoxOverlay->isEnabled());
    EXPECT_TRUE(prompts->messageBoxes().empty());
}

// Other documents' loads, a second choice of the same file, a cell without a work area.
TEST_F(EditorTest, LoadsOfOtherDocumentsAndRepeatedChoices)
{
    TrvTaskEditInfoPanel editor(nullptr);
    ASSERT_TRUE(ChooseLayout(&editor, layout)) << host->kernelLog();
    const long first = editor.documentId();
    BoxOf(editor.groupBoxLayers, 1)->click();
    // Chosen again: the document already open is used, one box per layer, the choice of the
    // boxes kept, and the layout not opened a second time.
    const size_t documents = OperateManager::instance()->objects().size();
    ASSERT_TRUE(ChooseLayout(&editor, layout));
    EXPECT_EQ(editor.documentId(), first);
    EXPECT_EQ(OperateManager::instance()->objects().size(), documents);
    EXPECT_EQ(BoxIds(editor.groupBoxMarkLayers), (std::vector<int>{61, 62}));
    EXPECT_EQ(editor.task().m_exposureLayerIds, std::vector<int>{1});
    EXPECT_EQ(editor.task().m_allLayers.size(), 3u);
    // Also by another path to the same file.
    const std::string roundabout = (std::filesystem::path(layout).parent_path() / ".." / "Dest" /
                                    std::filesystem::path(layout).filename()).string();
    ASSERT_TRUE(ChooseLayout(&editor, roundabout));
    EXPECT_EQ(editor.documentId(), first);

    // A load announced for another document.
    const long cell = editor.cellHandle();
    emit OperateManager::instance()->sigSuccessLoadTRV(ulong(editor.documentId() + 100), 1);
    EXPECT_EQ(editor.cellHandle(), cell);
    EXPECT_EQ(BoxIds(editor.groupBoxLayers), (std::vector<int>{1, 61, 62}));

    // A layout without a work area: the estimate is refused and changes nothing.
    const std::string bare = WriteLayout("Dest/bare.trv", false);
    ASSERT_TRUE(ChooseLayout(&editor, bare));
    editor.txtTaskTime->setText("5");
    BoxOf(editor.groupBoxMarkLayers, 62)->click();
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"工作区域/未设置工作区域"});
    EXPECT_EQ(prompts->requests().back().parent, &editor);
    EXPECT_EQ(editor.txtTaskTime->text(), "5");
    EXPECT_EQ(editor.task().m_iAllTime, 0);
}

// OK's refusals, then a complete new task; the setting chosen in the panel; the stage position.
TEST_F(EditorTest, OkRefusesIncompleteTasksAndAddsACompleteOne)
{
    TrvTaskEditInfoPanel editor(nullptr);
    editor.show();
    QSignalSpy added(&editor, &TrvTaskEditInfoPanel::sigAddTask);
    editor.btnTRVTaskOk->click();
    editor.txtTrvFilePath->setText("/typed/path.trv");
    editor.btnTRVTaskOk->click();
    editor.btnSetGraphTransRule->setEnabled(true);
    editor.btnSetGraphTransRule->click();
    EXPECT_EQ(prompts->messageBoxes(),
              (std::vector<std::string>{"提示/请选择TRV文件！", "提示/请设置转换规则！", "提示/请先选择曝光层！"}));
    // Each opens over the editor, not behind it.
    for (const PromptRequest& r : prompts->requests())
        if (r.kind == PromptKind::Message) {
            EXPECT_EQ(r.parent, &editor) << r.text.toStdString();
        }
    EXPECT_TRUE(editor.isVisible());
    EXPECT_TRUE(added.isEmpty());

    ASSERT_TRUE(ChooseLayout(&editor, layout)) << host->kernelLog();
    BoxOf(editor.groupBoxLayers, 1)->click();
    AcceptRule(&editor);
    for (const char* bad : {"abc", "inf", ""}) {
        editor.txtStartU->setText(QString::fromLatin1(bad));
        editor.btnTRVTaskOk->click();
        EXPECT_EQ(prompts->messageBoxes().back(), "提示/起点坐标不正确") << bad;
        EXPECT_TRUE(editor.isVisible());
    }
    EXPECT_TRUE(added.isEmpty());

    // The stage on its way to (1, 2) mm on the peer, stopped where it is.
    Travine::CTravineStageControlInterface* stageControl = Travine::CTravineStageControlInterface::GetInstance();
    Travine::CStageControlInfoCache* stage = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000));
    stageControl->StageControlMoveByCustomUI(1.0, 2.0);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 200000,400000", 20000));
    Travine::STRUCT_STAGE_STATE_INFO state;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        stageControl->GetCurrentStagePosition(&state);
        return std::abs(state.m_dbCurU) > 0.01 && std::abs(state.m_dbCurV) > 0.01;
    }, 10000));
    stageControl->StopStageControl();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000));
    stageControl->GetCurrentStagePosition(&state);
    editor.btnGetCurUV->click();
    EXPECT_EQ(editor.txtStartU->text(), QString::number(state.m_dbCurU * 1000, 'f', 3));
    EXPECT_EQ(editor.txtStartV->text(), QString::number(state.m_dbCurV * 1000, 'f', 3));

    Travine::STRUCT_MARK_AUTO_OPENCV_SETTING setting;
    setting.uuid = "s-1";
    setting.m_strSettingName = "十字";
    editor.btnAutoMarkSetting->click();
    EXPECT_TRUE(editor.settingsPanel()->isVisible());
    emit editor.settingsPanel()->sigOkUse(setting);
    EXPECT_EQ(editor.txtAutoMarkSetting->text(), QStringLiteral("十字"));
    editor.txtProjectName->setText(QStringLiteral("项目甲"));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    editor.btnTRVTaskOk->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !added.isEmpty(); }, kWaitMs)) << host->kernelLog();
    ASSERT_EQ(added.size(), 1);
    EXPECT_FALSE(editor.isVisible());
    const auto task = added.front().front().value<STRUCT_TRV_TASK_PARAM>();
    ASSERT_EQ(task.m_strID.size(), 11u);
    const qint64 seconds = std::stoll(task.m_strID.substr(0, 10));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, QDateTime::currentSecsSinceEpoch());
    EXPECT_EQ(task.m_strProjectName, "项目甲");
    EXPECT_EQ(task.m_strTRVFilePath, layout);
    EXPECT_EQ(task.m_exposureLayerIds, std::vector<int>{1});
    EXPECT_FALSE(task.m_strGraphTransRule.empty());
    EXPECT_EQ(task.m_autoOpenCVSetting, setting);
    EXPECT_DOUBLE_EQ(task.m_iStartX, editor.txtStartU->text().toDouble());
    EXPECT_DOUBLE_EQ(task.m_iStartY, editor.txtStartV->text().toDouble());
    EXPECT_TRUE(task.m_exposureUIParam == EventDispatch::instance()->GetExposureControlInfo());
}

// An edited task: its own values, a refresh that reads nothing from the kernel, OK keeps the id.
TEST_F(EditorTest, EditedTaskKeepsItsValuesAndItsId)
{
    IdealMarks::instance()->setMarks(62, {{9, 9, 1, 1, 0}});
    STRUCT_TRV_TASK_PARAM stored = StoredTask();
    stored.m_strCellName = "CELL_B";
    TrvTaskEditInfoPanel editor(nullptr, stored);
    const auto check = [&] {
        EXPECT_EQ(editor.txtTrvFilePath->text(), "/data/old.trv");
        EXPECT_EQ(editor.cboxCell->currentText(), "CELL_B");
        EXPECT_EQ(editor.cboxCell->count(), 1);
        EXPECT_EQ(editor.txtStartU->text(), "12.5");
        EXPECT_EQ(editor.txtStartV->text(), "-3");
        EXPECT_EQ(editor.writeFieldSizeVal->text(), "123.2500");
        EXPECT_EQ(editor.txtMarksNums->text(), "2");
        // The task type wins over its marks.
        EXPECT_EQ(editor.cboxTaskType->currentIndex(), 0);
        EXPECT_EQ(editor.txtTaskTime->text(), "77");
        EXPECT_EQ(editor.txtAutoMarkSetting->text(), QStringLiteral("设置一"));
        EXPECT_EQ(BoxIds(editor.groupBoxLayers), (std::vector<int>{-1, -1}));
        EXPECT_TRUE(editor.task().m_exposureUIParam == stored.m_exposureUIParam);
    };
    check();
    editor.btnLoadExposureParams->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    check();

    QSignalSpy added(&editor, &TrvTaskEditInfoPanel::sigAddTask);
    QSignalSpy updated(&editor, &TrvTaskEditInfoPanel::sigUpdateTask);
    editor.txtProjectName->setText(QStringLiteral("新名字"));
    editor.btnTRVTaskOk->click();
    ASSERT_EQ(updated.size(), 1);
    EXPECT_TRUE(added.isEmpty());
    const auto task = updated.front().front().value<STRUCT_TRV_TASK_PARAM>();
    EXPECT_EQ(task.m_strID, stored.m_strID);
    EXPECT_EQ(task.m_strProjectName, "新名字");
    EXPECT_EQ(task.m_sStatus, Travine::TRV_TASK_DONE);
    EXPECT_EQ(task.m_iAllTime, 77);
    EXPECT_EQ(task.m_marks, stored.m_marks);
    EXPECT_EQ(task.m_autoOpenCVSetting, stored.m_autoOpenCVSetting);
    EXPECT_EQ(task.m_iStartX, 12.5);
    EXPECT_EQ(task.m_strCellName, "CELL_B");
    EXPECT_TRUE(prompts->messageBoxes().empty());
}
