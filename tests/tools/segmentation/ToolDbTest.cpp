// The tool's layer-database operations on real SpatiaLite files, region queries checked
// against GEOS.
#include <geos_c.h>

#include <filesystem>
#include <random>

#include "SegToolFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/GeometryText.h"

namespace {

// GEOS predicates of two WKT texts.
class Geos {
public:
    // Every call goes through this one context handle, so readers and geometries must be freed
    // before the destructor ends it. Run does that before it returns.
    Geos() : h(GEOS_init_r()) {}
    ~Geos() { GEOS_finish_r(h); }
    bool Intersects(const std::string& a, const std::string& b) { return Run(a, b, GEOSIntersects_r); }
    bool Contains(const std::string& a, const std::string& b) { return Run(a, b, GEOSContains_r); }

private:
    // A GEOS predicate answers 1 for true, 0 for false and 2 for an error, so the result is
    // compared with 1; a plain truth test would count an error as a hit. A text that cannot be
    // parsed gives false, and whatever was read is freed either way.
    bool Run(const std::string& a, const std::string& b, char (*pred)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*)) {
        GEOSWKTReader* r = GEOSWKTReader_create_r(h);
        GEOSGeometry* ga = GEOSWKTReader_read_r(h, r, a.c_str());
        GEOSGeometry* gb = GEOSWKTReader_read_r(h, r, b.c_str());
        bool out = ga && gb && pred(h, ga, gb) == 1;
        if (ga) GEOSGeom_destroy_r(h, ga);
        if (gb) GEOSGeom_destroy_r(h, gb);
        GEOSWKTReader_destroy_r(h, r);
        return out;
    }
    GEOSContextHandle_t h;
};

// The rectangle's upper edges are exclusive while a polygon includes its border, so the ring ends
// one unit earlier: {0, 0, 10, 10} becomes 0 to 9. An empty rectangle at 300000 becomes a ring
// from 300000 to 299999, still a square with a side of 1.
std::string RingWkt(const WorldRect& r) {
    return MakePolygonWkt({{r.minX, r.minY}, {r.maxX - 1, r.minY}, {r.maxX - 1, r.maxY - 1}, {r.minX, r.maxY - 1}, {r.minX, r.minY}});
}

class ToolDbTest : public SegToolFixture {
protected:
    // One shape of every kind, extra texts with quotes; returns their ids in kind order.
    std::vector<int64_t> AddEveryKind(ZRGeomSegShapes& set, int64_t x, int64_t y, double dose) {
        // Sizes well above the library's cut step, so every curved outline is a real ring.
        std::vector<int64_t> ids{
            set.AddPoint({x, y}, dose, "it's"),
            set.AddPolygonLine({{x, y}, {x + 40000, y + 30000}, {x + 80000, y}}, dose, "a \"b\" 'c'"),
            set.AddPolygon({{x, y}, {x + 50000, y}, {x + 50000, y + 40000}, {x, y + 40000}, {x, y}}, dose, "''"),
            set.AddCircle({x + 30000, y + 30000}, 25000, dose, "'"),
            set.AddEllipse({x + 30000, y + 30000}, 30000, 15000, 0.5, dose, "e"),
            set.AddRing({x + 30000, y + 30000}, 10000, 25000, dose, ""),
            set.AddRingArc({x + 30000, y + 30000}, 10000, 25000, 0.2, 2.0, dose, "ra"),
            set.AddSector({x + 30000, y + 30000}, 25000, 1.0, 3.0, dose, "s")};
        return ids;
    }
};

