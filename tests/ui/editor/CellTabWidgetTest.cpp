// The drawing canvas on the real kernel: drawing by mouse, the input records, the view's answer
// to wheel and keys, the status bar, kernel errors, repaint coalescing, closing, and input on a
// canvas whose cell, document or area went away.
#include "CanvasFixture.h"

#include "entity/EntityHandleCounter.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>

#include <cmath>
#include <functional>

namespace canvastest {
namespace {

using travine::test::QtMessageLog;

// The event is built by hand and delivered synchronously, so the widget has handled it on return.
// The position is a QPointF because QTest's mouse calls take whole pixels only. A move carries no
// held button; for the other types the button is also reported as held.
void SendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::KeyboardModifiers mods = {})
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, type == QEvent::MouseMove ? Qt::NoButton : button, mods);
    QApplication::sendEvent(w, &e);
}

// The turn is given as an angle only, with no pixel delta. Qt counts in eighths of a degree, so
// 120 is one 15-degree notch. The cursor position is fixed at (20, 20).
void SendWheel(QWidget* w, QPoint angle)
{
    const QPointF pos(20, 20);
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// The limit is inclusive: with the default tolerance 202 is near 200 and 203 is not.
bool Near(int a, int b, int tolerance = 2)
{
    return std::abs(a - b) <= tolerance;
}

TEST_F(CanvasTest, UserDrawsARectangleWithRubberBandLayerColourAndStatusTexts)
{
    ASSERT_TRUE(repaintNow());
    const QRgb pen = layerColour();
    // The finished rectangle is found later by its colour alone, so a pixel of that colour already
    // on the canvas would spoil the box measured there.
    ASSERT_TRUE(BoxOf(grabbed(), pen).isEmpty());
    ASSERT_TRUE(setCommand(4));
    MainStatusBar* bar = window->mainStatusBar();
    const QPoint a(200, 150), b(400, 300);
    // A prompt of one bracketed group is all notice.
    bar->setNoticeAndTip("old", "old");
    // The move must replace both "old" texts. The empty content label below therefore shows that
    // the text was cleared, not that it was never set.
    QTest::mouseMove(canvas, a);
    EXPECT_EQ(bar->noticeLab->text(), "[绘制矩形命令: 请输入矩形的左上角点]");
    EXPECT_EQ(bar->contentLab->text(), "");

    QTest::mouseClick(canvas, Qt::LeftButton, {}, a);
    // Taken while the cursor is still on the first corner, this picture is the baseline against
    // which the band is compared.
    const QImage before = grabbed();
    QTest::mouseMove(canvas, b);
    const QImage band = grabbed();
    // The rubber band runs from the first corner to the cursor.
    int changed = 0;
    // Samples the band's right edge, column 400, and leaves out 5 pixels at each end so that the
    // horizontal edges do not count. Rows 155 to 294 give 140 samples, of which at least 76 must
    // differ from the baseline.
    for (int y = a.y() + 5; y < b.y() - 5; ++y)
        changed += band.pixel(b.x(), y) != before.pixel(b.x(), y);
    EXPECT_GT(changed, (b.y() - a.y()) / 2);
    EXPECT_EQ(bar->noticeLab->text(), "[绘制矩形命令: 请输入矩形的右下角点]");
    EXPECT_TRUE(bar->contentLab->text().startsWith("[Center=")) << bar->contentLab->text().toStdString();
    EXPECT_TRUE(bar->posLab->text().startsWith("[")) << bar->posLab->text().toStdString();

    QTest::mouseClick(canvas, Qt::LeftButton, {}, b);
    // The second corner ends the command. Waiting for a complete kernel draw makes the grab below
    // show the stored shape.
    ASSERT_TRUE(repaintNow());
    const QImage done = grabbed();
    const QRect box = BoxOf(done, pen);
    // QRect's right and bottom are the last pixels inside the box, so they compare directly with
    // the clicked points.
    EXPECT_TRUE(Near(box.left(), a.x()) && Near(box.top(), a.y()) && Near(box.right(), b.x()) &&
                Near(box.bottom(), b.y()))
        << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
    // All four points lie outside the rectangle; the middle two, (180, 300) and (420, 150), are 20
    // pixels beyond its left and right sides. They must still have the background colour.
    for (const QPoint p : {QPoint(50, 50), QPoint(a.x() - 20, b.y()), QPoint(b.x() + 20, a.y()), QPoint(600, 500)})
        EXPECT_EQ(done.pixel(p), background()) << p.x() << "," << p.y();
    EXPECT_TRUE(boxes().empty());
}

// Zoom all on 10^4 placements of a cell of 10^3 shapes, each turned by 30 degrees, ends at once:
// each placement is measured by its cell's box placed by the corners, not by placing its shapes
// (it froze the window 7 to 10 s). The bound is loose enough for a busy two-core machine.
TEST_F(CanvasTest, ZoomAllOnTenThousandTurnedPlacementsEndsAtOnce)
{
    using namespace Travine;
    // The cells are filled through the kernel's data manager, as drawing this many shapes by mouse
    // would take far too long.
    CEntityDataMgr* data = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetEntityDataMgr();
    CEntityHandleCounter* handles = CEntityHandleCounter::GetInstance();
    uint32_t leaf = 0;
    std::string name;
    ASSERT_TRUE(data->CreateCell(leaf, name));
    std::vector<std::unique_ptr<STRUCT_ENTITY>> shapes;
    // 40 squares of side 8 to a row at a pitch of 10. The last one, k = 999, is in column 39 and
    // row 24, so the cell spans 398 by 248 units.
    for (int k = 0; k < 1000; ++k) {
        const double x = (k % 40) * 10.0, y = (k / 40) * 10.0;
        shapes.push_back(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x, y + 8), STRUCT_POINT2D(x + 8, y), 1));
        // Entities built here by hand get their handle from the shared counter before they are
        // added, as do the placements below.
        shapes.back()->Handle = handles->NextHandle();
    }
    ASSERT_TRUE(data->AddEntitiesToCell(leaf, shapes, false, true).Ok());
    std::vector<std::unique_ptr<STRUCT_ENTITY>> placements;
    for (int i = 0; i < 10000; ++i) {
        auto reference = std::make_unique<STRUCT_INSTANCE>();
        reference->Handle = handles->NextHandle();
        reference->CellHandle = leaf;
        reference->InstanceName = name;
        // A grid of 100 by 100 at a pitch of 600. Turned by 30 degrees the cell is about 469 wide
        // and 414 high, so neighbouring placements do not overlap.
        reference->DesPoint = STRUCT_POINT2D((i % 100) * 600.0, (i / 100) * 600.0);
        reference->Angle = 3.14159265358979 / 6;
        placements.push_back(std::move(reference));
    }
    ASSERT_TRUE(data->AddEntitiesToCell(uint32_t(cell), placements, false, true).Ok());
    QElapsedTimer timer;
    // Started only after the data is in place, so the bound applies to the zoom command and not to
    // building the cells.
    timer.start();
    ASSERT_TRUE(setCommand(307));
    EXPECT_LT(timer.elapsed(), 5000);
    ASSERT_TRUE(repaintNow());
    // Speed alone is not enough: the view it ends on must show some of the shapes.
    EXPECT_FALSE(BoxOf(grabbed(), layerColour()).isEmpty());
}

