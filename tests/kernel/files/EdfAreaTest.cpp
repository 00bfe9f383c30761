// What the exposure rows cover is what was drawn: layouts read from GDSII (references at free
// angles, mirrored and magnified; wide paths of every type) are converted to EDF, and per layer
// the area of the exposure rows is compared with the area of the layout flattened and merged
// here with Clipper, paths widened by their width.
#include "EdfConversionFixture.h"
#include "GdsTestBuilder.h"

#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "files/EDFTransMgr.h"
#include "files/GDSDataFile.h"
#include "files/SubFieldLogic.h"

#include <polyclipping/clipper.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

using namespace Travine;
using namespace edftest;

namespace {

namespace fs = std::filesystem;
using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;
constexpr double kPi = 3.14159265358979323846;

// ---- a layout described here, written as GDSII and flattened here (nanometres) ----

struct GenShape {
    int layer = 1;
    bool path = false;
    int type = 0;  // path type
    int32_t width = 0, begin = 0, end = 0;
    std::vector<int32_t> xy;
};

struct GenRef {
    std::string cell;
    int columns = 1, rows = 1;  // 1 x 1: an SREF
    double x = 0, y = 0;
    double colX = 0, colY = 0, rowX = 0, rowY = 0;  // AREF steps
    bool mirror = false;
    double mag = 1.0, angleDeg = 0.0;
};

struct GenCell {
    std::string name;
    std::vector<GenShape> shapes;
    std::vector<GenRef> refs;
};

struct Layout {
    std::vector<GenCell> cells;  // the top cell last

    const GenCell& Find(const std::string& name) const
    {
        for (const GenCell& c : cells)
            if (c.name == name)
                return c;
        return cells.back();
    }

    std::string Gds() const
    {
        gdstest::GdsBuilder b;
        b.Head();
        for (const GenCell& c : cells) {
            b.Struct(c.name);
            for (const GenShape& s : c.shapes) {
                if (!s.path)
                    b.Boundary(s.layer, s.xy);
                else if (s.type == 4)
                    b.PathExt(s.layer, s.width, s.begin, s.end, s.xy);
                else
                    b.Path(s.layer, s.width, s.type, s.xy);
            }
            for (const GenRef& r : c.refs) {
                const int strans = r.mirror ? 0x8000 : 0;
                const int32_t x = static_cast<int32_t>(std::lround(r.x)), y = static_cast<int32_t>(std::lround(r.y));
                if (r.columns == 1 && r.rows == 1) {
                    b.SRef(r.cell, x, y, strans, r.mag, r.angleDeg);
                } else {
                    const auto at = [](double v) { return static_cast<int32_t>(std::lround(v)); };
                    b.ARef(r.cell, r.columns, r.rows,
                           {x, y, at(r.x + r.columns * r.colX), at(r.y + r.columns * r.colY), at(r.x + r.rows * r.rowX),
                            at(r.y + r.rows * r.rowY)},
                           strans, r.mag, r.angleDeg);
                }
            }
            b.EndStr();
        }
        b.EndLib();
        return b.bytes;
    }
};

// x' = offset + a (mirror(x)) with the magnification in a; widths scale by |mag|.
struct Placement {
    double a = 1, b = 0, c = 0, d = 1, ox = 0, oy = 0, mag = 1;

