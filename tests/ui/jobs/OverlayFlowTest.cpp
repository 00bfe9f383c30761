// The overlay workflow over a converted layout on mockrig: a 2 x 1 mm work area of two main
// fields of 1 mm, a square of layer 1 in each and crosses of a mark layer near each field's
// centre, converted to EDF with its marks extracted. The multi-field job reports each field, the
// panel runs the field's sequence on a real field image and releases it for exposure.

#include "OverlayFixture.h"

#include "calibration/ImageDrawWidget.h"
#include "calibration/MarkFieldImagePanel.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityStruct.h"
#include "exposure/ExposureSettingPanel.h"
#include "exposure/ExposureStage.h"
#include "interface/EntityOperationInterface.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "jobs/RectWidget.h"
#include "shell/FuncModuleMgr.h"
#include "shell/InformationDialog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextEdit>

#include <cmath>

using namespace overlay_test;
using namespace Travine;

namespace {

using Marks = std::vector<std::pair<double, double>>;  // cross centres, micrometres

// Within a few micrometres of the centres (500, 500) and (1500, 500) um of the two fields: the
// masks are laid out in the kernel's write field (10 um here).
const Marks kTwoPerField = {{498, 498}, {502, 502}, {1498, 502}, {1502, 498}};

class OverlayFlowTest : public OverlayTest {
protected:
    void AddRect(int32_t layer, double x1, double y1, double x2, double y2)
    {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x1, y1), STRUCT_POINT2D(x2, y2), layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(document)->GetEntityDataMgr()->AddEntityToCell(
            cell, std::move(rect)));
    }

    // The layout with crosses of 1 um on the mark layer, converted (layers 1 and the mark
    // layer), its marks stored in the ideal-mark list and layer 1 chosen for exposure.
    void Prepare(int32_t markLayer, const Marks& marks)
    {
        auto* facade = CTravineEntityOperationInterface::GetInstance();
        document = facade->CreateEntityOperationObject();
        std::string cellName;
        ASSERT_TRUE(facade->CreateCell(document, cell, cellName));
        AddRect(1, 450000, 450000, 550000, 550000);
        AddRect(1, 1450000, 450000, 1550000, 550000);
        for (auto [x, y] : marks) {
            AddRect(markLayer, x * 1000 - 500, y * 1000 - 100, x * 1000 + 500, y * 1000 + 100);
            AddRect(markLayer, x * 1000 - 100, y * 1000 - 500, x * 1000 + 100, y * 1000 + 500);
        }
        ASSERT_TRUE(facade->SetWorkAreaParam(document, cell, {true, 0, 0, 2000, 1000}));

        bool stored = false, converted = false;
        QObject context;
        QObject::connect(OperateManager::instance(), &OperateManager::sigGraphic2DatabaseResultEvent, &context,
                         [&](bool ok) { stored = ok; }, Qt::QueuedConnection);
        auto* exposurePanel = qobject_cast<ExposureSettingPanel*>(main->toolWindow(7)->widget());
        ASSERT_NE(exposurePanel, nullptr);
        QObject::connect(exposurePanel, &ExposureSettingPanel::sigTRV2EDFOverEvent, &context,
                         [&] { converted = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(document), int32_t(cell)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stored; }, kWaitMs)) << host->kernelLog();
        std::string names;
        ASSERT_TRUE(facade->GetEDFLayerName(document, cell, names));
        const std::string chosen =
            R"({"Data":{"LayerArray":[{"LayerID":1},{"LayerID":)" + std::to_string(markLayer) + "}]}}";
        ASSERT_TRUE(facade->SetEDFSelectLayer(document, cell, chosen));
        // Main fields of 1 mm (two across the work area), sub fields of 100 um.
        std::string param;
        ASSERT_TRUE(facade->GetEDFLayerParam(document, cell, param));
        QJsonObject rule = QJsonDocument::fromJson(QByteArray::fromStdString(param)).object();
        rule["MainFieldSizeX"] = rule["MainFieldSizeY"] = "1000000.000000";
        rule["SubFieldSizeX"] = rule["SubFieldSizeY"] = "100000.000000";
        rule["MFStepPerNano"] = "1.048575";
        rule["SFStepPerNano"] = "0.655350";
        for (const char* corner : {"XMin", "YMin", "XMax", "YMax"})
            rule[QStringLiteral("LayerBox") + corner] = rule[QStringLiteral("AllLayerBox") + corner];
        ASSERT_TRUE(facade->SetEDFLayerParam(document, cell, QJsonDocument(rule).toJson().toStdString()));
        ASSERT_TRUE(facade->TRV2EDF(document, cell));
        ASSERT_TRUE(QTest::qWaitFor([&] { return converted; }, 60000)) << host->kernelLog();
        ASSERT_TRUE(facade->GetLastEDFTaskResult().IsGood()) << host->kernelLog();
        ASSERT_EQ(ExposureMainFieldDao::GetInstance()->GetMainFields(1).size(), 2u);
        if (auto* box = jobs_test::VisibleTopLevel<InformationDialog>())
            box->close();

        std::vector<EDFIdealMark> found;
        ASSERT_EQ(facade->IdealMarksFormEDF(document, cell, found, {uint32_t(markLayer)}), markLayer);
        std::vector<STRUCT_TASK_MARK> taskMarks;
        for (const EDFIdealMark& m : found)
            taskMarks.push_back({m.CenterX, m.CenterY, m.Width, m.Height, 0});
        STRUCT_WORK_AREA_PARAM area;
        ASSERT_TRUE(facade->GetWorkAreaParam(document, cell, area));
        IdealMarks::instance()->setMarks(markLayer, taskMarks);
        IdealMarks::instance()->setWorkArea(area);

        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        EventDispatch::instance()->GetExposureLayers(layers);
        bool layerOne = false;
        for (auto& l : layers) {
            l.m_bSelect = l.m_iLayerID == 1;
            layerOne |= l.m_bSelect;
        }
        ASSERT_TRUE(layerOne);
        EventDispatch::instance()->SetExposureLayers(layers);
    }

    // The mode choice opened from "套刻", the mode's radio button clicked and "开始(&O)".
    void Start(const char* radio)
    {
        overlay->on_startOverlayBtn_clicked();
        type = overlay->typePanel();
        ASSERT_NE(type, nullptr);
        type->findChild<QRadioButton*>(radio)->click();
        Button("pushButtonOverLayStart")->click();
        ASSERT_EQ(OverlayTaskState::instance()->running, 1) << host->kernelLog();
    }
    QPushButton* Button(const char* name) const { return type->findChild<QPushButton*>(name); }

    int Step() const { return OverlayTaskState::instance()->step; }
    bool WaitStep(int step, int ms = kWaitMs) { return QTest::qWaitFor([&] { return Step() == step; }, ms); }
    std::string StepText() const
    {
        return overlay->findChild<QTextEdit*>("currentStep")->toPlainText().toStdString();
    }

    std::vector<std::string> MaskNames() const
    {
        std::vector<std::string> out;
        for (RectWidget* r : overlay->scanOrder())
            out.push_back(r->name().toStdString());
        return out;
    }

    // Waits until the field image no longer scans.
    bool ImageIdle()
    {
        return QTest::qWaitFor(
            [&] {
                MarkFieldImagePanel* image = overlay->imagePanel();
                return !image ||
                       !CTravineWriteFieldImageInterface::GetInstance()->IsWriteFieldImageScaning(
                           int32_t(image->writeFieldImageId()));
            },
            60000);  // a scan under a loaded machine
    }

    // "下一步(&N)" once the image has ended its scan.
    void NextStep()
    {
        ASSERT_TRUE(ImageIdle());
        ASSERT_TRUE(Button("pushButtonNextStep")->isEnabled());
        Button("pushButtonNextStep")->click();
    }

    // The operator confirms three marks of the mark field that span a triangle, each a little
    // off its ideal place.
    static void ConfirmMarks()
    {
        CTravineMarkFieldInterface* markField = CTravineMarkFieldInterface::GetInstance();
        MarkFieldMap points;
        ASSERT_NE(markField->GetMarkFieldMap(&points), nullptr);
        std::vector<MarkFieldItem*> marks;
        for (auto& [listId, point] : points)
            if (!point.Attribute.empty() && point.Attribute[0] == 'M')
                marks.push_back(&point);
        ASSERT_GE(marks.size(), 3u);
        const auto area = [](const MarkFieldItem* a, const MarkFieldItem* b, const MarkFieldItem* c) {
            return std::fabs((b->IdealU - a->IdealU) * (c->IdealV - a->IdealV) -
                             (c->IdealU - a->IdealU) * (b->IdealV - a->IdealV));
        };
        MarkFieldItem* best[3] = {marks[0], marks[1], marks[2]};
        for (size_t i = 0; i < marks.size(); ++i)
            for (size_t j = i + 1; j < marks.size(); ++j)
                for (size_t k = j + 1; k < marks.size(); ++k)
                    if (area(marks[i], marks[j], marks[k]) > area(best[0], best[1], best[2]))
                        best[0] = marks[i], best[1] = marks[j], best[2] = marks[k];
        for (MarkFieldItem* point : best) {
            point->Attribute = "MS*";
            point->RealU = point->IdealU * 1.001 + 0.05;
            point->RealV = point->IdealV - 0.03;
        }
        markField->UpdateUIMark2Mark(points);
    }

    // Peer log lines: the index of the first line at or after from holding the fragment, or -1.
    int PeerLineIndex(const char* fragment, int from = 0) const
    {
        const QStringList lines = host->peers().logLines();
        for (int i = std::max(from, 0); i < lines.size(); ++i)
            if (lines[i].contains(QLatin1String(fragment)))
                return i;
        return -1;
    }

    // The step texts of two fields run through to the exposure.
    static std::vector<std::string> TwoFieldsOfSteps()
    {
        const std::vector<std::string> one = {"新建图像", "提取理想标记", "创建蒙层", "扫描蒙层并计算偏移",
                                              "计算矫正信息", "矫正", "曝光中"};
        std::vector<std::string> both = one;
        both.insert(both.end(), one.begin(), one.end());
        return both;
    }

    // The signals of an automatic run, recorded from before its start.
    struct RunSpies {
        explicit RunSpies(Overlay* o)
            : steps(o, &Overlay::sigStepChange), finished(o, &Overlay::sigExposureFinished),
              stopped(o, &Overlay::sigExposureStopped)
        {
        }
        QSignalSpy steps, finished, stopped;
    };
    // The noisy specimen and the spies of a run about to start in automatic mode.
    std::unique_ptr<RunSpies> WatchAutomaticRun()
    {
        NoisySpecimen();
        return std::make_unique<RunSpies>(overlay);
    }

    uint32_t document = 0;
    uint32_t cell = 0;
    SelectOverLayTypePanel* type = nullptr;
};

