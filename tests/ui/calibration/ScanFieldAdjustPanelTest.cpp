// The scan-field correction panel and its park-position editor on the started kernel, with the
// pattern generator peer of mockrig reading the frames: send, reset, marks, menu commands, park
// positions per field kind, which panel hears the kernel, and panels destroyed while a kernel
// thread notifies (run under TSan and ASan too).
#include "KernelHost.h"

#include "calibration/ModifyBeamSoptStayPosPanel.h"
#include "calibration/ScanFieldAdjustPanel.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "interface/ScanFieldAdjustInterface.h"
#include "shell/EventDispatch.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>

#include <atomic>
#include <thread>

namespace {

using namespace Travine;
using calibrationtest::Child;
using calibrationtest::KernelHost;
using calibrationtest::WaitUntil;

// Lines the peer writes to its log on receiving a frame. The sub and main field have their own
// sub-command, both for the correction and for the park position, so counting a line tells which
// kind was sent.
constexpr const char* kSubAdjust = "TRV recv cmd=0X6201 sub=0XA050";
constexpr const char* kMainAdjust = "TRV recv cmd=0X6201 sub=0XC015";
constexpr const char* kSubDwell = "TRV recv cmd=0X6200 sub=0XA019";
constexpr const char* kMainDwell = "TRV recv cmd=0X6200 sub=0XC000";

// Both lists use the same order: gain U and V, shift U and V, rotation U and V. Boxes, Enter and
// Labels rely on it, so index 0 is the U gain and index 2 the U shift in all of the tests.
const char* const kBoxes[] = {"addU", "addV", "deltaUBox", "deltaVBox", "rotateUBox", "rotateVBox"};
const char* const kLabels[] = {"addLabU", "addLabV", "deltaLabU", "deltaLabV", "rotateLabU", "rotateLabV"};

// Reads the correction in force from the kernel through the relay, to compare it with what the
// panel shows.
ScanFieldAdjustParam KernelAdjust() {
    ScanFieldAdjustParam a;
    EventDispatch::instance()->GetScanFieldAdjustParam(a);
    return a;
}

BeamParkPosition KernelPark() {
    BeamParkPosition p;
    EventDispatch::instance()->GetScanFieldAdjustInfo(p);
    return p;
}

class ScanFieldAdjustPanelTest : public KernelHost {
protected:
    // A panel of the kind given through the calibration kind, as the tool window builds it.
    static std::unique_ptr<ScanFieldAdjustPanel> Panel(bool mainField) {
        // The kind has to be set before the panel is constructed, because nothing here tells the
        // panel afterwards. The setting is global and stays until the next call.
        GlobalManager::instance()->setCalibrateKind(mainField ? 1 : 0);
        auto panel = std::make_unique<ScanFieldAdjustPanel>();
        QCoreApplication::processEvents();
        return panel;
    }
    static std::vector<double> Boxes(ScanFieldAdjustPanel* p) {
        std::vector<double> v;
        for (const char* name : kBoxes) v.push_back(Child<QDoubleSpinBox>(p, name)->value());
        return v;
    }
    // Fills the boxes from the left. values may be shorter than the list of boxes but not longer,
    // since the index is not checked against it.
    static void Enter(ScanFieldAdjustPanel* p, const std::vector<double>& values) {
        for (size_t i = 0; i < values.size(); ++i) Child<QDoubleSpinBox>(p, kBoxes[i])->setValue(values[i]);
    }
    static QStringList Labels(ScanFieldAdjustPanel* p) {
        QStringList v;
        for (const char* name : kLabels) v << Child<QLabel>(p, name)->text();
        return v;
    }
    static QStringList Park(ScanFieldAdjustPanel* p) {
        return {Child<QLabel>(p, "BeamParkU")->text(), Child<QLabel>(p, "BeamParkV")->text()};
    }
    // Runs the event loop once after the click, so updates that come back to the panel through
    // queued signals are in place when the test looks.
    static void Click(QWidget* w, const char* name) {
        Child<QPushButton>(w, name)->click();
        QCoreApplication::processEvents();
    }
    // Marks of a manual mark field, each confirmed off its ideal place; returns their comments.
    static std::string ConfirmMarksOffIdeal() {
        std::shared_ptr<CMarkFieldMgrImpl> marks = CMarkFieldMgrImpl::GetInstance();
        EXPECT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_MANUAL));
        std::string comments;
        for (auto [id, mark] : marks->GetMarkFieldInfo().GetMarkInfoArray()) {
            // Marks whose attribute does not begin with M are left as they are and add nothing to
            // the comments.
            if (mark.Attribute.empty() || mark.Attribute[0] != 'M') continue;
            mark.Attribute = "MS*";
            // U is stretched and shifted, V only shifted. A mark ideal at (100, 50) is confirmed
            // at 100 * 1.002 + 0.05 = 100.25 and 50 - 0.03 = 49.97, so the calculated modification
            // has something to correct in both directions.
            mark.RealU = mark.IdealU * 1.002 + 0.05;
            mark.RealV = mark.IdealV - 0.03;
            // The loop variable is a copy; the change reaches the mark field only through this
            // call.
            EXPECT_TRUE(marks->RefreshOneMarkByWriteFieldImage(id, mark));
            // Joined with the same line ends as the mark text of the panel, so that the tests can
            // compare the two whole.
            comments += mark.Comment + "\r\n";
        }
        return comments;
    }
};