// Stores shapes of every kind, lets GEOS decide for each rectangle which rows are hit or enclosed,
// and requires the library's queries to return the same ids. The same rectangles are checked with
// and without the spatial index.
TEST_F(ToolDbTest, RegionQueriesAgreeWithGeos) {
    ZRGeomSegShapes set("geo", "shapes");
    ASSERT_EQ(set.lastError, 0);
    // The fixed seed gives the same shapes and rectangles in each run of a build, so a failing
    // rectangle can be looked at again.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> pos(0, 900000);
    for (int i = 0; i < 12; ++i) AddEveryKind(set, pos(rng), pos(rng), 1.0);
    // A row without geometry: SpatiaLite's -1 answer must not count as a hit.
    ZRDBLib* lib = set.GetDBLib();
    ASSERT_EQ(lib->Exec("INSERT INTO shapes (type, dose) VALUES ('Polygon', 1);"), SQLITE_OK);

    ZRRowList rows;
    // GEOS gets the geometry as the database stored it, not the values handed to the Add calls, so
    // the check concerns the query alone. The row without geometry has no text to parse and is
    // left out.
    ASSERT_EQ(lib->QueryRows("SELECT id, ST_AsText(geometry) FROM shapes WHERE geometry IS NOT NULL;", 2, rows), 0);
    std::vector<WorldRect> rects{{0, 0, 1000000, 1000000}, {0, 0, 10, 10}, {200000, 200000, 600000, 500000},
                                 {500000, 0, 500002, 1000000}, {-100, -100, 0, 0}, {300000, 300000, 300000, 300000},
                                 {900000, 900000, 2000000, 2000000}};
    for (int i = 0; i < 25; ++i) {
        int64_t x = pos(rng), y = pos(rng);
        // A quarter of a random position plus 1 gives sides from 1 to 225001, so no random
        // rectangle is empty.
        rects.push_back({x, y, x + pos(rng) / 4 + 1, y + pos(rng) / 4 + 1});
    }
    Geos geos;
    auto check = [&](const char* pass) {
        for (const WorldRect& r : rects) {
            std::set<int64_t> hit, inside;
            for (const ZRRow& row : rows) {
                int64_t id = std::stoll(row[0]);
                if (geos.Intersects(row[1], RingWkt(r))) hit.insert(id);
                // The order of the arguments matters: the ring is the container here. A shape that
                // lies only on the ring's border is hit but not contained.
                if (geos.Contains(RingWkt(r), row[1])) inside.insert(id);
            }
            SCOPED_TRACE(std::string(pass) + " " + RingWkt(r));
            EXPECT_EQ(lib->SelectIdsIntersecting(r), hit);
            EXPECT_EQ(lib->SelectIdsContainedIn(r), inside);
            EXPECT_EQ(lib->CountIntersecting(r), static_cast<int64_t>(hit.size()));
        }
    };
    check("with spatial index");
    std::string off;
    // The table and its geometry column stay as they are, so the second pass shows that the
    // queries find the same rows when no index helps them.
    ASSERT_EQ(lib->QueryScalar("SELECT DisableSpatialIndex('shapes', 'geometry');", off), 0);
    check("without spatial index");
}

TEST_F(ToolDbTest, RegionRingIsExclusiveAndWithoutSrid) {
    EXPECT_EQ(ZRDBLib::RegionRingWkt({0, 0, 10, 10}), "POLYGON((0 0, 9 0, 9 9, 0 9, 0 0))");
    ZRGeomSegShapes set("ring", "t");
    // The point (9, 9) is the ring's own corner and counts. The point (10, 5) lies beyond the ring
    // from 0 to 9 and comes in once the rectangle grows to 11, whose ring ends at 10.
    set.AddPoint({9, 9}, 1, "");
    set.AddPoint({10, 5}, 1, "");
    ZRDBLib* lib = set.GetDBLib();
    // The stored geometries carry SRID 3857, the ring none: SpatiaLite 5 compares them anyway.
    EXPECT_EQ(lib->CountIntersecting({0, 0, 10, 10}), 1);
    EXPECT_EQ(lib->CountIntersecting({0, 0, 11, 11}), 2);
    EXPECT_TRUE(lib->SelectIdsIntersecting({20, 20, 30, 30}).empty());
    ZRGeomSegShapes empty("ring", "nothing");
    EXPECT_EQ(empty.GetDBLib()->CountIntersecting({0, 0, 100, 100}), 0);
    EXPECT_TRUE(empty.GetDBLib()->SelectIdsContainedIn({0, 0, 100, 100}).empty());
}

TEST_F(ToolDbTest, ShapesReadBackByIdAndCloned) {
    ZRGeomSegShapes set("kinds", "t");
    std::vector<int64_t> ids = AddEveryKind(set, 1000, 2000, 0.25);
    ZRDBLib* lib = set.GetDBLib();
    const char* extras[] = {"it's", "a \"b\" 'c'", "''", "'", "e", "", "ra", "s"};
    for (size_t kind = 0; kind < ids.size(); ++kind) {
        SCOPED_TRACE(kind);
        ASSERT_GT(ids[kind], 0);
        // The caller owns the shape that is returned, as it owns the copy made further down.
        std::unique_ptr<ZRShapeInterface> s(lib->SelectShapeById(ids[kind]));
        ASSERT_TRUE(s);
        // The ids come in kind order, so the position in the list must equal the type number read
        // from the row.
        EXPECT_EQ(s->GetType(), static_cast<int32_t>(kind));
        EXPECT_EQ(s->GetId(), ids[kind]);
        EXPECT_DOUBLE_EQ(s->GetDose(), 0.25);
        EXPECT_EQ(s->GetExtra(), extras[kind]);
        int64_t a, b, c, d;
        s->GetBounds(a, b, c, d);
        EXPECT_GE(a, 1000 - 1);  // shapes lie right and above (1000, 2000)
        EXPECT_LE(a, c);
        EXPECT_LE(b, d);

        // Set on the object after it was read, so the comparison at the end shows that the copy
        // takes the object's present layer and not the stored row.
        s->SetLayer(9);
        std::unique_ptr<ZRShapeInterface> copy(ZRDBLib::MakePaintShape(s.get()));
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->GetType(), s->GetType());
        ZRPath64 p1, p2;
        s->GetPoints(p1);
        copy->GetPoints(p2);
        EXPECT_EQ(p1, p2);
        int64_t e, f, g, h;
        copy->GetBounds(e, f, g, h);
        EXPECT_EQ(std::vector<int64_t>({a, b, c, d}), std::vector<int64_t>({e, f, g, h}));
        EXPECT_EQ(copy->GetId(), s->GetId());
        EXPECT_EQ(copy->GetExtra(), s->GetExtra());
        EXPECT_EQ(copy->GetDose(), s->GetDose());
        EXPECT_EQ(copy->GetLayer(), 9);
    }
    EXPECT_EQ(lib->SelectShapeById(999999), nullptr);
    // Neither an unknown id nor the invalid shape raises an error: both give null, which callers
    // have to check.
    EXPECT_EQ(ZRDBLib::MakePaintShape(ZRInvalid::Instance()), nullptr);
}

