// The canvas under a device-pixel ratio of 1.5: positions reach the kernel in device pixels and
// the kernel draws into an image of the client area in device pixels. A process of its own, as
// the scale factor is read when the application starts.
#include "CanvasFixture.h"

#include <QMouseEvent>

namespace canvastest {
namespace {

class ScaledCanvasTest : public CanvasTest {
protected:
    void SetUp() override
    {
        qputenv("QT_SCALE_FACTOR", "1.5");
        CanvasTest::SetUp();
    }
};

TEST_F(ScaledCanvasTest, PositionsAndImageAreInDevicePixels)
{
    ASSERT_DOUBLE_EQ(canvas->devicePixelRatioF(), 1.5);
    EXPECT_DOUBLE_EQ(canvas->scaleFactor(), 1.5);
    const QPointF at(10.9, 20.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, canvas->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 20), canvas->mapToGlobal(QPointF(10, 20)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    EXPECT_EQ(sent, (std::vector<Record>{{1, 0, 0, 16, 30}, {5, 0, 0, 15, 30}}));

    ASSERT_TRUE(repaintNow());
    const QSize device = (QSizeF(canvas->size()) * 1.5).toSize();
    EXPECT_EQ(canvas->image().size(), device);
    EXPECT_EQ(canvas->clientRect().Width(), device.width());
    EXPECT_EQ(canvas->clientRect().Height(), device.height());
}

}  // namespace
}  // namespace canvastest