TEST_F(ScanFieldAdjustPanelTest, SendFoldsTheFactorsIntoTheCurrentKindAndReachesThePeer) {
    struct Case {
        bool mainField;
        bool byCalibrationWindow;  // kind set by setFieldKind instead of the calibration kind
        const char* frame;
    };
    // Sub and main field chosen by the calibration kind, then the main field chosen by
    // setFieldKind while the calibration kind says sub.
    for (const Case& c : {Case{false, false, kSubAdjust}, Case{true, false, kMainAdjust},
                          Case{true, true, kMainAdjust}}) {
        SCOPED_TRACE(std::string(c.frame) + (c.byCalibrationWindow ? " set" : ""));
        QWidget window;
        GlobalManager::instance()->setCalibrateKind(c.mainField && !c.byCalibrationWindow ? 1 : 0);
        // Owned by window, which leaves scope at the end of each round, so only one panel is alive
        // at a time.
        auto* panel = new ScanFieldAdjustPanel(&window);
        if (c.byCalibrationWindow) panel->setFieldKind(c.mainField);
        QCoreApplication::processEvents();
        EXPECT_EQ(window.windowTitle(), "扫描场参数校正");
        EXPECT_EQ(panel->size(), QSize(360, 300));
        EXPECT_EQ(Labels(panel), (QStringList{"1", "1", "0", "0", "0", "0"}));

        const mockrig::FieldKind kind = c.mainField ? mockrig::FieldKind::Main : mockrig::FieldKind::Sub;
        const mockrig::FieldKind other = c.mainField ? mockrig::FieldKind::Sub : mockrig::FieldKind::Main;
        // The log grows over the whole test and the last two cases share one line, so the count is
        // taken before sending and compared afterwards.
        const int frames = PeerLines(c.frame);
        Enter(panel, {1.05, 0.9, 0.5, -0.25, 0, 0});
        Click(panel, "sendBtn");
        // A send folds the factors into the correction and sets the boxes back to the identity.
        // The labels show the result: 1 * 1.05 = 1.05 and 1 * 0.9 = 0.9 for the gains, 0 + 0.5 and
        // 0 - 0.25 for the shifts.
        EXPECT_EQ(Boxes(panel), (std::vector<double>{1, 1, 0, 0, 0, 0}));
        EXPECT_EQ(Labels(panel), (QStringList{"1.05", "0.9", "0.5", "-0.25", "0", "0"}));
        EXPECT_TRUE(PeerScales(kind, 1.05, 0.9));
        EXPECT_GT(PeerLines(c.frame), frames);
        // The other field kind must not move when this one is sent.
        EXPECT_EQ(PeerGeometry().correction(other).scaleX, 1.0);

        // Back to the identity for the next kind.
        Click(panel, "resetBtn");
        EXPECT_EQ(Labels(panel), (QStringList{"1", "1", "0", "0", "0", "0"}));
        EXPECT_TRUE(PeerScales(kind, 1, 1));
    }
}