constexpr const char* kBlockFrame = "TRV recv cmd=0X6200 sub=0XA021";

// Automatic: "开始(&O)" runs both fields by itself, each through the seven steps with one field
// image, one mask per mark scanned in name order and its mark centre found in the picture; the
// correction is computed and reaches the generator before the field's exposure frames, and
// "曝光结束" ends the run.
TEST_F(OverlayFlowTest, AutomaticModeRunsBothFields)
{
    Prepare(63, kTwoPerField);
    ASSERT_FALSE(HasFatalFailure());
    const std::unique_ptr<RunSpies> run = WatchAutomaticRun();
    QSignalSpy images(FuncModuleMgr::instance(), &FuncModuleMgr::sigImageCreated);
    std::vector<std::vector<std::string>> masks;
    std::vector<int> peerLines;  // the peer's log length when each correction is sent
    QObject context;
    QObject::connect(overlay, &Overlay::sigStepChange, &context, [&](const QString& text) {
        if (text == QStringLiteral("计算矫正信息"))
            masks.push_back(MaskNames());
        if (text == QStringLiteral("矫正"))
            peerLines.push_back(int(host->peers().logLines().size()));
    });
    Start("radioButtonAuto");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QTest::qWaitFor([] { return OverlayTaskState::instance()->running == 0; }, 120000))
        << StepText() << host->kernelLog();
    EXPECT_EQ(StepText(), "曝光结束");
    EXPECT_EQ(Texts(run->steps), TwoFieldsOfSteps());
    EXPECT_EQ(images.size(), 2);
    EXPECT_EQ(masks, (std::vector<std::vector<std::string>>{{"Mark0", "Mark1"}, {"Mark0", "Mark1"}}));
    // Neither a refusal nor the question of a missing correction. (The image still scanning when
    // a mask is entered or when the field's image is closed gives its own scan notices.)
    for (const std::string& box : TakeBoxes())
        EXPECT_EQ(box, "提示/刻写场图像正在扫描中，请先停止扫描!");
    for (const Labelled& box : labelled)
        EXPECT_EQ(box.text, "正在扫描中，请稍后再关闭!");
    ASSERT_EQ(peerLines.size(), 2u);
    for (int from : peerLines) {
        const int adjust = PeerLineIndex("TRV recv cmd=0X6201", from);
        ASSERT_GE(adjust, 0);
        EXPECT_LT(adjust, PeerLineIndex(kBlockFrame, from));
    }
}