TEST_F(CanvasTest, EachInputReachesTheKernelAsItsRecord)
{
    const QPoint p(30, 40);
    QSignalSpy panel(canvas, &CellTabWidget::sigShowPropertyPanel);
    // A record reads type, wheel, key, x, y. Cases that leave out the panel count expect no
    // property panel signal.
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<Record> want;
        int panels = 0;
    };
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // The returned action runs later, in the loop below, when this call's arguments are gone, so
    // it holds copies of them.
    auto click = [&](Qt::MouseButton button, Qt::KeyboardModifiers mods) {
        return [this, button, mods, p] {
            QTest::mousePress(canvas, button, mods, p);
            QTest::mouseRelease(canvas, button, mods, p);
        };
    };
    // In a mouse record the key field holds the modifiers: 5 for Shift, 6 for Ctrl, 7 for both. A
    // move reports Shift alone, so Ctrl gives 0 and both together give 5. In a key record the same
    // field numbers the arrows 1 to 4. A wheel record has no position, and a sideways turn, whose
    // vertical angle is 0, is reported like a turn toward the user.
    const std::vector<Case> cases = {
        {"left", click(Qt::LeftButton, {}), {{1, 0, 0, 30, 40}, {2, 0, 0, 30, 40}}},
        {"fractional position at factor 1",
         [&] { SendMouse(canvas, QEvent::MouseButtonPress, QPointF(10.9, 20.0), Qt::LeftButton); },
         {{1, 0, 0, 10, 20}}},
        {"right with Ctrl", click(Qt::RightButton, Qt::ControlModifier), {{3, 0, 6, 30, 40}, {2, 0, 6, 30, 40}}},
        {"middle with Shift", click(Qt::MiddleButton, Qt::ShiftModifier), {{0, 0, 5, 30, 40}, {2, 0, 5, 30, 40}}},
        {"left with Ctrl and Shift", click(Qt::LeftButton, ctrlShift), {{1, 0, 7, 30, 40}, {2, 0, 7, 30, 40}}},
        {"move with Ctrl",
         [&] { SendMouse(canvas, QEvent::MouseMove, QPointF(50, 60), Qt::NoButton, Qt::ControlModifier); },
         {{5, 0, 0, 50, 60}}},
        {"move with Shift",
         [&] { SendMouse(canvas, QEvent::MouseMove, QPointF(51, 61), Qt::NoButton, ctrlShift); },
         {{5, 0, 5, 51, 61}}},
        {"wheel away", [&] { SendWheel(canvas, {0, 120}); }, {{6, 2, 0, 0, 0}}},
        {"wheel toward", [&] { SendWheel(canvas, {0, -120}); }, {{6, 1, 0, 0, 0}}},
        {"wheel sideways", [&] { SendWheel(canvas, {120, 0}); }, {{6, 1, 0, 0, 0}}},
        {"up", [&] { QTest::keyClick(canvas, Qt::Key_Up); }, {{7, 0, 1, 0, 0}}},
        {"down", [&] { QTest::keyClick(canvas, Qt::Key_Down); }, {{7, 0, 2, 0, 0}}},
        {"left key", [&] { QTest::keyClick(canvas, Qt::Key_Left); }, {{7, 0, 3, 0, 0}}},
        {"right key", [&] { QTest::keyClick(canvas, Qt::Key_Right); }, {{7, 0, 4, 0, 0}}},
        {"another key", [&] { QTest::keyClick(canvas, Qt::Key_A); }, {}},
        // The double-click event stands for the second press: it reaches the kernel as a press.
        {"left double click", [&] { SendMouse(canvas, QEvent::MouseButtonDblClick, p, Qt::LeftButton); },
         {{1, 0, 0, 30, 40}}, 1},
        {"right double click", [&] { SendMouse(canvas, QEvent::MouseButtonDblClick, p, Qt::RightButton); },
         {{3, 0, 0, 30, 40}}, 0},
    };
    QTest::mouseClick(canvas, Qt::LeftButton, {}, p);  // the keyboard state starts clear
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one canvas, so what an earlier case or the opening click left behind
        // must go first.
        sent.clear();
        panel.clear();
        c.act();
        EXPECT_EQ(sent, c.want);
        EXPECT_EQ(panel.size(), c.panels);
    }
    EXPECT_TRUE(boxes().empty());
}