// A calibration window's panel acts on its own kind even when another panel selected the other
// kind after it.
TEST_F(ScanFieldAdjustPanelTest, CalibrationWindowPanelActsOnItsOwnKind) {
    auto calibration = Panel(false);
    calibration->setFieldKind(true);
    // Built last, so the kernel's current kind is the sub field when the calibration panel sends.
    // The peer must still see 1.1 on the main field and 1 on the sub field.
    auto tool = Panel(false);  // selects the sub field in the kernel
    Enter(calibration.get(), {1.1, 1, 0, 0, 0, 0});
    Click(calibration.get(), "sendBtn");
    EXPECT_TRUE(PeerScales(mockrig::FieldKind::Main, 1.1, 1));
    EXPECT_EQ(PeerGeometry().correction(mockrig::FieldKind::Sub).scaleX, 1.0);
}

TEST_F(ScanFieldAdjustPanelTest, ResetAsksFirstAndSendsTheIdentityOnlyOnOk) {
    auto panel = Panel(false);
    Enter(panel.get(), {1.2, 1, 3, 0, 0, 0});
    Click(panel.get(), "sendBtn");
    ASSERT_EQ(Labels(panel.get())[0], "1.2");
    ASSERT_TRUE(PeerScales(mockrig::FieldKind::Sub, 1.2, 1));

    // Declining must leave everything alone: the correction in the kernel, the labels and the
    // peer.
    resetAnswer = QMessageBox::Cancel;
    Click(panel.get(), "resetBtn");
    ASSERT_EQ(prompts.requests().size(), 1u);
    // Copied, because the list of requests comes from the recorder, which keeps recording.
    const PromptRequest question = prompts.requests()[0];
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.title, "提示");
    EXPECT_EQ(question.text, "确定初始化刻写场校正参数？");
    EXPECT_EQ(question.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    // Cancel is the default, so a stray Enter does not wipe the correction.
    EXPECT_EQ(question.defaultButton, QMessageBox::Cancel);
    EXPECT_DOUBLE_EQ(KernelAdjust().GainU, 1.2);
    EXPECT_EQ(Labels(panel.get())[2], "3");
    // A park frame behind anything the declined reset might have sent.
    panel->setBeamParkPosition(100, 200);
    // Once the park position has arrived, an identity sent by the declined reset would have
    // arrived before it and the scale below would read 1 instead of 1.2.
    ASSERT_TRUE(PeerReaches([](const mockrig::FieldGeometry& g) { return g.subDacX == 100 && g.subDacY == 200; }));
    EXPECT_NEAR(PeerGeometry().correction(mockrig::FieldKind::Sub).scaleX, 1.2, 1e-3);

    resetAnswer = QMessageBox::Ok;
    Click(panel.get(), "resetBtn");
    EXPECT_EQ(Labels(panel.get()), (QStringList{"1", "1", "0", "0", "0", "0"}));
    EXPECT_TRUE(PeerScales(mockrig::FieldKind::Sub, 1, 1));
}