// By user field: after the masks the first one is scanned by itself, every further mask waits
// for "下一步(&N)", in name order (Mark10 before Mark2). With the marks confirmed by hand the
// correction is computed and sent, then asked about ("继续"), and the field is exposed; the
// scan-field frame reaches the generator before the field's exposure frames.
TEST_F(OverlayFlowTest, UserFieldModeStepsByHandThroughBothFields)
{
    Marks marks;
    for (int i = 0; i < 11; ++i)
        marks.push_back({497.75 + 1.5 * (i % 4), 498.5 + 1.5 * (i / 4)});
    for (auto m : {std::pair{1498.0, 502.0}, {1502.0, 498.0}, {1500.0, 500.5}})
        marks.push_back(m);
    Prepare(62, marks);
    ASSERT_FALSE(HasFatalFailure());
    QSignalSpy steps(overlay, &Overlay::sigStepChange);
    Start("radioButtonByUserField");
    ASSERT_FALSE(HasFatalFailure());

    for (size_t field = 0; field < 2; ++field) {
        SCOPED_TRACE(field);
        ASSERT_TRUE(WaitStep(OVERLAY_SCAN_MASKS, 60000)) << Step() << host->kernelLog();
        EXPECT_EQ(overlay->currentMaskIndex(), 0);
        const std::vector<std::string> names = MaskNames();
        if (field == 0) {
            EXPECT_EQ(names, (std::vector<std::string>{"Mark0", "Mark1", "Mark10", "Mark2", "Mark3", "Mark4", "Mark5",
                                                       "Mark6", "Mark7", "Mark8", "Mark9"}));
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"Mark0", "Mark1", "Mark2"}));
        }
        for (size_t i = 1; i < names.size(); ++i) {
            NextStep();
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(overlay->currentMaskIndex(), int(i));
            EXPECT_EQ(Step(), OVERLAY_SCAN_MASKS);
        }
        ASSERT_TRUE(ImageIdle());
        ConfirmMarks();
        ASSERT_FALSE(HasFatalFailure());
        labelled.clear();
        const int before = int(host->peers().logLines().size());
        NextStep();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !labelled.empty(); }, kWaitMs)) << Step() << host->kernelLog();
        EXPECT_EQ(labelled.front(), (Labelled{"询问", "校场参数已下发成功!\n是否继续执行曝光步骤？", "继续", "再次校场"}));
        // The adjustment is on the generator before this field's first block.
        ASSERT_TRUE(QTest::qWaitFor([&] { return PeerLineIndex(kBlockFrame, before) >= 0; }, 60000)) << host->kernelLog();
        const int adjust = PeerLineIndex("TRV recv cmd=0X6201", before);
        ASSERT_GE(adjust, 0);
        EXPECT_LT(adjust, PeerLineIndex(kBlockFrame, before));
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return OverlayTaskState::instance()->running == 0; }, 60000)) << host->kernelLog();
    EXPECT_EQ(StepText(), "曝光结束");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{});
    EXPECT_EQ(Texts(steps), TwoFieldsOfSteps());
}

