// Painters, instance drawing, field grid and legends, checked on the pixels they leave.
#include "EditorTestSupport.h"
#include "entity/CellInstanceMath.h"

#include "editor/DrawField.h"
#include "editor/DrawLegend.h"
#include "editor/InstanceDraw.h"
#include "editor/PaintBatch.h"

#include <cmath>
#include <filesystem>
#include <numbers>

using namespace Travine;
using namespace travine::test;

namespace {

constexpr double kPi = std::numbers::pi;

// Layer 0 with the built-in settings: red fill at alpha 128 over white.
constexpr uint32_t kLayer0OverWhite = 0xffff7f7f;

bool IsRed(uint32_t p) { return p == kRed; }
bool NotWhite(uint32_t p) { return p != kWhite; }

// The surface starts as 200 x 200 pixels at scale 1 with world (0, 0) at pixel (100, 100). At
// takes world coordinates with y upwards, whereas PixelAt and QRect take pixels with y downwards.
class EntityPaintersTest : public DrawingFixture {};

TEST_F(EntityPaintersTest, LayerZeroFillsHalfTransparentRedOverWhite)
{
    STRUCT_RECTANGLE r(STRUCT_POINT2D(-40, 40), STRUCT_POINT2D(40, -40), 0);
    Paint(r);
    EXPECT_TRUE(Near(At(0, 0), kLayer0OverWhite)) << std::hex << At(0, 0);
    EXPECT_EQ(At(-40, 0), kBlack);  // outline in the layer pen
    EXPECT_EQ(At(-50, 0), kWhite);
}

// The world width of 12 gives a fill stroke reaching 6 to either side, so 4 off the axis is filled
// and 8 is not. The red line on top has a width in pixels instead, and does not follow the world
// width.
TEST_F(EntityPaintersTest, PickedLineIsRedAtTwiceTheLayerWidthOverItsFillStroke)
{
    STRUCT_LINE line(STRUCT_POINT2D(-80, 0), STRUCT_POINT2D(80, 0), 12, 0);
    line.IsPick = true;
    Paint(line);
    EXPECT_EQ(At(0, 0), kRed);
    EXPECT_EQ(At(0, 1), kRed);  // two pixels wide
    EXPECT_TRUE(Near(At(0, 4), kLayer0OverWhite));
    EXPECT_TRUE(Near(At(0, -4), kLayer0OverWhite));
    EXPECT_EQ(At(0, 8), kWhite);
    // Counts along the whole pixel column at world x 0. The fill is a lighter red than kRed and is
    // not counted, so exactly the two rows of the pick line remain.
    EXPECT_EQ(CountPixels(surface->Image(), QRect(100, 0, 1, 200), IsRed), 2);
}

TEST_F(EntityPaintersTest, SectorsTurnCounterClockwiseInTheWorld)
{
    // A sweep from 0 to 90 degrees must fill the upper right quarter. A painter that forgot that
    // pixel y runs downwards would fill the lower right one, which the sample at (30, -30) would
    // show.
    STRUCT_ARC quarter(STRUCT_POINT2D(0, 0), 60, 0, kPi / 2, 0);
    Paint(quarter);
    EXPECT_TRUE(Near(At(30, 30), kLayer0OverWhite));
    EXPECT_EQ(At(-30, 30), kWhite);
    EXPECT_EQ(At(30, -30), kWhite);
    EXPECT_EQ(At(-30, -30), kWhite);

    surface->Clear(kWhite);
    // Start and end are both 1.0. The sweep counts as a whole turn and not as an empty one, so all
    // four quarters are filled.
    STRUCT_ARC full(STRUCT_POINT2D(0, 0), 60, 1.0, 1.0, 0);  // equal angles: a full disc
    Paint(full);
    for (auto [x, y] : {std::pair{30, 30}, {-30, 30}, {30, -30}, {-30, -30}})
        EXPECT_TRUE(Near(At(x, y), kLayer0OverWhite)) << x << "," << y;
}

TEST_F(EntityPaintersTest, RingsAndRingSectorsKeepTheirHoleEmpty)
{
    STRUCT_TORUS ring(STRUCT_POINT2D(0, 0), 80, 40, 0);
    Paint(ring);
    EXPECT_EQ(At(0, 0), kWhite);
    EXPECT_TRUE(Near(At(60, 0), kLayer0OverWhite));
    EXPECT_EQ(At(40, 0), kBlack);  // both circles are outlined

    surface->Clear(kWhite);
    STRUCT_TORUS_ARC sector;
    sector.CenterPoint = STRUCT_POINT2D(0, 0);
    sector.InsideRadius = 40;
    sector.OutsideRadius = 80;
    sector.StartAngle = 0;
    sector.EndAngle = kPi / 2;
    Paint(sector);
    // (42, 42) lies about 59 from the centre at 45 degrees, between the radii 40 and 80. The next
    // sample has the same direction but only 14 of distance, and the last one the same distance
    // but a direction of 135 degrees.
    EXPECT_TRUE(Near(At(42, 42), kLayer0OverWhite));
    EXPECT_EQ(At(10, 10), kWhite);   // hole
    EXPECT_EQ(At(-42, 42), kWhite);  // outside the sweep
}

// A preview leaves out the fill and draws in green for circles and lines. A polyline is the
// exception: its stroke is the fill itself, so it keeps the layer colour and its full world width
// of 12, and 4 off the axis is still coloured.
TEST_F(EntityPaintersTest, PreviewIsGreenAndUnfilledButPolylinesKeepTheirFillColour)
{
    STRUCT_CIRCLE circle(STRUCT_POINT2D(-40, 40), 30, 0);
    Paint(circle, DRAW_STATE_PREVIEW);
    EXPECT_EQ(At(-40, 40), kWhite);
    EXPECT_EQ(At(-70, 40), kGreen);

    STRUCT_LINE line(STRUCT_POINT2D(10, 60), STRUCT_POINT2D(90, 60), 12, 0);
    Paint(line, DRAW_STATE_PREVIEW);
    EXPECT_EQ(At(50, 60), kGreen);
    EXPECT_EQ(At(50, 64), kWhite);  // the layer width, not the world width

    STRUCT_POLYGON_LINE polyline({STRUCT_POINT2D(-80, -40), STRUCT_POINT2D(80, -40)}, 12, 0);
    Paint(polyline, DRAW_STATE_PREVIEW);
    EXPECT_TRUE(Near(At(0, -40), kLayer0OverWhite));
    EXPECT_TRUE(Near(At(0, -44), kLayer0OverWhite));
}

TEST_F(EntityPaintersTest, HiddenLayersHideEverythingButPoints)
{
    // All four shapes lie on layer 0, which is hidden here, and must not leave a single pixel. The
    // point is on the same layer and shows nevertheless.
    layers.SetLayerShow(0, false);
    STRUCT_RECTANGLE r(STRUCT_POINT2D(-90, 90), STRUCT_POINT2D(-10, 10), 0);
    STRUCT_CIRCLE c(STRUCT_POINT2D(50, 50), 30, 0);
    STRUCT_LINE l(STRUCT_POINT2D(-90, -50), STRUCT_POINT2D(-10, -50), 4, 0);
    STRUCT_POLYGON_REGION g({STRUCT_POINT2D(10, -10), STRUCT_POINT2D(90, -10), STRUCT_POINT2D(50, -90)}, 0);
    for (STRUCT_ENTITY* e : std::initializer_list<STRUCT_ENTITY*>{&r, &c, &l, &g})
        Paint(*e);
    EXPECT_EQ(CountPixels(surface->Image(), NotWhite), 0);
    STRUCT_POINT2D point(0, 0, 0);
    Paint(point);
    EXPECT_GT(CountPixels(surface->Image(), NotWhite), 0);
}

TEST_F(EntityPaintersTest, RotatedRectangleShowsSwappedExtentsWithItsPickedOutline)
{
    STRUCT_RECTANGLE r;
    r.CenterPoint = STRUCT_POINT2D(0, 0);
    r.Width = 120;
    r.Height = 40;
    // A turn of 90 degrees makes 120 x 40 reach 60 up and down but only 20 to the sides. So (0,
    // 50) is filled, (50, 0) is empty and the long edge runs through x 20.
    r.Angle = kPi / 2;
    r.IsPick = true;
    Paint(r);
    EXPECT_TRUE(Near(At(0, 50), kLayer0OverWhite));
    EXPECT_EQ(At(50, 0), kWhite);
    EXPECT_EQ(At(20, 0), kRed);  // the outline turned with it
    // The painter has to put back the surface's transform after turning it, or whatever is drawn
    // next would be turned as well.
    EXPECT_EQ(surface->WorldTransform(), QTransform());
}

TEST_F(EntityPaintersTest, HatchedFillUsesTheLayerStyleOverTheHalfTransparentBackground)
{
    auto all = layers.GetAllLayer();
    all[0].FillType = 1;
    all[0].FillStyle = 12;  // 50 percent
    all[0].FillAlfa = 128;
    layers.SetAllLayer(all);
    STRUCT_RECTANGLE r(STRUCT_POINT2D(-40, 40), STRUCT_POINT2D(40, -40), 0);
    Paint(r);
    // Pixels 70 to 129 lie well inside the rectangle's outline, which runs at about 60 and 140. Of
    // these 60 x 60 = 3600 pixels the 50 percent pattern paints half in full red; the alpha
    // applies to the background between them only.
    const int red = CountPixels(surface->Image(), QRect(70, 70, 60, 60), IsRed);
    const int background = CountPixels(surface->Image(), QRect(70, 70, 60, 60), [](uint32_t p) { return p == kWhite; });
    EXPECT_EQ(red, 1800);
    EXPECT_EQ(background, 1800);  // white at alpha 128 over white stays white
}

TEST_F(EntityPaintersTest, CellsShowBoxesByShowFlagAndSize)
{
    STRUCT_CELL cell;
    cell.Handle = 990001;
    // The circles reach from -50 to 50 in x and from -10 to 40 in y together. (0, 10) lies in that
    // box but in neither circle, so colour there can only come from the filled box.
    cell.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(-40, 0), 10, 0));
    cell.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(40, 30), 10, 0));
    cell.ShowFlag = 0;
    CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, &cell, 0);
    EXPECT_TRUE(Near(At(0, 10), kLayer0OverWhite));  // between the circles: the filled box
    EXPECT_EQ(At(-50, 10), kBlack);                  // box edge

    surface->Clear(kWhite);
    cell.ShowFlag = 1;
    cell.EntityList.clear();
    // The points are packed 1.2 by 0.24 apart, and the one with i = 25050 falls on (0, 0). If the
    // entities were drawn, the centre would be inked; white there shows that a cell of this size
    // is reduced to its outline, even with ShowFlag 1.
    for (int i = 0; i < 50000; ++i)
        cell.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(-60 + (i % 100) * 1.2, -60 + (i / 100) * 0.24, 0));
    CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, &cell, 0);
    EXPECT_EQ(At(0, 0), kWhite);  // the unfilled box only
    EXPECT_EQ(At(-60, 0), kBlack);
}

