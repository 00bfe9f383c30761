// The sweep union of rectilinear polygons against GEOS's unary union of the same polygons: the
// same polygons with the same rings, vertex for vertex and in the same direction (the first
// vertex of each ring and the order of polygons and holes may differ).
#include <geos_c.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PolygonText.h"
#include "db/RectilinearUnion.h"

namespace {

using Polygon = ZRPaths64;

// Corners run counterclockwise when x0 < x1 and y0 < y1, and the first point is repeated at the
// end, so the ring is already closed.
ZRPath64 Box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

class Geos {
public:
    // One reentrant GEOS context serves each call of this object, so whatever was made with it has
    // to be released before the destructor finishes it.
    Geos() : m_context(GEOS_init_r()) {}
    ~Geos() { GEOS_finish_r(m_context); }

    // The first ring of a member is its outer ring and the rest are holes. If GEOS cannot unite
    // the members the result is empty, which then shows up as a difference from our rings.
    std::vector<Polygon> Union(const std::vector<Polygon>& members) {
        std::vector<GEOSGeometry*> polygons;
        for (const Polygon& p : members) {
            std::vector<GEOSGeometry*> holes;
            for (size_t r = 1; r < p.size(); ++r) holes.push_back(Ring(p[r]));
            // GEOS takes over the outer ring and the holes here, so they must not be destroyed
            // separately; the vector only lends its array for the call.
            polygons.push_back(GEOSGeom_createPolygon_r(m_context, Ring(p[0]), holes.data(), static_cast<unsigned>(holes.size())));
        }
        // The collection in turn owns the polygons, and destroying it after the union frees them
        // with their rings. The union is a geometry of its own and is destroyed at the end.
        GEOSGeometry* all =
            GEOSGeom_createCollection_r(m_context, GEOS_MULTIPOLYGON, polygons.data(), static_cast<unsigned>(polygons.size()));
        GEOSGeometry* united = GEOSUnaryUnion_r(m_context, all);
        GEOSGeom_destroy_r(m_context, all);
        std::vector<Polygon> out;
        if (!united) return out;
        const int type = GEOSGeomTypeId_r(m_context, united);
        // GEOS returns a bare polygon when the union is one piece and a collection otherwise, so
        // one overlapping pair gives count 1 and two separate boxes give 2.
        const int count = type == GEOS_POLYGON ? 1 : GEOSGetNumGeometries_r(m_context, united);
        for (int k = 0; k < count; ++k) {
            const GEOSGeometry* p = type == GEOS_POLYGON ? united : GEOSGetGeometryN_r(m_context, united, k);
            Polygon polygon{Points(GEOSGetExteriorRing_r(m_context, p))};
            for (int h = 0; h < GEOSGetNumInteriorRings_r(m_context, p); ++h)
                polygon.push_back(Points(GEOSGetInteriorRingN_r(m_context, p, h)));
            if (!polygon[0].empty()) out.push_back(polygon);
        }
        GEOSGeom_destroy_r(m_context, united);
        return out;
    }

private:
    // Taken by value because a missing closing point is appended, as GEOS accepts only closed
    // linear rings. The L in the table below is given open. The ring must have at least one point.
    GEOSGeometry* Ring(ZRPath64 ring) {
        if (ring.front() != ring.back()) ring.push_back(ring.front());
        GEOSCoordSequence* seq = GEOSCoordSeq_create_r(m_context, static_cast<unsigned>(ring.size()), 2);
        for (size_t k = 0; k < ring.size(); ++k)
            GEOSCoordSeq_setXY_r(m_context, seq, static_cast<unsigned>(k), static_cast<double>(ring[k].x),
                                 static_cast<double>(ring[k].y));
        // The sequence passes to the ring here and is not freed by this class.
        return GEOSGeom_createLinearRing_r(m_context, seq);
    }
    ZRPath64 Points(const GEOSGeometry* ring) {
        const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(m_context, ring);
        unsigned size = 0;
        GEOSCoordSeq_getSize_r(m_context, seq, &size);
        ZRPath64 out;
        for (unsigned k = 0; k < size; ++k) {
            double x = 0, y = 0;
            GEOSCoordSeq_getXY_r(m_context, seq, k, &x, &y);
            // Horizontal and vertical edges on whole coordinates meet at whole coordinates, and
            // those used here (about 1e10 at most) are far below 2^53, so the doubles convert back
            // exactly.
            out.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
        }
        return out;
    }
    GEOSContextHandle_t m_context;
};

// A failed ASSERT leaves only this function, not the test that called it, so a caller that wants
// to stop must look at HasFailure itself.
void ExpectAsGeos(const std::vector<Polygon>& members, const std::string& name) {
    Geos geos;
    std::vector<Polygon> ours;
    ASSERT_TRUE(UniteRectilinear(members, ours)) << name;
    for (const Polygon& p : ours)
        for (const ZRPath64& ring : p) ASSERT_EQ(ring.front(), ring.back()) << name << ": a ring is not closed";
    EXPECT_EQ(polygon_text::Polygons(ours), polygon_text::Polygons(geos.Union(members))) << name;
}

}  // namespace

