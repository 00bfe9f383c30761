// The exposure parameter calculator on the started kernel's exposure control: its start values,
// the compute buttons' formulas, the confirm check and store, and computations that would divide
// by zero.
#include "ExposureUiTestHost.h"

#include "exposure/ExposureParamCompute.h"
#include "interface/ExposureInterface.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cmath>
#include <functional>

namespace {

using namespace Travine;
using exposuretest::Child;

// The order is a contract: Typed lists its values by it, and the zero index of the division cases
// points into it. Moving a name here shifts every typed set in the tests without a compile error.
const char* const kBoxes[] = {"beamVal",    "areaStepVal", "areaStopVal", "areaDoseVal", "lineStepVal",
                              "lineStopVal", "lineDoseVal", "dotStopVal",  "dotDoseVal"};
// These line edits hold plain text, so their number format does not follow the spin boxes. The
// first two show kernel figures; the last two show beam speeds, step divided by dwell time.
const char* const kTexts[] = {"lineEditWriteFieldSize", "lineEditMinStep", "lineEditElectronBeamVelocity",
                              "lineEditElectronBeamVelocityLine"};

// What the user types into the nine boxes, in the order of kBoxes.
using Typed = std::array<double, 9>;

// A thin handle that looks each widget up by object name on every call. It does not own the
// dialog, and its raw pointer dangles once a confirm has closed and deleted the dialog, so after
// that the tests check only the QPointer and the kernel.
struct Form {
    QWidget* dialog;
    QDoubleSpinBox* box(const char* name) const { return Child<QDoubleSpinBox>(dialog, name); }
    QLineEdit* text(const char* name) const { return Child<QLineEdit>(dialog, name); }
    QTabWidget* tabs() const { return Child<QTabWidget>(dialog, "tabWidget"); }
    void type(const Typed& values) const {
        // setValue rounds to the box's decimals and clamps to its range, so a box can hold
        // something other than the number passed in.
        for (size_t i = 0; i < values.size(); ++i) box(kBoxes[i])->setValue(values[i]);
    }
    // The buttons lie on the tabs; the user brings a button's tab forward before pressing it.
    void press(const char* button, int tab) const {
        // A negative tab leaves the current page in front, which suits the confirm button because
        // it belongs to no single tab.
        if (tab >= 0) tabs()->setCurrentIndex(tab);
        QPushButton* b = Child<QPushButton>(dialog, button);
        // A fatal assertion in a helper returns only from the helper. The test body goes on after
        // a missing button, but the null pointer is not clicked.
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Every box and text as shown.
    QStringList shown() const {
        // Takes the displayed strings, not the values, so comparing two snapshots also catches a
        // change of formatting. Boxes come first, then the line edits.
        QStringList all;
        for (const char* name : kBoxes) all << box(name)->text();
        for (const char* name : kTexts) all << text(name)->text();
        return all;
    }
};

class CalculatorTest : public exposuretest::KernelDialogTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartKernel()); }
    // Returns a copy, so a snapshot taken before an action stays unchanged and can be compared
    // with a later one.
    ExposureControlInfo Kernel() const { return relay->GetExposureControlInfo(); }
};