    std::pair<double, double> Map(double x, double y) const { return {ox + a * x + b * y, oy + c * x + d * y}; }
    Placement Then(const Placement& inner) const  // this after inner
    {
        Placement p;
        p.a = a * inner.a + b * inner.c;
        p.b = a * inner.b + b * inner.d;
        p.c = c * inner.a + d * inner.c;
        p.d = c * inner.b + d * inner.d;
        std::tie(p.ox, p.oy) = Map(inner.ox, inner.oy);
        p.mag = mag * inner.mag;
        return p;
    }
};

Placement OfRef(const GenRef& r, int column, int row)
{
    const double t = r.angleDeg * kPi / 180.0, m = r.mirror ? -1.0 : 1.0;
    Placement p;
    p.a = r.mag * std::cos(t);
    p.b = -r.mag * std::sin(t) * m;
    p.c = r.mag * std::sin(t);
    p.d = r.mag * std::cos(t) * m;
    p.ox = r.x + column * r.colX + row * r.rowX;
    p.oy = r.y + column * r.colY + row * r.rowY;
    p.mag = r.mag;
    return p;
}

// Clipper works in picometres, as the exposure rows do.
ClipperLib::IntPoint Pm(std::pair<double, double> nm)
{
    return {static_cast<ClipperLib::cInt>(std::llround(nm.first * 1000.0)),
            static_cast<ClipperLib::cInt>(std::llround(nm.second * 1000.0))};
}

// The area a path covers: its centre line widened with Clipper, its ends as its type says.
ClipperLib::Paths Widened(const GenShape& s, const Placement& p)
{
    const double scale = s.width < 0 ? 1.0 : std::fabs(p.mag);
    const double half = std::fabs(static_cast<double>(s.width)) * scale / 2.0 * 1000.0;
    std::vector<std::pair<double, double>> line;
    for (size_t k = 0; k + 1 < s.xy.size(); k += 2)
        line.push_back(p.Map(s.xy[k], s.xy[k + 1]));
    if (s.type == 4) {
        auto extend = [&](std::pair<double, double>& end, const std::pair<double, double>& toward, double by) {
            const double dx = end.first - toward.first, dy = end.second - toward.second, l = std::hypot(dx, dy);
            end = {end.first + dx / l * by * scale, end.second + dy / l * by * scale};
        };
        extend(line.front(), line[1], s.begin);
        extend(line.back(), line[line.size() - 2], s.end);
    }
    ClipperLib::Path centre;
    for (const auto& q : line)
        centre.push_back(Pm(q));
    ClipperLib::ClipperOffset offset(2.0, 100.0);
    offset.AddPath(centre, ClipperLib::jtMiter, s.type == 2 ? ClipperLib::etOpenSquare : ClipperLib::etOpenButt);
    ClipperLib::Paths out;
    offset.Execute(out, half);
    if (s.type == 1) {
        // Round ends: a disc of the half width around each end point, laid over the flush path,
        // built here and not by the offset the conversion uses; the corners stay mitred.
        for (const auto& end : {line.front(), line.back()}) {
            ClipperLib::Path disc;
            const ClipperLib::IntPoint c = Pm(end);
            for (int k = 0; k < 720; ++k) {
                const double t = 2.0 * kPi * k / 720;
                disc.push_back({c.X + static_cast<ClipperLib::cInt>(std::llround(half * std::cos(t))),
                                c.Y + static_cast<ClipperLib::cInt>(std::llround(half * std::sin(t)))});
            }
            out.push_back(std::move(disc));
        }
    }
    return out;
}

void Flatten(const Layout& layout, const GenCell& cell, const Placement& p, std::map<int, ClipperLib::Paths>& out)
{
    for (const GenShape& s : cell.shapes) {
        ClipperLib::Paths& layer = out[s.layer];
        if (s.path) {
            for (ClipperLib::Path& ring : Widened(s, p))
                layer.push_back(std::move(ring));
            continue;
        }
        ClipperLib::Path ring;
        for (size_t k = 0; k + 1 < s.xy.size(); k += 2)
            ring.push_back(Pm(p.Map(s.xy[k], s.xy[k + 1])));
        // Counter-clockwise, as a mirror may have turned it: the union fills by winding number.
        if (!ClipperLib::Orientation(ring))
            ClipperLib::ReversePath(ring);
        layer.push_back(std::move(ring));
    }
    for (const GenRef& r : cell.refs)
        for (int c = 0; c < r.columns; ++c)
            for (int w = 0; w < r.rows; ++w)
                Flatten(layout, layout.Find(r.cell), p.Then(OfRef(r, c, w)), out);
}

struct Merged {
    double area = 0;       // pm^2
    double perimeter = 0;  // pm
};

Merged Merge(const ClipperLib::Paths& paths)
{
    ClipperLib::Clipper clipper;
    clipper.AddPaths(paths, ClipperLib::ptSubject, true);
    ClipperLib::Paths merged;
    clipper.Execute(ClipperLib::ctUnion, merged, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    Merged m;
    for (const ClipperLib::Path& ring : merged) {
        m.area += ClipperLib::Area(ring);
        for (size_t k = 0; k < ring.size(); ++k) {
            const auto& u = ring[k];
            const auto& v = ring[(k + 1) % ring.size()];
            m.perimeter += std::hypot(double(v.X - u.X), double(v.Y - u.Y));
        }
    }
    return m;
}

// ---- random layouts ----

std::vector<int32_t> Closed(std::vector<int32_t> xy)
{
    xy.push_back(xy[0]);
    xy.push_back(xy[1]);
    return xy;
}

GenShape RandomShape(std::mt19937& rng, int layer, double cx, double cy)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    GenShape s;
    s.layer = layer;
    const int kind = static_cast<int>(unit(rng) * 4);
    if (kind == 0) {
        // An upright rectangle.
        const int32_t w = 500 + static_cast<int32_t>(unit(rng) * 8000), h = 500 + static_cast<int32_t>(unit(rng) * 8000);
        const int32_t x = static_cast<int32_t>(cx), y = static_cast<int32_t>(cy);
        s.xy = Closed({x, y, x + w, y, x + w, y + h, x, y + h});
    } else if (kind == 1) {
        // A polygon of free-angle sides around its centre, no two corners more than half a turn
        // apart as seen from it: simple by construction.
        const int n = 3 + static_cast<int>(unit(rng) * 6);
        const double even = 2 * kPi / n, jitter = 0.45 * (kPi - even);
        const double turn = unit(rng) * 2 * kPi;
        std::vector<double> angles;
        for (int k = 0; k < n; ++k)
            angles.push_back(turn + k * even + (unit(rng) - 0.5) * jitter);
        std::vector<int32_t> xy;
        for (double t : angles) {
            const double r = 1000 + unit(rng) * 6000;
            xy.push_back(static_cast<int32_t>(std::lround(cx + r * std::cos(t))));
            xy.push_back(static_cast<int32_t>(std::lround(cy + r * std::sin(t))));
        }
        s.xy = Closed(xy);
    } else {
        // A path of two to four points, any type, sometimes of absolute (negative) width.
        s.path = true;
        const int types[4] = {0, 1, 2, 4};
        s.type = types[static_cast<int>(unit(rng) * 4)];
        s.width = 100 + static_cast<int32_t>(unit(rng) * 2500);
        if (unit(rng) < 0.25)
            s.width = -s.width;
        if (s.type == 4) {
            s.begin = static_cast<int32_t>(unit(rng) * 1500) - 300;
            s.end = static_cast<int32_t>(unit(rng) * 1500) - 300;
        }
        const int n = 2 + static_cast<int>(unit(rng) * 3);
        double x = cx, y = cy, heading = unit(rng) * 2 * kPi;
        for (int k = 0; k < n; ++k) {
            s.xy.push_back(static_cast<int32_t>(std::lround(x)));
            s.xy.push_back(static_cast<int32_t>(std::lround(y)));
            const double step = 2000 + unit(rng) * 6000;
            heading += (unit(rng) - 0.5) * kPi;  // turns of at most 90 degrees
            x += step * std::cos(heading);
            y += step * std::sin(heading);
        }
    }
    return s;
}

// LEAF and MID of shapes about their origin, MID placing LEAF, TOP placing both at free angles,
// mirrored and magnified, once as an array. Everything lies well inside the first main field.
Layout RandomLayout(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto shapes = [&](GenCell& cell, int count, double spread) {
        // Layers 1 and 2 first, so their ids come in that order.
        for (int k = 0; k < count; ++k)
            cell.shapes.push_back(RandomShape(rng, k < 2 ? k + 1 : 1 + static_cast<int>(unit(rng) * 2),
                                              (unit(rng) - 0.5) * spread, (unit(rng) - 0.5) * spread));
    };
    auto ref = [&](const std::string& cell, double x, double y) {
        GenRef r;
        r.cell = cell;
        r.x = x;
        r.y = y;
        r.mirror = unit(rng) < 0.5;
        r.mag = 0.5 + unit(rng) * 1.5;
        r.angleDeg = unit(rng) < 0.2 ? 90.0 * static_cast<int>(unit(rng) * 4) : unit(rng) * 360.0;
        return r;
    };
    Layout layout;
    GenCell leaf{"LEAF", {}, {}};
    shapes(leaf, 4, 12000);
    GenCell mid{"MID", {}, {}};
    shapes(mid, 3, 20000);
    mid.refs.push_back(ref("LEAF", 15000, 5000));
    GenCell top{"TOP", {}, {}};
    top.shapes.push_back(RandomShape(rng, 1, 300000, 300000));
    for (int k = 0; k < 3; ++k)
        top.refs.push_back(ref(k == 0 ? "LEAF" : "MID", 100000 + unit(rng) * 400000, 100000 + unit(rng) * 400000));
    GenRef array = ref("LEAF", 650000, 650000);
    array.columns = 3;
    array.rows = 2;
    array.colX = 30000;
    array.colY = 4000;
    array.rowX = -3000;
    array.rowY = 35000;
    top.refs.push_back(array);
    layout.cells = {leaf, mid, top};
    return layout;
}

class EdfAreaTest : public EdfTaskFixture {
protected:

    // Reads the layout's GDSII, turns TOP into shape sets, selects every layer, converts it into
    // one 1 mm main field and returns per GDSII layer the area of its exposure rows (pm^2).
    std::map<int, double> Expose(const Layout& layout, EDFTransTaskResult& result)
    {
        bool read = false;
        Cells cells = filestest::ReadGdsCells(env.dir() / "layout.gds", layout.Gds(), &read);
        EXPECT_TRUE(read);
        uint32_t top = 0;
        for (const auto& cell : cells)
            if (cell->CellName == "TOP")
                top = cell->Handle;
        EXPECT_NE(top, 0u);
        document = AddDocument(++docId, std::move(cells));
        EXPECT_TRUE(converter->Start());  // the manager's UnInit stops it
        if (!Convert(docId, top)) {
            ADD_FAILURE() << "the layout's shapes were not all stored: " << converter->GetLastTaskCounts().Summary();
            return {};
        }
        std::string names;
        EXPECT_TRUE(mgr->GetEDFLayerName(top, 0, names));
        const std::string box = "\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\",\"LayerBoxXMax\":\"1000000\","
                                "\"LayerBoxYMax\":\"1000000\"";
        std::string selected;
        for (const char* id : {"0", "1"})
            if (names.find(std::string("\"LayerID\":") + id + ",") != std::string::npos)
                selected += std::string(selected.empty() ? "" : ",") + "{\"LayerID\":" + id + "}";
        EXPECT_TRUE(mgr->SetEDFSelectLayer(top, "{\"Data\":{\"LayerArray\":[" + selected + "]}}"));
        EXPECT_TRUE(mgr->SetEDFLayerParam(top, "{\"LayerID\":0," + box + "}"));
        EXPECT_TRUE(mgr->Init());
        const int before = host.WaitOver(0);
        EXPECT_TRUE(mgr->TRV2EDF(top, document.get()));
        EXPECT_EQ(host.WaitOver(before + 1), before + 1);
        result = mgr->GetLastTaskResult();
        mgr->UnInit();
        std::map<int, double> areas;
        for (int layer : {1, 2}) {
            double sum = 0;
            for (const ExposureGraphicTable& row : ExposureGraphicDao::GetInstance()->SelectByLayer(layer - 1))
                sum += static_cast<double>(GraphicArea(row));
            areas[layer] = sum;
        }
        return areas;
    }