TEST_F(ToolDbTest, DoseUpdateReachesTheFile) {
    int64_t a, b;
    {
        ZRGeomSegShapes set("dose", "t");
        a = set.AddPoint({1, 1}, 1.0, "");
        b = set.AddPoint({2, 2}, 1.0, "");
        ASSERT_TRUE(set.SaveMemoryDb());
        ZRGeomSegShapes second("dose", "t");  // a second holder of the same copy
        // The dose is kept with limited precision: 0.0000004 reads back as exactly 0, while 2.5
        // survives unchanged. No SaveMemoryDb follows, so the updates must reach the file without
        // it.
        EXPECT_TRUE(set.GetDBLib()->UpdateShapeDose(a, 0.0000004));
        EXPECT_TRUE(second.GetDBLib()->UpdateShapeDose(b, 2.5));
        EXPECT_FALSE(set.GetDBLib()->UpdateShapeDose(424242, 1.0));
    }
    // With no holder left the shared copy is gone, so the next set has to read the file. A
    // remaining holder would let the checks pass on memory alone.
    ASSERT_EQ(ZRDBMemoryRegistry::Instance().RefCount(DbFile("dose")), 0);
    ZRGeomSegShapes reopened("dose", "t");
    std::unique_ptr<ZRShapeInterface> sa(reopened.GetDBLib()->SelectShapeById(a));
    std::unique_ptr<ZRShapeInterface> sb(reopened.GetDBLib()->SelectShapeById(b));
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->GetDose(), 0.0);
    EXPECT_EQ(sb->GetDose(), 2.5);
}

TEST_F(ToolDbTest, UserTablesOfARealFile) {
    {
        ZRGeomSegShapes set("file", "Orig_Layer_1");
        set.AddPoint({1, 1}, 1, "");
        ZRDBLib* lib = set.GetDBLib();
        ASSERT_EQ(ZRDBUtils::CreateShapeTable(lib->GetDb(), "extra"), 0);
        ASSERT_EQ(ZRDBUtils::CreateShapeTable(lib->GetDb(), "org_Orig_Layer_1"), 0);
        ASSERT_EQ(lib->Exec("CREATE TABLE t_exposure_layer (x); CREATE TABLE mergegroups_x (x);"
                            "CREATE TABLE reversefieldshapes_x (x);"),
                  SQLITE_OK);
        ASSERT_TRUE(set.SaveMemoryDb());
    }
    // A metadata of one reference system keeps an almost empty file small.
    EXPECT_LT(std::filesystem::file_size(DbFile("file")), 1000000u);
    // The concatenated list equals "3857" only if the table holds that single row.
    EXPECT_EQ(FileScalar(DbFile("file"), "SELECT group_concat(srid) FROM spatial_ref_sys;"), "3857");

    ZRDBLib lib("file");  // creates the table "file" in the copy
    ZRTextList names;
    ASSERT_EQ(lib.ListUserTables(names), 0);
    // The list leaves out t_exposure_layer, the mergegroups_ table and the org_ copy, besides
    // SpatiaLite's own tables. The reversefieldshapes_ table is listed.
    EXPECT_EQ(names, (ZRTextList{"Orig_Layer_1", "extra", "reversefieldshapes_x", "file"}));
}

TEST(ToolDbOutline, EllipseOnly) {
    // An empty text says that the kind has no ellipse outline. The kind is compared with its case,
    // so "ellipse" is refused too.
    EXPECT_EQ(ZRDBLib::EllipseOutlineWkt("Circle", "0", "0", "10", "10", "0", "0"), "");
    EXPECT_EQ(ZRDBLib::EllipseOutlineWkt("ellipse", "0", "0", "10", "10", "0", "0"), "");
    EXPECT_EQ(ZRDBLib::EllipseOutlineWkt("Ellipse", "5", "6", "300", "100", "0.5", "x"),
              CurvedShapeOutlineText("Ellipse", "5", "6", "300", "100", "0.5", "x"));
    // Radii given as NULL count as 0, which draws every outline point onto the centre (5, 6).
    const std::string zero = ZRDBLib::EllipseOutlineWkt("Ellipse", "5", "6", "NULL", "NULL", "0", "0");
    for (const ZRPoint64& p : ParseWktPointList(zero)) EXPECT_EQ(p, ZRPoint64(5, 6));
}

}  // namespace
