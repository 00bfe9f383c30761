// The forms without behaviour of their own: the scan image and focus parameter panels, the line
// scan panel with its drawing area, and the nonlinear correction panel's form. What they show,
// that their buttons and options do nothing and warn nothing, and that "关闭" closes and deletes
// the line-scan panel.
#include "calibration/FocusParamSetPanel.h"
#include "calibration/ImageParamSetPanel.h"
#include "calibration/LineScanDrawWidget.h"
#include "calibration/LineScanPanel.h"
#include "calibration/NonlinearFieldAdjustPanel.h"
#include "support/QtMessageGuard.h"
#include "support/UiHost.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// An expected text, looked up by the object name of the widget that shows it.
struct Text {
    const char* name;
    QString text;
};

// One form with all that is expected of it. make is a factory, so each form is created only when
// its turn comes and is destroyed before the next one.
struct FormCase {
    const char* name;
    std::function<QWidget*()> make;
    QString title;
    QSize size;
    std::vector<const char*> spinBoxes;  // each 0 to 99999
    std::vector<Text> texts;             // labels, buttons, check and radio boxes
};

// The button branch covers push buttons, check boxes and radio buttons through their common base
// class. A group box without a title gives an empty string, which compares equal to the QString()
// in the line scan table.
QString TextOf(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
    return QString();
}

class ParameterFormsTest : public ::testing::Test {
protected:
    // Qt needs an application object before the first widget is built. Once for the suite is
    // enough.
    static void SetUpTestSuite() { travine::test::EnsureUiApplication(); }
};

TEST_F(ParameterFormsTest, FormsShowTheirTitlesSizesRangesAndTexts) {
    const FormCase cases[] = {
        {"scan image parameters", [] { return new ImageParamSetPanel; }, QStringLiteral("成像参数设置"), {422, 270},
         {"StartX", "EndX", "StartY", "EndY", "PixelTime", "PixelDelay", "LineTime", "LineDelay", "Resolution",
          "BackscanDelay"},
         {{"setBtn", QStringLiteral("IMG Set")}}},
        {"focus parameters", [] { return new FocusParamSetPanel; }, QStringLiteral("FocusParamSetPanel"), {332, 325},
         {"spotLightNum", "objNum", "anaXNum", "anaYNum", "mainXNum", "mainYNum_2"},
         {{"spotBtn", QStringLiteral("发送")}, {"mainYNum", QStringLiteral("发送")}, {"mainYBtn", QStringLiteral("发送")}}},
        {"line scan", [] { return new LineScanPanel(-1); }, QStringLiteral("直线扫描"), {533, 406}, {},
         {{"halfWndLab", QStringLiteral("半窗口N=12")},
          {"thresholdVal", QStringLiteral("门限T=14")},
          {"noiseLab", QStringLiteral("噪声阈值F=6")},
          {"linePosLabel", QStringLiteral("线扫位置P=64")},
          {"NPBtn", QStringLiteral("N+")},
          {"PMBtn", QStringLiteral("P-")},
          {"recoverBtn", QStringLiteral("恢复图像")},
          {"updateImgBtn", QStringLiteral("更新图像")},
          {"closeBtn", QStringLiteral("关闭")},
          {"saveBtn", QStringLiteral("保存参数")},
          {"NoiseCheck", QStringLiteral("去燥平滑")},
          {"SharpenCheck", QStringLiteral("微分锐化")},
          {"XSRadio", QStringLiteral("X向扫描")},
          {"YSRadio", QStringLiteral("Y向扫描")},
          {"groupBox", QString()}}},
        {"nonlinear correction", [] { return new NonlinearFieldAdjustPanel; },
         QStringLiteral("NonlinearFieldAdjustPanel"), {400, 178}, {},
         {{"groupBox", QStringLiteral("开关")},
          {"label", QStringLiteral("非线性校准：")},
          {"nolinearOpen", QStringLiteral("开")},
          {"label_2", QStringLiteral("动态聚焦：")},
          {"sendBtn", QStringLiteral("发送")},
          {"selectBtn", QStringLiteral("选择")},
          {"fileSendBtn", QStringLiteral("发送")},
          {"label_3", QStringLiteral("消像散：")}}},
    };
    for (const FormCase& c : cases) {
        // Names the form in each failure message, since the checks below are shared by all of
        // them.
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> form(c.make());
        form->show();
        EXPECT_EQ(form->windowTitle(), c.title);
        EXPECT_EQ(form->size(), c.size);
        // Minimum and maximum both equal to the size mean that the user cannot resize the form.
        EXPECT_EQ(form->minimumSize(), c.size);
        EXPECT_EQ(form->maximumSize(), c.size);
        for (const char* name : c.spinBoxes) {
            auto* box = form->findChild<QSpinBox*>(QLatin1String(name));
            // A missing widget ends the whole test, later forms included, because the lines below
            // would read through a null pointer.
            ASSERT_NE(box, nullptr) << name;
            EXPECT_EQ(box->minimum(), 0) << name;
            EXPECT_EQ(box->maximum(), 99999) << name;
        }
        for (const Text& t : c.texts) {
            auto* w = form->findChild<QWidget*>(QLatin1String(t.name));
            ASSERT_NE(w, nullptr) << t.name;
            EXPECT_EQ(TextOf(w), t.text) << t.name;
        }
    }
}

