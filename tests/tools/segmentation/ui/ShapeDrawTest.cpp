// The OpenGL shape drawing, checked on rendered images of a real two-layer project.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSurfaceFormat>
#include <QTest>

#include <memory>

#include "Multilayers.h"
#include "SegToolFixture.h"
#include "SegUiTestApp.h"
#include "ShapeDrawGLDialog.h"
#include "Triangulate.h"
#include "support/EventDrain.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"

namespace {

// The window is 400 x 300 px and most tests show 400 * K by 300 * K world units, which gives K
// units per pixel. The readout test prints the same 1000 units as 1.0 nm.
constexpr int64_t K = 1000;  // one pixel in the test window

void EnsureGlApp() { EnsureSegUiGlApp("segtool-ui-render-tests"); }

// Each channel may be off by tol on its own, so the grey 128 used for grid lines matches anything
// from 88 to 168.
bool Near(QColor c, int r, int g, int b, int tol = 40) {
    return std::abs(c.red() - r) <= tol && std::abs(c.green() - g) <= tol && std::abs(c.blue() - b) <= tol;
}
// Whether any pixel within one pixel of (x, y) has the colour.
bool NearPixel(const QImage& img, int x, int y, int r, int g, int b, int tol = 40, int radius = 1) {
    // Positions outside the image are skipped, so a probe at a border is fine and one wholly
    // outside gives false. A radius of 0 tests the exact pixel, which the checks for a missing
    // line rely on.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (img.rect().contains(x + dx, y + dy) && Near(img.pixelColor(x + dx, y + dy), r, g, b, tol)) return true;
    return false;
}
// Both ends are included. There is no bounds check as in NearPixel, so x0, x1 and y must lie
// inside the image.
int CountInRow(const QImage& img, int y, int x0, int x1, int r, int g, int b) {
    int n = 0;
    for (int x = x0; x <= x1; ++x) n += Near(img.pixelColor(x, y), r, g, b) ? 1 : 0;
    return n;
}

// Builds a project on disk, loads it through the index and shows it in a real window. Tests change
// m_state directly and call Grab() to see the effect; pixel positions follow from the transform
// they set.
class ShapeDrawTest : public SegToolFixture {
protected:
    void SetUp() override {
        SegToolFixture::SetUp();
        // The application object has to exist before any widget is created further down.
        EnsureGlApp();
        {
            // The inner block ends the life of both writers before the folder is scanned. The
            // variable names match the colours that layers 1 and 2 get below.
            ZRGeomSegShapes red("chip", "Orig_Layer_1");
            // A square 20..120 with a hole 50..90, as one ring through a bridge (even-odd).
            m_holed = red.AddPolygon({{20 * K, 20 * K}, {120 * K, 20 * K}, {120 * K, 120 * K}, {20 * K, 120 * K},
                                      {20 * K, 20 * K}, {50 * K, 50 * K}, {50 * K, 90 * K}, {90 * K, 90 * K},
                                      {90 * K, 50 * K}, {50 * K, 50 * K}, {20 * K, 20 * K}},
                                     1, "");
            // The returned id is kept because the selection test needs it to address this ring on
            // layer 1.
            ASSERT_GT(m_holed, 0);
            // The last point repeats the first, so the closing edge runs from (190, 190) to (150,
            // 150) and passes (170, 170), where ShapesByKind probes it.
            ASSERT_GT(red.AddPolygonLine({{150 * K, 150 * K}, {190 * K, 150 * K}, {190 * K, 190 * K}, {150 * K, 150 * K}}, 1, ""), 0);
            // The same corner shape left open: a closing diagonal would pass (270, 170), which
            // must stay white.
            ASSERT_GT(red.AddPolygonLine({{250 * K, 150 * K}, {290 * K, 150 * K}, {290 * K, 190 * K}}, 1, ""), 0);
            ASSERT_TRUE(red.SaveMemoryDb());
            ZRGeomSegShapes blue("chip", "Orig_Layer_2");
            // 500 units are half a pixel, so this triangle is too small to show by its own outline
            // and has to take the small-shape path.
            ASSERT_GT(blue.AddPolygon({{200 * K, 50 * K}, {200 * K + 500, 50 * K}, {200 * K + 500, 50 * K + 500}, {200 * K, 50 * K}}, 1, ""), 0);
            ASSERT_GT(blue.AddPoint({300 * K, 50 * K}, 1, ""), 0);
            ASSERT_TRUE(blue.SaveMemoryDb());
        }
        DBIndexManager::Instance().ScanDbFolder();
        std::vector<DBIndexEntry> rows;
        DBIndexManager::Instance().LoadAll(rows);
        MultilayersDesc desc;
        // Both tables, Orig_Layer_1 and Orig_Layer_2, are found under the base name Orig, so one
        // description carries layers 1 and 2.
        for (const DBIndexEntry& e : rows)
            if (e.baseName == "Orig") desc = e.desc;
        desc.SetLayerColor(1, {1, 0, 0});
        // Clamped to 0..1 per channel this is (0, 0, 1), so the tests look for 0, 0, 255.
        desc.SetLayerColor(2, {-0.09, 0, 2.82});  // out of range: drawn clamped (blue)
        m_project = std::make_unique<Multilayers>(desc);
        m_project->BuildPaintIndex();
        m_state = std::make_unique<ShapeViewState>(m_project.get(), &m_project->Description(), "chip", "Orig");
        // The arguments are the world width and height in view, then the world position of the
        // lower-left corner. With 0, 0 there, world x = 20 * K falls on column 20.
        m_state->transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
        m_view = std::make_unique<ShapeDrawGLDialog>(m_project.get(), m_state.get());
        // The view only signals that it wants a repaint; the owner passes this through the gate
        // and calls update() only when the gate grants it.
        QObject::connect(m_view.get(), &ShapeDrawGLDialog::tryToUpdate, m_view.get(), [this] {
            if (m_state->repaintGate.request()) m_view->update();
        });
        m_view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
        // Every pixel position in the tests assumes this size, so a window manager that resizes
        // the window has to stop the test here.
        ASSERT_EQ(m_view->size(), QSize(400, 300));
    }
    void TearDown() override {
        // The view goes first, while the state and project it points to are still alive; those two
        // last until the fixture itself is destroyed.
        m_view.reset();
        SegToolFixture::TearDown();
    }
    // Turns the overlays off so that the pixels probed afterwards come from shapes or from the
    // feedback under test.
    void Plain() {
        m_state->showGrid = m_state->showLegend = m_state->showCoord = false;
    }
    // grabFramebuffer() renders a new frame at once, so a state change needs no update() or event
    // loop before it. The size check also catches a display scale other than 1, which would shift
    // all probes.
    QImage Grab() {
        QImage img = m_view->grabFramebuffer();
        EXPECT_TRUE(m_view->canDraw());
        EXPECT_EQ(img.size(), QSize(400, 300));
        return img;
    }
    // World y grows upwards and image rows downwards: 70 * K gives row 230. This holds only for a
    // view whose bottom is world 0 at K units per pixel; world 0 itself gives 300, one below the
    // last row.
    static int Row(int64_t worldY) { return 300 - static_cast<int>(worldY / K); }

