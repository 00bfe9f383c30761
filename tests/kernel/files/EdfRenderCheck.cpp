// Independent check of a whole conversion: a layer of rectangles, a concave polygon, circles and
// rings (one shape across a sub-field border) goes through the entity converter and the
// conversion task; the source entities and the shape rows written for its sub fields are both
// painted at 100 nm per pixel and may differ only on edge pixels, and the layer's graphicArea
// must match the source area computed by GEOS within 1 %.

#include "EdfConversionFixture.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "files/EDFTransMgr.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <geos_c.h>

#include <cmath>
#include <filesystem>
#include <map>

using namespace Travine;
using namespace edftest;

namespace {

using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;

// Source coordinates are in nm, so one pixel covers 100 nm and the whole picture spans 2000 * 100
// = 200,000 nm. A circle of radius 15,000 nm is painted with a radius of 150 pixels.
constexpr double kNmPerPixel = 100.0;
constexpr int kSize = 2000;  // 200 um square

// Owns the reentrant GEOS context. Geometries made through it need the context for their own
// destruction, so this object has to outlive them; the test declares it first for that reason.
struct Geos {
    GEOSContextHandle_t h = GEOS_init_r();
    ~Geos() { GEOS_finish_r(h); }
    // GEOS accepts a linear ring only when its last point repeats the first. The loop therefore
    // runs one step past the end and the modulo brings back point 0: four corners give five
    // coordinates. The sequence passes to the ring and the ring to the polygon, so the caller
    // destroys only the polygon.
    GEOSGeometry* Polygon(const std::vector<std::pair<double, double>>& pts)
    {
        GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(pts.size() + 1), 2);
        for (size_t k = 0; k <= pts.size(); ++k) {
            const auto& p = pts[k % pts.size()];
            GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(k), p.first, p.second);
        }
        return GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), nullptr, 0);
    }
    // 256 segments per quarter circle make a polygon of 1024 sides, whose area is short of the
    // true disc by less than 0.001 %. That is far below the 1 % the area check allows.
    GEOSGeometry* Disc(double x, double y, double r)
    {
        GEOSGeometry* p = GEOSGeom_createPointFromXY_r(h, x, y);
        GEOSGeometry* d = GEOSBuffer_r(h, p, r, 256);
        GEOSGeom_destroy_r(h, p);
        return d;
    }
};

// The layout's y axis points up while image rows count down, so y is flipped: (10000, 25000) nm
// lands on pixel (100, 1750). Both pictures use this mapping, so any change to it affects them
// alike.
QPointF Px(double xNm, double yNm)
{
    return QPointF(xNm / kNmPerPixel, kSize - yNm / kNmPerPixel);
}

// A new QImage has uninitialised pixels, hence the fill. At one byte per pixel, a scan line can be
// indexed directly by x.
QImage Blank()
{
    QImage image(kSize, kSize, QImage::Format_Grayscale8);
    image.fill(0);
    return image;
}

class EdfRenderCheck : public EdfConversionFixture {
protected:
    void SetUp() override
    {
        EdfConversionFixture::SetUp();
        std::filesystem::create_directories(env.dir() / "DataBase");
        CDBManager::GetInstance()->Open();
    }
    void TearDown() override
    {
        // The transfer manager is a singleton and outlives the test. It is shut down and its layer
        // parameters are set back to defaults, so the values set here do not reach the next test.
        CEDFTransMgr::GetInstance()->UnInit();
        CEDFTransMgr::GetInstance()->GetTempInfoCache().SetAllLayerParam(EDFLayerParam());
        CDBManager::GetInstance()->Open();
        EdfConversionFixture::TearDown();
    }
};

}  // namespace

