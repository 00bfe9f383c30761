// The converter: step sequence and progress, result invariants on generated layers, reverse
// tone, failures, and conversions of several main fields side by side.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Converter/ZRGeomSegConverter.h"
#include "DbFixture.h"
#include "GeosOracle.h"
#include "db/GeometryText.h"

namespace {

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

struct Recorder : ProgressCallback {
    std::vector<std::pair<int, double>> calls;
    std::function<void(int, double)> hook;
    void OnProgress(int32_t step, double percent) override {
        calls.emplace_back(step, percent);
        if (hook) hook(step, percent);
    }
    // The step boundaries: the first report of each new step number.
    std::vector<int> Steps() const {
        std::vector<int> out;
        for (auto& c : calls)
            if (out.empty() || out.back() != c.first) out.push_back(c.first);
        return out;
    }
};

ZRGeomSegConvertOptions Field(int64_t x, int64_t y, bool reverse = false) {
    ZRGeomSegConvertOptions o;
    o.mainFieldOriginX = x;
    o.mainFieldOriginY = y;
    o.mainFieldSizeX = o.mainFieldSizeY = 20000;
    o.subFieldSizeX = o.subFieldSizeY = 5000;
    o.isReverseTone = reverse;
    return o;
}

// A triangle, or a convex quadrilateral without collinear corners.
bool IsTriangleOrConvexQuad(const ZRPath64& p) {
    if (p.size() == 4) return true;
    if (p.size() != 5) return false;
    int sign = 0;
    for (int k = 0; k < 4; ++k) {
        const auto &a = p[k], &b = p[k + 1], &c = p[(k + 2) % 4];
        double cross = static_cast<double>(b.x - a.x) * static_cast<double>(c.y - b.y) -
                       static_cast<double>(b.y - a.y) * static_cast<double>(c.x - b.x);
        if (cross == 0.0) return false;
        if (sign == 0) sign = cross > 0 ? 1 : -1;
        if (sign != (cross > 0 ? 1 : -1)) return false;
    }
    return true;
}

// A piece an exposure record carries: a triangle with a side parallel to an axis, or a
// quadrilateral with two sides parallel to the same axis (a trapezoid or a rectangle).
bool CarriedByARecord(const ZRPath64& p) {
    if (p.size() != 4 && p.size() != 5) return false;
    const size_t n = p.size() - 1;
    for (int axis = 0; axis < 2; ++axis) {
        int parallel = 0;
        for (size_t k = 0; k < n; ++k)
            parallel += axis == 0 ? p[k].y == p[k + 1].y : p[k].x == p[k + 1].x;
        if (parallel >= (n == 3 ? 1 : 2)) return true;
    }
    return false;
}

class ConverterTest : public LayerSetFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        OpenSet("Geomconv", 100);
    }
    // Mixed shapes over a 40000 x 40000 area: rectangles (overlapping some), circles, rings,
    // sectors, ellipses, polylines and points.
    void Generate(int n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int64_t> pos(0, 39000), size(200, 3000);
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; ++i) {
            int64_t x = pos(rng), y = pos(rng), s = size(rng);
            switch (i % 7) {
            case 0: case 1: set->AddPolygon(Rect(x, y, x + s, y + s / 2 + 100), 1.0 + i % 3, "{}"); break;
            case 2: set->AddCircle({x, y}, static_cast<double>(s / 2), 2.0, ""); break;
            case 3: set->AddRing({x, y}, static_cast<double>(s / 4), static_cast<double>(s / 2), 1.5, ""); break;
            case 4: set->AddSector({x, y}, static_cast<double>(s), 0.3, 2.5, 1.0, ""); break;
            case 5: set->AddPolygon({{x, y}, {x + s, y + s / 3}, {x + s / 2, y + s}, {x, y}}, 1.0, ""); break;
            case 6: set->AddPolygonLine({{x, y}, {x + s, y + s}}, 1.0, ""); break;
            }
        }
        testing::internal::GetCapturedStdout();
    }
    std::unique_ptr<ZRGeomSegShapes> Convert(const ZRGeomSegConvertOptions& o, const std::string& name,
                                             ProgressCallback* observer = nullptr, ZRGeomSegConverter* out = nullptr) {
        ZRGeomSegConverter local(o);
        ZRGeomSegConverter& conv = out ? *out : local;
        conv.SetOptions(o);
        conv.SetObserver(observer);
        testing::internal::CaptureStdout();
        std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(set.get(), name));
        testing::internal::GetCapturedStdout();
        return result;
    }
    // The input's areal shapes (as stored: polygons and curve outlines) inside a rectangle, by
    // GEOS from the source table, never from a copy made by the conversion.
    std::string InputInside(const ZRExtent& r) {
        std::vector<std::string> shapes;
        for (auto& row : Rows("SELECT ST_AsText(geometry) FROM Layer1 WHERE ST_Dimension(geometry) = 2;", 1))
            shapes.push_back(row[0]);
        return geos_oracle::Op(geos_oracle::UnionAll(shapes), MakePolygonWkt(Rect(r.minX, r.minY, r.maxX, r.maxY)),
                               "intersection");
    }
    double InputArea(const ZRExtent& r) { return geos_oracle::Area(InputInside(r)); }
};

TEST_F(ConverterTest, ObserverSeesEveryStepBoundaryInOrder) {
    Generate(250, 1);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal");
        Recorder rec;
        // A main field over the whole layer: step 1 reads only rows that can meet the field.
        ZRGeomSegConvertOptions o = Field(0, 0, reverse);
        o.mainFieldSizeX = o.mainFieldSizeY = 40000;
        auto result = Convert(o, reverse ? "Cut_r" : "Cut_n", &rec);
        ASSERT_EQ(result->lastError, 0);
        std::vector<int> expected = reverse ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17}
                                            : std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17};
        EXPECT_EQ(rec.Steps(), expected);
        EXPECT_EQ(rec.calls.front(), std::make_pair(0, 0.0));
        EXPECT_EQ(rec.calls.back(), std::make_pair(17, 100.0));
        for (auto [step, percent] : rec.calls) {
            // In-step reports stay within their step's share.
            EXPECT_GE(percent, step * 100.0 / 17.0 - 1e-9);
            EXPECT_LE(percent, (step + 1) * 100.0 / 17.0 + 1e-9);
        }
        // Step 1 pages the 250 source rows: 100/17, then +40/17 and +80/17.
        std::vector<double> step1;
        for (auto [s, p] : rec.calls)
            if (s == 1) step1.push_back(p);
        ASSERT_EQ(step1.size(), 4u);  // the boundary and three pages
        EXPECT_NEAR(step1[2], 100.0 / 17 + 40.0 / 17, 1e-9);
        EXPECT_NEAR(step1[3], 100.0 / 17 + 80.0 / 17, 1e-9);
        int step13 = 0;
        double last13 = 0;
        for (auto [s, p] : rec.calls)
            if (s == 13) {
                ++step13;
                last13 = p;
            }
        EXPECT_GT(step13, 2);
        EXPECT_NEAR(last13, 1400.0 / 17, 1e-9);
        EXPECT_FALSE(result->ListSubFields().empty());
    }
}