    int64_t m_holed = 0;
    std::unique_ptr<Multilayers> m_project;
    std::unique_ptr<ShapeViewState> m_state;
    std::unique_ptr<ShapeDrawGLDialog> m_view;
};

TEST_F(ShapeDrawTest, ShapesByKind) {
    Plain();
    QImage img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(35, Row(35 * K)), 255, 0, 0));     // inside the ring
    EXPECT_TRUE(Near(img.pixelColor(70, Row(70 * K)), 255, 255, 255)); // the hole
    EXPECT_TRUE(NearPixel(img, 20, Row(70 * K), 0, 0, 0));             // the edge
    // The probe crosses the left edge at column 20. A thin edge may touch two columns; the
    // selected edge below must reach three in the same range.
    EXPECT_LE(CountInRow(img, Row(70 * K), 14, 26, 0, 0, 0), 2);
    // Half a pixel: a 4 x 4 square at its lower-left corner; a point likewise.
    for (int x : {200, 300}) {
        // Blue on both x and x - 1 shows that the square extends to the left of the corner, and
        // white at x + 4 limits it on the right.
        EXPECT_TRUE(Near(img.pixelColor(x, Row(50 * K)), 0, 0, 255)) << x;
        EXPECT_TRUE(Near(img.pixelColor(x - 1, Row(50 * K) - 1), 0, 0, 255)) << x;
        EXPECT_TRUE(Near(img.pixelColor(x + 4, Row(50 * K)), 255, 255, 255)) << x;
    }
    // The closed polyline's closing diagonal, and none for the open one.
    EXPECT_TRUE(NearPixel(img, 170, Row(170 * K), 255, 0, 0));
    // The right-hand side of the closed triangle, to show that the ordinary segments are drawn as
    // well as the closing one.
    EXPECT_TRUE(NearPixel(img, 190, Row(170 * K), 255, 0, 0));
    EXPECT_TRUE(Near(img.pixelColor(270, Row(170 * K)), 255, 255, 255));
    EXPECT_TRUE(NearPixel(img, 290, Row(170 * K), 255, 0, 0));

    // The grid shows only where no shape was drawn: its line at column 100 crosses the ring.
    m_state->showGrid = true;
    img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(100, Row(70 * K)), 255, 0, 0));
    EXPECT_TRUE(NearPixel(img, 100, Row(140 * K), 128, 128, 128));
    m_state->showGrid = false;

    // Selected: a 3 px edge.
    m_state->setSelection({{1, m_holed}});
    img = Grab();
    EXPECT_GE(CountInRow(img, Row(70 * K), 14, 26, 0, 0, 0), 3);

    // Zoomed far out the point keeps its 4 x 4 square.
    m_state->transform = ShapeViewTransform(400 * 1000 * K, 300 * 1000 * K, 0, 0);
    // One pixel now covers 1000 * K units, so every shape, none reaching beyond 300 * K, falls
    // into pixel (0, 299). Both layers land there, hence red or blue is accepted. Pixel (1, 298)
    // is coloured only because the squares are larger than the shapes.
    img = Grab();
    EXPECT_TRUE(Near(img.pixelColor(0, 299), 255, 0, 0) || Near(img.pixelColor(0, 299), 0, 0, 255));
    EXPECT_TRUE(Near(img.pixelColor(1, 298), 0, 0, 255) || Near(img.pixelColor(1, 298), 255, 0, 0));
}