// Each shape is recorded three times from the same numbers: as an entity for the converter, as a
// GEOS geometry for the area and as painted pixels for the picture. A new shape must be added to
// all three, or the checks at the end compare different layouts.
TEST_F(EdfRenderCheck, RowsPaintTheSourceAndKeepItsArea)
{
    Geos geos;
    std::vector<GEOSGeometry*> parts;
    QImage source = Blank();
    QPainter sp(&source);
    // Without antialiasing a pixel is either black or white, and without a pen no outline widens a
    // shape. The pixel comparison relies on both.
    sp.setRenderHint(QPainter::Antialiasing, false);
    sp.setPen(Qt::NoPen);
    sp.setBrush(Qt::white);

    Cells cells;
    auto top = Cell(1, "TOP");
    // The entity takes centre and size, the other two take corners. The first call gives centre
    // (20000, 17500) and size 20000 x 15000.
    auto addRect = [&](double x0, double y0, double x1, double y1) {
        top->EntityList.push_back(Rect(2, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0));
        parts.push_back(geos.Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}));
        sp.drawPolygon(QPolygonF({Px(x0, y0), Px(x1, y0), Px(x1, y1), Px(x0, y1)}));
    };
    addRect(10000, 10000, 30000, 25000);
    addRect(90000, 40000, 120000, 60000);  // across the sub-field border at x 100 um
    addRect(150000, 150000, 151500, 190000);
    // A U: concave, cut into several trapezoids.
    std::vector<std::pair<double, double>> u = {{20000, 120000}, {60000, 120000}, {60000, 170000}, {50000, 170000},
                                                {50000, 135000}, {30000, 135000}, {30000, 170000}, {20000, 170000}};
    {
        auto region = Entity<STRUCT_POLYGON_REGION>(2);
        QPolygonF poly;
        for (auto [x, y] : u) {
            region->PointArray.emplace_back(x, y);
            poly << Px(x, y);
        }
        top->EntityList.push_back(std::move(region));
        parts.push_back(geos.Polygon(u));
        sp.drawPolygon(poly);
    }
    for (auto [x, y, r] : {std::tuple{140000.0, 60000.0, 15000.0}, {70000.0, 80000.0, 4000.0}}) {
        auto circle = Entity<STRUCT_CIRCLE>(2);
        circle->CenterPoint = STRUCT_POINT2D(x, y);
        circle->Radius = r;
        top->EntityList.push_back(std::move(circle));
        parts.push_back(geos.Disc(x, y, r));
        sp.drawEllipse(Px(x, y), r / kNmPerPixel, r / kNmPerPixel);
    }
    {
        const double x = 150000, y = 110000, ri = 10000, ro = 18000;
        auto ring = Entity<STRUCT_TORUS>(2);
        ring->CenterPoint = STRUCT_POINT2D(x, y);
        ring->InsideRadius = ri;
        ring->OutsideRadius = ro;
        top->EntityList.push_back(std::move(ring));
        GEOSGeometry* outer = geos.Disc(x, y, ro);
        GEOSGeometry* inner = geos.Disc(x, y, ri);
        // The difference is a new geometry and leaves its operands with the caller, so both discs
        // are destroyed here while the result joins the parts.
        parts.push_back(GEOSDifference_r(geos.h, outer, inner));
        GEOSGeom_destroy_r(geos.h, outer);
        GEOSGeom_destroy_r(geos.h, inner);
        QPainterPath path;
        // With odd-even filling the inner ellipse, covered twice, stays black and becomes the
        // hole.
        path.setFillRule(Qt::OddEvenFill);
        path.addEllipse(Px(x, y), ro / kNmPerPixel, ro / kNmPerPixel);
        path.addEllipse(Px(x, y), ri / kNmPerPixel, ri / kNmPerPixel);
        sp.drawPath(path);
    }
    sp.end();
    cells.push_back(std::move(top));
    // The task below receives a raw pointer to this document, so it must stay alive until WaitOver
    // returns.
    auto doc = AddDocument(1, std::move(cells));

    // Entities to shapes, binding, selection and parameters, then the task.
    ASSERT_TRUE(Convert(1, 1));
    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    std::string text;
    ASSERT_TRUE(mgr->GetEDFLayerName(1, 0, text));
    // Layer 2 is the layer given to the entities above. The selection, the parameters and the
    // later row lookup must name the same number.
    ASSERT_TRUE(mgr->SetEDFSelectLayer(1, "{\"Data\":{\"LayerArray\":[{\"LayerID\":2}]}}"));
    ASSERT_TRUE(mgr->SetEDFLayerParam(1, "{\"LayerID\":2,\"LayerBoxXMax\":\"1000000\",\"LayerBoxYMax\":\"1000000\"}"));
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(mgr->TRV2EDF(1, doc.get()));
    ASSERT_EQ(host.WaitOver(1), 1);
    ASSERT_TRUE(mgr->GetLastTaskResult().IsGood()) << env.LogText();

    // Paint the rows at their absolute places.
    QImage converted = Blank();
    QPainter cp(&converted);
    cp.setRenderHint(QPainter::Antialiasing, false);
    cp.setPen(Qt::NoPen);
    cp.setBrush(Qt::white);
    auto mains = ExposureMainFieldDao::GetInstance()->SelectByLayer(2);
    // Must hold before mains[0] is read below.
    ASSERT_EQ(mains.size(), 1u);
    std::map<std::string, int> kinds;
    for (const auto& sub : ExposureSubFieldDao::GetInstance()->SelectByMainField(2, mains[0].id)) {
        // Rows are in picometres. Main-field start plus sub-field start is the sub field's origin,
        // and dividing by 1000 gives nm; shape coordinates are relative to that origin, so the
        // lambda adds it to each point.
        const double ox = (mains[0].startX + static_cast<double>(sub.startX)) / 1000.0;
        const double oy = (mains[0].startY + static_cast<double>(sub.startY)) / 1000.0;
        auto at = [&](double x, double y) { return Px(ox + x / 1000.0, oy + y / 1000.0); };
        for (const auto& r : ExposureGraphicDao::GetInstance()->SelectBySubField(sub.id)) {
            switch (r.type) {
            // In a rectangle row X2 and Y2 are width and height, added to the corner X1, Y1. In
            // the trapezoid rows they are coordinates.
            case EXPOSURE_GRAPHIC_RECTANGLE:
                ++kinds["rectangle"];
                cp.drawPolygon(QPolygonF({at(r.X1, r.Y1), at(r.X1 + r.X2, r.Y1), at(r.X1 + r.X2, r.Y1 + r.Y2),
                                          at(r.X1, r.Y1 + r.Y2)}));
                break;
            // The parallel sides are horizontal: at Y1 from X1 to X, and at Y2 from Y to X2. The
            // fields X and Y both hold x coordinates here.
            case EXPOSURE_GRAPHIC_X_TRAPEZOID:
                ++kinds["x trapezoid"];
                cp.drawPolygon(QPolygonF({at(r.X1, r.Y1), at(r.X, r.Y1), at(r.Y, r.Y2), at(r.X2, r.Y2)}));
                break;
            // The parallel sides are vertical: at X1 from Y1 to X, and at X2 from Y to Y2. X and Y
            // both hold y coordinates here.
            case EXPOSURE_GRAPHIC_Y_TRAPEZOID:
                ++kinds["y trapezoid"];
                cp.drawPolygon(QPolygonF({at(r.X1, r.Y1), at(r.X1, r.X), at(r.X2, r.Y), at(r.X2, r.Y2)}));
                break;
            case EXPOSURE_GRAPHIC_CIRCLE:
                ++kinds["circle"];
                cp.drawEllipse(at(r.X, r.Y), r.outsideRadius / 1000.0 / kNmPerPixel, r.outsideRadius / 1000.0 / kNmPerPixel);
                break;
            case EXPOSURE_GRAPHIC_RING: {
                ++kinds["ring"];
                QPainterPath path;
                path.setFillRule(Qt::OddEvenFill);
                path.addEllipse(at(r.X, r.Y), r.outsideRadius / 1000.0 / kNmPerPixel, r.outsideRadius / 1000.0 / kNmPerPixel);
                path.addEllipse(at(r.X, r.Y), r.insideRadius / 1000.0 / kNmPerPixel, r.insideRadius / 1000.0 / kNmPerPixel);
                cp.drawPath(path);
                break;
            }
            default:
                ADD_FAILURE() << "row type " << r.type;
            }
        }
    }
    cp.end();
    EXPECT_GE(kinds.size(), 2u);

    // Differences only where the source has an edge within one pixel.
    auto lit = [](const QImage& image, int x, int y) { return image.constScanLine(y)[x] != 0; };
    int different = 0, inner = 0, filled = 0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            filled += lit(source, x, y);
            if (lit(source, x, y) == lit(converted, x, y))
                continue;
            ++different;
            // A differing pixel is excused when one of its eight neighbours has another value in
            // the source. Clamping makes a neighbour outside the picture fall back onto the
            // border, so the border itself does not count as an edge.
            bool edge = false;
            for (int dy = -1; dy <= 1 && !edge; ++dy)
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = std::clamp(x + dx, 0, kSize - 1), ny = std::clamp(y + dy, 0, kSize - 1);
                    edge = lit(source, nx, ny) != lit(source, x, y);
                }
            inner += !edge;
        }
    }
    // The shapes do not overlap and cover about 3.72e9 nm², roughly 372,000 pixels. The limit
    // stops two nearly empty pictures from passing as equal.
    EXPECT_GT(filled, 100000);
    EXPECT_EQ(inner, 0) << different << " pixels differ";

    // The layer's area against GEOS.
    GEOSGeometry* all = GEOSGeom_createCollection_r(geos.h, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                   static_cast<unsigned>(parts.size()));
    GEOSGeometry* merged = GEOSUnaryUnion_r(geos.h, all);
    double area = 0;
    GEOSArea_r(geos.h, merged, &area);
    GEOSGeom_destroy_r(geos.h, merged);
    GEOSGeom_destroy_r(geos.h, all);
    auto layers = ExposureLayerDao::GetInstance()->SelectAll();
    ASSERT_EQ(layers.size(), 1u);
    const double rowsArea = static_cast<double>(layers[0].graphicArea) / 1e6;  // pm^2 to nm^2
    // 1 % is about 3.7e7 nm², less than the smallest shape, the circle of radius 4000 nm with
    // 5.0e7 nm². Losing any whole shape therefore fails the check.
    EXPECT_NEAR(rowsArea, area, area * 0.01);
}
