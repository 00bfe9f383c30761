// The image drawing widget in the started main window on mockrig's peers in-process: the
// kernel-drawn picture, mouse picking and Alt selection, mask rectangles and zoom levels with
// their files, the stage move from the context menu and the overlay workflow's mask scan and
// centre search on a specimen cross.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "PeerHost.h"
#include "ScanSource.h"
#include "SimulatedStage.h"
#include "calibration/ImageDrawWidget.h"
#include "calibration/MarkFieldImagePanel.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "jobs/DAddRect.h"
#include "jobs/RectWidget.h"
#include "shell/FuncModuleMgr.h"
#include "shell/ImageTree.h"
#include "shell/OverlayTaskState.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/EventDrain.h"
#include "support/MainWindowHost.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace travine::test;
using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;
namespace fs = std::filesystem;

// Peer log fragment for one image scan. Scans made earlier in a test leave the same line, so a
// test takes the count before its action and compares against it.
constexpr const char* kImageScan = "TRV recv cmd=0X6201 sub=0XA052";


// A grey picture of side pixels: a cross on a dark ground, arms of half width w and half length
// l about (cx, cy).
QImage CrossImage(int side, int w, int l, int cx, int cy) {
    // With l equal to side the arms run to the edges, so Cross() has two full lines, each three
    // pixels wide for w = 1.
    QImage image(side, side, QImage::Format_Grayscale8);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // No absolute value is at or below a negative w or l, so -1 for both leaves every
            // pixel at the ground value 30.
            const bool on =
                (std::abs(x - cx) <= w && std::abs(y - cy) <= l) || (std::abs(y - cy) <= w && std::abs(x - cx) <= l);
            // Rows are fetched by scanLine because QImage may pad them; in this format one byte is
            // one pixel.
            image.scanLine(y)[x] = on ? 220 : 30;
        }
    return image;
}

// The crossing of a bright vertical and horizontal line in a grey picture: the middle of the
// columns and of the rows that are bright nearly all along.
QPointF LineCrossing(const QImage& image) {
    // Averages the indices whose bright count exceeds nine tenths of the length. For a length of
    // 64 the limit is 64 * 9 / 10 = 57, so 58 bright pixels are needed. Bright columns 31 and 32
    // give 31.5, which is why the result is a double; -1 means that no line was found.
    const auto middle = [](int count, const std::function<int(int)>& brightAlong, int length) {
        double sum = 0, n = 0;
        for (int i = 0; i < count; ++i)
            if (brightAlong(i) > length * 9 / 10) sum += i, ++n;
        return n > 0 ? sum / n : -1.0;
    };
    const auto bright = [&](int x, int y) { return qGray(image.pixel(x, y)) > 128 ? 1 : 0; };
    // A column is counted over the height and a row over the width, so the picture need not be
    // square.
    const double x = middle(image.width(), [&](int c) { int n = 0; for (int y = 0; y < image.height(); ++y) n += bright(c, y); return n; }, image.height());
    const double y = middle(image.height(), [&](int r) { int n = 0; for (int x = 0; x < image.width(); ++x) n += bright(x, r); return n; }, image.width());
    return QPointF(x, y);
}

// A cross whose lines run through the whole specimen, centred in the field image (the
// sub-field's middle is 25 pixels right of and above the specimen's centre); a blank specimen.
QImage Cross() { return CrossImage(500, 1, 500, 275, 225); }
// The negative half width and length draw no arm, so the centre given here has no effect.
QImage Blank() { return CrossImage(500, -1, -1, 0, 0); }

// Builds the event as Qt would: the held buttons are the state after the event, so a release
// carries none while a press or move carries the left one. sendEvent runs the handler before it
// returns, so a test can check the widget's state on the next line.
void Send(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, mods);
    QCoreApplication::sendEvent(w, &e);
}
void Press(QWidget* w, QPoint p, Qt::KeyboardModifiers m) { Send(w, QEvent::MouseButtonPress, p, Qt::LeftButton, m); }
// A move is caused by no button, hence NoButton here; Send still reports the left one as held,
// which makes it a drag.
void Move(QWidget* w, QPoint p, Qt::KeyboardModifiers m) { Send(w, QEvent::MouseMove, p, Qt::NoButton, m); }
void Release(QWidget* w, QPoint p, Qt::KeyboardModifiers m) { Send(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, m); }

// Presses OK on whatever prompt comes up, so that no box waits for a user; the recorder's
// messageBoxes() tells afterwards which ones came.
PromptAnswer Ok(const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); }