TEST(RectilinearUnionTest, GivesGeosRingsForShapesThatTouchOverlapAndEncloseHoles) {
    const ZRPath64 frame = Box(0, 0, 10, 10), window = Box(3, 3, 7, 7);
    // Holes appear both clockwise and, as plain window, in the same direction as their outer ring;
    // the union has to come out right for either.
    ZRPath64 windowClockwise(window.rbegin(), window.rend());
    const struct {
        const char* name;
        std::vector<Polygon> members;
    } cases[] = {
        {"overlapping", {{Box(0, 0, 4, 4)}, {Box(2, 2, 6, 6)}}},
        {"side by side: the shared corners stay on the outer ring", {{Box(0, 0, 10, 10)}, {Box(10, 0, 20, 5)}}},
        {"one inside the other, sharing a side", {{Box(0, 0, 10, 10)}, {Box(0, 2, 4, 6)}}},
        {"the same twice", {{Box(0, 0, 5, 5)}, {Box(0, 0, 5, 5)}}},
        {"corners touching: two polygons", {{Box(0, 0, 1, 1)}, {Box(1, 1, 2, 2)}}},
        {"a ring of four bars enclosing a hole", {{Box(0, 0, 9, 2)}, {Box(7, 0, 9, 9)}, {Box(0, 7, 9, 9)}, {Box(0, 0, 2, 9)}}},
        {"a hole touching the outer ring at a corner", {{Box(0, 0, 6, 2)}, {Box(4, 0, 6, 6)}, {Box(0, 4, 6, 6)}, {Box(0, 2, 2, 4)}, {Box(2, 2, 3, 3)}}},
        {"a member with a hole, another filling part of it", {{frame, windowClockwise}, {Box(3, 3, 5, 5)}}},
        {"a member with a hole filled by another", {{frame, window}, {Box(3, 3, 7, 7)}}},
        {"an island in a hole", {{frame, windowClockwise}, {Box(4, 4, 6, 6)}, {Box(20, 0, 21, 1)}}},
        {"collinear vertices on a member's side", {{{{0, 0}, {5, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}}, {Box(2, 5, 4, 8)}}},
        {"an L and a bar", {{{{0, 0}, {6, 0}, {6, 2}, {2, 2}, {2, 6}, {0, 6}}}, {Box(1, 1, 8, 3)}}},
        {"picometre coordinates of a large chip",
         {{Box(9999000000, 9999000000, 10000000000, 10000000000)}, {Box(9999500000, 9998000000, 10001000000, 9999500000)}}},
    };
    for (const auto& c : cases) ExpectAsGeos(c.members, c.name);
}

TEST(RectilinearUnionTest, GivesGeosRingsForRandomRectanglesAndFramesOnACoarseGrid) {
    // A coarse grid makes rectangles and frames share sides, corners and lines at every turn.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        // Grid 8 gives sides of 1 to 2 units, grid 20 sides of 1 to 6 and grid 200 sides of 1 to
        // 66. Every seventh round adds 500 members: round 7 has 2 + 7 + 500 = 509 on grid 20.
        const int grid = round % 3 == 0 ? 8 : round % 3 == 1 ? 20 : 200, count = 2 + round % 40 + (round % 7 == 0 ? 500 : 0);
        std::uniform_int_distribution<int64_t> at(0, grid), size(1, grid / 3);
        std::vector<Polygon> members;
        for (int k = 0; k < count; ++k) {
            const int64_t x = at(rng) * 1000, y = at(rng) * 1000, w = size(rng) * 1000, h = size(rng) * 1000;
            // A frame is one unit wide all round, so a side of 3000 leaves a hole of 1000 and
            // anything shorter leaves none. On grid 8 no side reaches 3000, so those rounds hold
            // plain rectangles.
            if (k % 5 != 4 || w < 3000 || h < 3000) {
                members.push_back({Box(x, y, x + w, y + h)});
                continue;
            }
            // A frame: a member with a hole, its hole given clockwise.
            ZRPath64 hole = Box(x + 1000, y + 1000, x + w - 1000, y + h - 1000);
            std::reverse(hole.begin(), hole.end());
            members.push_back({Box(x, y, x + w, y + h), hole});
        }
        ExpectAsGeos(members, "round " + std::to_string(round));
        // Stops at the first round that differs, so one fault is not reported up to 300 times.
        if (HasFailure()) return;
    }
}

TEST(RectilinearUnionTest, LeavesSlantedEdgesAndBrokenMembersToGeos) {
    // Starts with a polygon in it, so the check after the refusal shows that old content is
    // cleared and not left standing as a result.
    std::vector<Polygon> out{{Box(0, 0, 1, 1)}};
    EXPECT_FALSE(UniteRectilinear({{Box(0, 0, 4, 4)}, {{{0, 0}, {4, 0}, {0, 4}, {0, 0}}}}, out));
    EXPECT_TRUE(out.empty());
    // A hole outside its outer ring covers its area less than none.
    EXPECT_FALSE(UniteRectilinear({{Box(0, 0, 4, 4), Box(10, 10, 12, 12)}, {Box(1, 1, 2, 2)}}, out));
    // A member without area across another: GEOS keeps the points where it crosses the other's
    // sides. A ring with a spike: GEOS refuses it.
    EXPECT_FALSE(UniteRectilinear({{Box(0, 0, 10, 10)}, {Box(5, -5, 5, 15)}}, out));
    EXPECT_FALSE(UniteRectilinear({{{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 15}, {5, 10}, {0, 10}, {0, 0}}}, {Box(20, 0, 30, 10)}}, out));
    // The ring is given open and its spike lies partly on the closing edge: (0, 0) to (-5, 0),
    // then back to (0, 0). It is found only if that implied edge is looked at too.
    EXPECT_FALSE(UniteRectilinear({{{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {-5, 0}}}, {Box(5, 5, 15, 15)}}, out));
    // No members at all is also answered with false, not with an empty union.
    EXPECT_FALSE(UniteRectilinear({}, out));
}