TEST_F(ScanFieldAdjustPanelTest, MarksGiveTheModificationAndTheMenuCommandsActAsTheButtons) {
    auto panel = Panel(false);
    // Without usable marks nothing is calculated, and the panel says so.
    Click(panel.get(), "getFlagBtn");
    EXPECT_EQ(prompts.messageBoxes(),
              std::vector<std::string>{"提示/获取标记失败：标记场中没有可用于计算校正的标记"});
    EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1, 1, 0, 0, 0, 0}));
    // The record adds up over the test. Clearing it lets each step compare with exactly the boxes
    // it raised itself.
    PromptService::instance().clearRecord();
    // Five marks in a line fix no correction across it: the panel names the kernel's reason
    // (it said there were no usable marks whatever the reason).
    {
        // Stands in for the kernel's mark list. U runs -40, -20, 0, 20, 40 and V is half of it, so
        // all five points lie on one line and leave the direction across it undetermined.
        struct MarksInALine : CMarkFieldMgr {
            std::vector<MarkFieldItem> GetMarkFieldList() override {
                std::vector<MarkFieldItem> marks(5);
                for (size_t i = 0; i < marks.size(); ++i) {
                    marks[i].IdealU = marks[i].RealU = -40.0 + 20.0 * double(i);
                    marks[i].IdealV = marks[i].RealV = 0.5 * marks[i].IdealU;
                }
                return marks;
            }
        };
        // The real manager is kept and put back right after the click, before any check, so the
        // later steps find it again whatever the checks say.
        const std::shared_ptr<CMarkFieldMgr> kernelMarks = CMarkFieldMgr::GetInstance();
        CMarkFieldMgr::SetInstance(std::make_shared<MarksInALine>());
        Click(panel.get(), "getFlagBtn");
        CMarkFieldMgr::SetInstance(kernelMarks);
        EXPECT_EQ(prompts.messageBoxes(),
                  std::vector<std::string>{"提示/获取标记失败：标记排在一条直线上，无法确定校正"});
        EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1, 1, 0, 0, 0, 0}));
        PromptService::instance().clearRecord();
    }
    const std::string comments = ConfirmMarksOffIdeal();
    // Makes sure that there was at least one usable mark; with none the steps below would compare
    // empty texts.
    ASSERT_NE(comments.find("Mark"), std::string::npos);

    Click(panel.get(), "getFlagBtn");
    ScanFieldModifyParam modify;
    EventDispatch::instance()->GetScanFieldModifyParam(modify);
    // The marks were confirmed 0.05 off in U, so a shift of exactly 0 would mean that nothing was
    // calculated.
    EXPECT_NE(modify.ModifyShiftU, 0.0);
    const std::vector<double> shown = Boxes(panel.get());
    // The boxes round to four decimals while the kernel keeps the full value, hence the tolerance
    // of 1e-4.
    EXPECT_NEAR(shown[0], modify.ModifyGainU, 1e-4);
    EXPECT_NEAR(shown[2], modify.ModifyShiftU, 1e-4);
    EXPECT_NEAR(shown[3], modify.ModifyShiftV, 1e-4);
    EXPECT_EQ(panel->markText(), QString::fromStdString(comments));
    EXPECT_TRUE(Child<QTextEdit>(panel.get(), "flagEdit")->toPlainText().contains("Mark"));

    // The menu's get-sign only shows what the kernel holds; it does not calculate.
    CTravineScanFieldAdjustInterface::GetInstance()->SetScanFieldModifyParam({1.1, 1, 2, 0, 0, 0});
    emit FuncModuleMgr::instance()->sigGetSign();
    EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1.1, 1, 2, 0, 0, 0}));

    // Send and reset of the menu, as the buttons.
    emit FuncModuleMgr::instance()->sigSendReviseParam();
    QCoreApplication::processEvents();
    EXPECT_EQ(Labels(panel.get()), (QStringList{"1.1", "1", "2", "0", "0", "0"}));
    EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1, 1, 0, 0, 0, 0}));
    // Sending uses the marks up, so their text goes along with the factors.
    EXPECT_TRUE(panel->markText().isEmpty());
    EXPECT_TRUE(PeerScales(mockrig::FieldKind::Sub, 1.1, 1));
    emit FuncModuleMgr::instance()->sigResetReviseParam();
    QCoreApplication::processEvents();
    // The record was last cleared before the marks were confirmed, so the single request is the
    // question of this reset; sending raised none.
    EXPECT_EQ(prompts.requests().size(), 1u);
    EXPECT_EQ(Labels(panel.get()), (QStringList{"1", "1", "0", "0", "0", "0"}));
    EXPECT_TRUE(PeerScales(mockrig::FieldKind::Sub, 1, 1));
}