TEST_F(EntityPaintersTest, BadEntitiesAreLoggedAndDrawNothing)
{
    CEntityDrawFactory::DrawEntity(surface.get(), rect, surface.get(), &trans, &layers, &data, nullptr, 0);
    EXPECT_EQ(log.Count("CEntityDrawFactory::DrawEntity apEntity == nullptr || apBufferGraph == nullptr!"), 1u);
    STRUCT_POINT2D p(0, 0);
    CEntityDrawFactory::DrawEntityByMatrix(surface.get(), rect, nullptr, &trans, &layers, &data, &p, CMatrix3(), 0);
    EXPECT_EQ(log.Count("CEntityDrawFactory::DrawEntityByMatrix apEntity == nullptr || apBufferGraph == nullptr!"), 1u);
    // The painter is chosen by the EntityType value, so a plain STRUCT_ENTITY can carry a number
    // that has no painter. Both entry points must log it under their own name, once for each
    // value.
    for (int32_t kind : {0, 12, 13}) {
        STRUCT_ENTITY e;
        e.EntityType = kind;
        Paint(e);
        CEntityDrawFactory::DrawEntityByMatrix(surface.get(), rect, surface.get(), &trans, &layers, &data, &e,
                                               CMatrix3(), 0);
        EXPECT_EQ(log.Count("CEntityDrawFactory::DrawEntity Unknown EntityType! EntityType:" + std::to_string(kind)), 1u);
        EXPECT_EQ(log.Count("CEntityDrawFactory::DrawEntityByMatrix Unknown EntityType! EntityType:" + std::to_string(kind)),
                  1u);
    }
    // A region with one point has no area. It is accepted without drawing, and as the surface was
    // never cleared in this test, the count below covers every call above as well.
    STRUCT_POLYGON_REGION single({STRUCT_POINT2D(0, 0)}, 0);
    Paint(single);
    EXPECT_EQ(CountPixels(surface->Image(), NotWhite), 0);
}

TEST_F(EntityPaintersTest, DrawByMatrixMovesTheShapeFirst)
{
    STRUCT_CIRCLE circle(STRUCT_POINT2D(0, 0), 20, 0);
    CMatrix3 shift;
    shift.Translation(60, 50);
    CEntityDrawFactory::DrawEntityByMatrix(surface.get(), rect, surface.get(), &trans, &layers, &data, &circle, shift, 0);
    EXPECT_TRUE(Near(At(60, 50), kLayer0OverWhite));
    EXPECT_EQ(At(0, 0), kWhite);
    // The matrix is applied to the entity that is passed in, not to a copy: the circle's centre is
    // now at (60, 50). A caller that must keep the original has to hand over a clone.
    EXPECT_EQ(circle.CenterPoint.X, 60);
}

// ---- instances ----

