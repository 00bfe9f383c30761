// The SEM panel on the started kernel's exposure database: the combinations shown, added,
// applied, edited and deleted through the panel and its dialog, the warnings of refused
// operations, and the write-field size that reaches the exposure panel beside it.
#include "ExposureUiTestHost.h"

#include "exposure/AddScaleSizePanel.h"
#include "exposure/ExposureSettingPanel.h"
#include "exposure/SEMControlPanel.h"
#include "interface/SEMInterface.h"
#include "support/OwnProcess.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using namespace exposuretest;

namespace {

// Asks the kernel anew at each call, so an assertion on the result checks what is stored there and
// not what the panel happens to show.
Travine::SEMParam KernelList() {
    Travine::SEMParam param;
    Travine::CTravineSEMInterface::GetInstance()->ReadSEMParam(&param);
    return param;
}

QStringList Entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// The open combination dialog (there is at most one).
AddScaleSizePanel* OpenDialog() {
    // The panel gives out no pointer to its dialog, so the search goes through the top-level
    // widgets. Hidden ones are skipped, because a closed dialog can stay in that list until it is
    // deleted.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<AddScaleSizePanel*>(w); d && d->isVisible()) return d;
    return nullptr;
}

// The assertion returns from this helper alone; the calling test goes on after a missing button.
// The press is a simulated mouse event, so a disabled button does not react to it.
void Click(QWidget* parent, const char* name) {
    auto* button = Child<QPushButton>(parent, name);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

class SemPanelTest : public KernelDialogTest {
protected:
    // The kernel has to run and its combinations have to be loaded before the panel is
    // constructed, because the tests expect the labels and the list to be filled from the start.
    // The three child pointers belong to the panel and are valid as long as it lives.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartKernel());
        // What the main window does before it builds its tool windows.
        ASSERT_TRUE(Travine::CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());
        panel = std::make_unique<SEMControlPanel>();
        combo = Child<QComboBox>(panel.get(), "scaleCombo");
        scale = Child<QLabel>(panel.get(), "scaleLab");
        sizes = Child<QLabel>(panel.get(), "sizeVal");
    }
    void TearDown() override {
        // The panel goes before the base class tears down, since it was built on the kernel
        // started there. The child pointers dangle from here on.
        panel.reset();
        KernelDialogTest::TearDown();
    }
    // Fills the open dialog and presses "确定"; the dialog is gone afterwards.
    void Submit(int magnification, double mainUm, double subUm) {
        AddScaleSizePanel* dialog = OpenDialog();
        ASSERT_NE(dialog, nullptr);
        // The guard turns null when the dialog object is destroyed, which lets the last line tell
        // a deleted dialog from one that is merely hidden.
        QPointer<QWidget> guard = dialog;
        Child<QSpinBox>(dialog, "scaleEdit")->setValue(magnification);
        Child<QDoubleSpinBox>(dialog, "mainSizeSpin")->setValue(mainUm);
        Child<QDoubleSpinBox>(dialog, "subSizeSpin")->setValue(subUm);
        Click(dialog, "okBtn");
        EXPECT_TRUE(Gone(guard));
    }
    void AddThroughDialog(int magnification, double mainUm, double subUm) {
        // The click returns with the dialog still open, so the dialog does not block its caller
        // and can be filled in from the same test function.
        Click(panel.get(), "addBtn");
        AddScaleSizePanel* dialog = OpenDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("添加组合"));
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        Submit(magnification, mainUm, subUm);
    }
    std::vector<std::string> Boxes() const { return prompts->messageBoxes(); }

    std::unique_ptr<SEMControlPanel> panel;
    QComboBox* combo = nullptr;
    QLabel* scale = nullptr;
    QLabel* sizes = nullptr;
};

// The entries show micrometres with three decimals, which is exactly one nanometre of resolution:
// a stored 200000 nm reads 200.000.
const QString kDefaultEntry = QStringLiteral("20X | 主场 200.000μm | 子场 10.000μm");
const QString kAddedEntry = QStringLiteral("50X | 主场 100.000μm | 子场 5.000μm");

