#include "EdfConversionFixture.h"

#include "GdsTestBuilder.h"

#include "files/EntityData2GeomSegShapes.h"
#include "geomseg/db/ZRDBUtils.h"
#include "files/GDSDataFile.h"
#include "files/ImportWorkers.h"
#include "geomseg/db/ZRDBMemory.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <fstream>

using namespace Travine;
using namespace edftest;

namespace {

constexpr double kPi = 3.14159265358979323846;

using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;

// Vertices without the closing point, sorted: the set may start a ring anywhere.
ZRPath64 Ring(ZRPath64 points)
{
    if (points.size() > 1 && points.front() == points.back())
        points.pop_back();
    std::sort(points.begin(), points.end(), [](const ZRPoint64& a, const ZRPoint64& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    return points;
}

void ExpectNear(const ZRPoint64& p, int64_t x, int64_t y)
{
    EXPECT_LE(std::llabs(p.x - x), 1) << p.x << " vs " << x;
    EXPECT_LE(std::llabs(p.y - y), 1) << p.y << " vs " << y;
}

// The set keeps angles to six decimals and may carry an end angle one turn on.
void ExpectAngle(double actual, double expected)
{
    double d = std::remainder(actual - expected, 2 * kPi);
    EXPECT_LT(std::fabs(d), 1e-6) << actual << " vs " << expected;
}

class EntityData2GeomSegShapesTest : public EdfConversionFixture {
protected:
    // A document of one cell (handle 1) holding one 10 x 10 box on layer 1.
    void AddOneBoxCell(uint32_t docId, const std::string& name)
    {
        Cells cells;
        auto cell = Cell(1, name);
        cell->EntityList.push_back(Rect(1, 0, 0, 10, 10));
        cells.push_back(std::move(cell));
        AddDocument(docId, std::move(cells));
    }
};

}  // namespace

TEST_F(EntityData2GeomSegShapesTest, EveryKindAndNestedArraysFillOneSetPerLayer)
{
    Cells cells;
    auto top = Cell(1, "top");
    {
        auto p = Entity<STRUCT_POINT2D>(1);
        p->X = 1.5;
        p->Y = 2.25;
        top->EntityList.push_back(std::move(p));
        auto line = Entity<STRUCT_LINE>(1);
        line->EndPoint.X = 10;
        line->LineWidth = 2.5;
        line->LineType = 2;
        top->EntityList.push_back(std::move(line));
        top->EntityList.push_back(Rect(1, 100, 100, 20, 10));
        auto open = Rect(1, 100, 100, 20, 10);
        open->IsFill = false;
        open->LineWidth = 0;
        top->EntityList.push_back(std::move(open));
        auto turned = Rect(1, 0, 0, 20, 10);
        turned->Angle = kPi / 6;
        top->EntityList.push_back(std::move(turned));
        auto poly = Entity<STRUCT_POLYGON_LINE>(1);
        poly->PointArray = {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(5, 5), STRUCT_POINT2D(10, 0)};
        poly->LineType = 1;
        poly->LineWidth = 0;
        top->EntityList.push_back(std::move(poly));
        auto region = Entity<STRUCT_POLYGON_REGION>(3);
        region->PointArray = {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(40, 0), STRUCT_POINT2D(0, 30)};
        top->EntityList.push_back(std::move(region));
        auto ellipse = Entity<STRUCT_ELLIPSE>(3);
        ellipse->CenterPoint = STRUCT_POINT2D(50, 60);
        ellipse->Radius1 = 30;
        ellipse->Radius2 = 20;
        ellipse->Angle = -kPi / 2;
        top->EntityList.push_back(std::move(ellipse));
        auto circle = Entity<STRUCT_CIRCLE>(3);
        circle->CenterPoint = STRUCT_POINT2D(7, 8);
        circle->Radius = 5;
        top->EntityList.push_back(std::move(circle));
        auto torus = Entity<STRUCT_TORUS>(3);
        top->EntityList.push_back(std::move(torus));
        auto arc = Entity<STRUCT_ARC>(3);
        arc->CenterPoint = STRUCT_POINT2D(1, 1);
        arc->StartAngle = -kPi / 2;
        arc->EndAngle = kPi / 4;
        top->EntityList.push_back(std::move(arc));
        auto torusArc = Entity<STRUCT_TORUS_ARC>(3);
        top->EntityList.push_back(std::move(torusArc));
        // Mirrored, turned and doubled reference of sub at (1000, 0).
        auto ref = Ref(2, 2.7);
        ref->IsMirror = true;
        ref->Angle = kPi / 2;
        ref->Scale = 2;
        ref->DesPoint = STRUCT_POINT2D(1000, 0);
        top->EntityList.push_back(std::move(ref));
    }
    auto sub = Cell(2, "sub");
    {
        auto p = Entity<STRUCT_POINT2D>(5, 1.25);
        p->X = 10;
        p->Y = 5;
        sub->EntityList.push_back(std::move(p));
        // A 2 x 1 array of leaf, columns 100 apart.
        auto array = Ref(3, 0.5);
        array->ColumnCount = 2;
        array->IntervalX = 100;
        sub->EntityList.push_back(std::move(array));
    }
    auto leaf = Cell(3, "leaf");
    {
        auto p = Entity<STRUCT_POINT2D>(5, 1.3);
        p->X = 1;
        p->Y = 1;
        leaf->EntityList.push_back(std::move(p));
    }
    cells.push_back(std::move(top));
    cells.push_back(std::move(sub));
    cells.push_back(std::move(leaf));
    AddDocument(7, std::move(cells));

    ASSERT_TRUE(Convert(7, 1));
    auto map = converter->GetGeomSegShapesMap();
    ASSERT_EQ(map.size(), 3u);
    auto l1 = map.at(1), l3 = map.at(3), l5 = map.at(5);
    EXPECT_EQ(l1->GetName(), "Geomtop");
    EXPECT_EQ(l1->GetTbName(), "Orig_Layer_1");
    EXPECT_EQ(l3->GetName(), "Geomtop");
    EXPECT_EQ(l3->GetTbName(), "Orig_Layer_3");
    // A layer first reached through a reference is in the converted cell's database too.
    EXPECT_EQ(l5->GetName(), "Geomtop");
    EXPECT_TRUE(std::filesystem::exists(env.dir() / "db" / "Geomtop.db"));

    auto rows1 = ReadRows(*l1);
    ASSERT_EQ(rows1.size(), 6u);
    EXPECT_EQ(rows1[0].type, ZRShapePoint);
    EXPECT_EQ(rows1[0].points, (ZRPath64{{1500, 2250}}));
    EXPECT_EQ(rows1[0].dose, 100.0);
    // A line 2.5 wide with half-width ends covers 12.5 by 2.5 around its 10 long axis.
    EXPECT_EQ(rows1[1].type, ZRShapePolygon);
    EXPECT_EQ(Ring(rows1[1].points), Ring({{-1250, -1250}, {11250, -1250}, {11250, 1250}, {-1250, 1250}}));
    EXPECT_EQ(rows1[1].extra, "{\"LineWidth\":2.5,\"LineEndType\":2,\"LineJointType\":0,\"LineType\":2}");
    EXPECT_EQ(rows1[2].type, ZRShapePolygon);
    EXPECT_EQ(Ring(rows1[2].points), Ring({{90000, 95000}, {110000, 95000}, {110000, 105000}, {90000, 105000}}));
    EXPECT_EQ(rows1[2].extra, "");
    EXPECT_EQ(rows1[3].type, ZRShapePolygonLine);
    EXPECT_EQ(rows1[3].points, (ZRPath64{{90000, 95000}, {110000, 95000}, {110000, 105000}, {90000, 105000}}));
    EXPECT_EQ(rows1[3].extra, "{\"LineWidth\":0.0,\"LineEndType\":0,\"LineJointType\":2,\"LineType\":0}");
    // Corners of the 20 x 10 rectangle turned by 30 degrees about the origin.
    EXPECT_EQ(rows1[4].type, ZRShapePolygon);
    ZRPath64 turned = Ring(rows1[4].points);
    ZRPath64 expectTurned;
    for (auto [dx, dy] : {std::pair{-10.0, -5.0}, {10.0, -5.0}, {10.0, 5.0}, {-10.0, 5.0}})
        expectTurned.push_back({static_cast<int64_t>(1000 * (dx * std::cos(kPi / 6) - dy * std::sin(kPi / 6))),
                                static_cast<int64_t>(1000 * (dx * std::sin(kPi / 6) + dy * std::cos(kPi / 6)))});
    expectTurned = Ring(expectTurned);
    ASSERT_EQ(turned.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        ExpectNear(turned[i], expectTurned[i].x, expectTurned[i].y);
    EXPECT_EQ(rows1[5].points, (ZRPath64{{0, 0}, {5000, 5000}, {10000, 0}}));
    EXPECT_EQ(rows1[5].extra, "{\"LineWidth\":0.0,\"LineEndType\":0,\"LineJointType\":2,\"LineType\":1}");

    auto rows3 = ReadRows(*l3);
    ASSERT_EQ(rows3.size(), 6u);
    EXPECT_EQ(rows3[0].type, ZRShapePolygon);
    EXPECT_EQ(Ring(rows3[0].points), Ring({{0, 0}, {40000, 0}, {0, 30000}}));
    EXPECT_EQ(rows3[1].type, ZRShapeEllipse);
    EXPECT_EQ(rows3[1].centre, ZRPoint64(50000, 60000));
    EXPECT_EQ(rows3[1].r1, 30000u);
    EXPECT_EQ(rows3[1].r2, 20000u);
    EXPECT_NEAR(rows3[1].a1, 1.5 * kPi, 1e-6);  // -pi/2 turned once
    EXPECT_EQ(rows3[2].type, ZRShapeCircle);
    EXPECT_EQ(rows3[2].centre, ZRPoint64(7000, 8000));
    EXPECT_EQ(rows3[2].r1, 5000u);
    EXPECT_EQ(rows3[3].type, ZRShapeRing);
    EXPECT_EQ(rows3[3].r1, 20000u);
    EXPECT_EQ(rows3[3].r2, 50000u);
    EXPECT_EQ(rows3[4].type, ZRShapeSector);
    EXPECT_EQ(rows3[4].centre, ZRPoint64(1000, 1000));
    EXPECT_EQ(rows3[4].r1, 10000u);
    EXPECT_NEAR(rows3[4].a1, 1.5 * kPi, 1e-6);
    ExpectAngle(rows3[4].a2, kPi / 4);
    EXPECT_EQ(rows3[5].type, ZRShapeRingArc);
    EXPECT_EQ(rows3[5].r1, 20000u);
    EXPECT_EQ(rows3[5].r2, 50000u);
    ExpectAngle(rows3[5].a2, kPi / 4);

    // sub's point (10, 5): mirrored (10, -5), turned (5, 10), doubled (10, 20), moved (1010, 20).
    // leaf's point (1, 1) in column i: (1 + 100 i, 1), then the same placement: (1002, 2 + 200 i).
    auto rows5 = ReadRows(*l5);
    ASSERT_EQ(rows5.size(), 3u);
    ExpectNear(rows5[0].points.at(0), 1010000, 20000);
    EXPECT_EQ(rows5[0].dose, 338.0);
    ExpectNear(rows5[1].points.at(0), 1002000, 2000);
    ExpectNear(rows5[2].points.at(0), 1002000, 202000);
    EXPECT_EQ(rows5[1].dose, 65.0);
    EXPECT_EQ(rows5[2].dose, 65.0);
    EXPECT_EQ(converter->GetLastTaskCounts().Added, 15u);
}

TEST_F(EntityData2GeomSegShapesTest, DoseIsRoundedOnceWithTheNearestReference)
{
    struct Case {
        double dose;
        std::vector<double> refs;  // outermost first
        double expected;           // negative: refused
    } cases[] = {
        {1.25, {}, 125}, {1.15, {}, 115}, {1.25, {2.7}, 338}, {1.3, {0.5}, 65},
        {1.0, {2.0, 0.5}, 50}, {2.0, {0.5, 3.0}, 600}, {700.0, {}, -1}, {-0.5, {}, -1},
    };
    uint32_t docId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dose " << c.dose);
        Cells cells;
        uint32_t handle = 1;
        auto top = Cell(handle, "dose");
        STRUCT_CELL* holder = top.get();
        cells.push_back(std::move(top));
        for (double refDose : c.refs) {
            ++handle;
            auto inner = Cell(handle, "inner" + std::to_string(handle));
            holder->EntityList.push_back(Ref(handle, refDose));
            holder = inner.get();
            cells.push_back(std::move(inner));
        }
        auto p = Entity<STRUCT_POINT2D>(2, c.dose);
        holder->EntityList.push_back(std::move(p));
        // A second, valid entity: a refused dose drops only its own entity.
        cells[0]->EntityList.push_back(Entity<STRUCT_POINT2D>(4));
        AddDocument(++docId, std::move(cells));

        bool ok = Convert(docId, 1);
        GeomSegTaskCounts counts = converter->GetLastTaskCounts();
        if (c.expected < 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(counts.RefusedDoses, 1u);
            EXPECT_EQ(counts.Added, 1u);
            EXPECT_TRUE(env.LogHas("Dose Out Of Range!"));
        } else {
            EXPECT_TRUE(ok);
            auto rows = ReadRows(*Layer(2));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].dose, c.expected);
        }
    }
}