// Base of the window tests. A test calls Start first, because host and window are empty until
// then, and mostly goes on with NewImage and ScanOnce to get a widget that shows a scanned
// picture. TearDown resets the process-wide settings that SetUp and the tests change.
class ImageDrawWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        // The retry wait is static and outlives the widget, so the short value used to speed up
        // the tests is set back to 3000 in TearDown.
        ImageDrawWidget::setRetryWaitMs(20);
        // The mode sits in a singleton. Without this reset a test that sets 3 would switch the
        // automatic search on for the next one.
        OverlayTaskState::instance()->mode = 0;
    }
    void TearDown() override {
        // A search still running ends before the kernel goes.
        EXPECT_TRUE(QTest::qWaitFor([] { return !ImageDrawWidget::isSearching(); }, 20000));
        // Handles what the ended search has posted while the window still exists.
        QCoreApplication::processEvents();
        OverlayTaskState::instance()->mode = 0;
        ImageDrawWidget::setRetryWaitMs(3000);
        travine::test::StopMainWindow(host, window);
    }

    // The main window on the peers with 64 x 64 images; a specimen when given.
    void Start(const QImage& specimen = {}, bool stageOn = false, const std::string& adjustType = "1") {
        // A fatal failure only leaves Start, not the test that calls it. The caller has to wrap
        // the call in ASSERT_NO_FATAL_FAILURE or ask HasFatalFailure before it uses the window.
        const MainWindowOnPeers start{.stageOn = stageOn,
                                      .keys = {{"ScanImage/MarkAdjustType", adjustType},
                                               {"KDT105/PosMinLimit", "-200"},
                                               {"KDT105/PosMaxLimit", "200"}},
                                      .specimen = specimen};
        ASSERT_TRUE(start.start(host, window));
    }

    // A whole-field image window, active; its drawing widget.
    ImageDrawWidget* NewImage() {
        // Each call makes a further image and points panel at the newest one; widgets returned
        // earlier stay usable as long as their own windows are open.
        Mgr()->newImgFile();
        panel = Mgr()->m_pNewImagePanel;
        if (!panel) return nullptr;
        // The panel's parent is the MDI subwindow that holds it, and that is what the MDI area can
        // activate.
        window->mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(panel->parentWidget()));
        return panel->imageDrawWidget();
    }
    std::shared_ptr<Travine::CWriteFieldImage> Kernel(const ImageDrawWidget* w) const {
        return Travine::CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(uint32_t(w->writeFieldImageId()));
    }
    // The kernel's picture drawn into a fresh surface of the widget's size.
    QImage FreshDrawing(ImageDrawWidget* w) const {
        // The surface starts without anything the widget has drawn, so the result depends on the
        // kernel alone and can serve as the expected picture.
        platform::DrawSurface fresh(w->width(), w->height());
        Images()->DrawWriteFieldImage(w->writeFieldImageId(), &fresh, {0, 0, w->width(), w->height()});
        return fresh.Snapshot();
    }
    long PeerCount(const char* fragment) const { return PeerLogCount(*host, fragment); }
    bool ScansEnd() const {
        // Asks about all images, not just the one under test, so a scan running in another window
        // keeps this waiting too. It returns false after 10 seconds, which callers check.
        return QTest::qWaitFor([] { return !Images()->IsAnyWriteFieldImageScaning(); }, 10000);
    }
    // Scans the active image once and waits until the widget has taken the scan's end.
    void ScanOnce(ImageDrawWidget* w) {
        // wait() counts only a signal that arrives while it waits. This works because the scan's
        // end comes through the event loop and not from within slotScanImage.
        QSignalSpy done(w, &ImageDrawWidget::sigScanImageDone);
        w->slotScanImage();
        ASSERT_TRUE(done.wait(20000));
    }
    // Files are named by the tree node's id: 0 is the whole image, and the first mask rectangle
    // has 1.
    QString TreeFile(ImageDrawWidget* w, const char* name) const {
        return w->imageTree()->directory() + "/" + name;
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    // Becomes null by itself when the panel is destroyed, which lets a test wait for a closed
    // window to be really gone.
    QPointer<MarkFieldImagePanel> panel;
};

TEST(ImageDrawWidgetDevicePoint, ScalesByDotsPerInchAndTruncates) {
    // At 144 dpi the factor is 144 / 96 = 1.5, so 3 becomes 4.5 and is cut to 4, and 7 becomes
    // 10.5 and is cut to 10. Rounding would give 5 and 11.
    struct Case {
        int dpi;
        QPoint in, out;
    } cases[] = {
        {96, {0, 0}, {0, 0}},   {96, {17, 389}, {17, 389}}, {144, {1, 3}, {1, 4}},
        {144, {7, 10}, {10, 15}}, {72, {9, 9}, {9, 9}},  // below 96 dpi: never shrinks
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageDrawWidget::devicePoint(c.in, c.dpi, c.dpi), c.out) << c.dpi << " " << c.in.x();
    // Each axis has its own dpi: x at 96 stays 7, y at 144 becomes 10.
    EXPECT_EQ(ImageDrawWidget::devicePoint({7, 7}, 96, 144), QPoint(7, 10));
}