TEST_F(CanvasTest, WheelZoomsArrowsPanAndOtherKeysOnlyRepaint)
{
    ASSERT_TRUE(setCommand(4));
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(300, 250));
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(380, 310));
    ASSERT_TRUE(repaintNow());
    const QRgb pen = layerColour();
    const QRect drawn = BoxOf(grabbed(), pen);
    // At 50 pixels one zoom step adds about 8, well over the tolerance of 2. With a tiny shape the
    // size checks below would pass even if nothing had zoomed.
    ASSERT_GT(drawn.width(), 50);

    SendWheel(canvas, {0, 120});
    const QRect zoomed = BoxOf(grabbed(), pen);
    // One notch away from the user enlarges the picture by 1 / 0.854, so a width of 80 pixels
    // becomes 94.
    EXPECT_TRUE(Near(zoomed.width(), int(std::lround(drawn.width() / 0.854))));
    EXPECT_TRUE(Near(zoomed.height(), int(std::lround(drawn.height() / 0.854))));

    QTest::keyClick(canvas, Qt::Key_Right);
    const QRect panned = BoxOf(grabbed(), pen);
    // An arrow moves the view by 50 pixels. Only the distance is checked, not the direction, while
    // the unchanged top and size show that nothing else moved.
    EXPECT_TRUE(Near(std::abs(panned.left() - zoomed.left()), 50, 1)) << panned.left() << " " << zoomed.left();
    EXPECT_EQ(panned.top(), zoomed.top());
    EXPECT_EQ(panned.size(), zoomed.size());

    // The log starts here so that the single paint counted below belongs to the Space key and not
    // to the zoom or pan.
    QtMessageLog log;
    sent.clear();
    QTest::keyClick(canvas, Qt::Key_Space);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.count(":CellTabWidget:doPaint end"), 1);
    EXPECT_EQ(BoxOf(grabbed(), pen), panned);
}