class InstanceDrawTest : public DrawingFixture {
protected:
    // A referenced cell holding one filled 10 x 10 square on layer 1 at (0..10, 0..10).
    void SetUp() override
    {
        DrawingFixture::SetUp();
        target = NewCell();
        // The corners are given as top left and bottom right. Element (i, j) of an unscaled array
        // thus fills 10 units to the right of and above its own origin.
        Add(target, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 1));
        STRUCT_LAYER_INFO layer1;
        layers.GetLayerByID(1, layer1);
        uint32_t argb;
        int32_t t, s, a;
        layers.GetLayerFill(1, t, s, argb, a);
        fill1 = argb;
    }

    // With DesPoint at (-90, -80), element (i, j) starts at (-90 + i * dx, -80 + j * dy) for the
    // default directions, and its middle is 5 further each way. ShowFlag 1 shows the figures
    // without element boxes.
    STRUCT_INSTANCE MakeArray(int columns, int rows, double dx, double dy)
    {
        STRUCT_INSTANCE instance;
        instance.CellHandle = target;
        instance.InstanceName = "ARR";
        instance.ColumnCount = columns;
        instance.RowCount = rows;
        instance.IntervalX = dx;
        instance.IntervalY = dy;
        instance.DesPoint = STRUCT_POINT2D(-90, -80);
        instance.ShowFlag = 1;
        return instance;
    }

    // Tells the figure's fill from everything else these tests draw: white is the background,
    // black the boxes, outlines and labels, and red the boxes of a picked instance.
    bool IsFigure(uint32_t p) const { return p != kWhite && p != kBlack && !IsRed(p); }

    uint32_t target = 0;
    uint32_t fill1 = 0;
};

TEST_F(InstanceDrawTest, ArrayElementsArePlacedAlongNormalisedDirections)
{
    QImage first;
    // A column direction of length 2 must give the same picture as one of length 1, since only
    // IntervalX sets the spacing. The first round keeps its snapshot and the second is compared
    // with it.
    for (double dirLength : {1.0, 2.0}) {
        surface->Clear(kWhite);
        STRUCT_INSTANCE instance = MakeArray(3, 2, 100, 50);
        instance.DirCol = STRUCT_POINT2D(dirLength, 0);
        Paint(instance);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j)
                EXPECT_TRUE(IsFigure(At(-90 + 100 * i + 5, -80 + 50 * j + 5))) << i << "," << j;
        // x -40 lies in the gap between the first column, -90 to -80, and the second, 10 to 20.
        EXPECT_EQ(At(-90 + 50, -80 + 5), kWhite);
        if (first.isNull())
            first = surface->Snapshot();
        else
            EXPECT_EQ(surface->Snapshot(), first);
    }
    // A zero-length direction adds nothing: every column lands on the first.
    surface->Clear(kWhite);
    STRUCT_INSTANCE flat = MakeArray(3, 1, 100, 50);
    // The zero vector has no direction to normalise, and the column step becomes zero. All three
    // columns lie at -90 to -80, so the place of a second column, around x 15, stays white.
    flat.DirCol = STRUCT_POINT2D(0, 0);
    Paint(flat);
    EXPECT_TRUE(IsFigure(At(-85, -75)));
    EXPECT_EQ(At(15, -75), kWhite);
}

TEST_F(InstanceDrawTest, SmallElementsShowOnlyTheirBoxFromFiveHundredOn)
{
    // A 2000 x 100 window at scale 1: an element 4 wide and 60 high gives kx 500, ky 1.
    struct Case {
        // 2000 / 4.004 is about 499.5, just under the limit, and the figure is drawn. 2000 / 4.0
        // is exactly 500, from where on only the element box is shown.
        double width;
        bool figures;
    } cases[] = {{4.004, true}, {4.0, false}};
    for (const Case& c : cases) {
        Resize(2000, 100);
        // Changes the stored cell itself, so each case replaces the size left by the one before.
        // The centre moves along with the width to keep the left edge at 0, where the black box
        // edge is expected.
        data.EditCell(target, [&](STRUCT_CELL& cell) {
            auto& r = static_cast<STRUCT_RECTANGLE&>(*cell.EntityList[0]);
            r.CenterPoint = STRUCT_POINT2D(c.width / 2, 30);
            r.Width = c.width;
            r.Height = 60;
        });
        STRUCT_INSTANCE instance = MakeArray(1, 1, 1, 1);
        instance.DesPoint = STRUCT_POINT2D(0, -30);
        instance.ShowFlag = 0;
        Paint(instance);
        EXPECT_EQ(IsFigure(At(2, 0)), c.figures) << c.width << " " << std::hex << At(2, 0);
        EXPECT_EQ(At(0, 0), kBlack) << c.width;  // the element box is there in both cases
    }
}

TEST_F(InstanceDrawTest, ElementsStraddlingTheWindowEdgeAreDrawn)
{
    // The window's left edge is at world x -100. The second column runs from -105 to -95, so its
    // origin is outside while half of it shows; leaving out elements by their origin would lose
    // it.
    STRUCT_INSTANCE instance = MakeArray(4, 1, 30, 1);
    instance.DesPoint = STRUCT_POINT2D(-135, 0);  // columns at -135 (outside), -105 (straddles), -75, -45
    instance.ShowFlag = 0;
    Paint(instance);
    // Pixel (0, 95) is world (-100, 5), inside the visible half of the second column.
    EXPECT_TRUE(IsFigure(PixelAt(surface->Image(), 0, 95)));
    EXPECT_TRUE(IsFigure(At(-70, 5)));
    EXPECT_EQ(At(-55, 5), kWhite);
}

TEST_F(InstanceDrawTest, PickedInstancesShowRedElementBoxes)
{
    // Flag 0 shows boxes and figures, 1 figures only and 2 boxes only. Picking adds red boxes even
    // under flag 1, but a flag outside these three, such as 5, draws nothing although the instance
    // is picked.
    struct Case {
        int32_t showFlag;
        bool picked;
        bool redBoxes;
        bool figures;
    } cases[] = {
        {0, true, true, true}, {2, true, true, false}, {1, true, true, true}, {1, false, false, true}, {5, true, false, false},
    };
    for (const Case& c : cases) {
        surface->Clear(kWhite);
        STRUCT_INSTANCE instance = MakeArray(2, 1, 40, 1);
        instance.ShowFlag = c.showFlag;
        instance.IsPick = c.picked;
        Paint(instance);
        // The two samples lie on the left edges of the elements at -90 and -50. A red box around
        // the whole array would touch only the first, so both are needed to show that each element
        // has its own box.
        EXPECT_EQ(At(-90, -75) == kRed, c.redBoxes) << "flag " << c.showFlag;
        EXPECT_EQ(At(-50, -75) == kRed, c.redBoxes) << "flag " << c.showFlag;
        EXPECT_EQ(IsFigure(At(-85, -75)), c.figures) << "flag " << c.showFlag;
    }
}