// Follows the selection through three steps. An accepted add selects the new entry at once, then
// the queued notice rebuilds the list and puts the selection back on the applied entry; a refused
// add leaves it alone; applying moves kernel, labels and exposure panel to the new combination.
TEST_F(SemPanelTest, AddsThroughTheDialogAndAppliesTheNewCombination) {
    // Built before anything is applied, so it starts with the old write-field size. The test
    // connects nothing to it, which means the new size has to arrive by the program's own route.
    ExposureSettingPanel exposure;
    QSignalSpy synced(panel.get(), &SEMControlPanel::syncWriteField);

    EXPECT_EQ(scale->text(), QStringLiteral("20X"));
    EXPECT_EQ(sizes->text(), QStringLiteral("主场 200.000μm\n子场 10.000μm"));
    EXPECT_EQ(Entries(combo), QStringList{kDefaultEntry});

    AddThroughDialog(50, 100.0, 5.0);
    EXPECT_EQ(Entries(combo), (QStringList{kDefaultEntry, kAddedEntry}));
    EXPECT_EQ(combo->currentText(), kAddedEntry);
    EXPECT_EQ(scale->text(), QStringLiteral("20X"));  // the applied one is unchanged
    QCoreApplication::processEvents();                 // the kernel's notice, queued
    EXPECT_EQ(combo->currentText(), kDefaultEntry);
    EXPECT_EQ(synced.count(), 0);

    // Refused: a warning and no refresh (the chosen entry stays).
    combo->setCurrentIndex(1);
    // Entry 1 is not the applied one here. A refresh would move the selection back to entry 0, so
    // finding index 1 afterwards proves that none took place.
    AddThroughDialog(50, 100.0, 5.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"警告/添加组合失败，可能已存在相同组合"});
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentIndex(), 1);

    // Kept so that the later inequality shows a real change; otherwise two equal but stale sizes
    // would pass.
    const double before = exposure.writeFieldSize();
    Click(panel.get(), "setBtn");
    // The cursor is a zero-based index into the kernel's list: 1 is the 50X entry added second.
    EXPECT_EQ(KernelList().m_iCursorNumber, 1);
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(scale->text(), QStringLiteral("50X"));
    EXPECT_EQ(sizes->text(), QStringLiteral("主场 100.000μm\n子场 5.000μm"));
    EXPECT_EQ(synced.count(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(synced.count(), 1);  // the queued refresh emits nothing
    EXPECT_EQ(combo->currentIndex(), 1);
    const double kernelSize = EventDispatch::instance()->GetExposureControlInfo().WriteFieldSize;
    EXPECT_NE(kernelSize, before);
    EXPECT_EQ(exposure.writeFieldSize(), kernelSize);
    EXPECT_NEAR(Child<QLineEdit>(&exposure, "writeFieldSizeVal")->text().toDouble(), kernelSize, 1e-3);
    EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(SemPanelTest, EditsAndDeletesTheAppliedCombination) {
    // Calls the panel directly, without the dialog. The queued notice is worked off before the spy
    // exists, so the counts below start with the edit.
    panel->addScaleSizeGroup(50, 100.0, 5.0);
    QCoreApplication::processEvents();
    QSignalSpy synced(panel.get(), &SEMControlPanel::syncWriteField);

    // The edit dialog starts from the applied combination; 1.5 μm is stored as 1500 nm.
    Click(panel.get(), "readBtn");
    AddScaleSizePanel* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("编辑组合"));
    EXPECT_EQ(Child<QSpinBox>(dialog, "scaleEdit")->value(), 20);
    EXPECT_DOUBLE_EQ(Child<QDoubleSpinBox>(dialog, "mainSizeSpin")->value(), 200.0);
    EXPECT_DOUBLE_EQ(Child<QDoubleSpinBox>(dialog, "subSizeSpin")->value(), 10.0);
    // Changes entry 0 in place: 1.5 μm becomes 1500 and 10 μm becomes 10000, while the cursor
    // stays at 0. As the edited entry is the applied one, the write field is announced once.
    Submit(30, 1.5, 10.0);
    QCoreApplication::processEvents();
    Travine::SEMParam list = KernelList();
    ASSERT_EQ(list.m_SEMItemArray.size(), 2u);
    EXPECT_EQ(list.m_iCursorNumber, 0);
    EXPECT_EQ(list.m_SEMItemArray[0].Magnification, 30);
    EXPECT_EQ(list.m_SEMItemArray[0].MainWriteFieldSize, 1500);
    EXPECT_EQ(list.m_SEMItemArray[0].SubWriteFieldSize, 10000);
    EXPECT_EQ(sizes->text(), QStringLiteral("主场 1.500μm\n子场 10.000μm"));
    EXPECT_EQ(synced.count(), 1);

    // An edit equal to the other combination is refused without a refresh.
    combo->setCurrentIndex(1);
    // The selection stands on entry 1, but the edit works on the applied entry 0. That is why the
    // values of entry 1 count as a duplicate here.
    panel->editCurrentScaleSizeGroup(50, 100.0, 5.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(Boxes().back(), "警告/编辑组合失败，可能已存在相同组合");
    EXPECT_EQ(KernelList().m_SEMItemArray, list.m_SEMItemArray);
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(synced.count(), 1);

    // Cancelled question: nothing.
    prompts->answer([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Cancel); });
    // The handler answers the question while the click is being processed, so the answer has to be
    // set beforehand.
    Click(panel.get(), "deleteBtn");
    EXPECT_EQ(Boxes().back(), "询问/确定删除当前选择的组合吗？");
    EXPECT_EQ(KernelList().m_SEMItemArray.size(), 2u);

    // Deleting the applied combination makes the other one applied.
    prompts->answer([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    // Deletion works on the selected entry, unlike editing. Selecting entry 0 makes that the
    // applied one.
    combo->setCurrentIndex(0);
    Click(panel.get(), "deleteBtn");
    list = KernelList();
    ASSERT_EQ(list.m_SEMItemArray.size(), 1u);
    // The cursor keeps its value 0 but now denotes the former entry 1, so the applied combination
    // did change and the second announcement is due.
    EXPECT_EQ(list.m_iCursorNumber, 0);
    EXPECT_EQ(Entries(combo), QStringList{kAddedEntry});
    EXPECT_EQ(scale->text(), QStringLiteral("50X"));
    EXPECT_EQ(synced.count(), 2);

    // The last one stays, after the question.
    const size_t shown = Boxes().size();
    Click(panel.get(), "deleteBtn");
    const std::vector<std::string> boxes = Boxes();
    // The Ok answer is still in force, so the question is followed by the warning and two boxes
    // are added.
    ASSERT_EQ(boxes.size(), shown + 2);
    EXPECT_EQ(boxes[shown], "询问/确定删除当前选择的组合吗？");
    EXPECT_EQ(boxes[shown + 1], "警告/当前仅剩唯一组合不可删除");
    EXPECT_EQ(KernelList().m_SEMItemArray.size(), 1u);
    EXPECT_EQ(synced.count(), 2);
}

TEST_F(SemPanelTest, TheDialogTakesNoSizeBelowOneNanometreNorAFourthDecimal) {
    Click(panel.get(), "addBtn");
    AddScaleSizePanel* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    QSignalSpy saved(dialog, &AddScaleSizePanel::sigSaveScaleSize);
    // Sends keystrokes instead of calling setValue, so the text passes the spin box's own input
    // checks. Selecting first makes the new text replace the old.
    auto type = [&](const char* name, const char* text) {
        auto* spin = Child<QAbstractSpinBox>(dialog, name);
        spin->selectAll();
        QTest::keyClicks(spin, QString::fromLatin1(text));
    };
    type("scaleEdit", "0");
    type("mainSizeSpin", "0.0004");
    type("subSizeSpin", "1.5004");
    QPointer<QWidget> guard = dialog;
    Click(dialog, "okBtn");
    EXPECT_TRUE(Gone(guard));
    ASSERT_EQ(saved.count(), 1);
    // The typed 0 is raised to 1 and 0.0004 to 0.001. In 1.5004 the fourth decimal is not
    // accepted, which leaves 1.5.
    EXPECT_EQ(saved[0][0].toInt(), 1);
    EXPECT_DOUBLE_EQ(saved[0][1].toDouble(), 0.001);
    EXPECT_DOUBLE_EQ(saved[0][2].toDouble(), 1.5);
    QCoreApplication::processEvents();
    const Travine::SEMParam list = KernelList();
    ASSERT_EQ(list.m_SEMItemArray.size(), 2u);
    EXPECT_EQ(list.m_SEMItemArray[1].MainWriteFieldSize, 1);
    EXPECT_EQ(list.m_SEMItemArray[1].SubWriteFieldSize, 1500);
}

// Rounding matters where the product falls just short: 4.35 must not be cut to 4349. 0.0004 μm is
// 0.4 nm and rounds to 0, negative values and NaN give 0, and 1e12 μm is held at the largest
// int32_t.
TEST(SemPanelSizes, MicrometresBecomeTheNearestWholeNanometre) {
    const struct {
        double um;
        int32_t nm;
    } cases[] = {
        {1.5, 1500},         {0.001, 1},  {4.35, 4350} /* 4349.999... */, {1.005, 1005},
        {200.0, 200000},     {999999.999, 999999999}, {0.0004, 0},        {0.0, 0},
        {-1.0, 0},           {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e12, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(SEMControlPanel::ToNanometres(c.um), c.nm) << c.um;
}

// Before the kernel has loaded any combination there is nothing applied. The kernel keeps the
// list an earlier case's start-up loaded for the rest of the process, so after such a case this
// one runs in a process of its own.
TEST(SemPanelWithoutCombinations, ShowsDashesAndRefusesToEditOrApply) {
    constexpr const char* kFreshRun = "TRAVINE_SEM_PANEL_FRESH_CASE";
    // The variable marks the child process, which inherits it. Without that check a child that
    // also found combinations would start another one, and so on.
    if (!KernelList().m_SEMItemArray.empty() && std::getenv(kFreshRun) == nullptr) {
        setenv(kFreshRun, "1", 1);
        std::string output;
        const int code = travine::test::RunCurrentCaseInNewProcess(&output);
        // Removed again so that a repeated run of this case in the same process can start a child
        // once more.
        unsetenv(kFreshRun);
        EXPECT_EQ(code, 0) << "the case in a fresh process (-1: it did not end within 5 minutes):\n" << output;
        return;
    }
    // This case has no fixture, so it sets up the application object itself; widgets cannot be
    // created without one.
    travine::test::EnsureUiApplication();
    travine::test::PromptRecorder prompts(
        [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    QWidget window;
    auto* panel = new SEMControlPanel(&window);
    // The panel sets the title of the window it is placed in, with a trailing space that belongs
    // to the expected text.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("SEM控制 "));
    EXPECT_EQ(Child<QLabel>(panel, "scaleLab")->text(), QStringLiteral("--"));
    EXPECT_EQ(Child<QLabel>(panel, "sizeVal")->text(), QStringLiteral("--"));
    EXPECT_EQ(Child<QComboBox>(panel, "scaleCombo")->count(), 0);
    QSignalSpy synced(panel, &SEMControlPanel::syncWriteField);
    Click(panel, "readBtn");
    Click(panel, "setBtn");
    EXPECT_EQ(prompts.messageBoxes(), (std::vector<std::string>{"警告/当前没有可编辑的应用组合",
                                                                 "警告/当前没有选择组合, 请先添加组合"}));
    EXPECT_EQ(OpenDialog(), nullptr);
    EXPECT_EQ(synced.count(), 0);
}

}  // namespace