TEST_F(CanvasTest, WindowTitleAndLastPressText)
{
    EXPECT_EQ(canvas->parentWidget()->windowTitle(),
              QStringLiteral("图形绘制-Operation%1 %2").arg(doc).arg(canvas->cellName()));
    EXPECT_EQ(canvas->objectName(), "CellTabWidget");
    EXPECT_TRUE(canvas->lastPressText().empty());

    SendMouse(canvas, QEvent::MouseMove, QPointF(120, 90), Qt::NoButton);
    // The status bar's text for this point serves as the expected value, so the test does not
    // depend on the coordinate format or the view's scale.
    const std::string position = window->mainStatusBar()->posLab->text().toStdString();
    ASSERT_FALSE(position.empty());
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(120, 90));
    EXPECT_EQ(canvas->lastPressText(), position);
    // The right press is at another point, so the text would differ if that button updated it too.
    QTest::mouseClick(canvas, Qt::RightButton, {}, QPoint(300, 200));
    EXPECT_EQ(canvas->lastPressText(), position);
}

TEST_F(CanvasTest, KernelErrorShowsOneBoxWhileTicksKeepPainting)
{
    ASSERT_TRUE(setCommand(3));
    bool paintedWhileOpen = false;
    // This runs while the message box is open. It asks for a repaint and then spins the event loop
    // until a tick is logged, which shows that the box does not hold up the canvas timer.
    prompts.answer([&](const PromptRequest&) {
        QtMessageLog log;
        canvas->slotRepaint();
        paintedWhileOpen = QTest::qWaitFor([&] { return log.has(":CellTabWidget:onTimeout"); }, kWaitMs);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    // The first click only sets the line's start. A press at the same point then asks for a line
    // of length zero, which the kernel refuses with the box.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_TRUE(boxes().empty());
    // The release goes to the open box.
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/直线长度不能为零!重新输入末端点!"});
    EXPECT_TRUE(paintedWhileOpen);
}

class LongTickCanvasTest : public CanvasTest {
protected:
    // SetUp hands the interval to the canvas class before the window exists, so it has to be set
    // in the constructor. The longer tick leaves room for several requests before it fires.
    LongTickCanvasTest() { tickMs = 100; }
};

TEST_F(LongTickCanvasTest, RepaintsWithinOneTickGiveOnePaint)
{
    // Uses up requests left from opening the window, which would otherwise be counted with those
    // below.
    ASSERT_TRUE(repaintNow());

    QtMessageLog log;
    for (int i = 0; i < 5; ++i)
        canvas->slotRepaint();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.has(":CellTabWidget:onTimeout"); }, kWaitMs));
    // One more request afterwards gives the second paint only.
    canvas->slotRepaint();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count(":CellTabWidget:onTimeout") >= 2; }, kWaitMs));
    // One tick for the burst of five and one for the later request. The equal number of paints
    // shows that none happened outside a tick.
    EXPECT_EQ(log.count(":CellTabWidget:onTimeout"), 2);
    EXPECT_EQ(log.count(":CellTabWidget:doPaint end"), 2);
}