TEST_F(ImageDrawWidgetTest, ScanIsShownAsTheKernelDrawsItAndScanImageDoneComesOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(Cross()));
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), QSize(64, 64));
    ASSERT_NE(w->surface(), nullptr);
    EXPECT_EQ(w->toDevice({13, 29}), QPoint(13, 29));  // the screen surface is 96 dpi
    // The grabs and the kernel's drawing are brought to one format, since QImage holds pictures of
    // different formats for unequal.
    const QImage before = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);

    QSignalSpy done(w, &ImageDrawWidget::sigScanImageDone);
    w->slotScanImage();
    ASSERT_TRUE(done.wait(20000));
    // Handles the remaining queued events before counting, so that a second signal would be seen
    // and the repaint has happened before the grab.
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    EXPECT_EQ(done.count(), 1);
    const QImage shown = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage kernel = FreshDrawing(w).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(shown.size(), kernel.size());
    EXPECT_EQ(shown, kernel);
    // Without this the comparison above would also pass if neither side had drawn the scan.
    EXPECT_NE(shown, before);

    // A scan's end of another image, or a second end, gives nothing more.
    w->imageScanOver();
    EXPECT_EQ(done.count(), 1);
}

TEST_F(ImageDrawWidgetTest, CtrlDragMovesTheMarkIntoTheMarkField) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    // The marks must exist before the drag, which has nothing to take hold of otherwise.
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    ScanOnce(w);
    Travine::MarkFieldMap before;
    Marks()->GetMarkFieldMap(&before);
    // The loop below looks each id up with at(), which throws for a mark that was not there
    // before.
    ASSERT_FALSE(before.empty());

    Press(w, {32, 32}, Qt::ControlModifier);
    // Two moves, so the drag passes through a point between its start and its end, 16 pixels right
    // and 8 down.
    Move(w, {40, 36}, Qt::ControlModifier);
    Move(w, {48, 40}, Qt::ControlModifier);
    Release(w, {48, 40}, Qt::ControlModifier);
    Travine::MarkFieldMap after;
    Marks()->GetMarkFieldMap(&after);
    // Counts the marks whose stored place changed in either coordinate. Exactly one shows that the
    // drag took a single mark and left the others alone.
    int moved = 0;
    for (const auto& [id, m] : after) {
        const auto& old = before.at(id);
        moved += (m.RealU != old.RealU || m.RealV != old.RealV);
    }
    EXPECT_EQ(moved, 1);
    // Without Ctrl nothing is dragged.
    Press(w, {10, 10}, Qt::NoModifier);
    Move(w, {20, 20}, Qt::NoModifier);
    Release(w, {20, 20}, Qt::NoModifier);
    Travine::MarkFieldMap still;
    Marks()->GetMarkFieldMap(&still);
    // Compared with the places after the Ctrl drag, not with the first ones, since one mark has
    // already moved.
    for (const auto& [id, m] : still) EXPECT_EQ(std::make_pair(m.RealU, m.RealV), std::make_pair(after.at(id).RealU, after.at(id).RealV));
}

TEST_F(ImageDrawWidgetTest, AltSelectionKeepsEndsOrZoomsAsItsSizeSays) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    ScanOnce(w);

    // Small or backward drags make no rectangle.
    struct Case {
        // Drags from (10, 10). Ending at (14, 14) spans only 4 pixels, which makes no rectangle
        // but leaves the selection open. An end left of the start (5 < 10) or above it (6 < 10)
        // drops the selection at once.
        QPoint end;
        bool stillSelecting;
    } cases[] = {{{14, 14}, true}, {{5, 30}, false}, {{30, 6}, false}};
    for (const Case& c : cases) {
        Press(w, {10, 10}, Qt::AltModifier);
        ASSERT_TRUE(w->isSelecting());
        Move(w, c.end, Qt::AltModifier);
        Release(w, c.end, Qt::AltModifier);
        EXPECT_EQ(w->isSelecting(), c.stillSelecting) << c.end.x() << "," << c.end.y();
        EXPECT_TRUE(w->maskRects().isEmpty());
        if (w->isSelecting()) {  // a press starts nothing; a release up and left ends it
            Press(w, {0, 0}, Qt::AltModifier);
            Release(w, {0, 0}, Qt::AltModifier);
        }
        // The next case must begin with no selection, or its press would not start a new one.
        EXPECT_FALSE(w->isSelecting());
    }

    // During the drag the picture holds only the latest outline; a second Alt press keeps the
    // start.
    Press(w, {10, 10}, Qt::AltModifier);
    Move(w, {30, 30}, Qt::AltModifier);
    Move(w, {40, 25}, Qt::AltModifier);
    {
        // The expected picture is the kernel's own with one outline drawn on it. The last move
        // reached (40, 25), a span of 30 by 15; the shorter side makes a square of 15, so the
        // outline ends at (25, 25). An outline left over from the move to (30, 30) would break the
        // equality.
        QImage expected = Kernel(w)->GetImagePicture();
        platform::DrawSurface band(&expected);
        Images()->WriteFieldImageLButtonDown(w->writeFieldImageId(), &band, 10, 10, 25, 25);
        EXPECT_EQ(w->surface()->Snapshot(), expected.copy());
    }
    // If this press replaced the start, the release at (40, 30) would lie up and left of it and
    // give no rectangle.
    Press(w, {50, 50}, Qt::AltModifier);
    // Step and scan count are read before the release, because the release zooms in and starts a
    // scan that changes both.
    const uint32_t wholeStep = Kernel(w)->GetWriteFieldImageInfo().GetImageScanParam().Step;
    const long scans = PeerCount(kImageScan);
    Release(w, {40, 30}, Qt::AltModifier);
    EXPECT_FALSE(w->isSelecting());
    ASSERT_EQ(w->maskRects().size(), 1);
    RectWidget* r = w->maskRects().first();
    // From (10, 10) to (40, 30) is 30 by 20; cut to a square by the shorter side it is 20 by 20.
    EXPECT_EQ(std::make_tuple(r->posX(), r->posY(), r->rectWidth(), r->rectHeight()), std::make_tuple(10.0, 10.0, 20.0, 20.0));
    EXPECT_EQ(r->id(), 1);
    EXPECT_EQ(w->currentZoomInRect(), r);
    // The tree node carries the same id as the rectangle, and the tree already stands on it after
    // the release.
    EXPECT_EQ(w->imageTree()->currentId(), 1);
    const ImageTreeRect g = w->imageTree()->currentGeometry();
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.width, g.height), std::make_tuple(10.0, 10.0, 20.0, 20.0));
    EXPECT_TRUE(w->zoomOutAction()->isEnabled());
    EXPECT_FALSE(r->isVisible());
    // Zoom-in scans the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return PeerCount(kImageScan) == scans + 1; }, 20000));
    ASSERT_TRUE(ScansEnd());
    // The zoomed scan covers just the selected part of the field, so its step is finer than that
    // of the whole field.
    EXPECT_LT(Kernel(w)->GetWriteFieldImageInfo().GetImageScanParam().Step, wholeStep);

    // Alt on a zoomed view starts nothing.
    Press(w, {5, 5}, Qt::AltModifier);
    EXPECT_FALSE(w->isSelecting());
    Release(w, {5, 5}, Qt::AltModifier);
}