// The start values fit each other: 0.03 x 0.0081 / 0.0156² x 100 gives the area dose 99.852071,
// and 0.0156 / 0.0081 gives the area speed 1.926. For the line, 0.03 x 0.0052 / 0.0156 x 10000 is
// 100 and 0.0156 / 0.0052 is 3.
TEST_F(CalculatorTest, OpensOnTheAreaTabWithTheKernelsStartValues) {
    QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
    Form form{dialog};
    EXPECT_EQ(dialog->windowTitle(), "曝光参数计算");
    EXPECT_EQ(dialog->size(), QSize(615, 342));
    EXPECT_EQ(form.tabs()->currentIndex(), 0);
    QLabel* formula = Child<QLabel>(dialog, "label_7");
    EXPECT_EQ(formula->text(), "区域剂量==(束流x区域停顿时间)/(区域步距)² ");

    const std::pair<const char*, const char*> boxes[] = {
        {"beamVal", "0.030000"},    {"areaStepVal", "0.0156"},   {"areaStopVal", "0.008100"},
        {"areaDoseVal", "99.852071"}, {"lineStepVal", "0.0156"}, {"lineStopVal", "0.005200"},
        {"lineDoseVal", "100.000000"}, {"dotStopVal", "0.001000"}, {"dotDoseVal", "0.030000"}};
    for (auto [name, text] : boxes) EXPECT_EQ(form.box(name)->text(), text) << name;
    EXPECT_EQ(form.text("lineEditElectronBeamVelocity")->text(), "1.926");
    EXPECT_EQ(form.text("lineEditElectronBeamVelocityLine")->text(), "3.000");
    const ExposureControlInfo kernel = Kernel();
    // The text keeps four decimals of the kernel's figure. Confirm reads this text back, which is
    // why the store tests expect a value rounded to 1e-4.
    EXPECT_EQ(form.text("lineEditWriteFieldSize")->text(), QString::number(kernel.WriteFieldSize, 'f', 4));
    EXPECT_EQ(form.text("lineEditMinStep")->text(), QString::number(kernel.MinStepSize, 'f', 4));
    EXPECT_TRUE(form.text("lineEditWriteFieldSize")->isReadOnly());
    EXPECT_FALSE(form.text("lineEditWriteFieldSize")->isEnabled());

    // The formula follows the tab.
    const char* const formulas[] = {"直线剂量==(束流x直线停顿时间)/直线步距", "点剂量==束流x点停顿时间",
                                    "区域剂量==(束流x区域停顿时间)/(区域步距)² "};
    // The dialog opens on tab 0, and a tab widget signals only a real change of index. Visiting 1
    // and 2 first makes the return to 0 a change that has to restore the area formula.
    for (int tab : {1, 2, 0}) {
        form.tabs()->setCurrentIndex(tab);
        EXPECT_EQ(formula->text(), formulas[tab == 0 ? 2 : tab - 1]);
    }

    // The compute buttons show our picture on grey: the calculator's green screen inside the
    // button's grey.
    QPushButton* compute = Child<QPushButton>(dialog, "beamBtnCompute");
    EXPECT_TRUE(compute->text().isEmpty());
    const QImage picture = compute->grab().toImage();
    EXPECT_EQ(QColor(picture.pixel(2, picture.height() - 3)), QColor(212, 212, 212));
    const QColor screen(picture.pixel(12, 8));
    // A margin between the channels, not an exact colour, so scaling or smoothing of the picture
    // does not fail the test.
    EXPECT_GT(screen.green(), screen.red() + 30) << screen.name().toStdString();
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(CalculatorTest, EachComputeButtonSolvesItsQuantity) {
    // beam, area step, dwell, dose, line step, dwell, dose, dot dwell, dose
    const Typed typed = {0.05, 0.02, 0.01, 120.0, 0.01, 0.004, 150.0, 0.002, 0.08};
    struct Case {
        const char* button;
        int tab;
        const char* box;      // the quantity computed
        double value;         // as the box shows it
        const char* speed;    // the beam-speed text that follows, or nullptr
        const char* speedText;
    };
    // The speeds come from the unrounded result. The area step solves to 0.020412, shown as
    // 0.0204, and 0.020412 / 0.01 shows 2.041, where the rounded step would give 2.040. Likewise
    // the line step 0.013333 / 0.004 shows 3.333, not 3.325.
    const Case cases[] = {
        // beam current from the dose of the current tab
        {"beamBtnCompute", 0, "beamVal", 0.048, nullptr, nullptr},
        {"beamBtnCompute", 1, "beamVal", 0.0375, nullptr, nullptr},
        {"beamBtnCompute", 2, "beamVal", 0.04, nullptr, nullptr},
        {"areaStepBtnCompute", 0, "areaStepVal", 0.0204, "lineEditElectronBeamVelocity", "2.041"},
        {"areaStopBtnCompute", 0, "areaStopVal", 0.0096, "lineEditElectronBeamVelocity", "2.083"},
        {"areaDoseBtnCompute", 0, "areaDoseVal", 125.0, "lineEditElectronBeamVelocity", "2.000"},
        {"lineStepBtnCompute", 1, "lineStepVal", 0.0133, "lineEditElectronBeamVelocityLine", "3.333"},
        {"lineStopBtnCompute", 1, "lineStopVal", 0.003, "lineEditElectronBeamVelocityLine", "3.333"},
        {"lineDoseBtnCompute", 1, "lineDoseVal", 200.0, "lineEditElectronBeamVelocityLine", "2.500"},
        {"dotStopBtn", 2, "dotStopVal", 0.0016, nullptr, nullptr},
        {"dotDoseBtn", 2, "dotDoseVal", 0.1, nullptr, nullptr},
    };
    const ExposureControlInfo before = Kernel();
    QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
    Form form{dialog};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " on tab " + std::to_string(c.tab));
        // Retyped for each case, because the previous button has overwritten one of the boxes.
        form.type(typed);
        // Read after typing and before the press, since the speed texts still carry results of
        // earlier cases. A case that computes no speed must leave both as they are here.
        const QStringList speeds = {form.text("lineEditElectronBeamVelocity")->text(),
                                    form.text("lineEditElectronBeamVelocityLine")->text()};
        form.press(c.button, c.tab);
        for (size_t i = 0; i < typed.size(); ++i) {
            // The std::string makes this a comparison of contents; two const char pointers would
            // be compared by address.
            const double expected = kBoxes[i] == std::string(c.box) ? c.value : typed[i];
            EXPECT_NEAR(form.box(kBoxes[i])->value(), expected, 1e-9) << kBoxes[i];
        }
        for (int s = 0; s < 2; ++s) {
            const char* name = s == 0 ? "lineEditElectronBeamVelocity" : "lineEditElectronBeamVelocityLine";
            const bool computed = c.speed && std::string(c.speed) == name;
            EXPECT_EQ(form.text(name)->text(), computed ? QString(c.speedText) : speeds[s]) << name;
        }
    }
    EXPECT_EQ(Kernel(), before);  // computing stores nothing
    EXPECT_EQ(counter.updates, 0);
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(CalculatorTest, ConfirmStoresAConsistentAreaSetAsTheFormShowsIt) {
    ExposureLoopInfo loop;
    CTravineExposureInterface::GetInstance()->GetExposureParam(&loop);
    // Writing the loop settings back unchanged is what switches the interface to loop exposure.
    // The confirm below has to switch it off again, so the test needs it on first.
    CTravineExposureInterface::GetInstance()->SetExposureParam(loop);
    ASSERT_TRUE(CTravineExposureInterface::GetInstance()->IsLoopExposure());
    const ExposureControlInfo start = Kernel();

    QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
    Form form{dialog};
    // An area set that fits (dose 125) typed with more decimals than the boxes keep; line and
    // dot values that do not fit.
    form.type({0.0500004, 0.02, 0.01, 125.0000004, 0.01, 0.004, 999.0, 0.002, 77.0});
    // The dialog is still on the area tab. The line dose 999 against a computed 200, and the dot
    // dose 77 against 0.1, do not stop the store.
    form.press("pushButtonConfirm", -1);

    EXPECT_TRUE(Gone(QPointer<QWidget>(dialog.data())));
    EXPECT_TRUE(Prompts().empty());
    EXPECT_EQ(counter.updates, 1);
    EXPECT_FALSE(CTravineExposureInterface::GetInstance()->IsLoopExposure());
    const ExposureControlInfo stored = Kernel();
    EXPECT_DOUBLE_EQ(stored.WriteFieldSize, std::round(start.WriteFieldSize * 1e4) / 1e4);
    EXPECT_DOUBLE_EQ(stored.MinStepSize, std::round(start.MinStepSize * 1e4) / 1e4);
    EXPECT_DOUBLE_EQ(stored.BeamCurrent, 0.05);
    EXPECT_DOUBLE_EQ(stored.AreaStepSize, 0.02);
    EXPECT_DOUBLE_EQ(stored.AreaDwellTime, 0.01);
    EXPECT_DOUBLE_EQ(stored.AreaDose, 125.0);
    // Typing does not refresh the speed, so the start text 1.926 is stored although 0.02 / 0.01
    // would be 2.
    EXPECT_DOUBLE_EQ(stored.AreaBeamSpeed, 1.926);  // the speed texts as shown
    EXPECT_DOUBLE_EQ(stored.LineStepSize, 0.01);
    EXPECT_DOUBLE_EQ(stored.LineDwellTime, 0.004);
    EXPECT_DOUBLE_EQ(stored.LineDose, 999.0);
    EXPECT_DOUBLE_EQ(stored.LineBeamSpeed, 3.0);
    EXPECT_DOUBLE_EQ(stored.DotDwellTime, 0.002);
    EXPECT_DOUBLE_EQ(stored.DotDose, 77.0);
    // The step in pixels is cut off, not rounded, and uses the write field size as stored after
    // its rounding. For a field of 100, 0.02 x 65535 / 100 = 13.107 would become 13.
    EXPECT_EQ(stored.AreaPixel, int32_t(0.02 * 65535 / stored.WriteFieldSize));
    EXPECT_EQ(stored.LinePixel, int32_t(0.01 * 65535 / stored.WriteFieldSize));
}