// Zoomed out over an array of 100,000 x 100,000 elements, a repaint drew every element (for
// minutes); it now draws a bounded number and outlines the array as one box.
TEST_F(InstanceDrawTest, HugeArraysDrawABoundedNumberOfElementsAndOutlineTheRest)
{
    for (int32_t showFlag : {0, 1, 2}) {
        SCOPED_TRACE("ShowFlag " + std::to_string(showFlag));
        surface->Clear(kWhite);
        STRUCT_INSTANCE instance = MakeArray(100000, 100000, 20, 20);
        instance.ShowFlag = showFlag;
        const EntityBox box = CInstanceMath::GetBox(&data, instance);
        // Makes the array 150 pixels wide in the middle of the 200-pixel window. It is about
        // 2,000,000 units across, so one pixel stands for more than 600 columns.
        trans.SetView((box.MinX + box.MaxX) / 2, (box.MinY + box.MaxY) / 2, (box.MaxX - box.MinX) / 150);
        Paint(instance);
        // The outline runs along the far side of the array, where no drawn element reaches.
        auto inked = [&](double wx, double wy) {
            int x = 0, y = 0;
            trans.TransWcToSc(surface.get(), rect, wx, wy, x, y);
            // Looks at the 3 x 3 pixels around the point, because the rounding from world to pixel
            // can put the one-pixel outline on a neighbour.
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    if (PixelAt(surface->Image(), x + dx, y + dy) != kWhite)
                        return true;
            return false;
        };
        EXPECT_TRUE(inked(box.MaxX, (box.MinY + box.MaxY) / 2));
        EXPECT_TRUE(inked((box.MinX + box.MaxX) / 2, box.MaxY));
        // A white middle shows that the elements were not all drawn and that the outline is not
        // filled. If the limit on drawn elements were lost, the middle would be covered.
        EXPECT_FALSE(inked((box.MinX + box.MaxX) / 2, (box.MinY + box.MaxY) / 2));
    }
}

TEST_F(InstanceDrawTest, LabelsAreCutAndKeptOnHiddenLayers)
{
    // The limit of 255 counts bytes of the UTF-8 text, not characters. 200 accented letters are
    // 400 bytes; 255 of them hold 127 whole letters and half of another, which is dropped and not
    // turned into a replacement character.
    EXPECT_EQ(CInstanceDraw::LabelText(std::string(300, 'a')).size(), 255u);
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += "\xC3\xA9";  // é, two bytes
    const std::u16string cut = CInstanceDraw::LabelText(accents);
    EXPECT_EQ(cut.size(), 127u);
    EXPECT_EQ(cut[0], u'\u00e9');
    EXPECT_EQ(CInstanceDraw::LabelText(std::string("AB\0CD", 5)), u"AB");
    // A byte that is not valid UTF-8 becomes U+FFFD and the text goes on after it. The literal is
    // split because the a would otherwise be read as a further hex digit of the escape.
    EXPECT_EQ(CInstanceDraw::LabelText("\xff" "a"), u"\ufffd" "a");

    // A big round element so the 8-point label fits its box and the box corners lie off the
    // figure; the instance's layer is hidden.
    Resize(400, 400);
    data.EditCell(target, [&](STRUCT_CELL& cell) {
        // The circle's box runs from 20 to 100 in x and from 0 to 80 in y. Placed at (-100, -50)
        // it covers -80 to 0 and -50 to 30, which gives the label corner (-80, 30) and the two
        // lower corners sampled below.
        cell.EntityList[0] = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(60, 40), 40, 1);
    });
    // Layer 5 is the instance's own layer while the figure is on layer 1. Hiding it removes the
    // element box, but the label has to stay for both flags.
    layers.SetLayerShow(5, false);
    for (int32_t flag : {0, 2}) {
        surface->Clear(kWhite);
        STRUCT_INSTANCE instance = MakeArray(1, 1, 1, 1);
        instance.LayerID = 5;
        instance.ShowFlag = flag;
        instance.DesPoint = STRUCT_POINT2D(-100, -50);
        Paint(instance);
        int x, y;
        trans.TransWcToSc(surface.get(), rect, -80, 30, x, y);  // top-left of the element box
        EXPECT_GT(CountPixels(surface->Image(), QRect(x, y, 40, 14), [](uint32_t p) { return p == kBlack; }), 5)
            << "flag " << flag;
        EXPECT_EQ(At(-80, -50), kWhite) << "flag " << flag;  // no box corner on the hidden layer
        EXPECT_EQ(At(0, -50), kWhite) << "flag " << flag;
    }
}

TEST_F(InstanceDrawTest, MissingCellsAndCyclesAreLogged)
{
    STRUCT_INSTANCE instance = MakeArray(1, 1, 1, 1);
    instance.CellHandle = 4000000000u;
    for (int32_t flag : {0, 1, 2}) {
        instance.ShowFlag = flag;
        Paint(instance);
    }
    EXPECT_EQ(log.Count("CInstanceDraw::DrawBoxAndElememt Not Find Cell! CellHandle:4000000000"), 1u);
    EXPECT_EQ(log.Count("CInstanceDraw::DrawElememt Not Find Cell! CellHandle:4000000000"), 1u);

    // A cell that refers to itself (never stored: the data manager refuses it) stops at once.
    STRUCT_CELL loop;
    // The local cell takes the handle of target and holds an instance that refers to that same
    // handle. The cell being drawn therefore counts as the first step of the chain, and the
    // instance is stopped before anything is drawn through it.
    loop.Handle = target;
    STRUCT_INSTANCE self = MakeArray(1, 1, 1, 1);
    self.ShowFlag = 1;
    loop.EntityList.push_back(std::make_unique<STRUCT_INSTANCE>(self));
    CEntityDrawFactory::DrawCell(surface.get(), rect, surface.get(), &trans, &layers, &data, &loop, 0);
    EXPECT_EQ(log.Count("CInstanceDraw::Draw Reference Cycle! CellHandle:" + std::to_string(target)), 1u);
}

// ---- field grid ----

class FieldSource : public IWriteFieldSizeSource {
public:
    explicit FieldSource(double um) : m_um(um) {}
    double GetWriteFieldSize() const override { return m_um; }

private:
    double m_um;
};

class DrawFieldTest : public DrawingFixture {
protected:
    // The source is set for the whole program, not for a fixture, and would otherwise give later
    // tests the field size of the last case.
    void TearDown() override { SetWriteFieldSizeSource(nullptr); }

    // Black pixels of the column showing world x, between world y0 and y1 (or of the row).
    int BlackInColumn(double wx, double y0 = 5, double y1 = 95)
    {
        // y grows downwards in pixels, so the larger world value y1 gives the top row. The default
        // range of 5 to 95 stays clear of the frame at 0 and of a division at 100, which would add
        // a black pixel of its own.
        int x, top, bottom;
        trans.TransWcToSc(surface.get(), rect, wx, y1, x, top);
        trans.TransWcToSc(surface.get(), rect, wx, y0, x, bottom);
        return CountPixels(surface->Image(), QRect(x, top, 1, bottom - top + 1), [](uint32_t p) { return p == kBlack; });
    }
    int BlackInRow(double wy, double x0 = 5, double x1 = 95)
    {
        int left, right, y;
        trans.TransWcToSc(surface.get(), rect, x0, wy, left, y);
        trans.TransWcToSc(surface.get(), rect, x1, wy, right, y);
        return CountPixels(surface->Image(), QRect(left, y, right - left + 1, 1), [](uint32_t p) { return p == kBlack; });
    }
};