// Nanometres become picometres rounded to nearest: 5 um computed as 4999.9999999 nm is
// 5,000,000 pm, not one short.
TEST_F(EntityData2GeomSegShapesTest, CoordinatesAreRoundedToWholePicometres)
{
    const std::pair<double, int64_t> cases[] = {
        {4999.9999999, 5000000}, {-4999.9999999, -5000000}, {5000.0000001, 5000000},
        {0.0006, 1},             {-0.0006, -1},            {2250000.0004, 2250000000},
    };
    Cells cells;
    auto cell = Cell(1, "round");
    for (const auto& c : cases) {
        auto p = Entity<STRUCT_POINT2D>(1);
        p->X = c.first;
        p->Y = -c.first;
        cell->EntityList.push_back(std::move(p));
    }
    cells.push_back(std::move(cell));
    AddDocument(1, std::move(cells));
    ASSERT_TRUE(Convert(1, 1));
    auto rows = ReadRows(*Layer(1));
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(rows[k].points.size(), 1u);
        EXPECT_EQ(rows[k].points[0], ZRPoint64(cases[k].second, -cases[k].second)) << cases[k].first;
    }

    // The same of a polygon's corners, which the step packs apart from the points: whole
    // nanometres within 32 bits and beyond, and fractions.
    const std::pair<double, int64_t> corners[] = {
        {2147483647.0, 2147483647000}, {-2147483648.0, -2147483648000}, {2147483648.0, 2147483648000},
        {4999.9999999, 5000000},       {0.0006, 1},                     {7.0, 7000},
    };
    Cells polygons;
    auto top = Cell(2, "corners");
    for (const auto& c : corners) {
        auto region = Entity<STRUCT_POLYGON_REGION>(1);
        region->PointArray = {STRUCT_POINT2D(c.first, 0.0, 1), STRUCT_POINT2D(c.first + 10.0, 0.0, 1),
                              STRUCT_POINT2D(c.first, -c.first, 1)};
        top->EntityList.push_back(std::move(region));
    }
    polygons.push_back(std::move(top));
    AddDocument(2, std::move(polygons));
    ASSERT_TRUE(Convert(2, 2));
    rows = ReadRows(*Layer(1));
    ASSERT_EQ(rows.size(), std::size(corners));
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(corners[k].first);
        const int64_t v = corners[k].second;
        EXPECT_EQ(Ring(rows[k].points), Ring({{v, 0}, {v + 10000, 0}, {v, -v}}));
    }
}