TEST_F(CalculatorTest, ConfirmAcceptsADoseWithinTenAndRefusesOneTenOff) {
    // Binary-exact values: the computed area dose is exactly 50.
    struct Case {
        double dose;
        bool accepted;
    };
    // The computed dose is 0.5 x 0.25 / 0.5² x 100 = 50. A distance of 9.9 passes on either side
    // and exactly 10 is refused, so the limit is strict.
    const Case cases[] = {{59.9, true}, {40.1, true}, {60.0, false}, {40.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dose);
        // A new recorder for each case, so the prompts counted below belong to this confirm alone.
        // It answers Ok, which lets the warning box return.
        prompts = std::make_unique<travine::test::PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        counter.updates = 0;
        // Taken inside the loop because an accepted case changes the kernel: the first refused
        // case has to keep the 40.1 stored just before it.
        const ExposureControlInfo before = Kernel();
        QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
        Form form{dialog};
        form.type({0.5, 0.5, 0.25, c.dose, 0.01, 0.004, 150.0, 0.002, 0.08});
        form.press("pushButtonConfirm", -1);
        EXPECT_TRUE(Gone(QPointer<QWidget>(dialog.data())));
        // Holds for a refusal too: the dialog closes and one update is counted, but the kernel's
        // values stay as they were.
        EXPECT_EQ(counter.updates, 1);
        const ExposureControlInfo after = Kernel();
        const std::vector<PromptRequest> asked = Prompts();
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(after.AreaDose, c.dose);
            EXPECT_TRUE(asked.empty());
        } else {
            EXPECT_EQ(after, before);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].icon, QMessageBox::Warning);
            EXPECT_EQ(asked[0].title, "提示");
            EXPECT_EQ(asked[0].text, "参数设置有误！");
            EXPECT_EQ(asked[0].buttons, QMessageBox::Ok);
            EXPECT_EQ(asked[0].defaultButton, QMessageBox::Ok);
        }
    }
}

