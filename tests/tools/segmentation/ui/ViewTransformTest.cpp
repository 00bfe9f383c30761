// The shape view's transform, grid, zoom and repaint gate, and the property records.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <cmath>
#include <optional>

#include "PropertyData.h"
#include "SegUiTestApp.h"
#include "ShapeViewState.h"

namespace {

// The major step is a quarter of the view width, cut down to a round number and at least 1000:
// 100000000 / 4 = 25000000 becomes 20000000. The minor step is a fifth of the major one.
TEST(ViewTransformTest, GridStepLabelAndFirstLine) {
    struct Case {
        uint64_t width;
        int64_t left;
        bool workArea;  // grid anchored at 5000000 instead of 0
        uint64_t major, minor;
        const char* label;
        int64_t firstLine;  // world X of the first major line at or right of the left edge
    };
    // The first line is the grid origin plus a whole number of major steps. With the left edge at
    // -30000000 that is -20000000 for origin 0, and 5000000 - 20000000 = -15000000 for the work
    // area.
    const Case cases[] = {
        {1000, 0, false, 1000, 200, "1000 pm ", 0},
        {4000, 0, false, 1000, 200, "1000 pm ", 0},
        {6000, 0, false, 1000, 200, "1000 pm ", 0},  // 1500 cut down
        {40000, 0, false, 10000, 2000, "10 nm ", 0},
        {100000000, 0, false, 20000000, 4000000, "20 um ", 0},
        {100000000, 10000000, false, 20000000, 4000000, "20 um ", 20000000},
        {100000000, -30000000, false, 20000000, 4000000, "20 um ", -20000000},
        {100000000, 0, true, 20000000, 4000000, "20 um ", 5000000},
        {100000000, 30000000, true, 20000000, 4000000, "20 um ", 45000000},
        {100000000, -30000000, true, 20000000, 4000000, "20 um ", -15000000},
        {8000000000, 0, false, 2000000000, 400000000, "2 mm ", 0},
        {8000000000000, 0, false, 2000000000000, 400000000000, "2 m ", 0},
        {40000000000000, 0, false, 10000000000000, 2000000000000, "10 m ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " left " << c.left << " work area " << c.workArea);
        // The null project and description are enough here, since the grid needs just the
        // transform and the work area fields.
        ShapeViewState state(nullptr, nullptr, "db", "base");
        state.useWorkArea = c.workArea;
        // The start is set in all cases, so those without a work area also show that the grid
        // origin then ignores it.
        state.MainFieldStartX = 5000000;
        state.MainFieldStartY = 5000000;
        ShapeViewTransform& t = state.transform;
        t.width = c.width;
        t.height = c.width / 2;
        t.left = c.left;
        // The bottom equals the left edge, so one expected first line serves both axes.
        t.bottom = c.left;
        EXPECT_EQ(t.majorStep(), c.major);
        EXPECT_EQ(t.minorStep(), c.minor);
        EXPECT_EQ(t.scaleLabel().toStdString(), c.label);
        // Offsets are NDC lengths from the left or bottom edge, which lies at -1; adding the
        // offset to -1 and mapping back gives the world position of the line.
        const double ox = t.majorOffsetX(state.gridOriginX());
        EXPECT_GE(ox, 0.0);
        EXPECT_NEAR(static_cast<double>(t.toWorldX(-1.0 + ox)), static_cast<double>(c.firstLine), 1.0);
        // Y keeps the step from the width (square cells) but measures against the height.
        const double oy = t.majorOffsetY(state.gridOriginY());
        EXPECT_NEAR(static_cast<double>(t.toWorldY(-1.0 + oy)), static_cast<double>(c.firstLine), 1.0);
        const double minor = t.minorOffsetX(state.gridOriginX());
        // The first minor line lies less than one minor step from the edge, and a whole number of
        // minor steps from the grid origin.
        EXPECT_LT(minor, t.lengthToNdcX(static_cast<double>(c.minor)) + 1e-12);
        EXPECT_NEAR(std::remainder(static_cast<double>(t.toWorldX(-1.0 + minor) - state.gridOriginX()), static_cast<double>(c.minor)), 0.0, 1.0);
    }
    ShapeViewTransform t(100000000, 100000000, 10000000, 0);
    // The next line, at 20000000, is 10000000 from the left edge, a tenth of the width; NDC spans
    // 2 across the view, hence 0.2.
    EXPECT_NEAR(t.majorOffsetX(0), 0.2, 1e-12);
}

TEST(ViewTransformTest, ZoomAndRectangles) {
    // Zoom in: the 1000 floor holds the height.
    ShapeViewTransform in(4000, 1050, 0, 0);
    // One notch divides by 1.1: the width becomes 3636, while the height would become 954 and is
    // raised to 1000, so the aspect changes at the floor.
    in.zoomIn(1, 2000, 525);
    EXPECT_EQ(in.width, 3636u);
    EXPECT_EQ(in.height, 1000u);

    // Zoom out past 100 m leaves everything.
    ShapeViewTransform big(190000000000000, 95000000000000, 123, -456);
    // One notch would take the height from 95 m to 95 / 0.9 = 105.6 m. The whole step is refused
    // rather than cut short, so the corner stays too.
    big.zoomOut(-1, 0, 0);
    EXPECT_EQ(big.width, 190000000000000u);
    EXPECT_EQ(big.height, 95000000000000u);
    EXPECT_EQ(big.left, 123);
    EXPECT_EQ(big.bottom, -456);

    // Ten or more notches in one event: the factor stays 0.1, the view grows tenfold around the anchor.
    for (double notches : {-9.0, -10.0, -100.0, -1e9}) {
        ShapeViewTransform out(4000, 2000, 1000, 1000);
        out.zoomOut(notches, 2000, 2000);
        EXPECT_EQ(out.width, 40000u) << notches;
        EXPECT_EQ(out.height, 20000u) << notches;
        EXPECT_EQ(out.left, 2000 - 10000) << notches;
        EXPECT_EQ(out.bottom, 2000 - 10000) << notches;
    }

    // The anchor keeps its place.
    ShapeViewTransform anchored(1000000, 500000, -300000, 700000);
    const double u = anchored.toNdcX(-100000), v = anchored.toNdcY(800000);
    anchored.zoomIn(2, -100000, 800000);
    // After the zoom one world unit is about 2.4e-6 NDC in x and 4.8e-6 in y, so the tolerance
    // allows for a corner rounded to whole units.
    EXPECT_NEAR(anchored.toNdcX(-100000), u, 1e-5);
    EXPECT_NEAR(anchored.toNdcY(800000), v, 1e-5);

    // Rectangles from pixels: the same either way, empty for equal points.
    ShapeViewTransform r(100000000, 50000000, 0, 0);
    const WorldRect a = r.rectFromPixels({50, 450}, {350, 250}, 1000, 500);
    const WorldRect b = r.rectFromPixels({350, 250}, {50, 450}, 1000, 500);
    // Pixel 50 of 1000 is NDC -0.9, which lands a hair below 5000000.
    EXPECT_NEAR(a.minX, 5000000, 1);
    EXPECT_NEAR(a.maxX, 35000000, 1);
    EXPECT_NEAR(a.minY, 5000000, 1);
    EXPECT_NEAR(a.maxY, 25000000, 1);
    EXPECT_TRUE(a.minX == b.minX && a.minY == b.minY && a.maxX == b.maxX && a.maxY == b.maxY);
    // Equal points give an empty rectangle at their place: pixel 70 is 7000000, and pixel 80 from
    // the top is (500 - 80) * 100000 = 42000000.
    const WorldRect e = r.rectFromPixels({70, 80}, {70, 80}, 1000, 500);
    EXPECT_EQ(e.minX, e.maxX);
    EXPECT_EQ(e.minY, e.maxY);
    EXPECT_NEAR(e.minX, 7000000, 1);
    EXPECT_NEAR(e.minY, 42000000, 1);
}

// A widget can have no size before its layout; a division by that size would put infinities into
// the transform, so such calls keep the height and the conversions stay finite.
TEST(ViewTransformTest, ZeroSizeWidgetLeavesTheTransform) {
    ShapeViewTransform t(100000000, 50000000, 3, 4);
    t.fitHeightToAspect(0, 300);
    t.fitHeightToAspect(400, 0);
    EXPECT_EQ(t.height, 50000000u);
    for (double v : {pixelToNdcX(10, 0), pixelToNdcY(10, 0), pixelsToNdc(10, 0), pixelsToNdc(10, -5)})
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(t.ndcLengthToWorldX(pixelsToNdc(100, 0)), 0);
    // The width is the fixed side: 100000000 * 300 / 400 = 75000000.
    t.fitHeightToAspect(400, 300);
    EXPECT_EQ(t.height, 75000000u);
    EXPECT_EQ(ndcToPixelX(pixelToNdcX(123, 400), 400), 123);
    EXPECT_EQ(ndcToPixelY(pixelToNdcY(77, 300), 300), 77);
}

// Ctrl swaps the two modes while it is held, so the magnifier is active exactly when selectMode
// and ctrlDown are equal.
TEST(ViewTransformTest, MagnifierModeAndRepaintGate) {
    ShapeViewState state(nullptr, nullptr, "db", "base");
    const struct {
        bool selectMode, ctrl, magnifier;
    } modes[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, false}};
    for (const auto& m : modes) {
        state.selectMode = m.selectMode;
        state.ctrlDown = m.ctrl;
        EXPECT_EQ(state.isMagnifierActive(), m.magnifier) << m.selectMode << m.ctrl;
    }

    // A true result tells the caller to act: from request, to schedule a paint; from endPaint, to
    // ask for one more. The states seen here are 0 idle, 1 requested, 2 painting, 3 requested
    // again while painting, and 4 waiting for that extra request.
    RepaintGate& g = state.repaintGate;
    EXPECT_EQ(g.state(), 0);
    EXPECT_TRUE(g.request());
    EXPECT_FALSE(g.request());  // already requested
    EXPECT_EQ(g.state(), 1);
    g.beginPaint();
    EXPECT_FALSE(g.endPaint());
    EXPECT_EQ(g.state(), 0);
    // A request during a paint: one more paint.
    EXPECT_TRUE(g.request());
    g.beginPaint();
    // The request is only noted, since a paint is already running; further ones merge into the
    // same note, and endPaint reports it once.
    EXPECT_FALSE(g.request());
    EXPECT_EQ(g.state(), 3);
    EXPECT_FALSE(g.request());
    EXPECT_EQ(g.state(), 3);
    EXPECT_TRUE(g.endPaint());
    EXPECT_EQ(g.state(), 4);
    EXPECT_TRUE(g.request());
    EXPECT_EQ(g.state(), 1);
    g.beginPaint();
    EXPECT_EQ(g.state(), 2);
}

// A sender for the queued connections below. Q_OBJECT in a source file needs the moc output
// included at the end of that file, or the signals have no definition.
class Relay : public QObject {
    Q_OBJECT
signals:
    void layer(Layer value);
    void properties(BasePropertyData value);
};

TEST(PropertyRecordTest, QueuedConnectionsCarryEveryField) {
    EnsureSegUiApp();
    // A queued connection copies its arguments through Qt's meta-type system, so the types are
    // registered before anything is connected or emitted.
    RegisterPropertyTypes();

    // Without a view the record holds defaults, and hasView is the field that tells them from real
    // values.
    const BasePropertyData none = PropertyDataOf(nullptr);
    EXPECT_FALSE(none.hasView);
    EXPECT_FALSE(none.useWorkArea);
    EXPECT_EQ(none.MainFieldHeight, 100000000);
    EXPECT_EQ(none.MainFieldWidth, 100000000);
    EXPECT_EQ(none.viewWidth, 100000000);
    EXPECT_EQ(none.viewHeight, 100000000);
    EXPECT_EQ(none.MainFieldStartX + none.MainFieldStartY + none.viewX + none.viewY, 0);
    EXPECT_TRUE(none.selectMode && none.showCoord && none.showLegend && none.showGrid);
    EXPECT_FALSE(none.showMousePoint || none.showId || none.showTime);

    ShapeViewState state(nullptr, nullptr, "db", "base");
    // The numbers all differ, so two fields swapped on the way into the record would not go
    // unnoticed.
    state.useWorkArea = true;
    state.MainFieldHeight = 11;
    state.MainFieldWidth = 12;
    state.MainFieldStartX = -13;
    state.MainFieldStartY = 14;
    state.transform = ShapeViewTransform(15, 16, -17, 18);
    state.selectMode = false;
    state.showCoord = false;
    state.showMousePoint = true;
    state.showTime = true;
    const BasePropertyData sent = PropertyDataOf(&state);
    EXPECT_TRUE(sent.hasView);
    EXPECT_EQ(sent.viewWidth, 15);
    EXPECT_EQ(sent.viewY, 18);
    const Layer layer{"Layer_7", false, true, QColor::fromRgbF(0.25f, 0.5f, 1.0f)};

    Relay relay;
    QObject receiver;
    std::optional<BasePropertyData> gotProperties;
    std::optional<Layer> gotLayer;
    QObject::connect(&relay, &Relay::properties, &receiver, [&](BasePropertyData d) { gotProperties = d; },
                     Qt::QueuedConnection);
    QObject::connect(&relay, &Relay::layer, &receiver, [&](Layer l) { gotLayer = l; }, Qt::QueuedConnection);
    emit relay.properties(sent);
    emit relay.layer(layer);
    EXPECT_FALSE(gotProperties || gotLayer);  // queued, not called directly
    // Delivers the queued calls; until then both optionals are empty, which proves that the
    // lambdas did not run inside emit.
    QCoreApplication::processEvents();
    ASSERT_TRUE(gotProperties && gotLayer);
    EXPECT_EQ(*gotProperties, sent);
    EXPECT_EQ(gotLayer->name, "Layer_7");
    EXPECT_FALSE(gotLayer->visible);
    EXPECT_TRUE(gotLayer->editable);
    EXPECT_EQ(gotLayer->color, layer.color);
}

}  // namespace

#include "ViewTransformTest.moc"