TEST_F(EntityData2GeomSegShapesTest, ProgressOnlyAboveOneHundredEntities)
{
    auto makeDoc = [&](uint32_t id, size_t count) {
        Cells cells;
        auto cell = Cell(1, "many");
        for (size_t i = 0; i < count; ++i) {
            auto p = Entity<STRUCT_POINT2D>(0);
            p->X = static_cast<double>(i);
            cell->EntityList.push_back(std::move(p));
        }
        cells.push_back(std::move(cell));
        AddDocument(id, std::move(cells));
    };
    makeDoc(1, 100);
    makeDoc(2, 101);

    ASSERT_TRUE(Convert(1, 1));
    EXPECT_TRUE(host.Messages().empty());

    ASSERT_TRUE(Convert(2, 1));
    auto msgs = host.Messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_LE(msgs.size(), 102u);
    EXPECT_EQ(msgs[0].progress, "图形正在入库...");
    EXPECT_EQ(msgs[0].sub, "整体进度");
    EXPECT_EQ(msgs[0].flag, "ALL");
    EXPECT_TRUE(msgs[0].all);
    EXPECT_EQ(msgs[0].current, -1);
    EXPECT_EQ(msgs[1].sub, "当前进度");
    EXPECT_EQ(msgs[1].flag, "CUR");
    EXPECT_EQ(msgs[1].maximum, 101);
    EXPECT_EQ(msgs[1].percent, 0);
    int last = 0;
    for (size_t i = 2; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].flag, "CUR");
        EXPECT_GT(msgs[i].percent, last);
        EXPECT_EQ(msgs[i].maximum, 101);
        last = msgs[i].percent;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(msgs.back().current, 101);
}