TEST_F(ImageDrawWidgetTest, AltOnAMarkImageStartsNoSelection) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    int32_t id = -1;
    // The kernel hands back the new image's id through the last argument; the widget below is
    // built straight on it, without a panel or a subwindow.
    ASSERT_EQ(Images()->CreateWriteFieldImage(0, 1, id), 1);
    {
        // The inner block destroys the widget before its kernel image is destroyed below.
        ImageDrawWidget w(id);
        w.setFixedSize(64, 64);
        ASSERT_NE(w.surface(), nullptr);
        // This is what sets the case apart: the same Alt press on a whole-field image does start a
        // selection.
        EXPECT_TRUE(w.isMarkFieldImage());
        Press(&w, {10, 10}, Qt::AltModifier);
        EXPECT_FALSE(w.isSelecting());
        Release(&w, {10, 10}, Qt::AltModifier);
    }
    Images()->DestoryWriteFieldImage(id);
}

TEST_F(ImageDrawWidgetTest, ZoomLevelsWriteTheirFilesAndAFailedSaveKeepsTheActionOff) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    ScanOnce(w);
    CoverIdealMarkLayoutParam layout;
    layout.left = 8, layout.top = 12, layout.width = layout.height = 24;
    RectWidget* r = w->createRectFromLayout(layout);
    r->setName("Mark0");

    w->zoomin(r);
    // Zooming in saves the level that is being left, so node 0 has its files now. Those of node 1
    // appear only when zoomout leaves that level.
    EXPECT_TRUE(QFile::exists(TreeFile(w, "0.FSC")));
    EXPECT_TRUE(QFile::exists(TreeFile(w, "0.bmp")));
    EXPECT_FALSE(QFile::exists(TreeFile(w, "1.FSC")));
    EXPECT_FALSE(r->isVisible());
    // The zoom's scan has to end first, so that zoomout meets an idle image and a finished
    // picture.
    ASSERT_TRUE(ScansEnd());
    w->zoomout();
    EXPECT_TRUE(QFile::exists(TreeFile(w, "1.FSC")));
    EXPECT_TRUE(QFile::exists(TreeFile(w, "1.bmp")));
    EXPECT_TRUE(w->imageTree()->isAtRoot());
    EXPECT_EQ(w->currentZoomInRect(), nullptr);
    EXPECT_FALSE(w->zoomOutAction()->isEnabled());
    // Rectangles made from a layout start hidden, and going back to the root does not show them.
    EXPECT_FALSE(r->isVisible());
    EXPECT_TRUE(prompts.messageBoxes().empty());
    ASSERT_TRUE(ScansEnd());

    // The tree's folder replaced by a regular file: the save fails with its box.
    w->zoomin(r);
    ASSERT_TRUE(ScansEnd());
    const fs::path folder = w->imageTree()->directory().toStdString();
    fs::remove_all(folder);
    // The temporary stream closes at the end of the statement, so a plain file stands at the
    // folder's path before zoomout tries to save there.
    std::ofstream(folder) << "x";
    w->zoomout();
    // The recorder joins a box's title and text with a slash.
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"保存文件/保存文件失败：文件夹不存在"});
    // The failed save stops the way back: the action is off and the rectangle remains the current
    // one.
    EXPECT_FALSE(w->zoomOutAction()->isEnabled());
    EXPECT_EQ(w->currentZoomInRect(), r);
    fs::remove(folder);
    // The real folder is put back, so that the steps below can save into it again.
    fs::create_directories(folder);

    // A window the kernel refuses: its box, the rectangle stays the current one.
    w->removerect(r);
    // A window of zero width and height is what makes the kernel refuse the zoom.
    CoverIdealMarkLayoutParam flat;
    flat.left = 8, flat.top = 12, flat.width = 0, flat.height = 0;
    RectWidget* empty = w->createRectFromLayout(flat);
    w->zoomin(empty);
    // back() is used because the box of the failed save is still in the list.
    EXPECT_EQ(prompts.messageBoxes().back(), "提示/通知后台zoomin失败");
    // zoomin keeps the rectangle as the current one and the action enabled even when the kernel
    // refuses. A current rectangle is therefore no proof that the view is really zoomed.
    EXPECT_EQ(w->currentZoomInRect(), empty);
    EXPECT_TRUE(w->zoomOutAction()->isEnabled());
}