TEST_F(ShapeDrawTest, OverlaysOnAnEmptyWindow) {
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -1000 * K, -1000 * K);  // no shapes here
    // The grid is not switched on here: the test relies on showGrid being on in a new state.
    m_state->showLegend = m_state->showCoord = false;
    QImage img = Grab();
    // Major lines every 100 px from the origin (0, 0): at x 0 - (-1000) mod 100 = column 0, 100, ...
    EXPECT_TRUE(NearPixel(img, 100, 150, 128, 128, 128));
    EXPECT_TRUE(NearPixel(img, 200, 150, 128, 128, 128));
    EXPECT_TRUE(Near(img.pixelColor(150, 150), 255, 255, 255) || Near(img.pixelColor(150, 150), 128, 128, 128));
    EXPECT_TRUE(Near(img.pixelColor(110, 157), 255, 255, 255));  // between lines

    // The radius is 0 so that only column 50 itself counts. It is the counterpart of the check at
    // the same spot after the work area is on.
    EXPECT_FALSE(NearPixel(img, 50, 215, 128, 128, 128, 40, 0));  // no line at the work-area start yet

    // With the work area on the grid moves to its start (column 50) and its frame shows.
    m_state->useWorkArea = true;
    m_state->MainFieldStartX = -950 * K;
    m_state->MainFieldStartY = -950 * K;
    m_state->MainFieldWidth = 200 * K;
    m_state->MainFieldHeight = 100 * K;
    img = Grab();
    EXPECT_TRUE(NearPixel(img, 50, 215, 128, 128, 128));
    EXPECT_TRUE(NearPixel(img, 150, 215, 128, 128, 128));
    EXPECT_FALSE(NearPixel(img, 100, 215, 128, 128, 128, 40, 0));
    // The frame shows where no grid line was drawn before it.
    m_state->showGrid = false;
    img = Grab();
    int black = 0;
    // The edge may be rasterised one row off, so a column counts as black if any of rows 249 to
    // 251 is dark.
    auto blackAt = [&](int x) {
        return Near(img.pixelColor(x, 249), 0, 0, 0, 60) || Near(img.pixelColor(x, 250), 0, 0, 0, 60) ||
               Near(img.pixelColor(x, 251), 0, 0, 0, 60);
    };
    // The scan stays ten columns inside the corners at 50 and 250, so the vertical edges do not
    // add to the count. Of its 180 columns, between 31 and 169 must be dark, which rules out both
    // a missing and a solid line.
    for (int x = 60; x < 240; ++x) black += blackAt(x) ? 1 : 0;
    EXPECT_GT(black, 30);  // the stippled bottom edge (world y -950000 is row 250)
    EXPECT_LT(black, 170);
    m_state->useWorkArea = false;
    img = Grab();
    black = 0;
    for (int x = 60; x < 240; ++x) black += blackAt(x) ? 1 : 0;
    // The area's position and size are still set, so this shows that the flag alone hides the
    // frame.
    EXPECT_EQ(black, 0);

    // Red origin axes at world (0, 0).
    m_state->showGrid = false;
    m_state->showCoord = true;
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -100 * K, -100 * K);
    // With the lower-left corner at -100 * K, world (0, 0) lies at column 100, row 200, and the
    // arrows run right and up from there.
    img = Grab();
    EXPECT_TRUE(NearPixel(img, 150, 200, 255, 0, 0));  // the X arrow's shaft
    EXPECT_TRUE(NearPixel(img, 100, 150, 255, 0, 0));  // the Y arrow's shaft
}