TEST_F(EntityData2GeomSegShapesTest, TasksRunInOrderWithOneResultEach)
{
    Cells cells;
    auto big = Cell(1, "big");
    for (int i = 0; i < 150; ++i)
        big->EntityList.push_back(Rect(1, i * 50.0, 0, 10, 10));
    cells.push_back(std::move(big));
    cells.push_back(Cell(2, "empty"));
    auto small = Cell(3, "small");
    small->EntityList.push_back(Rect(2, 0, 0, 10, 10));
    cells.push_back(std::move(small));
    AddDocument(1, std::move(cells));

    // Two tasks posted while the first runs: an empty cell (fails) and a good one.
    bool posted = false;
    host.onMessage = [&](const HostMsg& msg) {
        if (!posted && msg.flag == "ALL") {
            posted = true;
            converter->PostTask(1, 2);
            converter->PostTask(1, 3);
        }
    };
    converter->PostTask(1, 1);
    auto all = WaitResults(3);
    ASSERT_EQ(all, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(env.LogHas("CEntityOperationMgr::doSave EntityList Is Empty! CellHandle:2"));
    // The last task's sets replaced the first's.
    auto map = converter->GetGeomSegShapesMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, 2u);

    // Unknown document and cell fail with their own lines.
    EXPECT_FALSE(Convert(99, 1));
    EXPECT_TRUE(env.LogHas("pEntityOperation == nullptr! EntityOperationObjectID:99"));
    EXPECT_FALSE(Convert(1, 42));
    EXPECT_TRUE(env.LogHas("CEntityOperationMgr::doSave Not Find Cell! CellHandle:42"));
    std::lock_guard<std::mutex> lock(resultMutex);
    EXPECT_EQ(results.size(), 5u);
}