    // Per layer: the rows' area equals the merged area within the perimeter times one
    // sub-field DAC step (0.65535 steps per nanometre), and nothing was refused or dropped.
    void ExpectDrawnAreaExposed(const Layout& layout)
    {
        std::map<int, ClipperLib::Paths> flat;
        Flatten(layout, layout.cells.back(), Placement(), flat);
        EDFTransTaskResult result;
        const std::map<int, double> exposed = Expose(layout, result);
        EXPECT_TRUE(result.IsGood()) << "jobs failed " << result.JobsFailed << ", shapes dropped " << result.ShapesDropped
                                     << ", words clamped " << result.WordsClamped << "\n"
                                     << env.LogText().substr(0, 4000);
        EXPECT_EQ(converter->GetLastTaskCounts().Dropped(), 0u);
        constexpr double kDacStepPm = 1000.0 / 0.65535;
        for (const auto& [layer, paths] : flat) {
            SCOPED_TRACE("GDSII layer " + std::to_string(layer));
            const Merged drawn = Merge(paths);
            ASSERT_GT(drawn.area, 0.0);
            EXPECT_NEAR(exposed.count(layer) ? exposed.at(layer) : 0.0, drawn.area, drawn.perimeter * kDacStepPm)
                << "drawn " << drawn.area / 1e6 << " nm^2, perimeter " << drawn.perimeter / 1000 << " nm";
        }
    }

    uint32_t docId = 0;
};

}  // namespace