TEST_F(ParameterFormsTest, ButtonsAndOptionsDoNothingAndWarnNothing) {
    // The nonlinear correction panel is not in this list because its buttons do act: they send to
    // the kernel or raise a box.
    const std::function<QWidget*()> forms[] = {
        [] { return new ImageParamSetPanel; },
        [] { return new FocusParamSetPanel; },
        [] { return new LineScanPanel(7); },
    };
    for (const auto& make : forms) {
        // Created before the form, so that messages from its constructor are caught as well as
        // those from the clicks.
        travine::test::QtMessageLog log;
        std::unique_ptr<QWidget> form(make());
        SCOPED_TRACE(form->objectName().toStdString());
        form->show();
        for (QAbstractButton* b : form->findChildren<QAbstractButton*>()) {
            // This button does have an effect, closing the panel, and the visibility check below
            // would fail. The last test covers it.
            if (b->objectName() == QLatin1String("closeBtn")) continue;
            b->click();
            // The second click takes a check box back, so both directions of the toggle are tried.
            // An exclusive radio button simply stays checked.
            if (b->isCheckable()) b->click();
        }
        // Lets anything the clicks queued run before the state is checked.
        QCoreApplication::processEvents();
        EXPECT_TRUE(form->isVisible());
        for (QSpinBox* box : form->findChildren<QSpinBox*>()) EXPECT_EQ(box->value(), 0) << box->objectName().toStdString();
        // Only the line scan panel has this label; for the other forms the lookup gives null and
        // the check is skipped. The N+ button was clicked above, yet the value stays 12.
        if (auto* half = form->findChild<QLabel*>(QStringLiteral("halfWndLab"))) {
            EXPECT_EQ(half->text(), QStringLiteral("半窗口N=12"));
        }
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(ParameterFormsTest, LineScanAreaIsAnOrdinaryWidgetAndCloseDeletesThePanel) {
    travine::test::QtMessageLog log;
    // Opened as the scan menu opens it.
    QPointer<LineScanPanel> panel = new LineScanPanel(-1, nullptr);
    panel->setWindowModality(Qt::ApplicationModal);
    // With this attribute Qt deletes the panel on close, so it has to live on the heap with no
    // other owner. The QPointer turns null when that happens.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    EXPECT_EQ(panel->imageId(), -1);
    EXPECT_EQ(panel->findChildren<QRadioButton*>().size(), 2);
    // Neither scan direction is preselected. That is possible in an exclusive group only until the
    // first one has been checked.
    for (QRadioButton* r : panel->findChildren<QRadioButton*>()) EXPECT_FALSE(r->isChecked());
    for (QCheckBox* c : panel->findChildren<QCheckBox*>()) EXPECT_FALSE(c->isChecked());

    LineScanDrawWidget* area = panel->drawWidget();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->parentWidget(), panel.data());
    EXPECT_EQ(area->objectName(), QStringLiteral("LineScanDrawWidget"));
    EXPECT_EQ(area->windowTitle(), QStringLiteral("LineScanDrawWidget"));
    EXPECT_EQ(area->size(), QSize(410, 320));
    EXPECT_EQ(area->minimumSize(), QSize(256, 256));
    // The drawing rectangle covers the whole area, 410 by 320, and starts at its own corner.
    EXPECT_EQ(panel->drawRect(), QRect(0, 0, 410, 320));
    EXPECT_FALSE(area->testAttribute(Qt::WA_PaintOnScreen));
    // repaint() paints at once rather than queueing an update, so a warning from the paint code is
    // in the log by the final check.
    area->repaint();

    panel->findChild<QPushButton*>(QStringLiteral("closeBtn"))->click();
    // Closing only posts the deletion. No event loop runs here and processEvents() leaves deferred
    // deletes alone, so they are delivered explicitly; without this the pointer would not be null
    // yet.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
