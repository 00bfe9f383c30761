// The switch button on its own: the wait model, clicks, precision clicks and the rendered track.
#include <gtest/gtest.h>

#include "stage/SwitchButton.h"
#include "support/UiHost.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// 60 x 30: knob 22 pixels, 4 from the edges; off at (4, 4), on at (34, 4).
const QPointF kOff(4, 4);
const QPointF kOn(34, 4);

class SwitchButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        button = std::make_unique<SwitchButton>();
        button->setAnimationPeriod(20);
        button->resize(60, 30);
        button->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(button.get()));
    }

    // Waits until the knob has come to rest at the position.
    void ExpectKnobAt(const QPointF& at) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return button->knobRect().topLeft() == at; }, 20000))
            << "knob at " << button->knobRect().x() << ", " << button->knobRect().y();
    }

    void Click(QPoint at = QPoint(30, 15)) { QTest::mouseClick(button.get(), Qt::LeftButton, {}, at); }

    std::unique_ptr<SwitchButton> button;
};

TEST_F(SwitchButtonTest, MetaObjectCreatesOneWithoutParent) {
    std::unique_ptr<QObject> made(SwitchButton::staticMetaObject.newInstance());
    auto* created = qobject_cast<SwitchButton*>(made.get());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->parent(), nullptr);
    EXPECT_FALSE(created->isSwitchOn());
    EXPECT_TRUE(created->getEnabled());
    EXPECT_EQ(created->animationPeriod(), 200);
    EXPECT_TRUE(created->knobRect().isEmpty());
    // Red until the first resize replaces it by the colour of the state.
    EXPECT_EQ(created->property("pBackColor").value<QColor>(), QColor(Qt::red));
    created->setAnimationPeriod(75);
    EXPECT_EQ(created->animationPeriod(), 75);
}

TEST_F(SwitchButtonTest, WaitModelSlidesTheKnobAndTheOwnerDecides) {
    QSignalSpy changed(button.get(), &SwitchButton::sigSwitchChanged);
    EXPECT_EQ(button->knobRect(), QRectF(kOff, QSizeF(22, 22)));
    EXPECT_EQ(button->property("pBackColor").value<QColor>(), QColor(Qt::darkGray));

    button->setSwitch(true);
    EXPECT_FALSE(button->isSwitchOn());

    // A click only slides the knob.
    Click();
    ExpectKnobAt(kOn);
    EXPECT_FALSE(button->isSwitchOn());
    // The owner keeps the state: the knob slides back.
    button->setSwitchForWaitModel(false);
    ExpectKnobAt(kOff);
    EXPECT_FALSE(button->isSwitchOn());
    EXPECT_EQ(changed.count(), 0);

    // The owner takes the other state: it switches, the track fades to the on colour.
    Click();
    ExpectKnobAt(kOn);
    button->setSwitchForWaitModel(true);
    EXPECT_TRUE(button->isSwitchOn());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.takeFirst().at(0).toBool(), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->backColor() == QColor(Qt::green); }, 20000));
    ExpectKnobAt(kOn);

    // Outside the wait model the owner's call is ignored and a click toggles.
    button->setWaitModel(false);
    button->setSwitchForWaitModel(false);
    EXPECT_TRUE(button->isSwitchOn());
    Click();
    EXPECT_FALSE(button->isSwitchOn());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.takeFirst().at(0).toBool(), false);
    ExpectKnobAt(kOff);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->backColor() == QColor(Qt::darkGray); }, 20000));
    // setSwitch signals even when nothing changes.
    button->setSwitch(false);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(SwitchButtonTest, PrecisionClickTogglesOnlyOnTheKnob) {
    QSignalSpy changed(button.get(), &SwitchButton::sigSwitchChanged);
    button->setWaitModel(false);
    button->setPrecisionClick(true);
    Click(QPoint(50, 15));  // the free end of the track
    EXPECT_FALSE(button->isSwitchOn());
    EXPECT_EQ(changed.count(), 0);
    Click(QPoint(15, 15));  // the knob
    EXPECT_TRUE(button->isSwitchOn());
    EXPECT_EQ(changed.count(), 1);

    // A disabled switch ignores clicks and says so.
    QSignalSpy enabled(button.get(), &SwitchButton::sigEnableChanged);
    button->setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(button->getEnabled());
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_FALSE(enabled.at(0).at(0).toBool());
    Click(QPoint(45, 15));
    EXPECT_TRUE(button->isSwitchOn());
}

TEST_F(SwitchButtonTest, RenderedTrackAndKnob) {
    button->setWaitModel(false);
    const struct {
        bool on;
        QPoint track, knob;
        QColor trackColor;
    } states[] = {
        {true, {10, 15}, {45, 15}, QColor(Qt::green)},
        {false, {50, 15}, {15, 15}, QColor(Qt::darkGray)},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.on ? "on" : "off");
        button->setEnabled(true);
        button->setSwitch(s.on);
        ExpectKnobAt(s.on ? kOn : kOff);
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->backColor() == s.trackColor; }, 20000));
        const QImage shown = button->grab().toImage();
        EXPECT_EQ(shown.pixelColor(s.track), s.trackColor);
        EXPECT_EQ(shown.pixelColor(s.knob), QColor(Qt::white));

        // Disabled: the same picture under a half-transparent black.
        button->setEnabled(false);
        const QImage dark = button->grab().toImage();
        for (const QPoint& p : {s.track, s.knob}) {
            const QColor bright = shown.pixelColor(p);
            const QColor dim = dark.pixelColor(p);
            EXPECT_NEAR(dim.red(), bright.red() / 2, 2);
            EXPECT_NEAR(dim.green(), bright.green() / 2, 2);
            EXPECT_NEAR(dim.blue(), bright.blue() / 2, 2);
        }
    }
}

}  // namespace