TEST_F(CalculatorTest, AComputationDividingByZeroLeavesTheFormAndWarns) {
    // beam, area step, dwell, dose, line step, dwell, dose, dot dwell, dose
    const Typed fits = {0.5, 0.5, 0.25, 50.0, 0.01, 0.004, 150.0, 0.002, 0.08};
    struct Case {
        const char* button;
        int tab;
        size_t zero;  // index into kBoxes of the box typed as 0
    };
    const Case cases[] = {
        {"beamBtnCompute", 0, 2},      // area dwell time
        {"beamBtnCompute", 1, 5},      // line dwell time
        {"beamBtnCompute", 2, 7},      // dot dwell time
        {"areaStepBtnCompute", 0, 3},  // area dose
        {"areaStopBtnCompute", 0, 0},  // beam current
        {"areaDoseBtnCompute", 0, 1},  // area step
        {"areaDoseBtnCompute", 0, 2},  // area dwell time, through the speed
        {"lineStepBtnCompute", 1, 6},  // line dose
        {"lineStopBtnCompute", 1, 0},  // beam current
        {"lineDoseBtnCompute", 1, 4},  // line step
        {"dotStopBtn", 2, 0},          // beam current
    };
    const ExposureControlInfo before = Kernel();
    QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
    Form form{dialog};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " with " + kBoxes[c.zero] + " 0");
        prompts = std::make_unique<travine::test::PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        Typed typed = fits;
        typed[c.zero] = 0.0;
        form.type(typed);
        if (c.tab >= 0) form.tabs()->setCurrentIndex(c.tab);
        // Taken after typing and the tab change, so any difference later comes from the button
        // press.
        const QStringList shown = form.shown();
        form.press(c.button, c.tab);
        EXPECT_EQ(form.shown(), shown);
        for (const char* name : kTexts) EXPECT_TRUE(std::isfinite(form.text(name)->text().toDouble())) << name;
        const std::vector<PromptRequest> asked = Prompts();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "提示");
        EXPECT_EQ(asked[0].text, "参数设置有误！");
    }
    // Unlike a refused confirm, a failed computation keeps the dialog open, and one dialog serves
    // all the cases.
    EXPECT_FALSE(Gone(QPointer<QWidget>(dialog.data())));
    EXPECT_EQ(Kernel(), before);
}

TEST_F(CalculatorTest, TextsReadBackTheSameUnderAGermanLocale) {
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    const QLocale previous;
    // Must come before the dialog is made, because widgets take the default locale when they are
    // constructed. The default is process-wide, so the old one is kept to be put back.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const ExposureControlInfo start = Kernel();
    QPointer<ExposureParamCompute> dialog = Open<ExposureParamCompute>();
    Form form{dialog};
    EXPECT_EQ(form.box("beamVal")->text(), "0,030000");  // the boxes follow the locale
    // Nothing is typed, so each figure makes the round trip from kernel to form and back. The
    // speed text keeps its point: read by German rules, where the point groups thousands, "1.926"
    // would not come back as 1.926.
    form.press("pushButtonConfirm", -1);
    // Restored before the checks, so a failing expectation cannot leave later tests with German
    // number formats.
    QLocale::setDefault(previous);
    const ExposureControlInfo stored = Kernel();
    EXPECT_TRUE(Prompts().empty());
    EXPECT_DOUBLE_EQ(stored.WriteFieldSize, std::round(start.WriteFieldSize * 1e4) / 1e4);
    EXPECT_DOUBLE_EQ(stored.MinStepSize, std::round(start.MinStepSize * 1e4) / 1e4);
    EXPECT_DOUBLE_EQ(stored.AreaBeamSpeed, 1.926);
    EXPECT_DOUBLE_EQ(stored.LineBeamSpeed, 3.0);
    EXPECT_DOUBLE_EQ(stored.AreaDose, 99.852071);
}

}  // namespace