// Two wide paths on layer 2 beside a boundary: one 500 nm wide inside an SREF of MAG 2, one of
// absolute (negative) width there too, and one of each other end type at the top.
TEST_F(EdfAreaTest, WidePathsAreExposedAsTheAreaTheyCover)
{
    Layout layout;
    GenCell leaf{"LEAF", {}, {}};
    leaf.shapes.push_back({1, false, 0, 0, 0, 0, Closed({0, 0, 4000, 0, 4000, 3000, 0, 3000})});
    leaf.shapes.push_back({2, true, 0, 500, 0, 0, {0, 10000, 9000, 10000}});
    leaf.shapes.push_back({2, true, 2, -500, 0, 0, {0, 20000, 9000, 20000, 9000, 29000}});
    GenCell top{"TOP", {}, {}};
    top.shapes.push_back({2, true, 1, 1200, 0, 0, {200000, 200000, 230000, 210000}});
    top.shapes.push_back({2, true, 4, 800, 700, -200, {200000, 250000, 215000, 262000, 240000, 250000}});
    GenRef ref;
    ref.cell = "LEAF";
    ref.x = 100000;
    ref.y = 100000;
    ref.mag = 2.0;
    top.refs.push_back(ref);
    layout.cells = {leaf, top};
    ExpectDrawnAreaExposed(layout);
}

// Random layouts of fixed seeds: free-angle polygons and paths of every type, placed at free
// angles, mirrored, magnified and in arrays. Measured at about 0.2 s a layout on a machine
// busy with builds (0.12 s of processor time): a hundred keep the test near 20 s.
TEST_F(EdfAreaTest, RandomHierarchicalLayoutsExposeWhatWasDrawn)
{
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ExpectDrawnAreaExposed(RandomLayout(seed));
        if (HasFailure())
            break;
    }
}

// Degenerate input is converted to what it covers, or refused with the cell and layer named.
TEST_F(EdfAreaTest, DegenerateShapesAreConvertedToWhatTheyCoverOrRefusedByName)
{
    const GenShape box{1, false, 0, 0, 0, 0, Closed({100000, 100000, 104000, 100000, 104000, 103000, 100000, 103000})};
    struct Case {
        const char* name;
        GenShape shape;
        double area;          // nm^2 on layer 1 besides the 12 um^2 box
        const char* summary;  // of the shape conversion
    } cases[] = {
        {"zero-area boundary", {1, false, 0, 0, 0, 0, Closed({200000, 200000, 201000, 200000, 203000, 200000})}, 0, ""},
        {"repeated vertices", {1, false, 0, 0, 0, 0, Closed({200000, 200000, 200000, 200000, 202000, 200000, 202000, 200000,
                                                            202000, 201000, 200000, 201000})},
         2e6, ""},
        {"outline touching itself", {1, false, 0, 0, 0, 0, Closed({200000, 200000, 201000, 200000, 201000, 201000, 202000, 201000,
                                                                 202000, 202000, 201000, 202000, 201000, 201000, 200000, 201000})},
         2e6, ""},
        {"path of one point, half-width ends", {1, true, 2, 1000, 0, 0, {300000, 300000}}, 1e6, ""},
        {"path of one point, flush ends", {1, true, 0, 1000, 0, 0, {300000, 300000}}, 0,
         "1个图形无面积已跳过（单元 TOP，图层 0）"},
        {"path with a repeated point", {1, true, 0, -400, 0, 0, {300000, 300000, 300000, 300000, 305000, 300000}}, 2e6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenCell top{"TOP", {box, c.shape}, {}};
        Layout layout;
        layout.cells = {top};
        EDFTransTaskResult result;
        const std::map<int, double> exposed = Expose(layout, result);
        EXPECT_TRUE(result.IsGood());
        EXPECT_EQ(converter->GetLastTaskCounts().Summary(), c.summary);
        EXPECT_NEAR(exposed.at(1) / 1e6, 12e6 + c.area, 12e6 * 1e-6);
    }

    // A width beyond what the coordinates can hold, through a magnification of 10^4: the shapes
    // are refused, naming the cell and the layer.
    GenCell leaf{"LEAF", {box, {1, true, 0, 2000000000, 0, 0, {0, 0, 10, 0}}}, {}};
    GenRef huge;
    huge.cell = "LEAF";
    huge.mag = 10000;
    GenCell top{"TOP", {box}, {huge}};
    Layout layout;
    layout.cells = {leaf, top};
    bool read = false;
    Cells cells = filestest::ReadGdsCells(env.dir() / "huge.gds", layout.Gds(), &read);
    ASSERT_TRUE(read);
    const uint32_t topHandle = cells.back()->CellName == "TOP" ? cells.back()->Handle : cells.front()->Handle;
    document = AddDocument(++docId, std::move(cells));
    ASSERT_TRUE(converter->Start());
    EXPECT_FALSE(Convert(docId, topHandle));
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(), "1个图形无法转换（单元 LEAF，图层 0）");
    EXPECT_TRUE(env.LogHas("CEntityData2GeomSegShapes::AddLine Line Refused! CellName:LEAF, LayerID:0"));
}