TEST_F(CanvasTest, ClosingEndsKernelCallsAndTheCellViewAndDocument)
{
    ASSERT_TRUE(repaintNow());
    auto* mdi = canvas->parentWidget();
    // Closing the window deletes the canvas, after which the fixture's plain pointer must not be
    // used; the guard tells when that has happened.
    QPointer<CellTabWidget> guard(canvas);

    // A closed canvas: a tick queued before the close, input and doPaint stay away from the kernel.
    QtMessageLog log;
    canvas->slotRepaint();
    QMetaObject::invokeMethod(canvas, "onTimeout", Qt::QueuedConnection);
    // This closes only the canvas widget. The object lives on inside its window, so the calls
    // below still reach it.
    canvas->close();
    EXPECT_TRUE(canvas->isClosed());
    EXPECT_EQ(canvas->surface(), nullptr);
    QCoreApplication::processEvents();
    sent.clear();
    SendMouse(canvas, QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton);
    SendMouse(canvas, QEvent::MouseButtonRelease, QPointF(10, 10), Qt::LeftButton);
    SendMouse(canvas, QEvent::MouseMove, QPointF(20, 20), Qt::NoButton);
    SendWheel(canvas, {0, 120});
    QTest::keyClick(canvas, Qt::Key_Up);
    canvas->doPaint();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(log.has(":CellTabWidget:doPaint"));
    // This line was logged by the same close, so the missing doPaint entry above is not just a log
    // that captured nothing.
    EXPECT_TRUE(log.has(":CellTabWidget:closeEvent"));

    // The window closed: the cell view and, as the last one, the document go.
    QMetaObject::invokeMethod(canvas, "onTimeout", Qt::QueuedConnection);
    mdi->close();
    // Deletion and removal from the manager's list need the event loop, so both are waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull() && mgr->objects().empty(); }, kWaitMs));
    EXPECT_EQ(Travine::CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc)), nullptr);
    EXPECT_FALSE(log.has(":CellTabWidget:doPaint"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(CanvasTest, InputAfterTheCellOrDocumentWentAwayOnlyLogsTheMiss)
{
    // The five records are press, release, move, wheel and key; the repaint request and the tick
    // add none. The count shows that the canvas still hands its input to the kernel, which then
    // has to cope with the missing target.
    const auto input = [&] {
        sent.clear();
        QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(40, 40));
        SendMouse(canvas, QEvent::MouseMove, QPointF(60, 60), Qt::NoButton);
        SendWheel(canvas, {0, -120});
        QTest::keyClick(canvas, Qt::Key_Down);
        canvas->slotRepaint();
        canvas->onTimeout();
        EXPECT_EQ(sent.size(), 5u);
    };
    const std::string at = "EntityOperationObjectID:" + std::to_string(doc);
    // Deleted behind the canvas's back through the facade, so the window stays open and keeps its
    // old document and cell numbers.
    ASSERT_TRUE(facade()->DeleteCell(uint32_t(doc), uint32_t(cell), false));
    input();
    const std::string viewMiss = "CTravineEntityOperationInterface::UIOperation pCellView == nullptr! " + at +
                                 ", CellHandle:" + std::to_string(cell);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->kernelLog().find(viewMiss) != std::string::npos; }, kWaitMs));

    facade()->DestroyEntityOperationObject(uint32_t(doc), false);
    input();
    // With the document gone the lookup fails one step earlier, so the message names the document
    // object and no cell.
    const std::string documentMiss = "CTravineEntityOperationInterface::UIOperation pEntityOperation == nullptr! " + at;
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->kernelLog().find(documentMiss) != std::string::npos; }, kWaitMs));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(CanvasTest, ZeroSizeCanvasCallsNoKernelAndThePictureComesBack)
{
    ASSERT_TRUE(setCommand(4));
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(200, 180));
    ASSERT_TRUE(repaintNow());
    const QRgb pen = layerColour();
    const QRect drawn = BoxOf(grabbed(), pen);
    ASSERT_FALSE(drawn.isEmpty());
    const QSize size = canvas->size();

    QtMessageLog log;
    sent.clear();
    canvas->resize(0, 0);
    // Without an area there is no surface to draw on. Unlike the deleted cell above, the input is
    // then dropped before it becomes a record.
    EXPECT_EQ(canvas->surface(), nullptr);
    SendMouse(canvas, QEvent::MouseButtonPress, QPointF(0, 0), Qt::LeftButton);
    SendMouse(canvas, QEvent::MouseMove, QPointF(0, 0), Qt::NoButton);
    SendWheel(canvas, {0, 120});
    QTest::keyClick(canvas, Qt::Key_Up);
    canvas->slotRepaint();
    canvas->onTimeout();
    canvas->doPaint();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(log.has(":CellTabWidget:doPaint"));

    canvas->resize(size);
    ASSERT_TRUE(repaintNow());
    EXPECT_EQ(canvas->image().size(), size);
    // The same box as before shows that the view was kept, and that the wheel turn and arrow key
    // sent at zero size were not applied late.
    EXPECT_EQ(BoxOf(grabbed(), pen), drawn);
}

}  // namespace
}  // namespace canvastest