TEST_F(EntityData2GeomSegShapesTest, ReferenceCyclesAndBadArraysDropNothingSilently)
{
    // A in A, and B in C in B, as a stored file may hold them; D an array with a zero DirCol.
    Cells cells;
    auto a = Cell(1, "A");
    a->EntityList.push_back(Rect(1, 0, 0, 10, 10));
    a->EntityList.push_back(Ref(1));
    auto b = Cell(2, "B");
    b->EntityList.push_back(Rect(1, 0, 0, 10, 10));
    b->EntityList.push_back(Ref(3));
    auto c = Cell(3, "C");
    c->EntityList.push_back(Rect(1, 50, 0, 10, 10));
    c->EntityList.push_back(Ref(2));
    auto d = Cell(4, "D");
    auto array = Ref(5);
    array->ColumnCount = 3;
    array->DirCol = STRUCT_POINT2D(0, 0);
    array->IntervalX = 100;
    d->EntityList.push_back(std::move(array));
    auto e = Cell(5, "E");
    e->EntityList.push_back(Rect(1, 0, 0, 10, 10));
    // Polygon regions under 3 points are skipped, counted and logged, not a failure.
    auto shortRegion = Entity<STRUCT_POLYGON_REGION>(1);
    shortRegion->PointArray = {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1, 1)};
    e->EntityList.push_back(std::move(shortRegion));
    cells.push_back(std::move(a));
    cells.push_back(std::move(b));
    cells.push_back(std::move(c));
    cells.push_back(std::move(d));
    cells.push_back(std::move(e));
    AddDocument(1, std::move(cells));

    EXPECT_FALSE(Convert(1, 1));
    EXPECT_TRUE(env.LogHas("Reference Cycle! CellName:A"));
    EXPECT_EQ(converter->GetLastTaskCounts().CutReferences, 1u);
    EXPECT_EQ(converter->GetLastTaskCounts().Added, 1u);
    EXPECT_TRUE(env.LogHas("Shapes Dropped! CellHandle:1"));
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(), "1个图形无法转换（单元 A）");

    EXPECT_FALSE(Convert(1, 2));
    EXPECT_TRUE(env.LogHas("Reference Cycle! CellName:B"));
    EXPECT_EQ(converter->GetLastTaskCounts().Added, 2u);

    EXPECT_TRUE(Convert(1, 4));
    auto rows = ReadRows(*Layer(1));
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows)
        EXPECT_EQ(Ring(row.points), Ring(rows[0].points));
    EXPECT_EQ(converter->GetLastTaskCounts().ShortPolygons, 3u);
    EXPECT_TRUE(env.LogHas("Shapes Without Area Skipped! PolygonRegionsUnder3Points:3, WideLinesWithoutArea:0, "
                           "CellHandle:4, FirstCellName:E, FirstLayerID:1"));
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(), "3个图形无面积已跳过（单元 E，图层 1）");
}

// An array of arrays of 32767 x 32767 elements each places some 1.2 x 10^18 shapes, more than
// any disk holds: the step refuses it before it stores any, saying how many and how much room they
// need, and keeps the sets of the last step; a layout that fits converts after it. (The walk used
// to store them until the temporary folder was full.)
TEST_F(EntityData2GeomSegShapesTest, ALayoutThatCannotFitIsRefusedBeforeAnyShapeIsStored)
{
    Cells cells;
    auto array = [](uint32_t cell, int32_t count, double interval) {
        auto ref = Ref(cell);
        ref->ColumnCount = count;
        ref->RowCount = count;
        ref->IntervalX = interval;
        ref->IntervalY = interval;
        return ref;
    };
    auto top = Cell(1, "TOP");
    top->EntityList.push_back(array(2, 32767, 40000));
    top->EntityList.push_back(Rect(1, 0, 0, 10, 10));
    auto mid = Cell(2, "MID");
    mid->EntityList.push_back(array(3, 32767, 1));
    auto leaf = Cell(3, "LEAF");
    leaf->EntityList.push_back(Rect(2, 0, 0, 1, 1));
    auto small = Cell(4, "SMALL");
    small->EntityList.push_back(array(3, 3, 10));
    cells.push_back(std::move(top));
    cells.push_back(std::move(mid));
    cells.push_back(std::move(leaf));
    cells.push_back(std::move(small));
    AddDocument(1, std::move(cells));

    ASSERT_TRUE(Convert(1, 4));
    ASSERT_NE(Layer(2), nullptr);
    ASSERT_EQ(ReadRows(*Layer(2)).size(), 9u);

    EXPECT_FALSE(Convert(1, 1));
    const GeomSegTaskCounts counts = converter->GetLastTaskCounts();
    EXPECT_EQ(counts.Added, 0u);
    // 32767^4 + 1 shapes: refused for the database folder too, the temporary folder named first.
    const std::string reason = "磁盘空间不足（临时文件夹 " + ZRDBMemory::TemporaryFolder() + "）";
    EXPECT_EQ(counts.Summary().rfind(reason + "：单元 TOP 展开后有 1152780773560811522 个图形，至少需要 ", 0), 0u)
        << counts.Summary();
    EXPECT_TRUE(env.LogHas("CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Too Many Shapes! CellHandle:1, "
                           "Shapes:1152780773560811522"));
    ASSERT_NE(Layer(2), nullptr);
    EXPECT_EQ(ReadRows(*Layer(2)).size(), 9u);
    EXPECT_EQ(Layer(1), nullptr);

    EXPECT_TRUE(Convert(1, 4));
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(), "");
}