TEST_F(ImageDrawWidgetTest, RectanglesByDialogAndLayoutAndTheirRemoval) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Plays the user in the size dialog, which must come up with the x and y passed to createRect.
    // Only the size is typed, so the rectangle ends up at (7, 9) with 20 by 16.
    PromptRecorder prompts([](const PromptRequest& req) {
        if (req.kind == PromptKind::Dialog) {
            auto* d = qobject_cast<DAddRect*>(req.dialog);
            EXPECT_EQ(std::make_pair(d->editX(), d->editY()), std::make_pair(7u, 9u));
            d->setSize(20, 16);
            d->findChild<QPushButton*>("ok")->click();
            return PromptAnswer::Result(QDialog::Accepted);
        }
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    ScanOnce(w);

    w->createRect(7, 9);
    ASSERT_EQ(w->maskRects().size(), 1);
    RectWidget* typed = w->maskRects().first();
    EXPECT_TRUE(typed->isVisible());
    EXPECT_EQ(std::make_tuple(typed->posX(), typed->posY(), typed->rectWidth(), typed->rectHeight()),
              std::make_tuple(7.0, 9.0, 20.0, 16.0));
    EXPECT_TRUE(w->imageTree()->isAtRoot());  // no zoom follows

    CoverIdealMarkLayoutParam layout;
    layout.left = 30, layout.top = 32, layout.width = layout.height = 12;
    layout.U = 1500;
    RectWidget* laid = w->createRectFromLayout(layout);
    // Unlike the rectangle from the dialog, one made from a layout is not shown.
    EXPECT_FALSE(laid->isVisible());
    EXPECT_EQ(laid->markRect().markUInNm, 1500.0);
    // Ids run on from 1 in order of creation, and the tree child has the same id; the lookups of
    // child 1 and child 2 below rely on it.
    EXPECT_EQ(laid->id(), 2);

    // A repaint puts each at its stored place and writes its geometry into the tree.
    laid->moveToPos(40, 41);
    laid->move(laid->pos() + QPoint(5, 5));  // dragged on screen only
    w->repaintImage();
    // The rectangle is positioned in screen coordinates, so the stored pixel (40, 41) has to be
    // mapped to global before the two are compared. The repaint overrides the drag of (5, 5),
    // which never reached the stored place.
    EXPECT_EQ(laid->pos(), w->mapToGlobal(QPoint(40, 41)));
    const ImageTreeRect g = w->imageTree()->child(2)->geometry();
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.width, g.height), std::make_tuple(40.0, 41.0, 12.0, 12.0));

    // Removing a rectangle drops its tree child; removing the one zoomed into goes back first.
    w->removerect(typed);
    EXPECT_EQ(w->imageTree()->child(1), nullptr);
    EXPECT_EQ(w->maskRects().size(), 1);
    w->zoomin(laid);
    ASSERT_TRUE(ScansEnd());
    // The removal is started by the rectangle's own signal, so the object may not be deleted while
    // that signal is still being delivered. It goes later through the event loop, and the guard
    // shows when.
    const QPointer<RectWidget> guard(laid);
    emit laid->snd_remove(laid);
    EXPECT_TRUE(w->imageTree()->isAtRoot());
    EXPECT_EQ(w->currentZoomInRect(), nullptr);
    EXPECT_EQ(w->imageTree()->child(2), nullptr);
    EXPECT_TRUE(w->maskRects().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(ImageDrawWidgetTest, MoveHereDrivesTheGalilStageByTheFacadesFormula) {
    ASSERT_NO_FATAL_FAILURE(Start({}, true));
    PromptRecorder prompts([](const PromptRequest& req) {
        // The menu must offer exactly these two entries; the first one moves the stage to the
        // clicked point.
        if (req.kind == PromptKind::Menu) {
            EXPECT_EQ(req.entries, QStringList({"工作台运行到这里", "返回上一层"}));
            return PromptAnswer::Entry(0);
        }
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    // The simulated stage belongs to the peers' thread, so its position is read there and not from
    // the test's thread.
    auto peerPos = [&] {
        QPointF p;
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& s) { p = s.stage.positionMm(); });
        return p;
    };
    // The kernel's delta moves start from its last target: one absolute move to where the peer
    // stands gives it one.
    ASSERT_TRUE(Travine::CStageControlMgr::GetInstance()->StageControlMoveByCustomUI(0, 0));
    auto* cache = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    // The start position counts only once the stage stands still.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cache->IsMoving(); }, 20000));
    const QPointF start = peerPos();
    // n is the number of pixels along a side, c the middle between the first and last pixel, and s
    // the length of the scanned side.
    const auto info = Kernel(w)->GetWriteFieldImageInfo().GetWriteFieldImageInfo();
    const double n = info.CurrentMarkFieldResolution, c = (n - 1.0) / 2.0, s = info.ScanSize;
    const QPoint at(12, 50);
    // Offset of the clicked pixel from the image's middle, in mm. For n = 64, c is 31.5, so (12,
    // 50) lies -19.5 pixels in u and -18.5 in v. The y term is turned round because screen rows
    // grow downwards while v grows upwards.
    const double du = (at.x() - c) * s / n / 1000.0, dv = (c - at.y()) * s / n / 1000.0;
    // The expected way must be well above the tolerance of 1e-4 used below, or a stage that never
    // moved would pass.
    ASSERT_GT(std::hypot(du, dv), 1e-3);

    w->slotShowPopMenu(at);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Only the length of the way is compared, so the check does not depend on how the
            // stage's axes are directed against the image's.
            const QPointF p = peerPos();
            return std::abs(std::hypot(p.x() - start.x(), p.y() - start.y()) - std::hypot(du, dv)) < 1e-4;
        },
        10000))
        << peerPos().x() << "," << peerPos().y() << " from " << start.x() << "," << start.y();
}