TEST_F(ScanFieldAdjustPanelTest, ParkEditorPerKindKeepsWithinTheLimitAndLeavesTheOtherPair) {
    struct Case {
        bool mainField;
        const char* title;
        const char* range;
        int limit;
        int digits;
        const char* dwell;
    };
    // The limits are 2^20 - 1 = 1048575 for the main field and 2^16 - 1 = 65535 for the sub field,
    // hence the 7 and 5 digits the editor accepts.
    for (const Case& c : {Case{true, "主扫描束斑驻留位置", "驻留位置在0~1048575之间", 1048575, 7, kMainDwell},
                          Case{false, "子扫描束斑驻留位置", "驻留位置在0~65535之间", 65535, 5, kSubDwell}}) {
        SCOPED_TRACE(c.title);
        auto panel = Panel(c.mainField);
        // Taken before the edit, to show afterwards that the pair of the other kind did not
        // change.
        const BeamParkPosition before = KernelPark();
        Click(panel.get(), "modifyBtn");
        ModifyBeamSoptStayPosPanel* editor = nullptr;
        // The click hands back no pointer to the editor, so it is searched for among the top-level
        // windows. The visibility test leaves out an editor that is closed but not yet deleted.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<ModifyBeamSoptStayPosPanel*>(w); e && e->isVisible()) editor = e;
        ASSERT_NE(editor, nullptr);
        QPointer<ModifyBeamSoptStayPosPanel> alive(editor);
        EXPECT_EQ(editor->windowTitle(), c.title);
        EXPECT_EQ(editor->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(Child<QLabel>(editor, "label_range")->text(), c.range);
        auto* u = Child<QSpinBox>(editor, "UBox");
        auto* v = Child<QSpinBox>(editor, "VBox");
        EXPECT_EQ(u->value(), c.mainField ? before.MainX : before.SubX);
        EXPECT_EQ(u->maximum(), c.limit);
        EXPECT_EQ(u->findChild<QLineEdit*>()->maxLength(), c.digits);
        // The spin box cuts a value above its maximum: 65545 becomes 65535 for the sub field.
        u->setValue(c.limit + 10);
        EXPECT_EQ(u->value(), c.limit);
        v->setValue(1234);

        Click(editor, "okBtn");
        // The editor is deleted through a posted event, which plain event processing does not
        // deliver outside an event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(alive.isNull());
        const BeamParkPosition after = KernelPark();
        if (c.mainField) {
            EXPECT_EQ(after.MainX, c.limit);
            EXPECT_EQ(after.MainY, 1234);
            EXPECT_EQ(after.SubX, before.SubX);
            EXPECT_EQ(after.SubY, before.SubY);
        } else {
            EXPECT_EQ(after.SubX, c.limit);
            EXPECT_EQ(after.SubY, 1234);
            EXPECT_EQ(after.MainX, before.MainX);
            EXPECT_EQ(after.MainY, before.MainY);
        }
        EXPECT_EQ(Park(panel.get()), (QStringList{QString::number(c.limit), "1234"}));
        // The panel and the kernel agree by now; this checks that the pair also reached the peer,
        // in the registers of the edited kind.
        EXPECT_TRUE(PeerReaches([&](const mockrig::FieldGeometry& g) {
            return (c.mainField ? g.mainDacX : g.subDacX) == uint32_t(c.limit) &&
                   (c.mainField ? g.mainDacY : g.subDacY) == 1234u;
        }));
        EXPECT_GT(PeerLines(c.dwell), 0);
    }

    // Values handed to the panel above the limit are cut to it.
    auto sub = Panel(false);
    // This path goes around the editor and its spin boxes, so the limit has to hold here too:
    // 70000 is stored and shown as 65535, while 7 passes unchanged.
    sub->setBeamParkPosition(70000, 7);
    EXPECT_EQ(KernelPark().SubX, 65535);
    EXPECT_EQ(KernelPark().SubY, 7);
    EXPECT_EQ(Park(sub.get()), (QStringList{"65535", "7"}));
    auto mainPanel = Panel(true);
    mainPanel->setBeamParkPosition(2000000, 9);
    EXPECT_EQ(KernelPark().MainX, 1048575);
    EXPECT_EQ(KernelPark().MainY, 9);
    // The sub field value from the step before is still there after the main field was set.
    EXPECT_EQ(KernelPark().SubX, 65535);
}

TEST_F(ScanFieldAdjustPanelTest, RefusedSendKeepsTheEnteredValuesAndEditorsStayInRange) {
    auto panel = Panel(false);
    // Starts from the parameters in force and changes only the write field size, so the size is
    // the one reason left for the kernel to refuse.
    ScanFieldAdjustParam zero = KernelAdjust();
    zero.WriteFieldSize = 0.0f;
    CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo().SetFieldAdjustParam(zero, false);
    Enter(panel.get(), {1.3, 0.7, 2, 0, 0, 0});
    Click(panel.get(), "sendBtn");
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"提示/校正参数未发送：刻写场尺寸不大于0"});
    EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1.3, 0.7, 2, 0, 0, 0}));
    ScanFieldModifyParam stored;
    EventDispatch::instance()->GetScanFieldModifyParam(stored);
    // The refused factors are still stored in the kernel as the pending modification; just the
    // correction in force, shown by the labels, stays at 1.
    EXPECT_DOUBLE_EQ(stored.ModifyGainU, 1.3);
    EXPECT_EQ(Labels(panel.get())[0], "1");
    // A park frame behind anything the refused send might have sent.
    panel->setBeamParkPosition(300, 400);
    // The scale is read only after this later frame has arrived; read earlier, it might still be 1
    // simply because a wrong frame was on its way.
    ASSERT_TRUE(PeerReaches([](const mockrig::FieldGeometry& g) { return g.subDacX == 300 && g.subDacY == 400; }));
    EXPECT_EQ(PeerGeometry().correction(mockrig::FieldKind::Sub).scaleX, 1.0);
    EXPECT_TRUE(WaitUntil([&] {
        return host->kernelLog().find("CScanFieldAdjust::SendScanFieldAdjustInfo WriteFieldSize <= 0.0!") !=
               std::string::npos;
    }));

    auto* gain = Child<QDoubleSpinBox>(panel.get(), "addU");
    EXPECT_EQ(gain->decimals(), 4);
    gain->setValue(1e9);
    // Out of range input is cut to the nearest limit, the same distance on both sides of zero.
    EXPECT_DOUBLE_EQ(gain->value(), 99999.99);
    gain->setValue(-1e9);
    EXPECT_DOUBLE_EQ(gain->value(), -99999.99);
}