// The top cell's wide polylines are outlined ahead of the walk, a cell referenced is outlined
// as it is walked: the same entities give the same rows in the same order either way, over
// enough entities for several threads, with the lines refused and those covering nothing
// counted alike.
TEST_F(EntityData2GeomSegShapesTest, TopCellPathsOutlinedAheadStoreAsAReferencedCellsDo)
{
    auto entities = [](uint32_t handle, const std::string& name, bool refuseOne) {
        auto cell = Cell(handle, name);
        for (int k = 0; k < 1300; ++k) {
            const double x = (k % 40) * 50.0, y = (k / 40) * 50.0;
            if (k % 5 == 0) {
                cell->EntityList.push_back(Rect(1 + k % 2, x, y, 10 + k % 7, 8));
                continue;
            }
            auto line = Entity<STRUCT_POLYGON_LINE>(1 + k % 2, 1.0 + (k % 9) * 0.1);
            line->PointArray = {STRUCT_POINT2D(x, y), STRUCT_POINT2D(x + 20, y + (k % 3) * 7.5)};
            if (k % 4 == 1)
                line->PointArray.push_back(STRUCT_POINT2D(x + 20, y + 30));
            line->LineType = std::array<int32_t, 4>{0, 1, 2, 4}[k % 4];
            line->LineWidth = 0.5 + (k % 6) * 0.75;
            if (line->LineType == 4) {
                line->BeginExtension = 1.5;
                line->EndExtension = -2.0;
            }
            if (k == 7)
                line->LineWidth = 0;  // a line of its own
            if (k == 11 && refuseOne)
                line->LineWidth = 1e300;  // refused
            if (k == 12)
                line->PointArray = {STRUCT_POINT2D(x, y)};  // flush ends around one point: no area
            if (k == 17)                                    // around a square: rings beside its hole
                line->PointArray = {STRUCT_POINT2D(x, y), STRUCT_POINT2D(x + 30, y), STRUCT_POINT2D(x + 30, y + 30),
                                    STRUCT_POINT2D(x, y + 30), STRUCT_POINT2D(x, y)};
            cell->EntityList.push_back(std::move(line));
        }
        return cell;
    };
    struct Stored {
        bool converted = false;
        GeomSegTaskCounts counts;
        std::vector<std::vector<ShapeRow>> layers;
    };
    auto store = [&](uint32_t docId, Cells cells) {
        AddDocument(docId, std::move(cells));
        Stored got;
        got.converted = Convert(docId, 1);
        got.counts = converter->GetLastTaskCounts();
        for (uint32_t layer : {1u, 2u})
            if (auto set = Layer(layer))
                got.layers.push_back(ReadRows(*set));
        return got;
    };
    auto both = [&](uint32_t firstDoc, bool refuseOne) {
        Cells flat;
        flat.push_back(entities(1, "top", refuseOne));
        Cells held;
        auto top = Cell(1, "top");
        top->EntityList.push_back(Ref(2));
        held.push_back(std::move(top));
        held.push_back(entities(2, "inner", refuseOne));
        Stored ahead = store(firstDoc, std::move(flat));
        return std::make_pair(std::move(ahead), store(firstDoc + 1, std::move(held)));
    };
    // With a refused line both fail alike, and a failed store keeps no set.
    {
        const auto [ahead, walked] = both(900, true);
        EXPECT_FALSE(ahead.converted);
        EXPECT_EQ(ahead.converted, walked.converted);
        EXPECT_EQ(ahead.counts.FailedAdds, 1u);
        EXPECT_EQ(ahead.counts.FailedAdds, walked.counts.FailedAdds);
        EXPECT_EQ(ahead.counts.CoverNothing, 1u);
        EXPECT_EQ(ahead.counts.CoverNothing, walked.counts.CoverNothing);
        EXPECT_EQ(ahead.counts.Added, walked.counts.Added);
        EXPECT_TRUE(env.LogHas("Line Refused! CellName:top"));
        EXPECT_TRUE(ahead.layers.empty());
        EXPECT_TRUE(walked.layers.empty());
    }
    const auto [ahead, walked] = both(902, false);
    EXPECT_TRUE(ahead.converted);
    EXPECT_TRUE(walked.converted);
    EXPECT_EQ(ahead.counts.Added, walked.counts.Added);
    ASSERT_EQ(ahead.layers.size(), 2u);
    ASSERT_EQ(walked.layers.size(), 2u);
    for (size_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer + 1);
        const auto &a = ahead.layers[layer], &w = walked.layers[layer];
        EXPECT_GT(a.size(), 600u);
        ASSERT_EQ(a.size(), w.size());
        for (size_t k = 0; k < a.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(a[k].type, w[k].type);
            EXPECT_EQ(a[k].points, w[k].points);
            EXPECT_EQ(a[k].dose, w[k].dose);
            EXPECT_EQ(a[k].extra, w[k].extra);
        }
    }
}