// ---- overlay workflow ----

class MaskSearchTest : public ImageDrawWidgetTest {
protected:
    // The whole-field image scanned over the cross, with the mark field's marks when asked.
    ImageDrawWidget* Prepare(bool withMarks, const std::string& adjustType = "1") {
        // The order matters: the window first, then the marks, then the image and its scan.
        // Prepare returns a value, so it cannot use ASSERT itself and reports a failed start as
        // nullptr, which the caller must check.
        Start(Cross(), false, adjustType);
        if (::testing::Test::HasFatalFailure()) return nullptr;
        if (withMarks) { EXPECT_TRUE(Marks()->ManualCreateMarkField(1)); }
        ImageDrawWidget* w = NewImage();
        if (w) ScanOnce(w);
        return w;
    }
    // A mask of 24 pixels about the brightest row and column of the picture (the cross's lines).
    RectWidget* CentreMask(ImageDrawWidget* w) {
        const QImage picture = Kernel(w)->GetImagePicture();
        const QPoint bright = BrightestColumnAndRow(picture);
        const int cx = bright.x();
        const int cy = bright.y();
        CoverIdealMarkLayoutParam layout;
        // Keeps the mask wholly inside the picture. With 64 pixels the left edge may be 0 to 40: a
        // line at 32 gives 20, one at 60 would give 48 and is held at 40. The picture must be at
        // least 24 pixels wide and high, as clamp needs its lower bound not above the upper one.
        layout.left = std::clamp(cx - 12, 0, picture.width() - 24);
        layout.top = std::clamp(cy - 12, 0, picture.height() - 24);
        layout.width = layout.height = 24;
        RectWidget* r = w->createRectFromLayout(layout);
        // The name appears in the step texts that the tests compare.
        r->setName("Mark0");
        return r;
    }
};

