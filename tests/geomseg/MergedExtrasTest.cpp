// The members a merged piece lists and its group's dose, as the trapezoid cutting and step 15
// take them from the merge groups: every member that shares area with the piece, once per pair
// it stands in, in id order, and the group's largest dose. However the pairs are counted (ids
// close together or far apart, an id in two groups) and the member rows read (one by one or in
// one pass), and whether the piece and a member are rectangles or not, the texts must be those
// worked out here from the rows themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DbFixture.h"
#include "db/GeometryBlob.h"
#include "db/GeometryText.h"
#include "db/PathClipping.h"
#include "db/ZRDBMergedExtras.h"

namespace {

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

struct Member {
    int64_t id;
    ZRPath64 ring;
    bool rectangle;
};

class MergedExtrasTest : public DbFixture {};

// Members on a grid of cells of 1000 from `origin`, a few of them triangles; three groups, whose
// pairs join each member to the next two of its group. The lowest id is `first`, the ids `stride`
// apart; every seventh member's row is missing (a pair naming a row that is gone), and with
// `shared` the first member stands in a pair of a second group as well.
struct Layer {
    std::vector<Member> members;                 // those with rows
    std::map<int64_t, std::map<int64_t, int>> pairs;  // group: id: pairs
    int64_t origin;
};

Layer Build(ZRDBLib& lib, size_t count, int64_t first, int64_t stride, bool shared, int64_t origin) {
    Layer layer;
    layer.origin = origin;
    EXPECT_EQ(lib.Exec("CREATE TABLE org_M1 (id INTEGER PRIMARY KEY AUTOINCREMENT, dose REAL, extra TEXT, geometry BLOB);"
                       "CREATE TABLE mergegroups_M1 (groupID INTEGER, id1 INTEGER, id2 INTEGER);"),
              SQLITE_OK);
    EXPECT_EQ(lib.Exec("BEGIN;"), SQLITE_OK);
    std::vector<int64_t> ids;
    for (size_t k = 0; k < count; ++k) {
        const int64_t id = first + static_cast<int64_t>(k) * stride;
        ids.push_back(id);
        if (k % 7 == 3) continue;  // no row
        const int64_t x = origin + static_cast<int64_t>(k % 40) * 1000, y = origin + static_cast<int64_t>(k / 40) * 1000;
        // overlapping their neighbours; every fifth a triangle
        Member m{id, k % 5 == 2 ? ZRPath64{{x, y}, {x + 1500, y}, {x, y + 1500}, {x, y}} : Rect(x, y, x + 1500, y + 1200),
                 k % 5 != 2};
        const std::string extra = k % 4 == 0 ? "NULL" : "'e" + std::to_string(k) + (k % 3 == 0 ? "\"q" : "") + "'";
        EXPECT_EQ(lib.Exec("INSERT INTO org_M1 (id, dose, extra, geometry) VALUES (" + std::to_string(id) + ", " +
                           std::to_string(1.0 + static_cast<double>(k % 9) * 0.25) + ", " + extra + ", GeomFromText('" +
                           MakePolygonWkt(m.ring) + "', 3857));"),
                  SQLITE_OK);
        layer.members.push_back(m);
    }
    auto pair = [&](int64_t group, int64_t a, int64_t b) {
        EXPECT_EQ(lib.Exec("INSERT INTO mergegroups_M1 VALUES (" + std::to_string(group) + ", " + std::to_string(a) + ", " +
                           std::to_string(b) + ");"),
                  SQLITE_OK);
        ++layer.pairs[group][a];
        ++layer.pairs[group][b];
    };
    for (size_t k = 0; k < count; ++k)
        for (size_t next : {k + 3, k + 6})
            if (next < count) pair(static_cast<int64_t>(k % 3), ids[k], ids[next]);
    if (shared) pair(7, ids[0], ids[1]);
    EXPECT_EQ(lib.Exec("COMMIT;"), SQLITE_OK);
    return layer;
}

// Twice the area a member shares with a rectangle: for a triangle, whose right angle lies at
// (x0, y0), the corner triangle of the overlap less what lies beyond its sides.
int64_t SharedArea2(const Member& m, int64_t px0, int64_t py0, int64_t px1, int64_t py1) {
    int64_t x0, y0, x1, y1;
    PathBounds(m.ring, x0, y0, x1, y1);
    const int64_t cx = std::max(px0, x0), cy = std::max(py0, y0), w = std::min(px1, x1) - cx, h = std::min(py1, y1) - cy;
    if (w <= 0 || h <= 0) return 0;
    if (m.rectangle) return 2 * w * h;
    const int64_t leg = (x1 - x0) - (cx - x0) - (cy - y0);
    auto t = [](int64_t s) { return s > 0 ? s * s : 0; };
    return t(leg) - t(leg - w) - t(leg - h) + t(leg - w - h);
}

// The text a piece of the group gets: the members of the group whose rows share more than half
// a square unit with it (the whole layer for the large piece), or, when none does, those whose
// boxes meet the piece's grown by a unit; each once per pair.
std::string Expected(ZRDBLib& lib, const Layer& layer, int64_t group, const ZRPath64& piece, bool whole) {
    int64_t px0, py0, px1, py1;
    PathBounds(piece, px0, py0, px1, py1);
    const std::map<int64_t, int>& pairs = layer.pairs.at(group);
    std::vector<const Member*> listed;
    for (const Member& m : layer.members)
        if (pairs.count(m.id) != 0 && (whole || SharedArea2(m, px0, py0, px1, py1) > 1)) listed.push_back(&m);
    if (listed.empty())
        for (const Member& m : layer.members) {
            int64_t x0, y0, x1, y1;
            PathBounds(m.ring, x0, y0, x1, y1);
            if (pairs.count(m.id) != 0 && x0 <= px1 + 1 && px0 <= x1 + 1 && y0 <= py1 + 1 && py0 <= y1 + 1) listed.push_back(&m);
        }
    std::string out = "{";
    for (const Member* m : listed) {
        std::string entry;
        EXPECT_EQ(lib.QueryScalar("SELECT json_quote(CAST(id AS TEXT)) || ':' || json_quote(extra) FROM org_M1 WHERE id = " +
                                      std::to_string(m->id) + ";",
                                  entry),
                  0);
        for (int p = 0; p < pairs.at(m->id); ++p) out += (out.size() > 1 ? "," : "") + entry;
    }
    return out + "}";
}

TEST_F(MergedExtrasTest, PiecesListTheMembersTheyShareAreaWithOncePerPair) {
    struct Case {
        const char* name;
        size_t count;
        int64_t first, stride;
        bool shared;
        int64_t origin;
    };
    const Case cases[] = {
        {"few close ids", 60, 1, 1, false, 0},
        {"many close ids", 1500, 1, 1, false, 0},
        {"many close ids with an id in two groups", 1500, 1, 1, true, 0},
        {"ids far apart", 1500, 5, 100000, false, 0},
        {"many close ids far from the origin", 1500, 1000, 1, false, int64_t(1) << 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRDBLib lib(std::string("X") + std::to_string(&c - cases), "Layer1");
        const Layer layer = Build(lib, c.count, c.first, c.stride, c.shared, c.origin);
        ZRMergedExtras extras;
        testing::internal::CaptureStdout();
        ASSERT_EQ(extras.Load(lib, "M1"), 0);
        testing::internal::GetCapturedStdout();
        for (const auto& [group, members] : layer.pairs) {
            SCOPED_TRACE(group);
            ASSERT_TRUE(extras.HasGroup(group));
            std::string dose;
            ASSERT_EQ(lib.QueryScalar("SELECT max(dose) FROM org_M1 WHERE id IN (SELECT id1 FROM mergegroups_M1 WHERE groupID = " +
                                          std::to_string(group) + " UNION SELECT id2 FROM mergegroups_M1 WHERE groupID = " +
                                          std::to_string(group) + ");",
                                      dose),
                      0);
            EXPECT_EQ(std::to_string(extras.Dose(group).d), std::to_string(std::stod(dose)));
            const int64_t o = c.origin;
            // Far from the origin the large piece reaches further than the rectangles' own test.
            const ZRPath64 whole = Rect(o - 10, o - 10, o + (o != 0 ? int64_t(1) << 29 : 50000), o + 50000);
            EXPECT_EQ(extras.Extra(group, PolygonBlob(whole)), Expected(lib, layer, group, whole, true));
            // Sides on members' sides (touching along a line), slivers one unit wide and wide
            // overlaps.
            for (const ZRPath64& piece : {Rect(o + 1500, o + 1200, o + 4000, o + 2000), Rect(o + 2499, o + 3000, o + 2500, o + 9000),
                                          Rect(o + 20000, o + 4199, o + 26000, o + 4200), Rect(o + 500, o + 300, o + 700, o + 900)}) {
                std::string blob = PolygonBlob(piece);
                EXPECT_EQ(extras.Extra(group, blob), Expected(lib, layer, group, piece, false)) << MakePolygonWkt(piece);
            }
        }
    }
}

}  // namespace
