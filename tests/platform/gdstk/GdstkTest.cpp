// The gdstk-shaped layer: union with holes linked into one polygon per outer contour, and
// write_gds cutting polygons that one XY record cannot hold.

#include <gdstk/gdstk.h>

#include "gdsii/GdsReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace gdstk;

namespace {

// Boundaries of a written file: layer, datatype and points (closing point dropped).
struct Boundary {
    int layer = -1, datatype = -1;
    std::vector<Vec2> points;
};

std::vector<Boundary> ReadBoundaries(const std::string& bytes, std::string* libName = nullptr)
{
    std::vector<Boundary> out;
    Travine::CGDSReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    uint16_t length = 0, code = 0;
    while (!reader.IsEnd() && reader.GetChunkType(length, code)) {
        const uint8_t* p = reader.GetReaderPos();
        const uint32_t n = length - 4u;
        auto i32 = [&](uint32_t at) {
            return static_cast<int32_t>((uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) |
                                        (uint32_t(p[at + 2]) << 8) | uint32_t(p[at + 3]));
        };
        if (code == 0x0800)
            out.emplace_back();
        else if (code == 0x0D02)
            out.back().layer = (p[0] << 8) | p[1];
        else if (code == 0x0E02)
            out.back().datatype = (p[0] << 8) | p[1];
        else if (code == 0x1003) {
            for (uint32_t k = 0; k + 8 <= n; k += 8)
                out.back().points.push_back({double(i32(k)), double(i32(k + 4))});
            out.back().points.pop_back();
        } else if (code == 0x0206 && libName)
            libName->assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
        reader.Skip(n);
    }
    return out;
}

bool Inside(const std::vector<Vec2>& poly, Vec2 q)
{
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
        if ((poly[i].y > q.y) != (poly[j].y > q.y) &&
            q.x < (poly[j].x - poly[i].x) * (q.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x)
            in = !in;
    return in;
}

}  // namespace

TEST(Gdstk, UnionLinksHolesIntoTheirOuterPolygon)
{
    // A 10 x 10 frame made of four bars, with an island in its hole and a second hole beside it.
    std::vector<Polygon> bars = {rectangle({0, 0}, {10, 2}), rectangle({0, 8}, {10, 10}),
                                 rectangle({0, 0}, {2, 10}), rectangle({8, 0}, {10, 10}),
                                 rectangle({4, 4}, {6, 6}),  rectangle({10, 0}, {16, 10}),
                                 rectangle({2, 4}, {3, 5})};
    std::vector<Polygon> cut = {rectangle({12, 3}, {14, 7})};
    std::vector<Polygon> joined;
    ASSERT_EQ(boolean(bars, {}, Operation::Or, 1000, joined), ErrorCode::NoError);
    std::vector<Polygon> result;
    ASSERT_EQ(boolean(joined, cut, Operation::Not, 1000, result), ErrorCode::NoError);
    // The frame with both holes is one polygon; the island is a second one.
    ASSERT_EQ(result.size(), 2u);
    double area = 0;
    for (const Polygon& p : result)
        area += std::fabs(p.area());
    EXPECT_NEAR(area, 160 - 36 + 1 + 4 - 8, 1e-9);
    const Polygon& frame = std::fabs(result[0].area()) > std::fabs(result[1].area()) ? result[0] : result[1];
    const struct {
        Vec2 q;
        bool in;
    } probes[] = {{{1, 1}, true},  {{5, 5}, false}, {{3.5, 3.5}, false}, {{2.5, 4.5}, true},
                  {{13, 5}, false}, {{11, 1}, true}, {{15, 9}, true}};
    for (const auto& probe : probes)
        EXPECT_EQ(Inside(frame.point_array, probe.q), probe.in) << probe.q.x << "," << probe.q.y;
}

TEST(Gdstk, WriteCutsPolygonsAboveTheRecordLimit)
{
    // A comb with 3000 teeth: 12002 points, more than one XY record holds.
    Polygon comb;
    comb.tag = {5, 2};
    comb.point_array.push_back({0, 0});
    for (int i = 0; i < 3000; ++i) {
        comb.point_array.push_back({i * 2.0, 1});
        comb.point_array.push_back({i * 2.0, 3});
        comb.point_array.push_back({i * 2.0 + 1, 3});
        comb.point_array.push_back({i * 2.0 + 1, 1});
    }
    comb.point_array.push_back({6000, 0});
    const double area = std::fabs(comb.area());

    travine::test::TempDir dir;
    Library lib{"library", 1e-6, 1e-9, {}};
    gdstk::Cell cell{};
    cell.name = "COMB";
    cell.polygon_array = {comb, rectangle({0, -2}, {1, -1}, {5, 2})};
    lib.cell_array.push_back(cell);
    const std::string path = (dir.path() / "comb.gds").string();
    ASSERT_EQ(lib.write_gds(path), ErrorCode::NoError);
    std::string libName;
    const auto boundaries = ReadBoundaries(travine::test::ReadFile(path), &libName);
    EXPECT_EQ(libName, "library");
    ASSERT_GE(boundaries.size(), 3u);
    double written = 0;
    for (const Boundary& b : boundaries) {
        EXPECT_LE(b.points.size(), 8190u);
        EXPECT_EQ(b.layer, 5);
        EXPECT_EQ(b.datatype, 2);
        Polygon p;
        p.point_array = b.points;
        written += std::fabs(p.area());
    }
    EXPECT_NEAR(written / 1e6, area + 1, 1e-6);  // nm^2 back to um^2

    // A file that cannot be created is reported and leaves nothing.
    const std::string blocked = (dir.path() / "no" / "such" / "x.gds").string();
    EXPECT_EQ(lib.write_gds(blocked), ErrorCode::OutputFileOpenError);
}