// A chain of references far deeper than one call frame per level would fit in the worker's stack
// (it ended the program at about 10,000 levels) converts whole, as does a chain as deep as a file
// may be (the reader's limit).
TEST_F(EntityData2GeomSegShapesTest, AChainOfAnyDepthConvertsWhole)
{
    auto chain = [](uint32_t first, uint32_t count) {
        Cells cells;
        for (uint32_t i = 0; i < count; ++i) {
            auto cell = Cell(first + i, "C" + std::to_string(first + i));
            if (i + 1 < count)
                cell->EntityList.push_back(Ref(first + i + 1));
            else
                cell->EntityList.push_back(Rect(1, 0, 0, 10, 10));
            cells.push_back(std::move(cell));
        }
        return cells;
    };
    for (const uint32_t depth : {static_cast<uint32_t>(CImportCache::kMaxHierarchyDepth), 50000u}) {
        SCOPED_TRACE(depth);
        AddDocument(depth, chain(1000000, depth));
        EXPECT_TRUE(Convert(depth, 1000000));
        EXPECT_EQ(converter->GetLastTaskCounts().Added, 1u);
        EXPECT_EQ(converter->GetLastTaskCounts().CutReferences, 0u);
    }
}

// A 500 nm wide, 9 um long GDSII path inside an SREF of MAG 2 is exposed as 18 um by 1 um; the
// same path of absolute width (negative WIDTH) keeps its 500 nm.
TEST_F(EntityData2GeomSegShapesTest, MagnifiedReferencesScalePathWidthsUnlessAbsolute)
{
    struct Case {
        int32_t width;
        double area;  // square nanometres
    } cases[] = {{500, 18.0e6}, {-500, 9.0e6}};
    uint32_t docId = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        gdstest::GdsBuilder b;
        b.Head().Struct("LEAF").Path(1, c.width, 0, {0, 0, 9000, 0}).EndStr();
        b.Struct("TOP").SRef("LEAF", 1000, 0, 0, 2.0, 0.0).EndStr().EndLib();
        bool read = false;
        Cells cells = filestest::ReadGdsCells(env.dir() / "mag.gds", b.bytes, &read);
        ASSERT_TRUE(read);
        ASSERT_EQ(cells.size(), 2u);
        const uint32_t top = cells[1]->Handle;
        AddDocument(++docId, std::move(cells));
        ASSERT_TRUE(Convert(docId, top));

        // The path's area, as a polygon, and its width in the extra text.
        auto rows = ReadRows(*Layer(0));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].type, ZRShapePolygon);
        double area = 0;
        for (size_t k = 0; k + 1 < rows[0].points.size(); ++k)
            area += double(rows[0].points[k].x) * double(rows[0].points[k + 1].y) -
                    double(rows[0].points[k + 1].x) * double(rows[0].points[k].y);
        EXPECT_NEAR(std::fabs(area) / 2 / 1e6, c.area, 1.0);
        rapidjson::Document extra;
        extra.Parse(rows[0].extra.c_str());
        ASSERT_TRUE(extra.IsObject() && extra.HasMember("LineWidth")) << rows[0].extra;
        EXPECT_NEAR(extra["LineWidth"].GetDouble(), c.area / 18000.0, 1e-9);
    }
}