TEST_F(DrawFieldTest, DivisionLinesOneFieldApartInsideABlueFrame)
{
    // No source is installed at this point, and the size falls back to 100.
    EXPECT_EQ(GetCurrentWriteFieldSize(), 100.0);
    // Field sizes are in micrometres and positions in nanometres: 0.1 gives a line every 100.
    // Lines are drawn only strictly inside the box, so a box 250 wide has them at 100 and 200 and
    // one of 50 has none. A size of zero or less draws no lines, nor does one that would put them
    // a pixel apart.
    struct Case {
        const char* name;
        double minX, maxX, maxY, fieldUm, centerX, scale;
        std::vector<double> columns, noColumns, rows;
    } cases[] = {
        {"box 250 x 100, field 0.1 um", 0, 250, 100, 0.1, 125, 1, {100, 200}, {50, 150}, {}},
        {"box 250 x 250", 0, 250, 250, 0.1, 125, 1, {100, 200}, {50}, {100, 200}},
        {"narrow box", 0, 50, 100, 0.1, 25, 1, {}, {0.5, 25, 49}, {}},
        {"start 10.7", 10.7, 250.7, 100, 0.1, 110, 0.1, {110}, {110.7, 111, 109}, {}},
        {"field 0", 0, 250, 100, 0, 125, 1, {}, {100, 200}, {}},
        {"field -1", 0, 250, 100, -1, 125, 1, {}, {100, 200}, {}},
        {"lines 1 pixel apart", 0, 250, 100, 0.001, 125, 1, {}, {1, 2, 3}, {}},
    };
    for (const Case& c : cases) {
        SetWriteFieldSizeSource(std::make_shared<FieldSource>(c.fieldUm));
        Resize(400, 300);
        // The case starting at 10.7 uses scale 0.1, where the 0.7 is 7 pixels wide. That separates
        // a line at 110, counted from a start of 10, from one at 110.7; without the zoom both
        // would fall on nearly the same pixel.
        trans.SetView(c.centerX, c.maxY / 2, c.scale);
        const uint32_t cell = NewCell();
        Add(cell, STRUCT_RECTANGLE(STRUCT_POINT2D(c.minX, c.maxY), STRUCT_POINT2D(c.maxX, 0), 0));
        CDrawField::Draw(surface.get(), rect, cell, surface.get(), &trans, &data);
        for (double x : c.columns)
            EXPECT_GT(BlackInColumn(x), 5) << c.name << " x " << x;
        for (double x : c.noColumns)
            EXPECT_EQ(BlackInColumn(x), 0) << c.name << " x " << x;
        for (double y : c.rows)
            EXPECT_GT(BlackInRow(y), 5) << c.name << " y " << y;
        // At scale 0.1 the window shows only 40 units, from 90 to 130, and the frame at 10.7 and
        // 250.7 lies outside it. The frame is therefore checked at scale 1 only.
        if (c.scale == 1) {
            EXPECT_EQ(At(c.minX, 50), kBlue) << c.name;
            EXPECT_EQ(At(c.maxX, 50), kBlue) << c.name;
            EXPECT_EQ(At(c.minX + 3, c.maxY), kBlue) << c.name;  // the frame lies over a last division
        }
    }
    CDrawField::Draw(surface.get(), rect, 4000000001u, surface.get(), &trans, &data);
    EXPECT_EQ(log.Count("CDrawField::Draw Not Find Cell! CellHandle:4000000001"), 1u);
}

TEST_F(DrawFieldTest, SmallFieldOnAHugeCellDrawsOnlyWhatShows)
{
    SetWriteFieldSizeSource(std::make_shared<FieldSource>(0.01));  // 10 nm on a 20 mm cell
    const uint32_t cell = NewCell();
    // The cell is 20,000,000 nm wide, so a 10 nm field divides it two million times each way.
    // Drawing has to be limited to the lines in the window, which shows 100 nm.
    Add(cell, STRUCT_RECTANGLE(STRUCT_POINT2D(-1e7, 1e7), STRUCT_POINT2D(1e7, -1e7), 0));
    trans.SetView(5, 5, 0.5);
    CDrawField::Draw(surface.get(), rect, cell, surface.get(), &trans, &data);
    // The range from 12 to 18 lies between the rows at 10 and 20, so the crossing lines add
    // nothing and only the column itself is counted. At scale 0.5 a line gives about 12 pixels
    // there.
    EXPECT_GT(BlackInColumn(10, 12, 18), 5);
    EXPECT_GT(BlackInColumn(20, 12, 18), 5);
    EXPECT_EQ(BlackInColumn(15, 12, 18), 0);
    EXPECT_GT(BlackInRow(-20, 12, 18), 5);
}

// ---- legends ----

TEST(DrawLegendRounding, RoundsToReadableLengths)
{
    // Lengths are in nanometres. 72000 goes down to 50000 and 75000 up to 100000, while lengths
    // from a million on stay as they are up to the cap of 5e8. The label shows whole units only,
    // so 1234567 reads 1mm and 3.2 reads 3nm though the length is kept. Zero, negative values and
    // NaN all become 0.
    struct Case {
        double in, out;
        const char* label;
    } cases[] = {
        {1234567, 1234567, "1mm"}, {72000, 50000, "50um"}, {75000, 100000, "100um"}, {499000, 500000, "500um"},
        {700, 500, "500nm"},       {35, 35, "35nm"},       {37.5, 40, "40nm"},      {3.2, 3.2, "3nm"},
        {3e6, 3e6, "3mm"},         {9e9, 5e8, "500mm"},    {0, 0, "0nm"},           {std::nan(""), 0, "0nm"},
        {-5, 0, "0nm"},
    };
    for (const Case& c : cases) {
        // FormatLegendLength takes the length by reference and rounds it in place while it returns
        // the label, so a copy is passed to keep c.in for the failure message.
        double length = c.in;
        EXPECT_EQ(CDrawLegend::FormatLegendLength(length), c.label) << c.in;
        EXPECT_DOUBLE_EQ(length, c.out) << c.in;
    }
}

class DrawLegendTest : public DrawingFixture {};