// With the pattern generator gone, 发送 and 重置 say so and change nothing: the factors stay in
// the boxes, the corrections in force stay as they were.
TEST_F(ScanFieldAdjustPanelTest, ALinkThatIsDownIsReportedAndChangesNothing) {
    auto panel = Panel(false);
    Enter(panel.get(), {1.2, 1, 3, 0, 0, 0});
    Click(panel.get(), "sendBtn");
    ASSERT_TRUE(PeerScales(mockrig::FieldKind::Sub, 1.2, 1));
    host->peers().stopPeers();
    // The kernel learns of the closed connection with a delay. Until then it still counts as
    // connected, and a click could take another path than the one tested here.
    ASSERT_TRUE(WaitUntil([] { return !CPGNetwork::GetInstance()->IsConnected(); })) << "the link never saw the close";

    Enter(panel.get(), {1.3, 0.7, 2, 0, 0, 0});
    Click(panel.get(), "sendBtn");
    EXPECT_EQ(Boxes(panel.get()), (std::vector<double>{1.3, 0.7, 2, 0, 0, 0}));
    Click(panel.get(), "resetBtn");
    // The reset still asks first and is answered with Ok; its own send then fails, which gives the
    // third entry.
    EXPECT_EQ(prompts.messageBoxes(),
              (std::vector<std::string>{"提示/校正参数未发送：网络断开", "提示/确定初始化刻写场校正参数？",
                                        "提示/校正参数未发送：网络断开"}));
    // The values of the first send, made while the link was up. Neither the failed send of 1.3 nor
    // the failed reset to 1 replaced them.
    EXPECT_EQ(Labels(panel.get()), (QStringList{"1.2", "1", "3", "0", "0", "0"}));
    EXPECT_DOUBLE_EQ(KernelAdjust().GainU, 1.2);
    ScanFieldModifyParam pending;
    EventDispatch::instance()->GetScanFieldModifyParam(pending);
    // The failed reset did not clear the factors entered before it either.
    EXPECT_DOUBLE_EQ(pending.ModifyGainU, 1.3);
    EXPECT_TRUE(WaitUntil([&] {
        return host->kernelLog().find("CScanFieldAdjust::SendScanFieldAdjustInfo SendFrame Failed! SubField") !=
               std::string::npos;
    }));
}