// The layer database is named after the converted cell, bounded in length: leaf and top cells of
// 27 and 90 Chinese characters and of 300 ASCII characters convert (the database name of 27 Chinese
// characters used to pass the file system's 255 bytes and fail the step), long names that differ
// only at their end keep databases apart, and a database that cannot be opened fails the step
// naming the file and the cell (the message used to leave the cell out).
TEST_F(EntityData2GeomSegShapesTest, LongCellNamesConvertAndFailuresNameTheCell)
{
    std::string chinese27;
    for (int i = 0; i < 27; ++i)
        chinese27 += "单";
    std::string chinese90;
    for (int i = 0; i < 90; ++i)
        chinese90 += "元";
    const std::string ascii300(300, 'a');
    const std::string ascii300b = std::string(299, 'a') + "b";
    uint32_t docId = 40;
    std::set<std::string> databases;
    for (const std::string& name : {chinese27, chinese90, ascii300, ascii300b}) {
        SCOPED_TRACE(name.size());
        for (const bool asLeaf : {false, true}) {
            if (asLeaf) {
                Cells cells;
                auto top = Cell(1, "T");
                top->EntityList.push_back(Ref(2));
                auto leaf = Cell(2, name);
                leaf->EntityList.push_back(Rect(1, 0, 0, 10, 10));
                cells.push_back(std::move(top));
                cells.push_back(std::move(leaf));
                AddDocument(++docId, std::move(cells));
            } else {
                AddOneBoxCell(++docId, name);
            }
            ASSERT_TRUE(Convert(docId, 1)) << converter->GetLastTaskCounts().Summary();
            auto set = Layer(1);
            EXPECT_EQ(ReadRows(*set).size(), 1u);
            EXPECT_LE(set->GetName().size(), 96u);
            EXPECT_TRUE(std::filesystem::exists(env.dir() / "db" / (set->GetName() + ".db")));
            if (!asLeaf)
                databases.insert(set->GetName());
        }
    }
    EXPECT_EQ(databases.size(), 4u);

    // A folder where the database file would be: it cannot be opened.
    const std::string blocked = BoundedDatabaseName("Geom" + ascii300);
    std::filesystem::remove(env.dir() / "db" / (blocked + ".db"));
    std::filesystem::create_directories(env.dir() / "db" / (blocked + ".db"));
    AddOneBoxCell(++docId, ascii300);
    EXPECT_FALSE(Convert(docId, 1));
    const std::string summary = converter->GetLastTaskCounts().Summary();
    EXPECT_NE(summary.find("db/" + blocked + ".db"), std::string::npos) << summary;
    EXPECT_NE(summary.find("单元 " + ascii300), std::string::npos) << summary;
    std::filesystem::remove_all(env.dir() / "db" / (blocked + ".db"));
}

TEST_F(EntityData2GeomSegShapesTest, HostileCellNamesReachNoOtherDatabaseOrTable)
{
    // A victim set the hostile names aim at.
    {
        ZRGeomSegShapes victim("Geomtop", "Orig_Layer_1");
        ASSERT_EQ(victim.lastError, 0);
        victim.ResetTables();
        ASSERT_GE(victim.AddPoint({5, 5}, 100.0, ""), 0);
        ASSERT_TRUE(victim.SaveMemoryDb());
    }
    const std::vector<std::string> names = {"top\"; DROP TABLE Orig_Layer_1;--", "../Geomtop", "a/../../top",
                                            "top'; DELETE FROM Orig_Layer_1; '", ".."};
    uint32_t docId = 10;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        AddOneBoxCell(++docId, name);
        ASSERT_TRUE(Convert(docId, 1));
        auto set = Layer(1);
        EXPECT_NE(set->GetName(), "Geomtop");
        EXPECT_EQ(ReadRows(*set).size(), 1u);
    }
    ZRGeomSegShapes victim("Geomtop", "Orig_Layer_1");
    auto rows = ReadRows(victim);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].points, (ZRPath64{{5, 5}}));
    // Every database stays in db/, and nothing else was created beside the program.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dir())) {
        auto rel = std::filesystem::relative(entry.path(), env.dir()).string();
        bool known = rel == "db" || rel == "Dest" || rel == "Log" || rel.rfind("Log/", 0) == 0 ||
                     (rel.rfind("db/", 0) == 0 && rel.find('/', 3) == std::string::npos);
        EXPECT_TRUE(known) << rel;
    }
}

TEST(EntityData2GeomSegShapesLineText, LineTypeChoosesEndsAndJointsAndCarriesTheExtensions)
{
    EXPECT_EQ(CEntityData2GeomSegShapes::LineParamToJson(2, 3.0),
              "{\"LineWidth\":3.0,\"LineEndType\":2,\"LineJointType\":0,\"LineType\":2}");
    EXPECT_EQ(CEntityData2GeomSegShapes::LineParamToJson(0, 0.5),
              "{\"LineWidth\":0.5,\"LineEndType\":0,\"LineJointType\":2,\"LineType\":0}");
    EXPECT_EQ(CEntityData2GeomSegShapes::LineParamToJson(1, 0.5, 7.0, 8.0),
              "{\"LineWidth\":0.5,\"LineEndType\":0,\"LineJointType\":2,\"LineType\":1}");
    EXPECT_EQ(CEntityData2GeomSegShapes::LineParamToJson(4, 0.5, 7.0, -8.0),
              "{\"LineWidth\":0.5,\"LineEndType\":0,\"LineJointType\":2,\"LineType\":4,\"BgnExtn\":7.0,"
              "\"EndExtn\":-8.0}");
}