TEST_F(DrawLegendTest, CanvasLegendBarsTicksAndLabel)
{
    // 600 pixels showing 72 um: a 50 um bar of 416 pixels.
    Resize(600, 600);
    trans.SetView(0, 0, 72000.0 / 600);
    ASSERT_TRUE(CDrawLegend::DrawEntityOperationLegend(surface.get(), rect, surface.get(), &trans));
    const QImage& img = surface->Image();
    // 72000 nm rounds to 50000, and 50000 / 120 gives 416 whole pixels. The bar starts at x 15, 30
    // pixels above the lower edge, and ends on pixel 431 inclusive. The upright bar goes from 570
    // up to 154 in the same way, and the ticks reach 3 pixels to either side.
    EXPECT_EQ(PixelAt(img, 15, 570), kRed);
    EXPECT_EQ(PixelAt(img, 431, 570), kRed);
    EXPECT_EQ(PixelAt(img, 432, 570), kWhite);
    EXPECT_EQ(PixelAt(img, 431, 567), kRed);
    EXPECT_EQ(PixelAt(img, 431, 573), kRed);
    EXPECT_EQ(PixelAt(img, 15, 154), kRed);
    EXPECT_EQ(PixelAt(img, 15, 153), kWhite);
    EXPECT_EQ(PixelAt(img, 12, 154), kRed);
    EXPECT_EQ(PixelAt(img, 18, 154), kRed);
    EXPECT_GT(CountPixels(img, QRect(10, 577, 40, 14), IsRed), 10);   // "50um"
    EXPECT_GT(CountPixels(img, QRect(435, 561, 10, 14), IsRed), 3);   // "u"
    EXPECT_GT(CountPixels(img, QRect(11, 138, 10, 14), IsRed), 3);    // "v"

    // 800 pixels showing 1 234 567 nm: the bar keeps 800 pixels, the v tick sits at y 16.
    Resize(900, 800);
    // Lengths from a million on are not rounded, so the bar is as long as the 800 pixels shown and
    // ends at 15 + 800 = 815. Upwards it would end at 770 - 800 = -30, above the window, so its
    // tick is held at y 16.
    trans.SetView(0, 0, 1234567.0 / 800);
    ASSERT_TRUE(CDrawLegend::DrawEntityOperationLegend(surface.get(), rect, surface.get(), &trans));
    EXPECT_EQ(PixelAt(surface->Image(), 815, 770), kRed);
    EXPECT_EQ(PixelAt(surface->Image(), 12, 16), kRed);
    EXPECT_EQ(PixelAt(surface->Image(), 18, 16), kRed);
    EXPECT_EQ(PixelAt(surface->Image(), 15, 400), kRed);

    EXPECT_FALSE(CDrawLegend::DrawEntityOperationLegend(nullptr, rect, surface.get(), &trans));
    EXPECT_FALSE(CDrawLegend::DrawEntityOperationLegend(surface.get(), rect, nullptr, &trans));
    const QImage before = surface->Snapshot();
    // An area without height leaves no scale to work with. The call must refuse it before drawing,
    // which is why the whole picture is compared with the one from before.
    EXPECT_FALSE(CDrawLegend::DrawEntityOperationLegend(surface.get(), {0, 0, 900, 0}, surface.get(), &trans));
    EXPECT_EQ(surface->Snapshot(), before);
}

TEST_F(DrawLegendTest, WriteFieldLegendWithDeviceContextCalls)
{
    Resize(256, 256);
    // The callback only proposes a length, here 72 percent of the window's logical size; the
    // legend then rounds it, and the bar follows the rounded value.
    auto propose = [](DrawSurface*, const SurfaceRect&, uint32_t size) { return size * 0.72; };
    ASSERT_TRUE(CDrawLegend::DrawWriteFieldImageLegend(surface.get(), rect, 10000, propose));
    // 7200 nm rounds to 5 um: B = 257 * 5000 / 10000 = 128; Y0 = 226, Xe = 142, Yt = 99.
    const QImage& img = surface->Image();
    EXPECT_EQ(PixelAt(img, 15, 226), kRed);
    EXPECT_EQ(PixelAt(img, 141, 226), kRed);
    // The tick is drawn from y 223 towards 229, and 229 itself stays white. The canvas legend
    // above includes its end pixel, so the two must not share end coordinates: here x 18 is white
    // where there it is red.
    EXPECT_EQ(PixelAt(img, 142, 223), kRed);
    EXPECT_EQ(PixelAt(img, 142, 228), kRed);
    EXPECT_EQ(PixelAt(img, 142, 229), kWhite);  // line-to leaves out its end pixel
    EXPECT_EQ(PixelAt(img, 15, 100), kRed);
    EXPECT_EQ(PixelAt(img, 12, 99), kRed);
    EXPECT_EQ(PixelAt(img, 18, 99), kWhite);
    EXPECT_GT(CountPixels(img, QRect(10, 233, 40, 14), IsRed), 10);  // "5um"
    // SelectPen returns the pen that was selected until now. Black shows that the legend put the
    // caller's pen back after drawing in red.
    EXPECT_EQ(surface->SelectPen({}).argb, kBlack);                  // the old pen is back

    // Each case breaks one precondition and expects its own log line, a false result and an
    // untouched surface. The null surface and the missing function are caught before any
    // calculation.
    struct Case {
        const char* name;
        DrawSurface* dc;
        uint32_t size;
        CalculateLegendSizeFunc func;
        const char* line;
    } cases[] = {
        {"null surface", nullptr, 10000, propose, "CDrawLegend::DrawWriteFieldImageLegend DC Is nullptr!"},
        {"no function", surface.get(), 10000, nullptr,
         "CDrawLegend::DrawWriteFieldImageLegend CalculateLegendSizeFunc Is nullptr!"},
        {"size 0", surface.get(), 0, propose, "CDrawLegend::CalculateWriteFieldImageLegend LogicWindowSize Is 0!"},
    };
    for (const Case& c : cases) {
        surface->Clear(kWhite);
        EXPECT_FALSE(CDrawLegend::DrawWriteFieldImageLegend(c.dc, rect, c.size, c.func)) << c.name;
        EXPECT_EQ(log.Count(c.line), 1u) << c.name;
        EXPECT_EQ(CountPixels(surface->Image(), NotWhite), 0) << c.name;
    }
    // Only the case with size 0 gets as far as the calculation, so its failure line appears once
    // for the three cases.
    EXPECT_EQ(log.Count("CDrawLegend::DrawWriteFieldImageLegend CalculateWriteFieldImageLegend Failed!"), 1u);
}