// Of two panels the newer hears the kernel; when it goes the older hears it again. News from a
// kernel thread (a mark scan ending calculates there) reach the panel on the GUI thread.
TEST_F(ScanFieldAdjustPanelTest, TheNewestLivePanelHearsTheKernel) {
    const std::string comments = ConfirmMarksOffIdeal();
    auto older = Panel(false);
    auto newer = Panel(false);
    // The spies count at the moment of emission, on whatever thread emits. The panel's own slot
    // waits for the GUI thread, so the two can be checked apart.
    QSignalSpy olderNews(older.get(), &ScanFieldAdjustPanel::sigUpdateScanFieldAdjustParamEvent);
    QSignalSpy newerNews(newer.get(), &ScanFieldAdjustPanel::sigUpdateScanFieldAdjustParamEvent);
    // Joined at once, so the kernel's calculation has finished and its signal is out, while the
    // GUI thread has processed nothing yet.
    std::thread([] { EXPECT_TRUE(CScanFieldAdjust::GetInstance()->CalculateScanFieldAdjust()); }).join();
    EXPECT_EQ(olderNews.count(), 0);
    ASSERT_EQ(newerNews.count(), 1);
    EXPECT_TRUE(newer->markText().isEmpty());  // the GUI thread has not run the slot yet
    QCoreApplication::processEvents();
    EXPECT_EQ(newer->markText(), QString::fromStdString(comments));
    EXPECT_TRUE(Child<QTextEdit>(newer.get(), "flagEdit")->toPlainText().contains("Mark"));

    newer.reset();
    const QStringList parkBefore = Park(older.get());
    // Guards the check below: if the panel already showed 11 and 22, the update could not be seen.
    ASSERT_NE(parkBefore, (QStringList{"11", "22"}));
    QSignalSpy olderPark(older.get(), &ScanFieldAdjustPanel::sigUpdateBeamParkPositionEvent);
    std::thread([] { CTravineScanFieldAdjustInterface::GetInstance()->SetParkPosition({11, 22, 33, 44}); }).join();
    EXPECT_EQ(olderPark.count(), 1);
    EXPECT_EQ(Park(older.get()), parkBefore);  // not yet
    QCoreApplication::processEvents();
    // This panel is of the sub kind and shows the first two of the four values; 33 and 44 do not
    // appear in it.
    EXPECT_EQ(Park(older.get()), (QStringList{"11", "22"}));

    // The last panel goes before the next two calls, which still make the kernel notify.
    older.reset();
    // With no panel left the relay delivers to no one (a freed panel would be hit here).
    CTravineScanFieldAdjustInterface::GetInstance()->SetParkPosition({1, 2, 3, 4});
    CTravineScanFieldAdjustInterface::GetInstance()->SetBeamParkPosition(true);
    QCoreApplication::processEvents();
}

TEST_F(ScanFieldAdjustPanelTest, PanelsComeAndGoWhileAKernelThreadNotifies) {
    // Created first and kept throughout, so the relay has an older panel to fall back on each time
    // the newer ones are gone.
    auto keeper = Panel(false);
    std::atomic<bool> done{false};
    // Plays the kernel: 3000 rounds of both notifications, with no pause, against panels being
    // built and destroyed on the GUI thread.
    std::thread kernelThread([&] {
        EventDispatch* relay = EventDispatch::instance();
        for (int i = 0; i < 3000; ++i) {
            relay->UpdateScanFieldAdjustParamEvent("Mark0\r\n");
            relay->UpdateBeamParkPositionEvent();
        }
        done = true;
    });
    // Runs for at least 40 cycles and in any case until the notifying thread is done, so panels
    // keep coming and going for as long as it notifies.
    for (int cycle = 0; cycle < 40 || !done.load(); ++cycle) {
        auto a = std::make_unique<ScanFieldAdjustPanel>();
        auto b = std::make_unique<ScanFieldAdjustPanel>();
        // Without the swap a is the older panel and goes first; in odd cycles a is the newer one,
        // so the panel that hears the kernel is the first to go.
        if (cycle % 2) std::swap(a, b);  // both orders of destruction
        a.reset();
        // In every eighth cycle queued news are delivered while b is still alive. In the others b
        // is destroyed with its news possibly still queued.
        if (cycle % 8 == 0) QCoreApplication::processEvents();
        b.reset();
    }
    kernelThread.join();
    // The first panel holds the relay again once all the others are gone.
    std::thread([] { EventDispatch::instance()->UpdateScanFieldAdjustParamEvent("Mark1\r\n"); }).join();
    QCoreApplication::processEvents();
    // A new text, so it cannot be mistaken for one of the Mark0 notifications that may have
    // reached this panel during the loop.
    EXPECT_EQ(keeper->markText(), "Mark1\r\n");
}

}  // namespace