// By mark layer with marks of layer 62: after the masks the semi-automatic question; No leaves
// the rest to the operator, who steps mask by mask; "上一标记" at the first mask says so. A
// deleted mask is skipped; the field image closed during the scans ends the field's sequence.
// A stop while the next field waits ends the job without exposing that field.
TEST_F(OverlayFlowTest, MarkLayerModeLeavesTheRestToTheOperator)
{
    Marks marks = kTwoPerField;
    marks.insert(marks.begin() + 2, {500, 497});  // a third mark in the first field
    Prepare(62, marks);
    ASSERT_FALSE(HasFatalFailure());
    yesNo = QMessageBox::No;
    Start("radioButtonByLayer");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitStep(OVERLAY_CREATE_MASKS, 60000)) << host->kernelLog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->messageBoxes().size() >= 2; }, kWaitMs));
    EXPECT_EQ(prompts->messageBoxes(),
              (std::vector<std::string>{"标题/<半自动> [创建蒙层]阶段执行完毕，是否继续执行后续套刻功能?",
                                        "提示/您已退出自动套刻流程，您可以继续进行手动操作"}));
    EXPECT_EQ(Step(), OVERLAY_CREATE_MASKS);
    ASSERT_EQ(MaskNames().size(), 0u);  // the order is made when scanning starts

    // The operator deletes the middle mask before the scans.
    MarkFieldImagePanel* image = overlay->imagePanel();
    ASSERT_NE(image, nullptr);
    const QList<RectWidget*> rects = image->imageDrawWidget()->maskRects();
    ASSERT_EQ(rects.size(), 3);
    for (RectWidget* r : rects)
        if (r->name() == "Mark1")
            r->removefunc();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    NextStep();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Step(), OVERLAY_SCAN_MASKS);
    EXPECT_EQ(MaskNames(), (std::vector<std::string>{"Mark0", "Mark2"}));
    EXPECT_EQ(overlay->currentMaskIndex(), 0);
    ASSERT_TRUE(ImageIdle());
    Button("pushButtonPreMark")->click();
    auto* first = jobs_test::VisibleTopLevel<InformationDialog>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->label->text(), QStringLiteral("已经是第一个标记"));
    first->close();
    EXPECT_EQ(overlay->currentMaskIndex(), 0);
    NextStep();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(overlay->currentMaskIndex(), 1);
    ASSERT_TRUE(ImageIdle());

    // The image window closed by the operator: the field's sequence ends with the reset.
    QPointer<MarkFieldImagePanel> gone = overlay->imagePanel();
    ASSERT_FALSE(gone.isNull());
    auto* window = qobject_cast<QMdiSubWindow*>(gone->parentWidget());
    ASSERT_NE(window, nullptr);
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull() && Step() == OVERLAY_NOT_STARTED; }, kWaitMs))
        << gone.isNull() << " step " << Step() << " boxes " << labelled.size() << " " << (labelled.empty() ? "" : labelled.back().text);
    EXPECT_EQ(overlay->imagePanel(), nullptr);
    EXPECT_TRUE(overlay->scanOrder().empty());
    EXPECT_EQ(OverlayTaskState::instance()->running, 1);
    EXPECT_TRUE(CExposureControl::GetInstance()->IsWaitingForField());

    // Stopped while the field waits: the job ends and no block of layer 1 was sent.
    const int before = int(host->peers().logLines().size());
    Button("pushButtonOverlayStop")->click();
    EXPECT_EQ(OverlayTaskState::instance()->running, 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
    EXPECT_EQ(PeerLineIndex(kBlockFrame, before), -1);
    EXPECT_EQ(PeerLineIndex(kBlockFrame), -1);
}

