/*
 * Checks the two-way mapping between window pixels and world coordinates, and the view state
 * (centre, scale and history) that drives it. The scale is world units per pixel and world y grows
 * upward while pixel y grows downward, so a larger scale shows more of the world. Conversions only
 * read the view; fitting, zooming, panning and going back change it. Bad input is expected to be
 * refused with the view and the caller's outputs left as they were.
 */
#include "editor/CoordinateTrans.h"
#include "kernel/entity/EntityTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Travine;

namespace {

const SurfaceRect kWindow{0, 0, 800, 600};
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// GoogleTest builds a new fixture for each test, so every test begins at centre (0, 0), scale 100
// and an empty history. The surface is only 1x1 because the expected pixels follow from the
// rectangle passed in.
class CoordinateTransTest : public ::testing::Test {
protected:
    DrawSurface dc{1, 1};
    CCoordinateTrans trans;
};

TEST_F(CoordinateTransTest, ConvertsBothWaysWithTruncation)
{
    struct Pixel {
        SurfaceRect rect;
        int x, y;
        double wx, wy;
    } toWorld[] = {
        {kWindow, 400, 300, 0, 0},
        {kWindow, 401, 299, 100, 100},
        {{0, 0, 101, 101}, 50, 50, 0, 0},  // odd width: centre pixel 50
        {{0, 0, 101, 101}, 51, 49, 100, 100},
    };
    for (const Pixel& c : toWorld) {
        // Neither start value matches an expected result, so a call that returned true without
        // writing its outputs would fail.
        double wx = 1, wy = 1;
        ASSERT_TRUE(trans.TransScToWc(&dc, c.rect, c.x, c.y, wx, wy));
        EXPECT_DOUBLE_EQ(wx, c.wx) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(wy, c.wy) << c.x << "," << c.y;
    }
    // At scale 100, world x 250 is 2.5 pixels right of centre 400, giving 402.5. World y -250 lies
    // 2.5 pixels below centre 300, giving 302.5.
    struct World {
        double wx, wy;
        int x, y;
    } toPixel[] = {
        {0, 0, 400, 300},
        {250, -250, 402, 302},  // 402.5 and 302.5 truncated
        {-250, 250, 397, 297},  // 397.5 and 297.5 truncated toward zero
    };
    for (const World& c : toPixel) {
        int x = 0, y = 0;
        ASSERT_TRUE(trans.TransWcToSc(&dc, kWindow, c.wx, c.wy, x, y));
        EXPECT_EQ(x, c.x) << c.wx;
        EXPECT_EQ(y, c.y) << c.wy;
    }
}

TEST_F(CoordinateTransTest, FarAndNonFinitePointsAreClampedOrRefused)
{
    // With so small a scale, 1e12 world units become 1e18 pixels, far outside int. Finite results
    // like this are clamped to 2^30 in either direction and still count as success.
    ASSERT_TRUE(trans.SetView(0, 0, 1e-6));
    int x = 7, y = 8;
    ASSERT_TRUE(trans.TransWcToSc(&dc, kWindow, 1e12, -1e12, x, y));
    EXPECT_EQ(x, 1 << 30);
    EXPECT_EQ(y, 1 << 30);
    ASSERT_TRUE(trans.TransWcToSc(&dc, kWindow, -1e300, 1e300, x, y));
    EXPECT_EQ(x, -(1 << 30));
    EXPECT_EQ(y, -(1 << 30));
    for (double bad : {kNaN, kInf, -kInf}) {
        // Distinct markers show that a refusal writes neither output, even when just one
        // coordinate is bad.
        x = 7, y = 8;
        EXPECT_FALSE(trans.TransWcToSc(&dc, kWindow, bad, 0, x, y));
        EXPECT_FALSE(trans.TransWcToSc(&dc, kWindow, 0, bad, x, y));
        EXPECT_EQ(x, 7);
        EXPECT_EQ(y, 8);
    }
}

TEST_F(CoordinateTransTest, FitsAWorldRectangleByItsTighterDirection)
{
    SurfaceRect rect = kWindow;
    trans.UpdateParamByWnd(&dc, rect, 8000, 3000, 0, 0);  // corner order does not matter
    EXPECT_DOUBLE_EQ(trans.GetCenterX(), 4000);
    EXPECT_DOUBLE_EQ(trans.GetCenterY(), 1500);
    // Width needs 8000 / 800 = 10 units per pixel and height 3000 / 600 = 5. The larger value
    // wins, since 5 would cut off half the width.
    EXPECT_DOUBLE_EQ(trans.GetScale(), 10);
    // A line of zero height still fits by its width.
    trans.UpdateParamByWnd(&dc, rect, 0, 5, 1600, 5);
    EXPECT_DOUBLE_EQ(trans.GetScale(), 2);
}

TEST_F(CoordinateTransTest, RefusedFitsAndZoomsKeepTheView)
{
    ASSERT_TRUE(trans.SetView(10, 20, 30));
    struct Fit {
        const char* name;
        SurfaceRect rect;
        double x1, y1, x2, y2;
    } fits[] = {
        {"zero-width window", {0, 0, 0, 600}, 0, 0, 100, 100},
        {"zero-height window", {0, 0, 800, 0}, 0, 0, 100, 100},
        {"inverted window", {0, 0, -800, 600}, 0, 0, 100, 100},
        {"coincident corners", kWindow, 50, 50, 50, 50},
        {"infinite corner", kWindow, 0, 0, kInf, 10},
        {"NaN corner", kWindow, kNaN, 0, 10, 10},
        {"overflowing extent", kWindow, -1.7e308, 0, 1.7e308, 10},
    };
    for (const Fit& f : fits) {
        SurfaceRect rect = f.rect;
        trans.UpdateParamByWnd(&dc, rect, f.x1, f.y1, f.x2, f.y2);
        EXPECT_EQ(trans.GetCenterX(), 10) << f.name;
        EXPECT_EQ(trans.GetCenterY(), 20) << f.name;
        EXPECT_EQ(trans.GetScale(), 30) << f.name;
    }
    struct ZoomCase {
        uint16_t type;
        // Type 1 divides the scale by the factor and type 2 multiplies it. Other types, a factor
        // of 1 and factors that are not usable must leave the scale at exactly 30.
        double factor;
    } zooms[] = {{1, 1.0}, {2, 1.0}, {3, 0.5}, {0, 0.5}, {1, 1e-6}, {2, 0.0}, {1, kNaN}, {2, -0.5}, {1, kInf}};
    for (const ZoomCase& z : zooms) {
        trans.Zoom(z.type, z.factor);
        EXPECT_EQ(trans.GetScale(), 30) << z.type << " " << z.factor;
    }
    // Zooming out until the scale overflows stops at the last finite scale.
    ASSERT_TRUE(trans.SetView(0, 0, 1e305));
    // 1e305 / 1e-5 would be 1e310, which is infinite as a double.
    trans.Zoom(1, 1e-5);
    EXPECT_EQ(trans.GetScale(), 1e305);
    ASSERT_TRUE(trans.SetView(0, 0, 1e-320));
    // The product, 2e-326, is below the smallest positive double and would round to zero, a scale
    // that SetView refuses too.
    trans.Zoom(2, 2e-6);
    EXPECT_GT(trans.GetScale(), 0.0);
    EXPECT_FALSE(trans.SetView(0, 0, 0));
    EXPECT_FALSE(trans.SetView(kNaN, 0, 1));
}

TEST_F(CoordinateTransTest, ZoomOutThenInRestoresTheScale)
{
    trans.Zoom(1, 0.854);
    EXPECT_NEAR(trans.GetScale(), 100 / 0.854, 1e-9);
    trans.Zoom(2, 0.854);
    EXPECT_NEAR(trans.GetScale(), 100, 1e-12);
    EXPECT_EQ(trans.GetCenterX(), 0);
}

TEST_F(CoordinateTransTest, PanAndMoveByShiftTheCentre)
{
    trans.Pan(5, -7);
    EXPECT_EQ(trans.GetCenterX(), 5);
    EXPECT_EQ(trans.GetCenterY(), -7);
    // After MoveBy(from, to), `from` shows where `to` showed.
    int x0, y0, x1, y1;
    ASSERT_TRUE(trans.TransWcToSc(&dc, kWindow, 1000, 2000, x0, y0));
    // The centre moves by from minus to, here (2000, -1500), going from (5, -7) to (2005, -1507).
    // Both points are then 995 right of and 2007 above their centre, so they truncate to the same
    // pixel.
    trans.MoveBy(3000, 500, 1000, 2000);
    ASSERT_TRUE(trans.TransWcToSc(&dc, kWindow, 3000, 500, x1, y1));
    EXPECT_EQ(x0, x1);
    EXPECT_EQ(y0, y1);
}

TEST_F(CoordinateTransTest, HistoryKeepsNineViewsAndGoesBackToTheFirstKept)
{
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(trans.SetView(i, 0, i * 10.0));
        trans.SaveViewHistory();
    }
    EXPECT_EQ(trans.GetHistoryCount(), 9u);
    // The newest entry is at the front and the oldest at the back.
    EXPECT_EQ(trans.GetHistory().back().CenterX, 2);  // the first save is gone
    // The newest entry, 10, is the view already on screen, so going back drops it and restores the
    // one before.
    trans.GoBack();
    EXPECT_EQ(trans.GetCenterX(), 9);  // the ninth save
    EXPECT_EQ(trans.GetScale(), 90);
    // Starts at 1 to count the call above. Nine entries allow eight steps, because the last one
    // stays as the current view.
    int steps = 1;
    while (trans.CanGoBack()) {
        trans.GoBack();
        ++steps;
    }
    EXPECT_EQ(steps, 8);
    EXPECT_EQ(trans.GetCenterX(), 2);
    EXPECT_EQ(trans.GetHistoryCount(), 1u);
    trans.GoBack();  // one entry: nothing happens
    EXPECT_EQ(trans.GetCenterX(), 2);