TEST_F(ShapeDrawTest, DragFeedbackReadoutAndCursor) {
    Plain();
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -1000 * K, -1000 * K);
    m_state->rightDown = true;
    m_state->pressPoint = {100, 100};
    m_state->currentPoint = {200, 100};
    QImage img = Grab();
    EXPECT_TRUE(NearPixel(img, 150, 100, 0, 255, 0));
    // The probe covers rows 94 to 98, above the drag line on row 100, so the line itself cannot
    // satisfy it.
    EXPECT_TRUE(NearPixel(img, 99, 96, 0, 255, 0, 40, 2));   // a marker's vertical line
    EXPECT_TRUE(NearPixel(img, 199, 96, 0, 255, 0, 40, 2));
    EXPECT_EQ(m_view->cursor().shape(), Qt::SizeAllCursor);
    // A press without movement: the button is still down, but neither line nor markers may appear
    // and the cursor must return to the arrow.
    m_state->currentPoint = m_state->pressPoint;
    img = Grab();
    EXPECT_FALSE(NearPixel(img, 99, 96, 0, 255, 0, 40, 2));
    EXPECT_FALSE(NearPixel(img, 150, 100, 0, 255, 0, 40, 2));
    EXPECT_EQ(m_view->cursor().shape(), Qt::ArrowCursor);
    m_state->rightDown = false;

    m_state->leftDown = true;
    m_state->pressPoint = {50, 50};
    m_state->currentPoint = {250, 200};
    img = Grab();
    int red = 0;
    // The bottom edge of the rubber band, which may fall on row 199 or 200. Of 201 columns, more
    // than 50 and fewer than 190 must be red, so it is neither missing nor solid.
    for (int x = 50; x <= 250; ++x) red += Near(img.pixelColor(x, 200), 255, 0, 0) || Near(img.pixelColor(x, 199), 255, 0, 0) ? 1 : 0;
    EXPECT_GT(red, 50);  // stippled
    EXPECT_LT(red, 190);
    EXPECT_EQ(m_view->cursor().shape(), Qt::ArrowCursor);
    // The left button is still held; outside select mode the same drag shows the hand instead of
    // the arrow.
    m_state->selectMode = false;
    Grab();
    EXPECT_EQ(m_view->cursor().shape(), Qt::PointingHandCursor);
    m_state->leftDown = false;

    auto* label = m_view->findChild<QLabel*>("mousePoint");
    ASSERT_TRUE(label);
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -5, 12345);
    // Worked values for the corner (-5, 12345): column 100 gives -5 + 100000 = 99995, shown as
    // 100.0, and row 0 gives 12345 + 300000 = 312345, shown as 312.3. At column 0 the -5 rounds to
    // -0.0 and keeps its sign.
    const struct {
        QPoint at;
        const char* text;
    } reads[] = {{{0, 300}, "坐标：(-0.0,12.3) 单位nm"}, {{100, 0}, "坐标：(100.0,312.3) 单位nm"}, {{400, 150}, "坐标：(400.0,162.3) 单位nm"}};
    m_state->showMousePoint = true;
    for (const auto& r : reads) {
        m_state->currentPoint = r.at;
        Grab();
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text().toStdString(), r.text);
    }
    m_state->showMousePoint = false;
    Grab();
    EXPECT_FALSE(label->isVisible());
}