// Every kind in states 0 to 2, a 3 x 2 array, a ring sector, the field grid and both legends,
// for people to look at.
TEST_F(InstanceDrawTest, WritesGallery)
{
    Resize(900, 600);
    trans.SetView(400, 250, 1);
    // Builds one of each of ten shapes in a row to the right of x0, all on the same layer and all
    // picked or not, so that the rows of the gallery can be compared column by column.
    auto kinds = [&](double x0, double y0, int32_t layer, bool pick) {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> list;
        list.push_back(std::make_unique<STRUCT_POINT2D>(x0, y0, layer));
        list.push_back(std::make_unique<STRUCT_LINE>(STRUCT_POINT2D(x0 + 20, y0 - 20), STRUCT_POINT2D(x0 + 80, y0 + 20), 6, layer));
        list.push_back(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x0 + 100, y0 + 25), STRUCT_POINT2D(x0 + 160, y0 - 25), layer));
        list.push_back(std::make_unique<STRUCT_POLYGON_LINE>(
            std::vector<STRUCT_POINT2D>{{x0 + 180, y0 - 20}, {x0 + 210, y0 + 20}, {x0 + 240, y0 - 20}}, 4, layer));
        list.push_back(std::make_unique<STRUCT_POLYGON_REGION>(
            std::vector<STRUCT_POINT2D>{{x0 + 260, y0 - 25}, {x0 + 320, y0 - 25}, {x0 + 290, y0 + 25}}, layer));
        list.push_back(std::make_unique<STRUCT_ELLIPSE>(STRUCT_POINT2D(x0 + 370, y0), 35, 20, 0.5, layer));
        list.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(x0 + 450, y0), 25, layer));
        list.push_back(std::make_unique<STRUCT_TORUS>(STRUCT_POINT2D(x0 + 530, y0), 28, 14, layer));
        list.push_back(std::make_unique<STRUCT_ARC>(STRUCT_POINT2D(x0 + 600, y0 - 20), 40, 0.3, 2.0, layer));
        auto sector = std::make_unique<STRUCT_TORUS_ARC>();
        sector->CenterPoint = STRUCT_POINT2D(x0 + 680, y0 - 20);
        sector->InsideRadius = 20;
        sector->OutsideRadius = 45;
        sector->StartAngle = 0.2;
        sector->EndAngle = 2.5;
        sector->LayerID = layer;
        list.push_back(std::move(sector));
        for (auto& e : list)
            e->IsPick = pick;
        return list;
    };
    // The three rows sit 80 apart, at y 470, 390 and 310: normal, preview and picked, on layers 2,
    // 3 and 4.
    for (int state = 0; state < 3; ++state)
        for (auto& e : kinds(20, 470 - state * 80, state + 2, state == 2))
            Paint(*e, state == 1 ? DRAW_STATE_PREVIEW : DRAW_STATE_NORMAL);
    STRUCT_INSTANCE array = MakeArray(3, 2, 60, 45);
    // The scale of 3.5 makes the 10 x 10 square 35 wide, which still leaves gaps at intervals of
    // 60 and 45.
    array.Scale = 3.5;
    array.DesPoint = STRUCT_POINT2D(30, 100);
    array.ShowFlag = 0;
    Paint(array);
    // 0.04 is 40 nm, so the 200 x 100 box gets divisions both ways. The source is taken out again
    // straight after the drawing, because this fixture, unlike the one of the field grid, does not
    // do so in its TearDown.
    SetWriteFieldSizeSource(std::make_shared<FieldSource>(0.04));
    const uint32_t fieldCell = NewCell();
    Add(fieldCell, STRUCT_RECTANGLE(STRUCT_POINT2D(250, 190), STRUCT_POINT2D(450, 90), 0));
    CDrawField::Draw(surface.get(), rect, fieldCell, surface.get(), &trans, &data);
    SetWriteFieldSizeSource(nullptr);
    CDrawLegend::DrawEntityOperationLegend(surface.get(), rect, surface.get(), &trans);
    DrawSurface window(260, 200);
    window.Clear(0xff202020);
    CDrawLegend::DrawWriteFieldImageLegend(&window, {0, 0, 260, 200}, 20000,
                                           [](DrawSurface*, const SurfaceRect&, uint32_t size) { return size / 3.0; });
    // The second legend is drawn on a surface of its own and then copied into the lower right
    // corner, so that one file shows everything. Only the saving is asserted.
    surface->DrawImage(window.Image(), 620, 380, 260, 200);
    const auto path = std::filesystem::current_path() / "painters_gallery.png";
    ASSERT_TRUE(surface->Save(path.string(), "image/png"));
    std::printf("gallery: %s\n", path.c_str());
}

}  // namespace

namespace {

// The entity painted at scale 1 on a white side x side window whose top-left shows the world
// point (left, top); returns the top-left 200 x 200 pixels.
QImage PaintedCorner(const CLayerTable& layers, CEntityDataMgr& data, STRUCT_ENTITY& entity, int side, double left,
                     double top)
{
    DrawSurface surface(side, side);
    surface.Clear(kWhite);
    CCoordinateTrans view;
    // Centres the view half a side from the corner, so the world point (left, top) falls on the
    // top-left pixel for any side. That is what makes windows of different size comparable pixel
    // by pixel.
    view.SetView(left + side / 2.0, top - side / 2.0, 1);
    const SurfaceRect rect{0, 0, side, side};
    CEntityDrawFactory::DrawEntity(&surface, rect, &surface, &view, &layers, &data, &entity, 0);
    // Cuts the part that both window sizes show at the same place; the rest of the larger window
    // is left out.
    return surface.Image().copy(0, 0, 200, 200);
}

}  // namespace

namespace {

// The outside radius comes before the inside one. Two plain doubles in the wrong order would
// compile without a warning.
std::shared_ptr<STRUCT_TORUS_ARC> RingSector(const STRUCT_POINT2D& centre, double outside, double inside, double start,
                                             double end)
{
    auto arc = std::make_shared<STRUCT_TORUS_ARC>();
    arc->CenterPoint = centre;
    arc->OutsideRadius = outside;
    arc->InsideRadius = inside;
    arc->StartAngle = start;
    arc->EndAngle = end;
    arc->LayerID = 2;
    return arc;
}

}  // namespace