    CCoordinateTrans fresh;
    fresh.GoBack();  // no entry
    EXPECT_EQ(fresh.GetScale(), 100);
    EXPECT_FALSE(fresh.CanGoBack());
    trans.Reset();
    EXPECT_EQ(trans.GetHistoryCount(), 0u);
    EXPECT_EQ(trans.GetScale(), 100);
}

TEST_F(CoordinateTransTest, NullSurfaceIsRefusedWithOutputsAndViewUntouched)
{
    travine::test::LogCapture log;
    double wx = 1, wy = 2;
    int x = 3, y = 4;
    EXPECT_FALSE(trans.TransScToWc(nullptr, kWindow, 1, 1, wx, wy));
    EXPECT_FALSE(trans.TransWcToSc(nullptr, kWindow, 1, 1, x, y));
    SurfaceRect rect = kWindow;
    trans.UpdateParamByWnd(nullptr, rect, 0, 0, 8000, 3000);
    EXPECT_EQ(wx, 1);
    EXPECT_EQ(wy, 2);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, 4);
    EXPECT_EQ(trans.GetScale(), 100);
    EXPECT_EQ(trans.GetCenterX(), 0);
    EXPECT_EQ(log.Count("CCoordinateTrans::TransScToWc HDC == nullptr!"), 1u);
    EXPECT_EQ(log.Count("CCoordinateTrans::TransWcToSc HDC == nullptr!"), 1u);
    EXPECT_EQ(log.Count("CCoordinateTrans::UpdateParamByWnd HDC == nullptr!"), 1u);
}

}  // namespace