// Counts pixels dark in all channels, with a loose limit because smoothed glyph edges are not pure
// black. QRect's right and bottom are inclusive, so a rectangle at 12 of width 200 ends at column
// 211.
int DarkIn(const QImage& img, QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.red() < 100 && c.green() < 100 && c.blue() < 100 ? 1 : 0;
        }
    return n;
}
// The same for red text; the limits let in glyph edges that are blended with the white background.
int RedIn(const QImage& img, QRect r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.red() > 150 && c.green() < 120 && c.blue() < 120 ? 1 : 0;
        }
    return n;
}

TEST_F(ShapeDrawTest, Texts) {
    Plain();
    // Timing lines: left edge at 0.02 of the width before NDC -0.9, tops at rows of y 0.9 .. 0.6.
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -1000 * K, -1000 * K);
    // NDC -0.9 is column 20, and 0.02 of 400 px is 8, so the text starts at column 12. NDC y 0.9
    // and 0.6 are rows 15 and 60. The area is first shown to be empty, so later dark pixels must
    // come from the text.
    QImage img = Grab();
    EXPECT_EQ(DarkIn(img, QRect(12, 15, 200, 60)), 0);
    m_state->showTime = true;
    img = Grab();
    // Each strip is 10 rows high and starts 2 below its line's top, so neighbouring lines, 15 rows
    // apart, cannot fill in for each other.
    for (int top : {15, 30, 45, 60}) EXPECT_GT(DarkIn(img, QRect(12, top + 2, 120, 10)), 5) << top;
    EXPECT_EQ(DarkIn(img, QRect(0, 0, 11, 300)), 0);  // nothing left of the lines
    m_state->showTime = false;

    // Ids at the first vertex (below-right of it); none for the half-pixel shape.
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
    img = Grab();
    // The ring's first vertex (20, 20) is at column 20, row 280. The rectangle starts below that
    // edge and stays empty until ids are shown.
    EXPECT_EQ(DarkIn(img, QRect(12, 283, 40, 15)), 0);
    m_state->showId = true;
    img = Grab();
    EXPECT_GT(DarkIn(img, QRect(12, 283, 40, 15)), 3);
    // The half-pixel triangle's corner is at column 200, row 250, so this is where its id would
    // appear.
    EXPECT_EQ(DarkIn(img, QRect(205, 253, 40, 14)), 0);
    m_state->showId = false;

    // The legend's arrows and label near the lower-left corner; the red origin label.
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -1000 * K, -1000 * K);
    m_state->showLegend = true;
    img = Grab();
    EXPECT_TRUE(NearPixel(img, 60, 285, 0, 0, 0, 60));   // X arrow
    EXPECT_TRUE(NearPixel(img, 10, 250, 0, 0, 0, 60));   // Y arrow
    EXPECT_GT(DarkIn(img, QRect(40, 287, 110, 12)), 5);  // "100 nm"
    m_state->showLegend = false;
    m_state->showCoord = true;
    m_state->transform = ShapeViewTransform(400 * K, 300 * K, -100 * K, -100 * K);
    img = Grab();
    // The origin is at column 100, row 200; the rectangle starts at row 202 so that the X arrow's
    // shaft is not counted as text.
    EXPECT_GT(RedIn(img, QRect(95, 202, 70, 14)), 5);
}

