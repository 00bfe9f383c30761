// The beam-spot move test form, created by class name as nothing in the program creates it.
#include <gtest/gtest.h>

#include "exposure/BeamSpotMoveTestPanel.h"
#include "support/UiHost.h"

#include <QGroupBox>
#include <QLabel>
#include <QMetaType>
#include <QPushButton>
#include <QCoreApplication>
#include <QSpinBox>

#include <memory>

namespace {

// Builds the panel from its class name through Qt's meta-object system, then checks its texts, its
// fixed size, the grouping of its fields and their ranges. Finally it gives the six number fields
// a value and clicks the five buttons, so that any effect of a click would show as a changed value
// or a hidden panel.
TEST(BeamSpotMoveTestPanel, CreatedByClassNameShowsItsTextsAndRangesAndItsButtonsDoNothing)
{
    travine::test::EnsureUiApplication();
    // The name carries the asterisk because the pointer type is the registered one. The meta
    // object is null if that registration is missing.
    const QMetaObject* meta = QMetaType::fromName("BeamSpotMoveTestPanel*").metaObject();
    ASSERT_NE(meta, nullptr);
    // newInstance needs an invokable constructor that takes a QWidget pointer and gives null
    // without one. The panel has no parent, so the unique_ptr owns it.
    std::unique_ptr<QObject> created(meta->newInstance(Q_ARG(QWidget*, nullptr)));
    auto* panel = qobject_cast<BeamSpotMoveTestPanel*>(created.get());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->parent(), nullptr);
    panel->show();
    EXPECT_EQ(panel->windowTitle(), "BeamSpotMoveTestPanel");
    EXPECT_EQ(panel->size(), QSize(397, 354));
    // Equal minimum and maximum sizes mean the user cannot resize the panel.
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize());

    const struct {
        const char* name;
        const char* text;
    } texts[] = {{"label", "X向位置："}, {"label_2", "左："},  {"label_3", "右："},  {"label_4", "Y向间隔："},
                 {"label_37", "Y向位置："}, {"label_38", "上："}, {"label_39", "下："}, {"label_40", "X向间隔："}};
    for (const auto& t : texts) {
        auto* label = panel->findChild<QLabel*>(t.name);
        ASSERT_NE(label, nullptr) << t.name;
        EXPECT_EQ(label->text(), QString::fromUtf8(t.text)) << t.name;
    }
    EXPECT_EQ(panel->findChild<QGroupBox*>("groupBox")->title(), "X扫描循环");
    EXPECT_EQ(panel->findChild<QGroupBox*>("groupBox_2")->title(), "Y扫描循环");
    // The interval fields sit crosswise: YInterval belongs to the X scan group and xInterval to
    // the Y scan group.
    for (const char* name : {"leftValue", "rightVal", "YInterval"})
        EXPECT_EQ(panel->findChild<QSpinBox*>(name)->parent(), panel->findChild<QGroupBox*>("groupBox")) << name;
    for (const char* name : {"upVal", "downVal", "xInterval"})
        EXPECT_EQ(panel->findChild<QSpinBox*>(name)->parent(), panel->findChild<QGroupBox*>("groupBox_2")) << name;

    const char* boxes[] = {"leftValue", "rightVal", "YInterval", "upVal", "downVal", "xInterval"};
    for (const char* name : boxes) {
        auto* box = panel->findChild<QSpinBox*>(name);
        ASSERT_NE(box, nullptr) << name;
        EXPECT_EQ(box->minimum(), 0) << name;
        EXPECT_EQ(box->maximum(), 99999) << name;
        EXPECT_EQ(box->value(), 0) << name;
        // Differs from the initial 0, so a button that reset or changed a field would be noticed
        // at the end.
        box->setValue(123);
    }
    const struct {
        const char* name;
        const char* text;
    } buttons[] = {{"xStartBtn", "开始"}, {"xEndBtn", "结束"}, {"yStartBtn", "开始"},
                   {"yEndBtn", "结束"},   {"closeBtn", "关闭"}};
    for (const auto& b : buttons) {
        auto* button = panel->findChild<QPushButton*>(b.name);
        ASSERT_NE(button, nullptr) << b.name;
        EXPECT_EQ(button->text(), QString::fromUtf8(b.text)) << b.name;
        button->click();
    }
    // Runs whatever the clicks may have queued before the panel is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());  // "关闭" too does nothing
    for (const char* name : boxes)
        EXPECT_EQ(panel->findChild<QSpinBox*>(name)->value(), 123) << name;
}

}  // namespace