TEST_F(MaskSearchTest, AutomaticModeMovesTheMarkToTheCrossCentreAndZoomsOut) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = Prepare(true);
    ASSERT_NE(w, nullptr);
    // With mode 3 the centre search follows the mask's scan by itself; with the 0 from SetUp the
    // workflow stops after the scan.
    OverlayTaskState::instance()->mode = 3;
    RectWidget* r = CentreMask(w);
    Travine::MarkFieldMap before;
    Marks()->GetMarkFieldMap(&before);
    // Mark 0 is the one that the rectangle Mark0 should move, and it is looked up with at()
    // further down.
    ASSERT_EQ(before.count(0), 1u);

    QSignalSpy steps(w, &ImageDrawWidget::sigStepChange);
    QSignalSpy drawn(w, &ImageDrawWidget::sigDraw);
    QSignalSpy done(w, &ImageDrawWidget::sigScanMaskAndDrawDone);
    RectWidget* reported = nullptr;
    QObject::connect(w, &ImageDrawWidget::sigScanMaskAndDrawDone, [&](bool, RectWidget* rect) { reported = rect; });
    // One call starts the whole chain: zoom into the mask, scan it, search the centre, move the
    // mark and zoom out. The steps follow one another through signals, so the spies must be in
    // place before it.
    w->enterMaskAndScan(r);
    const bool ended = done.wait(15000);
    ASSERT_TRUE(ended);
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done.at(0).at(0).toBool());
    EXPECT_EQ(reported, r);
    QStringList texts;
    for (const auto& s : steps) texts << s.at(0).toString();
    EXPECT_EQ(texts, QStringList({"进入蒙层Mark0开始扫描", "蒙层Mark0扫描完成，开始寻找中心点",
                                  "蒙层Mark0寻找中心点完成，开始绘制拉线"}));
    // The point found is the cross's centre in the mask's picture, within a pixel.
    ASSERT_EQ(drawn.count(), 1);
    const QPoint p = drawn.at(0).at(1).toPoint();
    // The view is back at the root by now, but zooming out saved the mask's picture as 1.bmp, so
    // the point can still be checked against the picture it was found in.
    const QPointF cross = LineCrossing(QImage(TreeFile(w, "1.bmp")));
    EXPECT_NEAR(p.x(), cross.x(), 1.0);
    EXPECT_NEAR(p.y(), cross.y(), 1.0);
    Travine::MarkFieldMap after;
    Marks()->GetMarkFieldMap(&after);
    // Either coordinate may change; the pair as a whole must differ.
    EXPECT_NE(std::make_pair(after.at(0).RealU, after.at(0).RealV), std::make_pair(before.at(0).RealU, before.at(0).RealV));
    EXPECT_TRUE(w->imageTree()->isAtRoot());
    EXPECT_EQ(w->currentZoomInRect(), nullptr);
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(MaskSearchTest, RefusedMarkRecordLeavesTheViewZoomed) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = Prepare(false);  // no marks: the kernel refuses the record
    ASSERT_NE(w, nullptr);
    OverlayTaskState::instance()->mode = 3;
    RectWidget* r = CentreMask(w);
    QSignalSpy done(w, &ImageDrawWidget::sigScanMaskAndDrawDone);
    w->enterMaskAndScan(r);
    ASSERT_TRUE(done.wait(15000));
    // The centre is found here, but the mark cannot be recorded. The end is still reported, with
    // false, and the zoom out that follows a success is left out.
    EXPECT_FALSE(done.at(0).at(0).toBool());
    EXPECT_EQ(w->currentZoomInRect(), r);
    EXPECT_EQ(w->imageTree()->currentId(), r->id());
}

TEST_F(MaskSearchTest, ScanRefusedForAnIdleImageEndsTheMaskAtOnce) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* first = Prepare(true);
    ASSERT_NE(first, nullptr);
    ImageDrawWidget* second = NewImage();
    ASSERT_NE(second, nullptr);
    // The second image has not been scanned, so where the mask falls does not matter; the test
    // only needs a named rectangle.
    RectWidget* r = CentreMask(second);
    // While the first image scans, the second one's mask scan is refused although it is idle.
    ASSERT_TRUE(Images()->WriteFieldImageContinuousFieldScan(first->writeFieldImageId()));
    QSignalSpy steps(second, &ImageDrawWidget::sigStepChange);
    QSignalSpy done(second, &ImageDrawWidget::sigScanMaskAndDrawDone);
    second->slotScanMask(r);
    // The refusal is reported before slotScanMask returns, so the signals can be counted without
    // waiting.
    EXPECT_EQ(done.count(), 1);
    EXPECT_FALSE(done.at(0).at(0).toBool());
    ASSERT_EQ(steps.count(), 1);
    EXPECT_EQ(steps.at(0).at(0).toString(), "蒙层Mark0寻找中心点失败,请手动完成..");
    // Ends the first image's scan, so that its end reaches the widgets and the check below can
    // show that the second one ignores it.
    Images()->WriteFieldImageStopScan(first->writeFieldImageId());
    ASSERT_TRUE(ScansEnd());
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    EXPECT_EQ(steps.count(), 1);  // the other image's scan end starts nothing here
}

TEST_F(MaskSearchTest, OutsideAutomaticModeTheScanEndsWithoutSearch) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = Prepare(true);
    ASSERT_NE(w, nullptr);
    RectWidget* r = CentreMask(w);
    QSignalSpy steps(w, &ImageDrawWidget::sigStepChange);
    QSignalSpy lookup(w, &ImageDrawWidget::sigLookupCenter);
    w->enterMaskAndScan(r);
    // The two steps are entering the mask and the end of its scan.
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps.count() == 2; }, 20000));
    // A search started by mistake would be queued at this point; handling the queue first makes
    // the zero below mean something.
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    // The text speaks of the centre search in this mode too, although sigLookupCenter is not sent.
    EXPECT_EQ(steps.at(1).at(0).toString(), "蒙层Mark0扫描完成，开始寻找中心点");
    EXPECT_EQ(lookup.count(), 0);
    EXPECT_EQ(steps.count(), 2);
}