TEST_F(ShapeDrawTest, UnusableSourceOrContext) {
    // A project whose table file is not a database: background, grid and axes only.
    m_dir.writeFile("db/junk.db", "not a database");
    MultilayersDesc broken;
    broken.mType = MultilayersTypeOrg;
    broken.AddLayer(1, "junk", "t");
    Multilayers junk(broken);
    junk.BuildPaintIndex();
    // Fatal on purpose: the drawing checks below mean nothing if the project did not end up in
    // this state.
    ASSERT_EQ(junk.GetState(), 5);
    ShapeViewState state(&junk, &junk.Description(), "junk", "t");
    state.transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
    ShapeDrawGLDialog view(&junk, &state);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QImage img = view.grabFramebuffer();
    EXPECT_TRUE(NearPixel(img, 100, 150, 128, 128, 128));
    EXPECT_TRUE(Near(img.pixelColor(110, 157), 255, 255, 255));

    // A core-profile context has no fixed-function calls: nothing drawn, one log line.
    ShapeDrawGLDialog core(m_project.get(), m_state.get());
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    // The format must be set before show(), because the widget creates its context from it then.
    core.setFormat(format);
    // Capturing starts before the window is shown, since the first paint may already write the log
    // line.
    testing::internal::CaptureStdout();
    core.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&core));
    // Two more paints, so that a message written on each paint would be counted more than once.
    core.grabFramebuffer();
    core.grabFramebuffer();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(core.canDraw());
    // The paint handler did run, so the missing drawing is a decision of the view and not a lack
    // of paint events.
    EXPECT_GE(core.paintCount(), 1);
    size_t lines = 0;
    for (size_t at = log.find("nothing is drawn"); at != std::string::npos; at = log.find("nothing is drawn", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// A project whose paint walk sees repaint requests arrive (as from events during a paint).
class RequestingSource : public ZRGeomSegPaintApdaptInterface {
public:
    // The state is taken as a reference to a pointer because the two need each other: the state's
    // constructor wants the source, so the pointer is filled in only afterwards.
    RequestingSource(Multilayers& p, ShapeViewState*& s) : project(p), state(s) {}
    std::set<ShapeKey> GetIntersectShapes(const WorldRect& r) override { return project.GetIntersectShapes(r); }
    std::set<ShapeKey> GetContainShapes(const WorldRect& r) override { return project.GetContainShapes(r); }
    ZRShapeInterface* GetShapeById(const ShapeKey& k) override { return project.GetShapeById(k); }
    void BuildPaintIndex() override { project.BuildPaintIndex(); }
    void SetViewRegion(const WorldRect& r) override { project.SetViewRegion(r); }
    // The one call that does more than forward. It is made at the start of a paint's walk over the
    // shapes, so the requests reach the gate while that paint is running.
    ZRShapeInterface* FirstPaintShape() override {
        // The results are dropped and update() is not called, so a further paint can come only
        // from the view acting on what the gate recorded.
        for (int i = 0; i < requests; ++i) state->repaintGate.request();
        // Cleared so that the follow-up paint makes no requests; otherwise each paint would ask
        // for another.
        requests = 0;
        return project.FirstPaintShape();
    }
    ZRShapeInterface* NextPaintShape() override { return project.NextPaintShape(); }
    int64_t GetShapeCount() override { return project.GetShapeCount(); }
    int64_t GetShapeCountInRegion(const WorldRect& r) override { return project.GetShapeCountInRegion(r); }
    void GetBoundingBox(WorldRect& out) override { project.GetBoundingBox(out); }
    int GetState() override { return project.GetState(); }
    void SetShapeDose(const ShapeKey& k, double d) override { project.SetShapeDose(k, d); }
    Multilayers& project;
    ShapeViewState*& state;
    int requests = 0;
};

TEST_F(ShapeDrawTest, RequestsDuringAPaintGiveOneMorePaint) {
    ShapeViewState* statePtr = nullptr;
    // statePtr is still null here and must be set before a paint runs with requests above 0.
    RequestingSource source(*m_project, statePtr);
    ShapeViewState state(&source, &m_project->Description(), "chip", "Orig");
    statePtr = &state;
    ShapeDrawGLDialog view(&source, &state);
    QObject::connect(&view, &ShapeDrawGLDialog::tryToUpdate, &view, [&] {
        if (state.repaintGate.request()) view.update();
    });
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.grabFramebuffer();
    // Showing and grabbing can leave paints queued; one of them arriving after the count is read
    // would look like an extra repaint.
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the paints after showing did not settle";
    const int before = view.paintCount();
    // The gate must be idle, or the request below would be merged into an earlier one and start no
    // paint.
    ASSERT_EQ(state.repaintGate.state(), 0);
    source.requests = 3;
    if (state.repaintGate.request()) view.update();
    // Waits for at least two paints, not exactly two, so that a surplus paint is reported by the
    // exact comparison below and not as a timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.paintCount() >= before + 2; }, 20000))
        << "waited for the paint and the one more it asked for; paints: " << view.paintCount() - before;
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the repaints did not settle";  // room for a paint too many
    // One paint for the request made here and one for the three made during it, which are merged.
    EXPECT_EQ(view.paintCount(), before + 2);
    EXPECT_EQ(state.repaintGate.state(), 0);
}

TEST(PaintCollectorTest, SmallShapesCollapse) {
    ShapeViewState state(nullptr, nullptr, "db", "base");
    state.transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
    // The view maps 400 * K by 300 * K units to 400 x 300 px, so one pixel is 1000 units. No
    // project is needed, as the shapes are handed in directly.
    PaintSmallShapeCollector c(nullptr, &state, 400, 300);
    ZRPolygon a({{10 * K, 10 * K}, {10 * K + 500, 10 * K}, {10 * K + 500, 10 * K + 500}, {10 * K, 10 * K}}, 1);
    ZRPolygon b({{10 * K, 10 * K}, {10 * K + 900, 10 * K}, {10 * K, 10 * K + 900}, {10 * K, 10 * K}}, 1);
    ZRPolygon big({{10 * K, 10 * K}, {12 * K, 10 * K}, {12 * K, 12 * K}, {10 * K, 10 * K}}, 1);
    ZRPoint point({10 * K, 10 * K}, 1);
    // The bounds are set by hand to match the vertices. The extents are 500 and 900 units for a
    // and b, below one pixel, and 2000 for big, which is two.
    a.SetBounds(10 * K, 10 * K, 10 * K + 500, 10 * K + 500);
    b.SetBounds(10 * K, 10 * K, 10 * K + 900, 10 * K + 900);
    big.SetBounds(10 * K, 10 * K, 12 * K, 12 * K);
    point.SetBounds(10 * K, 10 * K, 10 * K, 10 * K);
    EXPECT_TRUE(c.TryAdd(&a));
    // True means the shape has been dealt with, not that a new entry was stored: b starts in the
    // same pixel as a and adds nothing.
    EXPECT_TRUE(c.TryAdd(&b));
    EXPECT_FALSE(c.TryAdd(&big));
    // A point has no extent at all, yet it is refused, so the caller has to draw it itself.
    EXPECT_FALSE(c.TryAdd(&point));
    // One key with one entry remains for the two accepted polygons.
    ASSERT_EQ(c.points().size(), 1u);
    EXPECT_EQ(c.points().begin()->second.size(), 1u);
}

TEST(TriangulateTest, RingsHolesAndBadInput) {
    // A square with a square hole: 8 triangles covering 16 - 4 units.
    const Triangulation t = Triangulate({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}});
    // Sums half the absolute cross product of each index triple, so the winding of a triangle does
    // not matter. A filled hole would give 16 instead of 12.
    double area = 0;
    for (size_t i = 0; i + 2 < t.indices.size(); i += 3) {
        const auto& p = t.points[t.indices[i]];
        const auto& q = t.points[t.indices[i + 1]];
        const auto& r = t.points[t.indices[i + 2]];
        area += std::abs((q[0] - p[0]) * (r[1] - p[1]) - (r[0] - p[0]) * (q[1] - p[1])) / 2;
    }
    EXPECT_NEAR(area, 12.0, 1e-9);
    // Four outer and four hole corners: clean rings get no added points.
    EXPECT_EQ(t.points.size(), 8u);
    // A bow tie crosses itself: filled as two triangles through an added crossing point.
    const Triangulation bow = Triangulate({{{0, 0}, {2, 2}, {2, 0}, {0, 2}}});
    // The edges (0, 0)-(2, 2) and (2, 0)-(0, 2) meet at (1, 1), which joins the four corners as
    // the fifth point. Two triangles need at least six indices.
    EXPECT_GE(bow.indices.size(), 6u);
    EXPECT_EQ(bow.points.size(), 5u);
    // Indices refer to the returned points, which can outnumber the input, so callers must not use
    // them on their own ring.
    for (uint32_t i : bow.indices) EXPECT_LT(i, bow.points.size());
    // Two points make no ring, and neither this nor an empty list may fail: the result simply has
    // no triangles.
    EXPECT_TRUE(Triangulate({{{0, 0}, {1, 1}}}).indices.empty());
    EXPECT_TRUE(Triangulate({{{0, 0}, {1, 1}, {2, 2}, {3, 3}}}).indices.empty());  // no area
    EXPECT_TRUE(Triangulate({}).indices.empty());
}

}  // namespace