// By mark layer with marks of layer 61 (user-field marks): after the masks the panel says the
// manual part is over and stays at "创建蒙层".
TEST_F(OverlayFlowTest, UserFieldMarksInMarkLayerModeStopAfterTheMasks)
{
    Prepare(61, kTwoPerField);
    ASSERT_FALSE(HasFatalFailure());
    Start("radioButtonByLayer");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitStep(OVERLAY_CREATE_MASKS, 60000)) << host->kernelLog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts->messageBoxes().empty(); }, kWaitMs));
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"提示/手动流程结束，后面可以进行扫描，连线与曝光"}));
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";  // the flow stays
    EXPECT_EQ(Step(), OVERLAY_CREATE_MASKS);
    EXPECT_EQ(StepText(), "创建蒙层");
    EXPECT_EQ(overlay->imagePanel()->imageDrawWidget()->maskRects().size(), 2);
    EXPECT_TRUE(Button("pushButtonNextStep")->isEnabled());
}

// A field without marks: the warning, the kernel's job stopped before anything of the field was
// exposed, the workflow reset with the field image gone.
TEST_F(OverlayFlowTest, FieldWithoutMarksStopsTheJob)
{
    Prepare(63, {{1498, 502}, {1502, 498}});  // marks in the second field only
    ASSERT_FALSE(HasFatalFailure());
    Start("radioButtonAuto");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QTest::qWaitFor([] { return OverlayTaskState::instance()->running == 0; }, 60000)) << host->kernelLog();
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"错误/没有获取到对应标记，套刻已停止"}));
    EXPECT_EQ(Step(), OVERLAY_NOT_STARTED);
    EXPECT_EQ(overlay->imagePanel(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
    EXPECT_EQ(PeerLineIndex(kBlockFrame), -1);
    const std::array<int, 4> first{0, 1000000, 1000000, 0};
    EXPECT_EQ(OperateManager::instance()->m_curFieldRect, first);
}

// Two layers in one start (layer 1 and the mark layer, each over both fields): each layer's job
// ends with its own "曝光结束", but the run and the sequencer's signal end only after the last
// layer; every field of both layers goes through the sequence and is released.
TEST_F(OverlayFlowTest, MultiLayerStartEndsTheRunAfterItsLastLayer)
{
    Prepare(63, kTwoPerField);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    EventDispatch::instance()->GetCurrentExposureLayers(layers);
    int checked = 0;
    for (auto& l : layers) {
        l.m_bSelect = l.m_iLayerID == 1 || l.m_iLayerID == 63;
        checked += l.m_bSelect;
    }
    ASSERT_EQ(checked, 2);
    EventDispatch::instance()->SetExposureLayers(layers);
    const std::unique_ptr<RunSpies> run = WatchAutomaticRun();
    Start("radioButtonAuto");
    ASSERT_FALSE(HasFatalFailure());
    // Within the test's time-out (with Prepare's waits), so a slow run fails here with its log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->finished.size() > 0; }, 120000)) << StepText() << host->kernelLog();
    EXPECT_EQ(OverlayTaskState::instance()->running, 0);
    EXPECT_EQ(StepText(), "曝光结束");
    const std::vector<std::string> two = TwoFieldsOfSteps();
    std::vector<std::string> four = two;
    four.insert(four.end(), two.begin(), two.end());
    EXPECT_EQ(Texts(run->steps), four);
    EXPECT_FALSE(EventDispatch::instance()->IsExposureRunning());
    EXPECT_FALSE(CExposureControl::GetInstance()->IsWaitingForField());
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";  // nothing more arrives after the end
    EXPECT_EQ(run->finished.size(), 1);
    EXPECT_EQ(run->stopped.size(), 0);
}

// The stage refuses the step to the second field: the kernel fails the job with "曝光失败：" and
// the reason. The
// run ends with the workflow reset, the sequencer hears sigExposureStopped (not the finish),
// and the second field is never reported.
TEST_F(OverlayFlowTest, FailedJobEndsTheRunAndSignalsTheStop)
{
    struct RefusingStage : CExposureStage {
        std::shared_ptr<CExposureStage> real;
        bool StageControlMoveDeltaUV(double, double) override { return false; }
        bool IsMoving() override { return real && real->IsMoving(); }
        bool IsStageControlStop() override { return !real || real->IsStageControlStop(); }
        void SetStageBusyFlag(bool busy) override
        {
            if (real)
                real->SetStageBusyFlag(busy);
        }
        ExposureStagePosition GetStagePosition() override { return real ? real->GetStagePosition() : ExposureStagePosition{}; }
        int16_t GetRunState() override { return real ? real->GetRunState() : int16_t(0); }
    };
    Prepare(63, kTwoPerField);
    ASSERT_FALSE(HasFatalFailure());
    auto refusing = std::make_shared<RefusingStage>();
    refusing->real = CExposureStage::GetInstance();
    CExposureStage::SetInstance(refusing);
    struct Restore {
        std::shared_ptr<CExposureStage> real;
        ~Restore() { CExposureStage::SetInstance(real); }
    } restore{refusing->real};
    const std::unique_ptr<RunSpies> run = WatchAutomaticRun();
    Start("radioButtonAuto");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->stopped.size() > 0; }, 120000)) << StepText() << host->kernelLog();
    EXPECT_EQ(OverlayTaskState::instance()->running, 0);
    EXPECT_EQ(OverlayTaskState::instance()->step, OVERLAY_NOT_STARTED);
    EXPECT_EQ(overlay->imagePanel(), nullptr);
    EXPECT_EQ(StepText(), "曝光失败：工件台拒绝了移动");
    const std::vector<std::string> all = TwoFieldsOfSteps();
    EXPECT_EQ(Texts(run->steps), std::vector<std::string>(all.begin(), all.begin() + 7));
    EXPECT_FALSE(EventDispatch::instance()->IsExposureRunning());
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";  // nothing more arrives after the stop
    EXPECT_EQ(run->stopped.size(), 1);
    EXPECT_EQ(run->finished.size(), 0);
}

}  // namespace