TEST_F(ConverterTest, PiecesAreTrianglesOrConvexQuadsAndKeepTheArea) {
    Generate(400, 7);
    ZRGeomSegConverter conv;
    auto result = Convert(Field(0, 0), "Cut_a", nullptr, &conv);
    ASSERT_EQ(result->lastError, 0);
    for (auto& row : Rows("SELECT ST_AsText(geometry) FROM Cut_a WHERE type = 'Polygon';", 1)) {
        ZRPaths64 rings = ParsePolygonWktRings(row[0]);
        ASSERT_EQ(rings.size(), 1u) << row[0];
        EXPECT_TRUE(IsTriangleOrConvexQuad(rings[0])) << row[0];
        EXPECT_TRUE(CarriedByARecord(rings[0])) << row[0];
    }
    double out = std::stod(Scalar("SELECT total(ST_Area(geometry)) FROM Cut_a WHERE type IN ('Polygon', 'Circle', 'Ring');"));
    double in = InputArea({0, 0, 20000, 20000});
    // Integer vertices where pieces are cut: half a unit per cut edge at most.
    EXPECT_NEAR(out + conv.DroppedArea(), in, in * 2e-4);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Cut_a WHERE xNum IS NULL OR dose IS NULL;"), "0");
}

// A walk by sub fields of a cut's result (plain polygons, read a sub field at a time) gives each
// piece with the id, dose (several, stored as reals) and extra text its row holds, and leaves no read open: a walk left after
// its first shape must not keep the table from being dropped and made anew on the same connection.
TEST_F(ConverterTest, SubFieldWalksGiveTheRowsAndHoldNoReadOpen) {
    Generate(300, 11);
    auto result = Convert(Field(0, 0), "Cut_a");
    ASSERT_EQ(result->lastError, 0);
    ASSERT_GT(std::stoll(Scalar("SELECT count(DISTINCT dose) FROM Cut_a WHERE typeof(dose) = 'real';")), 1);
    size_t walked = 0;
    for (auto& [j, columns] : result->ListSubFields())
        for (auto i : columns) {
            for (ZRShapeInterface* s = result->FirstShapeInSubField(i, j); s && s->GetType() != ZRShapeInvalid;
                 s = result->NextShapeInSubField(i, j)) {
                const std::string id = std::to_string(s->GetId());
                ASSERT_EQ(s->GetExtra(), Scalar("SELECT ifnull(CAST(extra AS TEXT), '') FROM Cut_a WHERE id = " + id + ";")) << id;
                ASSERT_EQ(s->GetDose(), std::stod(Scalar("SELECT ifnull(dose, 0) FROM Cut_a WHERE id = " + id + ";"))) << id;
                ++walked;
            }
        }
    EXPECT_EQ(std::to_string(walked), Scalar("SELECT count(*) FROM Cut_a WHERE id > -1 AND xNum IS NOT NULL;"));
    const auto cells = result->ListSubFields();
    ASSERT_FALSE(cells.empty());
    const uint64_t j = cells.begin()->first, i = *cells.begin()->second.begin();
    ASSERT_NE(result->FirstShapeInSubField(i, j)->GetType(), ZRShapeInvalid);
    EXPECT_EQ(result->ResetTablesOf("Cut_a"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Cut_a;"), "0");
    EXPECT_EQ(result->FirstShapeInSubField(i, j)->GetType(), ZRShapeInvalid);
}

// Curves at several rotations, arcs across angle 0, rings, a hole, shapes on field borders: per
// main field the pieces rebuild the input clipped to the field, do not overlap, lie in their
// sub field and are triangles or convex quadrilaterals.
TEST_F(ConverterTest, PiecesRebuildTheInputInEachMainField) {
    testing::internal::CaptureStdout();
    for (int k = 0; k < 6; ++k) {
        const double angle = k * PI / 6 + 0.1;
        ASSERT_GT(set->AddEllipse({4000 + k * 6000, 4000}, 1500, 3200, angle, 1.0, ""), 0);
        ASSERT_GT(set->AddSector({4000 + k * 6000, 12000}, 2500, 5.5 - k * 0.2, 0.6 + k * 0.5, 1.0, ""), 0);
        ASSERT_GT(set->AddRingArc({4000 + k * 6000, 28000}, 1200, 2600, 4.0 + k * 0.3, 1.0 + k * 0.4, 1.0, ""), 0);
    }
    ASSERT_GT(set->AddRing({20000, 20000}, 2000, 3500, 1.0, ""), 0);      // on the corner of four fields
    ASSERT_GT(set->AddEllipse({20000, 36000}, 1800, 2600, 0.7, 1.0, ""), 0);  // across a border
    ASSERT_GT(set->AddRing({9000, 20500}, 400, 900, 1.0, ""), 0);           // small, inside one sub field
    // A frame of four rectangles around a hole.
    ASSERT_GT(set->AddPolygon(Rect(30000, 30000, 36000, 31000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon(Rect(30000, 35000, 36000, 36000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon(Rect(30000, 30000, 31000, 36000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon(Rect(35000, 30000, 36000, 36000), 1.0, ""), 0);
    // Touching the border between the lower two fields from both sides, and crossing it.
    ASSERT_GT(set->AddPolygon(Rect(18000, 15000, 20000, 16000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon(Rect(20000, 15500, 22000, 17000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon({{17000, 8000}, {23000, 9000}, {21000, 10500}, {17000, 8000}}, 1.0, ""), 0);
    testing::internal::GetCapturedStdout();

    for (auto [fx, fy] : {std::pair<int64_t, int64_t>{0, 0}, {20000, 0}, {0, 20000}, {20000, 20000}}) {
        SCOPED_TRACE("main field " + std::to_string(fx) + "," + std::to_string(fy));
        const std::string T = "Cut_" + std::to_string(fx / 20000) + std::to_string(fy / 20000);
        auto result = Convert(Field(fx, fy), T);
        ASSERT_EQ(result->lastError, 0);
        std::vector<std::string> pieces;
        double pieceAreas = 0;
        for (auto& row : Rows("SELECT ST_AsText(geometry), type, xNum, yNum, ST_MinX(geometry), ST_MinY(geometry), "
                              "ST_MaxX(geometry), ST_MaxY(geometry) FROM " + T + ";",
                              8)) {
            const int64_t x = std::stoll(row[2]), y = std::stoll(row[3]);
            ASSERT_TRUE(x >= 0 && x < 4 && y >= 0 && y < 4) << row[0];
            const double cx0 = static_cast<double>(fx + x * 5000), cy0 = static_cast<double>(fy + y * 5000);
            EXPECT_TRUE(std::stod(row[4]) >= cx0 && std::stod(row[6]) <= cx0 + 5000 && std::stod(row[5]) >= cy0 &&
                        std::stod(row[7]) <= cy0 + 5000)
                << row[0] << " in " << x << "," << y;
            if (row[1] == "Polygon") {
                ZRPaths64 rings = ParsePolygonWktRings(row[0]);
                ASSERT_EQ(rings.size(), 1u) << row[0];
                EXPECT_TRUE(IsTriangleOrConvexQuad(rings[0])) << row[0];
            }
            pieces.push_back(row[0]);
            pieceAreas += geos_oracle::Area(row[0]);
        }
        const std::string input = InputInside({fx, fy, fx + 20000, fy + 20000});
        const std::string output = geos_oracle::UnionAll(pieces);
        // Equal within one unit along the boundary; no two pieces overlap.
        EXPECT_LE(geos_oracle::SymDifferenceArea(input, output), geos_oracle::Length(input) * 1.0);
        EXPECT_NEAR(pieceAreas, geos_oracle::Area(output), 1.0);
        EXPECT_GT(geos_oracle::Area(input), 0);
    }
}

// What lies on a border between main fields is written in one field only: the field owns its
// lower and left borders. Shapes that only touch a field add nothing to it.
TEST_F(ConverterTest, FieldBordersBelongToOneFieldOnly) {
    struct Case {
        const char* name;
        std::function<void(ZRGeomSegShapes&)> add;
        // Expected area (areal shapes) or length (lines) per main field (0,0), (1,0), (0,1), (1,1).
        double expected[4];
        bool line;
    };
    auto poly = [](ZRPath64 p) { return [p](ZRGeomSegShapes& s) { s.AddPolygon(p, 1.0, ""); }; };
    auto line = [](ZRPath64 p) { return [p](ZRGeomSegShapes& s) { s.AddPolygonLine(p, 1.0, ""); }; };
    const Case cases[] = {
        {"left of the vertical border", poly(Rect(18000, 5000, 20000, 6000)), {2e6, 0, 0, 0}, false},
        {"right of the vertical border", poly(Rect(20000, 5000, 22000, 6000)), {0, 2e6, 0, 0}, false},
        {"below the horizontal border", poly(Rect(5000, 18000, 6000, 20000)), {2e6, 0, 0, 0}, false},
        {"above the horizontal border", poly(Rect(5000, 20000, 6000, 22000)), {0, 0, 2e6, 0}, false},
        {"lower-left corner quadrant", poly(Rect(19000, 19000, 20000, 20000)), {1e6, 0, 0, 0}, false},
        {"lower-right corner quadrant", poly(Rect(20000, 19000, 21000, 20000)), {0, 1e6, 0, 0}, false},
        {"upper-left corner quadrant", poly(Rect(19000, 20000, 20000, 21000)), {0, 0, 1e6, 0}, false},
        {"upper-right corner quadrant", poly(Rect(20000, 20000, 21000, 21000)), {0, 0, 0, 1e6}, false},
        {"across all four", poly(Rect(15000, 15000, 25000, 25000)), {25e6, 25e6, 25e6, 25e6}, false},
        {"line on the vertical border", line({{20000, 2000}, {20000, 8000}}), {0, 6000, 0, 0}, true},
        {"line on the horizontal border", line({{2000, 20000}, {8000, 20000}}), {0, 0, 6000, 0}, true},
        {"line on the border across the corner", line({{20000, 15000}, {20000, 25000}}), {0, 5000, 0, 5000}, true},
        {"line on the outer lower border", line({{2000, 0}, {8000, 0}}), {6000, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set->ResetTables();
        testing::internal::CaptureStdout();
        c.add(*set);
        testing::internal::GetCapturedStdout();
        int field = 0;
        for (auto [fx, fy] : {std::pair<int64_t, int64_t>{0, 0}, {20000, 0}, {0, 20000}, {20000, 20000}}) {
            const std::string T = "B_" + std::to_string(field);
            auto result = Convert(Field(fx, fy), T);
            ASSERT_EQ(result->lastError, 0);
            const double got = std::stod(Scalar(std::string("SELECT total(") + (c.line ? "ST_Length" : "ST_Area") +
                                                "(geometry)) FROM " + T + ";"));
            EXPECT_NEAR(got, c.expected[field], 1.0) << "field " << field;
            if (c.expected[field] == 0) {
                EXPECT_EQ(Scalar("SELECT count(*) FROM " + T + ";"), "0") << "field " << field;
            }
            EXPECT_EQ(Scalar("SELECT count(*) FROM " + T + " WHERE xNum NOT BETWEEN 0 AND 3 OR yNum NOT BETWEEN 0 AND 3;"),
                      "0");
            ++field;
        }
    }
}

TEST_F(ConverterTest, ShapesBeyondTheExactRangeFailStepOne) {
    testing::internal::CaptureStdout();
    const int64_t far = 4700000000000000000;
    ASSERT_GT(set->AddPolygon(Rect(1000, 1000, 2000, 2000), 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon({{0, 0}, {far, 0}, {far, far}, {0, 0}}, 1.0, ""), 0);
    testing::internal::GetCapturedStdout();
    Recorder rec;
    auto result = Convert(Field(0, 0), "Cut_far", &rec);
    EXPECT_EQ(result->lastError, ZRErrOrgTable);
    EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(), std::make_pair(1, 100.0)), rec.calls.end());
}

TEST_F(ConverterTest, ReverseToneFillsTheRestOfEachSubField) {
    Generate(150, 3);
    auto result = Convert(Field(0, 0, true), "Cut_rv");
    ASSERT_EQ(result->lastError, 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Cut_rv WHERE type <> 'Polygon' AND type <> 'PolygonLine' AND type <> 'Point';"), "0");
    for (auto& [y, xs] : result->ListSubFields())
        for (int64_t x : xs) {
            ZRExtent cell{x * 5000, static_cast<int64_t>(y) * 5000, x * 5000 + 5000, static_cast<int64_t>(y) * 5000 + 5000};
            double reversed = std::stod(Scalar("SELECT total(ST_Area(geometry)) FROM Cut_rv WHERE type = 'Polygon' AND xNum = " +
                                               std::to_string(x) + " AND yNum = " + std::to_string(y) + ";"));
            double shapes = InputArea(cell);
            EXPECT_NEAR(reversed + shapes, 5000.0 * 5000.0, 5000.0 * 5000.0 * 1e-4) << x << "," << y;
        }
}

TEST_F(ConverterTest, AHoleInsideOneStripIsNotExposed) {
    ZRGeomSegSettings::SetMaxCutGap(5000);
    testing::internal::CaptureStdout();
    set->AddPolygon(Rect(1000, 1000, 1800, 4000), 1, "");
    set->AddPolygon(Rect(3000, 1000, 4000, 4000), 1, "");
    set->AddPolygon(Rect(1800, 1000, 3000, 2000), 1, "");
    set->AddPolygon(Rect(1800, 3000, 3000, 4000), 1, "");
    testing::internal::GetCapturedStdout();
    auto result = Convert(Field(0, 0), "Cut_h");
    ASSERT_EQ(result->lastError, 0);
    EXPECT_EQ(Scalar("SELECT total(ST_Area(geometry)) FROM Cut_h;"), std::to_string(3000.0 * 3000 - 1200.0 * 1000).substr(0, 7) + ".0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM Cut_h WHERE ST_Contains(geometry, MakePoint(2400, 2500)) = 1;"), "0");
}

// Vertex heights closer together than the cut gap or the cut step: every piece is still one
// an exposure record carries, and together they keep the whole area.
TEST_F(ConverterTest, CloseVertexHeightsAreCutIntoPiecesTheRecordsCarry) {
    struct Case {
        const char* name;
        ZRPath64 polygon;
    } cases[] = {
        {"heights 5 apart", {{0, 0}, {10000000, 5000}, {5000000, 10000000}, {0, 0}}},
        {"heights 40 apart", {{0, 0}, {3000000, 40000}, {1000000, 3000000}, {0, 0}}},
        {"three heights within the gap", {{0, 0}, {4000000, 3000}, {8000000, 9000}, {2000000, 6000000}, {0, 0}}},
        {"slanted quadrilateral", {{0, 0}, {6000000, 2000}, {7000000, 5000000}, {500000, 5004000}, {0, 0}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRGeomSegSettings::SetCutStep(1000);
        ZRGeomSegSettings::SetMaxCutGap(10000);
        set->ResetTables();
        testing::internal::CaptureStdout();
        ASSERT_GT(set->AddPolygon(c.polygon, 1, ""), 0);
        testing::internal::GetCapturedStdout();
        ZRGeomSegConvertOptions o = Field(0, 0);
        o.mainFieldSizeX = o.mainFieldSizeY = 20000000;
        o.subFieldSizeX = o.subFieldSizeY = 20000000;
        ZRGeomSegConverter conv;
        const std::string name = "Cut_close" + std::to_string(n++);
        auto result = Convert(o, name, nullptr, &conv);
        ASSERT_EQ(result->lastError, 0);
        EXPECT_EQ(conv.DroppedPieces(), 0u);
        auto rows = Rows("SELECT ST_AsText(geometry) FROM " + name + ";", 1);
        ASSERT_FALSE(rows.empty());
        for (auto& row : rows) {
            ZRPaths64 rings = ParsePolygonWktRings(row[0]);
            ASSERT_EQ(rings.size(), 1u) << row[0];
            EXPECT_TRUE(CarriedByARecord(rings[0])) << row[0];
        }
        const double in = geos_oracle::Area(MakePolygonWkt(c.polygon));
        // Cut corners on whole units: half a unit off across the height of each cut side.
        EXPECT_NEAR(std::stod(Scalar("SELECT total(ST_Area(geometry)) FROM " + name + ";")), in,
                    geos_oracle::Length(MakePolygonWkt(c.polygon)));
    }
    ZRGeomSegSettings::SetMaxCutGap(0);
}

TEST_F(ConverterTest, AFailingStepEndsTheConversionWithItsCode) {
    Generate(30, 5);
    Recorder rec;
    // After step 4 the observer leaves a table in the way of step 5.
    rec.hook = [&](int step, double) {
        if (step == 5) set->GetDBLib()->Exec("CREATE TABLE mergedshapes_Cut_f (x);");
    };
    auto result = Convert(Field(0, 0), "Cut_f", &rec);
    EXPECT_EQ(result->lastError, ZRErrMergedShapes);
    ASSERT_GE(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[rec.calls.size() - 2], std::make_pair(5, 100.0));
    EXPECT_EQ(rec.calls.back().first, 6);
    EXPECT_NEAR(rec.calls.back().second, 600.0 / 17, 1e-9);
    EXPECT_FALSE(ZRDBUtils::TableExists(set->GetDBLib()->GetDb(), "mainfieldshapes_Cut_f"));
}

TEST_F(ConverterTest, EmptyMainFieldInReverseToneGetsTheDefaultDose) {
    testing::internal::CaptureStdout();
    set->AddPolygon(Rect(100, 100, 900, 900), 3.0, "");
    testing::internal::GetCapturedStdout();
    auto result = Convert(Field(100000, 100000, true), "Cut_e");
    ASSERT_EQ(result->lastError, 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM Cut_e;"), "16");  // every sub field whole
    EXPECT_EQ(Scalar("SELECT min(dose) || ' ' || max(dose) FROM Cut_e;"), "1.0 1.0");
}

TEST_F(ConverterTest, AMergedPieceListsOnlyTheMembersItMeets) {
    // A staircase of 20 overlapping squares: one merge group, each square meeting the one before
    // and the one after it.
    testing::internal::CaptureStdout();
    std::vector<std::string> squares;
    for (int i = 0; i < 20; ++i) {
        const ZRPath64 sq = Rect(800 * i, 100 * i, 800 * i + 1000, 100 * i + 1000);
        set->AddPolygon(sq, 1.0 + i % 5, "m" + std::to_string(i));
        squares.push_back(MakePolygonWkt(sq));
    }
    testing::internal::GetCapturedStdout();
    auto result = Convert(Field(0, 0), "Cut_x");
    ASSERT_EQ(result->lastError, 0);
    std::vector<std::string> entries;
    for (int i = 0; i < 20; ++i)
        entries.push_back("\"" + Scalar("SELECT id FROM org_Cut_x WHERE extra = 'm" + std::to_string(i) + "';") +
                          "\":\"m" + std::to_string(i) + "\"");
    // Each piece names the squares it shares area with (by GEOS), each once per pair it stands
    // in: the end squares once, the others twice. Every piece takes the group's largest dose.
    const ZRRowList pieces = Rows("SELECT id, extra, dose, ST_AsText(geometry) FROM Cut_x ORDER BY id;", 4);
    ASSERT_GT(pieces.size(), 5u);
    size_t longest = 0;
    for (const ZRRow& row : pieces) {
        SCOPED_TRACE(row[3]);
        std::string expected = "{";
        for (int i = 0; i < 20; ++i) {
            if (geos_oracle::Area(geos_oracle::Op(row[3], squares[static_cast<size_t>(i)], "intersection")) <= 0) continue;
            for (int n = (i == 0 || i == 19) ? 1 : 2; n > 0; --n) expected += (expected.size() > 1 ? "," : "") + entries[static_cast<size_t>(i)];
        }
        EXPECT_EQ(row[1], expected + "}");
        EXPECT_EQ(row[2], "5.0");
        longest = std::max(longest, row[1].size());
    }
    // The whole group's text would be 38 entries long.
    EXPECT_LT(longest, 20 * entries[10].size());
}

TEST_F(ConverterTest, OneAndEightWorkersWriteTheSameTables) {
    Generate(400, 13);
    // A polygon of 20000 vertices across four sub-field columns: large enough for its columns to
    // be cut side by side.
    ZRPath64 comb;
    for (int k = 0; k < 20000; ++k) {
        const double a = 2 * PI * k / 20000;
        comb.emplace_back(10000 + static_cast<int64_t>(9000 * std::cos(a)), 30000 + static_cast<int64_t>(9000 * std::sin(a)));
    }
    comb.push_back(comb.front());
    testing::internal::CaptureStdout();
    ASSERT_GT(set->AddPolygon(comb, 1.0, ""), 0);
    testing::internal::GetCapturedStdout();
    auto rowsOf = [&](const std::string& T) {
        return Rows("SELECT id, type, ifnull(dose, ''), ifnull(extra, ''), ifnull(orgID, ''), ifnull(groupID, ''), xNum, yNum, "
                    "ST_AsText(geometry) FROM " + T + " ORDER BY id;",
                    9);
    };
    std::vector<ZRRowList> tables;
    for (uint32_t workers : {1u, 8u}) {
        for (bool reverse : {false, true}) {
            ZRGeomSegSettings::SetWorkerThreads(workers);
            const std::string T = "W" + std::to_string(workers) + (reverse ? "r" : "n");
            auto result = Convert(Field(0, reverse ? 0 : 20000, reverse), T);
            ASSERT_EQ(result->lastError, 0);
            tables.push_back(rowsOf(T));
        }
    }
    ZRGeomSegSettings::SetWorkerThreads(0);
    ASSERT_GT(tables[0].size(), 400u);
    EXPECT_EQ(tables[0], tables[2]);
    EXPECT_EQ(tables[1], tables[3]);

    // The spatial index holds every row with its box, and keeps itself up to date afterwards.
    for (const char* T : {"W8n", "W1r"}) {
        SCOPED_TRACE(T);
        const std::string t(T), idx = "idx_" + t + "_geometry";
        EXPECT_EQ(Scalar("SELECT count(*) FROM " + idx + ";"), Scalar("SELECT count(*) FROM " + t + ";"));
        EXPECT_EQ(Scalar("SELECT rtreecheck('" + idx + "');"), "ok");
        EXPECT_EQ(Scalar("SELECT count(*) FROM " + t + " t LEFT JOIN " + idx + " i ON i.pkid = t.id WHERE i.pkid IS NULL "
                         "OR abs(i.xmin - MbrMinX(t.geometry)) > 1 OR abs(i.ymax - MbrMaxY(t.geometry)) > 1;"),
                  "0");
        const std::string before = Scalar("SELECT count(*) FROM " + idx + ";");
        ASSERT_EQ(set->GetDBLib()->Exec("INSERT INTO " + t + " (type, geometry) VALUES ('Point', MakePoint(5, 5, 3857));"),
                  SQLITE_OK);
        EXPECT_EQ(std::stoll(Scalar("SELECT count(*) FROM " + idx + ";")), std::stoll(before) + 1);
    }
}

TEST_F(ConverterTest, MainFieldsConvertedSideBySideGiveTheSerialResults) {
    Generate(300, 11);
    ASSERT_TRUE(set->SaveMemoryDb());
    const ZRGeomSegConvertOptions fields[] = {Field(0, 0), Field(20000, 0), Field(0, 20000, true), Field(20000, 20000)};
    auto digest = [&](const std::string& T) {
        std::string all;
        for (auto& r : Rows("SELECT type || ' ' || ifnull(dose, '') || ' ' || xNum || ' ' || yNum || ' ' || "
                            "ST_AsText(geometry) FROM " + T + " ORDER BY 1;", 1))
            all += r[0] + "\n";
        return all;
    };
    std::vector<std::string> serial;
    for (int i = 0; i < 4; ++i) {
        auto r = Convert(fields[i], "Ser_" + std::to_string(i));
        ASSERT_EQ(r->lastError, 0);
        serial.push_back(digest("Ser_" + std::to_string(i)));
    }
    std::vector<int32_t> codes(4, -1);
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            ZRGeomSegConverter conv(fields[i]);
            Recorder rec;
            conv.SetObserver(&rec);
            std::unique_ptr<ZRGeomSegShapes> r(conv.Convert(set.get(), "Par_" + std::to_string(i)));
            codes[i] = r->lastError;
        });
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(codes[i], 0);
        EXPECT_EQ(digest("Par_" + std::to_string(i)), serial[i]) << "main field " << i;
        EXPECT_FALSE(serial[i].empty());
    }
}

}  // namespace

namespace {

// A row of five 500 um main fields in picometres, each holding one 400 x 500 um cell, converted
// field by field in both tones: past 2^31 pm (the last field, 2.0 to 2.5 mm) every piece must
// stay inside its own main field and the sub field its numbers name.
class FarFieldTest : public ConverterTest {};

TEST_F(FarFieldTest, PiecesBeyondTwoToThe31KeepTheirPlaceAndSubField) {
    constexpr int64_t field = 500000000, sub = 250000000, width = 400000000;
    using Cells = std::set<std::pair<uint64_t, uint64_t>>;
    testing::internal::CaptureStdout();
    for (int k = 0; k < 5; ++k) ASSERT_GT(set->AddPolygon(Rect(k * field, 0, k * field + width, field), 1.0, ""), 0);
    testing::internal::GetCapturedStdout();
    struct Case {
        bool reverse;
        double area;  // pm^2 per main field
        Cells cells;
    };
    const Case cases[] = {
        {false, 2e17, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {true, 5e16, {{1, 0}, {1, 1}}},
    };
    for (const Case& c : cases)
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(std::string(c.reverse ? "reverse" : "normal") + " tone, main column " + std::to_string(k));
            ZRGeomSegConvertOptions o;
            o.mainFieldOriginX = k * field;
            o.mainFieldSizeX = o.mainFieldSizeY = field;
            o.subFieldSizeX = o.subFieldSizeY = sub;
            o.isReverseTone = c.reverse;
            const std::string T = std::string(c.reverse ? "FarR_" : "Far_") + std::to_string(k);
            auto result = Convert(o, T);
            ASSERT_EQ(result->lastError, 0);
            // Every piece as the EDF readout walks them: its points against its sub field.
            Cells seen;
            for (auto& [j, columns] : result->ListSubFields())
                for (int64_t i : columns) {
                    seen.insert({static_cast<uint64_t>(i), j});
                    const int64_t x0 = o.mainFieldOriginX + i * sub, y0 = static_cast<int64_t>(j) * sub;
                    for (ZRShapeInterface* s = result->FirstShapeInSubField(i, j); s && s->GetType() != ZRShapeInvalid;
                         s = result->NextShapeInSubField(i, j)) {
                        ZRPath64 pts;
                        s->GetPoints(pts);
                        ASSERT_FALSE(pts.empty());
                        for (const ZRPoint64& p : pts) {
                            EXPECT_TRUE(p.x >= x0 && p.x <= x0 + sub && p.y >= y0 && p.y <= y0 + sub)
                                << "(" << p.x << ", " << p.y << ") in sub field " << i << "," << j;
                        }
                    }
                }
            EXPECT_EQ(seen, c.cells);
            EXPECT_NEAR(std::stod(Scalar("SELECT total(ST_Area(geometry)) FROM " + T + ";")), c.area, 1e6);
        }
}

}  // namespace

namespace {

// Each main field reads only the source rows that can meet it: through the spatial index, and
// curved shapes by their centre and largest radius. The tables must be those of a full scan
// (the index disabled), also for curves whose centre lies outside the field.
TEST_F(ConverterTest, ReadingThroughTheSpatialIndexGivesTheFullScanResults) {
    Generate(300, 17);
    testing::internal::CaptureStdout();
    // Curves centred outside the lower-left field that reach into it, and a long thin ellipse
    // turned so that its box is much larger than its body.
    ASSERT_GT(set->AddEllipse({21500, 5000}, 2500, 800, 0.0, 1.0, ""), 0);
    ASSERT_GT(set->AddRingArc({5000, 21200}, 900, 1500, 3.5, 6.0, 1.0, ""), 0);
    ASSERT_GT(set->AddSector({-800, -800}, 1500, 0.1, 1.4, 1.0, ""), 0);
    ASSERT_GT(set->AddEllipse({20000, 20000}, 9000, 100, PI / 4, 1.0, ""), 0);
    testing::internal::GetCapturedStdout();
    // A circle row whose stored outline lies elsewhere than its parameters say (as a coarse
    // stored outline may): the conversion rebuilds the outline from the parameters.
    ASSERT_EQ(set->GetDBLib()->Exec("INSERT INTO Layer1 (type, dose, centerX, centerY, radius1, geometry) VALUES "
                                    "('Circle', 1.0, 21000, 5000, 2000, GeomFromText('POLYGON((30000 30000, 30010 "
                                    "30000, 30010 30010, 30000 30000))', 3857));"),
              SQLITE_OK);
    auto digest = [&](const std::string& T) {
        std::string all;
        for (auto& r : Rows("SELECT type || ' ' || ifnull(dose, '') || ' ' || ifnull(extra, '') || ' ' || xNum || ' ' || "
                            "yNum || ' ' || ST_AsText(geometry) FROM " + T + " ORDER BY 1;", 1))
            all += r[0] + "\n";
        return all;
    };
    const ZRGeomSegConvertOptions fields[] = {Field(0, 0), Field(20000, 0), Field(0, 20000, true), Field(20000, 20000),
                                              Field(-20000, -20000)};
    std::vector<std::string> indexed;
    for (size_t i = 0; i < std::size(fields); ++i) {
        auto r = Convert(fields[i], "Idx_" + std::to_string(i));
        ASSERT_EQ(r->lastError, 0);
        indexed.push_back(digest("Idx_" + std::to_string(i)));
    }
    ASSERT_EQ(Scalar("SELECT DisableSpatialIndex('Layer1', 'geometry');"), "1");
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE("main field " + std::to_string(i));
        auto r = Convert(fields[i], "Scan_" + std::to_string(i));
        ASSERT_EQ(r->lastError, 0);
        EXPECT_EQ(indexed[i], digest("Scan_" + std::to_string(i)));
        if (i < 4) {
            EXPECT_FALSE(indexed[i].empty());
        }
    }
}

}  // namespace

namespace {

// Conversions on field databases: one database converting field after field (its tables of
// the last field dropped, a field with no shapes among them and one over the whole layer, whose
// source rows are read in several pages), and four converting side by side,
// write the result tables the conversions on the layer database write, row for row and id for
// id; neither writes the layer database or any file.
TEST_F(ConverterTest, FieldDatabasesWriteTheRowsOfTheLayerDatabase) {
    Generate(300, 23);
    testing::internal::CaptureStdout();
    // Curves centred outside a field that reach into it, and polygons closed twice, as GDSII
    // polygons reach the shape sets.
    ASSERT_GT(set->AddEllipse({21500, 5000}, 2500, 800, 0.0, 1.0, ""), 0);
    ASSERT_GT(set->AddRingArc({5000, 21200}, 900, 1500, 3.5, 6.0, 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon({{3000, 3000}, {5000, 3000}, {5000, 4000}, {3000, 4000}, {3000, 3000}, {3000, 3000}}, 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon({{19000, 3000}, {21000, 3000}, {21000, 4000}, {19000, 3000}, {19000, 3000}}, 1.0, ""), 0);
    testing::internal::GetCapturedStdout();
    ZRGeomSegConvertOptions whole = Field(0, 0);
    whole.mainFieldSizeX = whole.mainFieldSizeY = 45000;
    const ZRGeomSegConvertOptions fields[] = {Field(0, 0), Field(20000, 0), Field(0, 20000, true), Field(20000, 20000),
                                              Field(60000, 60000), whole};
    const std::string columns = "id, type, ifnull(dose, ''), ifnull(extra, ''), ifnull(orgID, ''), ifnull(groupID, ''), "
                                "xNum, yNum, ST_AsText(geometry)";
    std::vector<ZRRowList> expected;
    for (size_t i = 0; i < std::size(fields); ++i) {
        auto r = Convert(fields[i], "Cut_" + std::to_string(i));
        ASSERT_EQ(r->lastError, 0);
        expected.push_back(Rows("SELECT " + columns + " FROM Cut_" + std::to_string(i) + " ORDER BY id;", 9));
        ASSERT_TRUE(i == 4 || !expected.back().empty()) << i;
    }
    ASSERT_TRUE(expected[4].empty());
    const std::string file = DbFile("Geomconv");
    const auto written = std::filesystem::last_write_time(file);
    const std::string tables = Scalar("SELECT group_concat(name) FROM sqlite_master;");
    auto rowsOf = [&](ZRGeomSegShapes& result, size_t i) {
        ZRRowList rows;
        EXPECT_EQ(result.GetDBLib()->QueryRows("SELECT " + columns + " FROM Cut_" + std::to_string(i) + " ORDER BY id;", 9,
                                               rows),
                  0);
        return rows;
    };

    ZRFieldDatabase one;
    ASSERT_EQ(one.State(), 0);
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE("field " + std::to_string(i) + " on one field database");
        ZRGeomSegConverter conv(fields[i]);
        std::unique_ptr<ZRGeomSegShapes> r(conv.Convert(set.get(), "Cut_" + std::to_string(i), one));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lastError, 0);
        EXPECT_EQ(rowsOf(*r, i), expected[i]);
        // The tables of the fields before are gone.
        std::string before;
        ZRDBUtils::QueryScalar(one.Memory()->db,
                               "SELECT count(*) FROM sqlite_master WHERE name GLOB '*Cut_[0-" + std::to_string(i) +
                                   "]*' AND name NOT GLOB '*Cut_" + std::to_string(i) + "*';",
                               before);
        EXPECT_EQ(before, "0");
    }
    testing::internal::GetCapturedStdout();

    std::vector<ZRRowList> parallel(4);
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            ZRFieldDatabase own;
            ZRGeomSegConverter conv(fields[i]);
            conv.SetWorkerThreads(2);
            std::unique_ptr<ZRGeomSegShapes> r(conv.Convert(set.get(), "Cut_" + std::to_string(i), own));
            if (r && r->lastError == 0) parallel[i] = rowsOf(*r, i);
        });
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parallel[i], expected[i]) << "field " << i << " side by side";

    EXPECT_EQ(Scalar("SELECT group_concat(name) FROM sqlite_master;"), tables);
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path() / "db"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace

namespace {

// A field database given the layer's rows read once takes for each field the rows it reads
// from the layer itself (through the spatial index, curves by their reach, every row once the
// index is disabled), value for value, also for shapes that only touch the field's border and
// curves whose reach ends there; rows that do not fit the memory given are not kept.
TEST_F(ConverterTest, FieldDatabasesTakeFromRowsReadOnceTheRowsTheyReadThemselves) {
    Generate(300, 31);
    testing::internal::CaptureStdout();
    ASSERT_GT(set->AddPolygon(Rect(18000, 1000, 20000, 2000), 1.0, ""), 0);  // touches x = 20000 from the left
    ASSERT_GT(set->AddPolygon(Rect(5000, 40000, 6000, 41000), 1.0, ""), 0);  // touches y = 40000 from above
    ASSERT_GT(set->AddCircle({23000, 8000}, 2996, 1.0, ""), 0);             // reach ends at x = 20000
    ASSERT_GT(set->AddEllipse({21500, 5000}, 2500, 800, 0.0, 1.0, ""), 0);
    ASSERT_GT(set->AddRingArc({-1000, 21200}, 900, 1500, 3.5, 6.0, 1.0, ""), 0);
    ASSERT_GT(set->AddPolygon(Rect(-3000, 19000, 47000, 19500), 1.0, ""), 0);  // spans the layer
    ASSERT_GT(set->AddPolygon(Rect(30000, -500, 47000, 47000), 1.0, ""), 0);  // over many grid cells
    testing::internal::GetCapturedStdout();
    const ZRExtent fields[] = {{0, 0, 20000, 20000},      {20000, 0, 40000, 20000}, {0, 20000, 20000, 40000},
                               {20000, 20000, 40000, 40000}, {60000, 60000, 80000, 80000}, {0, 0, 45000, 45000},
                               {20000, 2000, 20000, 2000}, {5000, 40000, 5000, 40000},
                               {-2000, 19200, -1900, 19300}, {46000, 46000, 46500, 46900}, {12000, 3000, 12500, 3700}};
    auto rowsOf = [](ZRDBLib* lib) {
        ZRRowList rows;
        if (lib) {
            EXPECT_EQ(lib->QueryRows("SELECT id, type, quote(dose), quote(centerX), quote(centerY), quote(radius1), "
                                     "quote(radius2), quote(angle1), quote(angle2), quote(orgID), quote(groupID), "
                                     "quote(extra), quote(geometry) FROM Layer1 ORDER BY id;",
                                     13, rows),
                      0);
        }
        return rows;
    };
    // fromFile: the rows are read from the saved file, on a connection in a read transaction as
    // the cut's is, which reads a table of ids far apart in parts on connections of its own;
    // writerWaiting: another connection waits to commit meanwhile, and no new read can begin.
    auto compare = [&](const std::string& what, bool fromFile = false, bool writerWaiting = false) {
        ZRSourceRows once;
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> file(nullptr, sqlite3_close);
        if (fromFile) {
            ASSERT_TRUE(set->SaveMemoryDb());
            sqlite3* opened = nullptr;
            ASSERT_EQ(sqlite3_open_v2(DbFile("Geomconv").c_str(), &opened, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            file.reset(opened);
            ASSERT_EQ(sqlite3_exec(opened, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            std::unique_ptr<sqlite3, int (*)(sqlite3*)> writer(nullptr, sqlite3_close);
            if (writerWaiting) {
                sqlite3* w = nullptr;
                ASSERT_EQ(sqlite3_open_v2(DbFile("Geomconv").c_str(), &w, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
                writer.reset(w);
                ASSERT_EQ(sqlite3_exec(w, "BEGIN IMMEDIATE; CREATE TABLE waiting (x);", nullptr, nullptr, nullptr), SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(w, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_BUSY);
            }
            ASSERT_TRUE(once.Read(opened, "Layer1", size_t{64} << 20));
            if (writer) sqlite3_exec(writer.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        } else {
            ASSERT_TRUE(once.Read(*set->GetDBLib(), size_t{64} << 20));
        }
        ZRFieldDatabase own, given;
        given.UseSourceRows(&once);
        size_t nonEmpty = 0;
        for (const ZRExtent& f : fields) {
            SCOPED_TRACE(what + ", field " + std::to_string(f.minX) + " " + std::to_string(f.minY) + " " +
                         std::to_string(f.maxX) + " " + std::to_string(f.maxY));
            int32_t rcOwn = -1, rcGiven = -1;
            const ZRRowList expected = rowsOf(own.Take(*set->GetDBLib(), f, "Cut_a", rcOwn));
            ASSERT_EQ(rcOwn, 0);
            EXPECT_EQ(rowsOf(given.Take(*set->GetDBLib(), f, "Cut_a", rcGiven)), expected);
            EXPECT_EQ(rcGiven, 0);
            nonEmpty += !expected.empty();
        }
        EXPECT_GE(nonEmpty, 6u);
        ZRSourceRows tooLarge;
        EXPECT_FALSE(fromFile ? tooLarge.Read(file.get(), "Layer1", once.Bytes() / 2)
                              : tooLarge.Read(*set->GetDBLib(), once.Bytes() / 2));
        EXPECT_EQ(tooLarge.Bytes(), 0u);
    };
    compare("through the index");
    // Copies of the rows 200,000 and 400,000 ids above them, the curves only among the last
    // (the first of the parts the file is read in has none, one part none at all), and some of
    // the polygons there typed "circle", which the layer's queries do not take for a curve.
    const std::string columns = "type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, extra, geometry";
    for (int shift : {200000, 400000})
        ASSERT_EQ(set->GetDBLib()->Exec("INSERT INTO Layer1 (id, " + columns + ") SELECT id + " + std::to_string(shift) +
                                        ", " + columns + " FROM Layer1 WHERE id < 200000;"),
                  0);
    ASSERT_EQ(set->GetDBLib()->Exec("DELETE FROM Layer1 WHERE id < 400000 AND type IN ('Circle', 'Ellipse', 'Ring', 'RingArc', 'Sector');"
                                    "UPDATE Layer1 SET type = 'circle' WHERE id > 400000 AND type = 'Polygon' AND id % 7 = 0;"),
              0);
    compare("read from the file in parts", true);
    compare("read from the file on one connection, a commit waiting", true, true);
    ASSERT_EQ(Scalar("SELECT DisableSpatialIndex('Layer1', 'geometry');"), "1");
    compare("every row");
}

}  // namespace

namespace {

// A layer database and a field database that keep only a few pages in memory, the rest in
// temporary files, write the rows the in-memory ones write, on the layer database itself and on
// the field database.
TEST_F(ConverterTest, DatabasesHoldingFewPagesWriteTheSameRows) {
    Generate(300, 29);
    const ZRGeomSegConvertOptions fields[] = {Field(0, 0), Field(20000, 20000, true)};
    const std::string columns = "id, type, ifnull(dose, ''), ifnull(extra, ''), ifnull(orgID, ''), ifnull(groupID, ''), "
                                "xNum, yNum, ST_AsText(geometry)";
    auto select = [&](size_t i) { return "SELECT " + columns + " FROM Cut_" + std::to_string(i) + " ORDER BY id;"; };
    std::vector<ZRRowList> expected;
    for (size_t i = 0; i < std::size(fields); ++i) {
        auto r = Convert(fields[i], "Cut_" + std::to_string(i));
        ASSERT_EQ(r->lastError, 0);
        expected.push_back(Rows(select(i), 9));
        ASSERT_FALSE(expected.back().empty()) << i;
    }
    ASSERT_TRUE(set->SaveMemoryDb());
    std::filesystem::copy_file(DbFile("Geomconv"), DbFile("Geomheld"));

    constexpr size_t kHeld = size_t(64) << 10;
    struct Held {
        Held() { ZRDBMemory::SetPagesHeld(kHeld); }
        ~Held() { ZRDBMemory::SetPagesHeld(0); }
    };
    std::unique_ptr<ZRGeomSegShapes> held;
    std::unique_ptr<ZRFieldDatabase> field;
    {
        Held bounded;
        held = std::make_unique<ZRGeomSegShapes>("Geomheld", "Layer1");
        field = std::make_unique<ZRFieldDatabase>();
    }
    ASSERT_EQ(held->lastError, 0);
    ASSERT_EQ(field->State(), 0);
    EXPECT_EQ(field->Memory()->PagesHeldHere(), kHeld);
    ZRDBMemory* layer = ZRDBMemoryRegistry::Instance().Acquire(DbFile("Geomheld"));
    EXPECT_EQ(layer->PagesHeldHere(), kHeld);
    auto bytes = [](sqlite3* db) {
        std::string pages, size;
        ZRDBUtils::QueryScalar(db, "PRAGMA page_count;", pages);
        ZRDBUtils::QueryScalar(db, "PRAGMA page_size;", size);
        return std::stoll(pages) * std::stoll(size);
    };
    auto rowsOf = [&](ZRGeomSegShapes& result, size_t i) {
        ZRRowList rows;
        EXPECT_EQ(result.GetDBLib()->QueryRows(select(i), 9, rows), 0);
        return rows;
    };
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE("field " + std::to_string(i));
        ZRGeomSegConverter onLayer(fields[i]);
        std::unique_ptr<ZRGeomSegShapes> r(onLayer.Convert(held.get(), "Cut_" + std::to_string(i)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lastError, 0);
        EXPECT_EQ(rowsOf(*r, i), expected[i]);
        r.reset();
        ZRGeomSegConverter onField(fields[i]);
        r.reset(onField.Convert(held.get(), "Cut_" + std::to_string(i), *field));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lastError, 0);
        EXPECT_EQ(rowsOf(*r, i), expected[i]);
        EXPECT_GT(bytes(field->Memory()->db), int64_t(4 * kHeld));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(bytes(layer->db), int64_t(4 * kHeld));
    ZRDBMemoryRegistry::Instance().Release(DbFile("Geomheld"));
    field.reset();
    held.reset();
}

}  // namespace