TEST_F(MaskSearchTest, BlankPictureOrOtherAdjustTypesFailWithoutMovingAMark) {
    for (const char* type : {"1", "0", "2"}) {
        SCOPED_TRACE(type);
        PromptRecorder prompts(Ok);
        // Type 1 searches a blank specimen; 0 and 2 search the cross but never analyse it.
        ImageDrawWidget* w = nullptr;
        if (std::string(type) == "1") {
            Start(Blank(), false, type);  // blank: no cross
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_TRUE(Marks()->ManualCreateMarkField(1));
            w = NewImage();
            ASSERT_NE(w, nullptr);
            ScanOnce(w);
        } else {
            w = Prepare(true, type);
            ASSERT_NE(w, nullptr);
        }
        // Set only after the first scan, so the search belongs to the mask's scan alone.
        OverlayTaskState::instance()->mode = 3;
        RectWidget* r = CentreMask(w);
        Travine::MarkFieldMap before;
        Marks()->GetMarkFieldMap(&before);
        QSignalSpy steps(w, &ImageDrawWidget::sigStepChange);
        QSignalSpy done(w, &ImageDrawWidget::sigScanMaskAndDrawDone);
        w->enterMaskAndScan(r);
        // The third step is the failure text. The test waits for the steps and not for the done
        // signal, because a failed search does not send sigScanMaskAndDrawDone, as checked below.
        ASSERT_TRUE(QTest::qWaitFor([&] { return steps.count() == 3; }, 20000));
        EXPECT_EQ(steps.at(2).at(0).toString(), "蒙层Mark0寻找中心点失败,请手动完成..");
        // The text may come before the search has fully ended, and the window must not be stopped
        // while it runs.
        EXPECT_TRUE(QTest::qWaitFor([] { return !ImageDrawWidget::isSearching(); }, 20000));
        ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
        EXPECT_EQ(done.count(), 0);
        Travine::MarkFieldMap after;
        Marks()->GetMarkFieldMap(&after);
        for (const auto& [id, m] : after)
            EXPECT_EQ(std::make_pair(m.RealU, m.RealV), std::make_pair(before.at(id).RealU, before.at(id).RealV));
        // The next round starts from a fresh main window and host.
        travine::test::StopMainWindow(host, window);
    }
}

TEST_F(MaskSearchTest, SearchOnTheGuiThreadAtTheRootMovesTheClosestMark) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = Prepare(true);
    ASSERT_NE(w, nullptr);
    Travine::MarkFieldMap before;
    Marks()->GetMarkFieldMap(&before);
    // The search runs inside this emit, on the whole image and without zoom or mode, so the marks
    // can be read right after it.
    emit w->sigAutoLookupCenterOnly();
    Travine::MarkFieldMap after;
    Marks()->GetMarkFieldMap(&after);
    int moved = 0;
    for (const auto& [id, m] : after) moved += (m.RealU != before.at(id).RealU || m.RealV != before.at(id).RealV);
    EXPECT_EQ(moved, 1);
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(MaskSearchTest, SearchOnTheGuiThreadFailsWithItsBox) {
    PromptRecorder prompts(Ok);
    Start(Blank());
    ImageDrawWidget* w = NewImage();
    ASSERT_NE(w, nullptr);
    ScanOnce(w);
    // The failure box also comes up within the emit, and the recorder answers it there.
    emit w->sigAutoLookupCenterOnly();
    EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"寻找中心点/寻找中心点失败,请手动完成.."});
}

TEST_F(MaskSearchTest, SecondSearchIsRefusedAndAGoneRectangleOrWidgetDropsTheResult) {
    PromptRecorder prompts(Ok);
    ImageDrawWidget* w = Prepare(true);
    ASSERT_NE(w, nullptr);
    RectWidget* r = CentreMask(w);
    // Zooms in by hand, without the mask workflow, so that the search can be started on its own
    // and caught while running.
    w->zoomin(r);
    ASSERT_TRUE(ScansEnd());
    QSignalSpy steps(w, &ImageDrawWidget::sigStepChange);
    QSignalSpy drawn(w, &ImageDrawWidget::sigDraw);
    w->slotLookupCenter(r);
    // slotLookupCenter only starts the search and returns; the flag shows that it is still at work
    // in the background.
    ASSERT_TRUE(ImageDrawWidget::isSearching());
    // Only one search runs at a time. The second call gets the failure text at once and leaves the
    // first one running.
    w->slotLookupCenter(r);
    ASSERT_EQ(steps.count(), 1);
    EXPECT_EQ(steps.at(0).at(0).toString(), "蒙层Mark0寻找中心点失败,请手动完成..");
    // The rectangle goes while the search runs: its result is dropped.
    w->removerect(r);
    ASSERT_TRUE(QTest::qWaitFor([] { return !ImageDrawWidget::isSearching(); }, 20000));
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    // The count stays at the one refusal: the dropped result brings neither a step text nor a
    // sigDraw.
    EXPECT_EQ(steps.count(), 1);
    EXPECT_EQ(drawn.count(), 0);

    // The widget goes while a search runs.
    RectWidget* again = CentreMask(w);
    // The first rectangle and its zoom are gone, so the second half starts again from the root.
    w->zoomin(again);
    ASSERT_TRUE(ScansEnd());
    w->slotLookupCenter(again);
    ASSERT_TRUE(ImageDrawWidget::isSearching());
    window->mdiArea()->closeAllSubWindows();
    // Closing a subwindow deletes its panel later through the event loop, so the test waits until
    // the pointer is null.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, 20000));
    // isSearching is static and can be asked without the widget, which no longer exists here.
    ASSERT_TRUE(QTest::qWaitFor([] { return !ImageDrawWidget::isSearching(); }, 20000));
    // Delivers what the search has posted, so that a result still aimed at the destroyed widget
    // would show up in this test.
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
}

}  // namespace