// Round outlines many windows wide are clipped to the window before Qt draws them (a radius of
// millions of pixels used to cost tens of milliseconds per shape). At a radius of 1,000 pixels,
// which Qt draws quickly, a 200-pixel window (clipped) shows what a 300-pixel one (drawn by Qt)
// shows there: the crossing outline, a window wholly inside the fill, a ring's hole, turned
// ellipses, sectors and ring sectors with their edges.
TEST_F(EntityPaintersTest, OutlinesFarLargerThanTheWindowLookAsQtDrawsThem)
{
    struct Case {
        const char* name;
        std::shared_ptr<STRUCT_ENTITY> entity;
    };
    // The compared part shows world x from 0 to 200 and y from 0 down to -200. The first circle
    // ends at -880 + 1000 = 120 and so crosses it, the second has its centre in the middle and
    // covers all of it, and the third ends at -100 and never reaches it. The other shapes repeat
    // such positions for holes, turned axes and sector edges.
    const std::vector<Case> cases = {
        {"circle crossing", std::make_shared<STRUCT_CIRCLE>(STRUCT_POINT2D(-880, -100), 1000, 2)},
        {"circle around the window", std::make_shared<STRUCT_CIRCLE>(STRUCT_POINT2D(100, -100), 1000, 2)},
        {"circle off to the side", std::make_shared<STRUCT_CIRCLE>(STRUCT_POINT2D(-1100, -100), 1000, 2)},
        {"ellipse crossing", std::make_shared<STRUCT_ELLIPSE>(STRUCT_POINT2D(100, 1050), 1300, 1100, 0.0, 2)},
        {"ring with its hole across", std::make_shared<STRUCT_TORUS>(STRUCT_POINT2D(-900, -100), 1080, 950, 2)},
        {"ring holding the window in its hole", std::make_shared<STRUCT_TORUS>(STRUCT_POINT2D(100, -100), 1000, 1100, 2)},
        {"turned ellipse crossing", std::make_shared<STRUCT_ELLIPSE>(STRUCT_POINT2D(100, 1050), 1300, 1100, 0.5, 2)},
        {"turned ellipse around the window", std::make_shared<STRUCT_ELLIPSE>(STRUCT_POINT2D(100, -100), 1300, 1000, 1.0, 2)},
        {"turned flat ellipse across", std::make_shared<STRUCT_ELLIPSE>(STRUCT_POINT2D(-700, -800), 1400, 30, 0.8, 2)},
        {"sector whose arc crosses", std::make_shared<STRUCT_ARC>(STRUCT_POINT2D(-880, -100), 1000, -0.3, 0.4, 2)},
        {"sector with an edge across", std::make_shared<STRUCT_ARC>(STRUCT_POINT2D(-880, -100), 1000, 0.0, 1.0, 2)},
        {"sector around the window", std::make_shared<STRUCT_ARC>(STRUCT_POINT2D(-1000, -100), 1500, -0.5, 0.5, 2)},
        {"sector of most of a turn, centre in the window",
         std::make_shared<STRUCT_ARC>(STRUCT_POINT2D(100, -100), 1000, 0.5, 4.5, 2)},
        {"sector passing the window by", std::make_shared<STRUCT_ARC>(STRUCT_POINT2D(100, -1200), 1000, 1.0, 2.0, 2)},
        {"ring sector crossing", RingSector(STRUCT_POINT2D(-900, -100), 1080, 950, -0.5, 0.5)},
        {"ring sector around the window", RingSector(STRUCT_POINT2D(-1000, -100), 1500, 900, -0.5, 0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both calls draw the same entity at the same scale and position. Only the window size
        // differs, and with it whether the outline is clipped first.
        const QImage clipped = PaintedCorner(layers, data, *c.entity, 200, 0, 0);
        const QImage qt = PaintedCorner(layers, data, *c.entity, 300, 0, 0);
        // differ decides the test, while painted is only printed on failure, to tell a shifted
        // edge from a shape that is missing altogether.
        int differ = 0, painted = 0;  // pixels that differ, pixels the shape covers
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) {
                const uint32_t a = clipped.pixel(x, y), b = qt.pixel(x, y);
                differ += Near(a, b, 24) ? 0 : 1;
                painted += b != kWhite ? 1 : 0;
            }
        // Antialiased edge pixels may differ by a fraction of their cover: two a row at most.
        EXPECT_LE(differ, 400) << "painted " << painted;
    }
}

namespace {

// The same drawing with the painters' batch on and off (every fill and outline drawn when
// asked), on a white window of the fixture's size.
struct BatchedAndPlain {
    QImage batched, plain;
};

// Draws the scene twice, each time on a new white surface, with nothing but the batch switch
// changed. The callback must draw the same both times and must not keep state between the calls.
BatchedAndPlain PaintBothWays(const std::function<void(DrawSurface&)>& paint, int side)
{
    BatchedAndPlain out;
    for (bool on : {true, false}) {
        CPaintBatch::SetEnabled(on);
        DrawSurface surface(side, side);
        surface.Clear(kWhite);
        paint(surface);
        (on ? out.batched : out.plain) = surface.Snapshot();
    }
    // The switch is shared by all painters, so it is turned on again here; otherwise later tests
    // would run without the batch.
    CPaintBatch::SetEnabled(true);
    return out;
}

}  // namespace

// Hundreds of translucent fills on the same pixels (an array of large circles seen close up,
// where most of them cover the window, or seen from far, where they fall on each other) are
// drawn as one fill of the alpha they make together, the outlines between them after it. The
// picture is the one drawn call by call, within the rounding of 8-bit blending, whatever is
// drawn in between: other colours, outlines that differ, hatches, a preview.
TEST_F(InstanceDrawTest, RepeatedTranslucentFillsLookAsDrawnOneByOne)
{
    const uint32_t dot = NewCell();
    Add(dot, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 1000, 0));
    const uint32_t mixed = NewCell();
    // Circles crossing the window, most followed by the same outline, now and then (and the last
    // two) by none, or by a fill of another colour.
    for (int i = 0; i < 40; ++i) {
        // The circle reaches from -2100 to 100, so its edge passes the right side of a window that
        // shows -100 to 100.
        Add(mixed, STRUCT_CIRCLE(STRUCT_POINT2D(-1000, 0), 1100, 0));
        STRUCT_RECTANGLE frame(STRUCT_POINT2D(-50, 50), STRUCT_POINT2D(50, -50), 3);
        frame.IsFill = false;
        // Leaves out the outline after every fourth circle and after the last two. The batch
        // therefore meets runs of fill and outline that break off, and it ends on fills with no
        // outline behind them.
        if (i % 4 != 3 && i < 38)
            Add(mixed, frame);
        frame.IsFill = true;
        // At i = 5, 15, 25 and 35 a rectangle on layer 3 is filled in between. The order of
        // different colours shows in the result, so fills must not be joined across it.
        if (i % 10 == 5)
            Add(mixed, frame);
    }
    // 300 circles of radius 1000 with centres 40 apart. At scale 1 each one is far larger than the
    // window; at scale 80 each is 25 pixels across and the centres are half a pixel apart, so many
    // fall on the same pixels.
    auto array = [&](int showFlag) {
        auto a = std::make_unique<STRUCT_INSTANCE>();
        a->CellHandle = dot;
        a->InstanceName = "DOT";
        a->ColumnCount = 300;
        a->IntervalX = 40;
        a->ShowFlag = showFlag;
        return a;
    };
    // Layer 0 at an alpha that a few fills do not saturate.
    auto faint = [&](int32_t fillType) {
        // Starts from a new table, so that nothing from an earlier case remains. One fill at alpha
        // 40 leaves 215 / 255 of what is below, and three leave about 60 percent, so a wrong
        // number of joined fills would still be visible where few overlap.
        auto all = CLayerTable().GetAllLayer();
        all[0].FillType = fillType;
        all[0].FillStyle = 12;
        all[0].FillAlfa = 40;
        layers.SetAllLayer(all);
    };
    struct Case {
        const char* name;
        double centreX, scale;  // of the 200 x 200 view
        int32_t fillType;
        std::function<std::unique_ptr<STRUCT_ENTITY>()> entity;
        int32_t state;
    };
    // Outlines 1000 to 12960 nm right of the centres: the window at 2000 nm sees 5 of them
    // cross and 270 cover it.
    const std::vector<Case> cases = {
        {"close up, element boxes around the window", 2000, 1, 0, [&] { return array(0); }, 0},
        {"close up, figures only", 2000, 1, 0, [&] { return array(1); }, 0},
        {"from far, element boxes on the same pixels", 6000, 80, 0, [&] { return array(0); }, 0},
        {"from far, hatched", 6000, 80, 1, [&] { return array(0); }, 0},
        {"from far, preview", 6000, 80, 0, [&] { return array(0); }, DRAW_STATE_PREVIEW},
        {"other shapes in between", 0, 1, 0,
         [&] {
             auto one = std::make_unique<STRUCT_INSTANCE>();
             one->CellHandle = mixed;
             one->InstanceName = "MIXED";
             one->ShowFlag = 1;
             return one;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faint(c.fillType);
        CCoordinateTrans view;
        view.SetView(c.centreX, 0, c.scale);
        const std::unique_ptr<STRUCT_ENTITY> entity = c.entity();
        // Entity, view and layers are the same for both pictures, so a difference can come only
        // from the batching.
        const BatchedAndPlain images = PaintBothWays(
            [&](DrawSurface& s) {
                CEntityDrawFactory::DrawEntity(&s, rect, &s, &view, &layers, &data, entity.get(), c.state);
            },
            200);
        int worst = 0;  // the largest difference of a channel
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                for (int tolerance = worst; !Near(images.batched.pixel(x, y), images.plain.pixel(x, y), tolerance);)
                    worst = ++tolerance;
        EXPECT_LE(worst, 3);
        // Two blank pictures would agree perfectly. At least 2000 of the 40,000 pixels must be
        // painted for the comparison to mean something.
        EXPECT_GT(CountPixels(images.plain, [](uint32_t p) { return p != kWhite; }), 2000) << "the scene shows little";
    }
    layers.SetAllLayer(CLayerTable().GetAllLayer());
}
