// Paint sources on real layer databases: one table, and a project of several layers.
#include <algorithm>
#include <random>

#include "Multilayers.h"
#include "SegToolFixture.h"

namespace {

// Keeps the reported percentages in the order they arrive, so that a test can check the first, the
// last and the steps between.
class Recorder : public ProgressCallbackPercents {
public:
    void OnProgress(double percent) override { values.push_back(percent); }
    std::vector<double> values;
};

// The parts of a shape that stay comparable once the source moves on; the defaulted equality lets
// whole walks be compared as vectors.
struct Painted {
    int64_t id;
    int type;
    int layer;
    bool operator==(const Painted&) const = default;
};

// Runs the paint walk from its start to the invalid shape that marks the end, so null is never
// expected. When pointers is given it also collects the shapes' addresses, which tell shared
// shapes from copies.
std::vector<Painted> Walk(ZRGeomSegPaintApdaptInterface& source, std::vector<ZRShapeInterface*>* pointers = nullptr) {
    std::vector<Painted> out;
    for (ZRShapeInterface* s = source.FirstPaintShape(); s->GetType() != ZRShapeInvalid; s = source.NextPaintShape()) {
        out.push_back({s->GetId(), s->GetType(), s->GetLayer()});
        if (pointers) pointers->push_back(s);
        if (out.size() > 1000000) break;  // a walk that does not end
    }
    return out;
}

class PaintSourceTest : public SegToolFixture {};

// A paint walk needs BuildPaintIndex first and SetViewRegion after it; the steps below go through
// the orders that give an empty walk before the one that works. Counting and the key queries work
// without the index.
TEST_F(PaintSourceTest, OneTable) {
    ZRGeomSegShapes set("one", "t", 4);
    ASSERT_EQ(set.GetState(), 0);
    Recorder progress;
    set.SetProgressCallback(&progress);
    set.BuildPaintIndex();
    // An empty table still reports the start and the end of the build.
    EXPECT_EQ(progress.values, (std::vector<double>{0.0, 100.0}));
    EXPECT_EQ(set.FirstPaintShape()->GetType(), ZRShapeInvalid);

    // A ring SpatiaLite cannot build, and an open one, are refused and write no row.
    EXPECT_EQ(set.AddPolygon({{0, 0}, {5, 5}, {0, 0}}, 1, ""), -2);
    EXPECT_EQ(set.AddPolygon({{0, 0}, {5, 5}, {5, 0}}, 1, ""), -2);
    int64_t tri = set.AddPolygon({{0, 0}, {10, 0}, {10, 10}, {0, 0}}, 1, "");
    int64_t far = set.AddPoint({5000, 5000}, 2, "");
    ASSERT_GT(tri, 0);
    ASSERT_GT(far, 0);
    EXPECT_EQ(set.GetShapeCount(), 2);  // no view region yet: the whole table

    set.SetViewRegion({0, 0, 100, 100});  // before the index: no paint list
    EXPECT_EQ(set.FirstPaintShape()->GetType(), ZRShapeInvalid);
    // The count now follows the view region, which leaves out the point at (5000, 5000).
    EXPECT_EQ(set.GetShapeCount(), 1);
    set.BuildPaintIndex();
    EXPECT_EQ(set.FirstPaintShape()->GetType(), ZRShapeInvalid);  // until the next view region
    set.SetViewRegion({0, 0, 100, 100});
    // A shape painted from a single table has layer 255, although the set was opened as layer 4;
    // the keys from the region queries below carry the 4.
    EXPECT_EQ(Walk(set), (std::vector<Painted>{{tri, ZRShapePolygon, 255}}));
    set.SetViewRegion({-10000, -10000, 10000, 10000});
    EXPECT_EQ(Walk(set).size(), 2u);
    EXPECT_EQ(Walk(set).size(), 2u);  // a second walk from the start

    EXPECT_EQ(set.GetIntersectShapes({0, 0, 100, 100}), (std::set<ShapeKey>{{4, tri}}));
    EXPECT_EQ(set.GetContainShapes({-1, -1, 6000, 6000}), (std::set<ShapeKey>{{4, tri}, {4, far}}));
    // The region is given with the call, so the count does not depend on the view region.
    EXPECT_EQ(set.GetShapeCountInRegion({4000, 4000, 6000, 6000}), 1);
    // The caller owns the shape returned by GetShapeById, hence the unique_ptr.
    std::unique_ptr<ZRShapeInterface> byId(set.GetShapeById({-7, far}));  // the key's layer is not looked at
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->GetDose(), 2);
    // The box joins both shapes: the triangle gives the minimum 0 and the point the maximum 5000.
    WorldRect box;
    set.GetBoundingBox(box);
    EXPECT_EQ(box.minX, 0);
    EXPECT_EQ(box.maxY, 5000);
}

// A source that could not open its database stays usable: it paints nothing, counts zero, finds no
// shape and ignores a dose change. A copy keeps the state 5, and the file must be the same text at
// the end.
TEST_F(PaintSourceTest, FileThatIsNotADatabase) {
    m_dir.writeFile("db/junk.db", "no database here");
    ZRGeomSegShapes set("junk", "t");
    EXPECT_EQ(set.GetState(), 5);
    set.BuildPaintIndex();
    set.SetViewRegion({0, 0, 10, 10});
    EXPECT_EQ(set.FirstPaintShape()->GetType(), ZRShapeInvalid);
    EXPECT_EQ(set.GetShapeCount(), 0);
    EXPECT_TRUE(set.GetIntersectShapes({0, 0, 10, 10}).empty());
    EXPECT_EQ(set.GetShapeById({0, 1}), nullptr);
    set.SetShapeDose({0, 1}, 3);
    ZRGeomSegShapes copy(set);
    EXPECT_EQ(copy.GetState(), 5);
    EXPECT_EQ(travine::test::ReadFile(DbFile("junk")), "no database here");
}

// The tables are added in the order 3, 1, 7, with 3334 shapes in each: 834 points, where i % 4 is
// 0, and 2500 triangles.
class ProjectTest : public SegToolFixture {
protected:
    // db "proj": tables L3, L1, L7 with n shapes in all, spread over (0..100000)^2.
    void SetUp() override {
        SegToolFixture::SetUp();
        std::mt19937 rng(5);
        // Positions end at 99000 and a triangle is 500 wide, so no shape goes beyond x = 99500,
        // the bound the bounding box test relies on.
        std::uniform_int_distribution<int64_t> pos(0, 99000);
        const char* tables[] = {"L3", "L1", "L7"};
        for (int t = 0; t < 3; ++t) {
            ZRGeomSegShapes set("proj", tables[t]);
            set.GetDBLib()->Exec("BEGIN;");
            for (int i = 0; i < 3334; ++i) {
                int64_t x = pos(rng), y = pos(rng);
                if (i % 4 == 0) set.AddPoint({x, y}, 1, "");
                else set.AddPolygon({{x, y}, {x + 500, y}, {x + 500, y + 300}, {x, y}}, 1, "");
            }
            set.GetDBLib()->Exec("COMMIT;");
            // The rows are committed and saved before the next round opens the same database for
            // another table.
            ASSERT_TRUE(set.SaveMemoryDb());
        }
        desc.AddLayer(3, "proj", "L3");
        desc.AddLayer(1, "proj", "L1");
        desc.AddLayer(7, "proj", "L7");
        // As the tests below expect, a layer in state 2 is not painted, one in state 1 is painted
        // and counted but left out of the region key queries, and layer 3, whose state is not set,
        // takes part in both.
        desc.SetLayerState(1, 2);
        desc.SetLayerState(7, 1);
    }
    MultilayersDesc desc;
};

TEST_F(ProjectTest, PaintsVisibleLayersInOrder) {
    Multilayers prepared(desc);
    // The project under test is a copy taken before any index was built, so a copy must be able to
    // build its own.
    Multilayers project(prepared);
    Recorder progress;
    project.SetProgressCallback(&progress);
    project.BuildPaintIndex();
    ASSERT_EQ(project.GetState(), 0);
    ASSERT_GE(progress.values.size(), 5u);
    EXPECT_EQ(progress.values.front(), 0.0);
    EXPECT_EQ(progress.values.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
    // Each of the three tables takes a third of the progress, the unpainted L1 included, so 33.3
    // and 66.7 must appear among the values.
    for (double third : {100.0 / 3, 200.0 / 3})
        EXPECT_TRUE(std::any_of(progress.values.begin(), progress.values.end(),
                                [&](double v) { return std::abs(v - third) < 1e-9; }));

    const WorldRect all{-1000, -1000, 200000, 200000};
    project.SetViewRegion(all);
    std::vector<Painted> painted = Walk(project);
    // Two painted layers of 3334 shapes, with the whole of layer 3 before the first shape of layer
    // 7.
    ASSERT_EQ(painted.size(), 2 * 3334u);
    EXPECT_TRUE(std::all_of(painted.begin(), painted.begin() + 3334, [](const Painted& p) { return p.layer == 3; }));
    EXPECT_TRUE(std::all_of(painted.begin() + 3334, painted.end(), [](const Painted& p) { return p.layer == 7; }));

    std::set<ShapeKey> keys = project.GetIntersectShapes(all);
    // Only layer 3 gives keys here, although layer 7 is painted too.
    EXPECT_EQ(keys.size(), 3334u);
    EXPECT_EQ(keys.begin()->layer, 3);
    EXPECT_EQ(keys.rbegin()->layer, 3);
    EXPECT_EQ(project.GetContainShapes(all).size(), 3334u);
    EXPECT_EQ(project.GetShapeCount(), 2 * 3334);
    // The project's count is the sum over the painted layers, checked against each table opened by
    // itself.
    EXPECT_EQ(project.GetShapeCountInRegion({0, 0, 50000, 100000}),
              ZRGeomSegShapes("proj", "L3").GetShapeCountInRegion({0, 0, 50000, 100000}) +
                  ZRGeomSegShapes("proj", "L7").GetShapeCountInRegion({0, 0, 50000, 100000}));
    WorldRect box{};
    project.GetBoundingBox(box);
    EXPECT_GE(box.minX, 0);
    EXPECT_LE(box.maxX, 99500);

    // A dose set through a key lands in that layer's table, in the file.
    const ShapeKey key = *keys.begin();
    project.SetShapeDose(key, 7.5);
    EXPECT_EQ(FileScalar(DbFile("proj"), "SELECT dose FROM L3 WHERE id = " + std::to_string(key.id) + ";"), "7.5");
    // Ids are counted per table, so L7 has a row with the same id; its dose must stay as it was.
    EXPECT_EQ(FileScalar(DbFile("proj"), "SELECT dose FROM L7 WHERE id = " + std::to_string(key.id) + ";"), "1.0");
    std::unique_ptr<ZRShapeInterface> read(project.GetShapeById(key));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetDose(), 7.5);
    // The project has no layer 9, so the key finds nothing even though its id exists in other
    // tables.
    EXPECT_EQ(project.GetShapeById({9, key.id}), nullptr);

    // A copy paints the same shapes from copies of its own.
    Multilayers copy(project);
    // The copy gets no BuildPaintIndex call of its own: a view region alone must be enough after
    // copying a project whose index is built.
    copy.SetViewRegion(all);
    std::vector<ZRShapeInterface*> mine, theirs;
    EXPECT_EQ(Walk(copy, &theirs), Walk(project, &mine));
    std::sort(mine.begin(), mine.end());
    // The walks are equal in content, but no address may occur in both.
    for (ZRShapeInterface* p : theirs) EXPECT_FALSE(std::binary_search(mine.begin(), mine.end(), p));
}

TEST_F(ProjectTest, OldIndexRowsWithRepeatedOrEndLayers) {
    {
        // Written in a block of its own, so that this set is gone before the project opens the
        // database.
        ZRGeomSegShapes big("proj", "L200");
        ASSERT_GT(big.AddPoint({1, 1}, 1, ""), 0);
        ASSERT_TRUE(big.SaveMemoryDb());
    }
    m_dir.writeFile("db/junk.db", "not a database");
    MultilayersDesc old;
    // Layer 200 is added before layer 3, which shows that painting follows the order of adding and
    // not the layer number.
    old.AddLayer(200, "proj", "L200");
    old.AddLayer(3, "proj", "L3");
    old.AddLayer(3, "proj", "L7");    // repeated number: not opened
    old.AddLayer(255, "proj", "L1");  // the end marker: not opened
    Multilayers project(old);
    project.BuildPaintIndex();
    project.SetViewRegion({-1000, -1000, 200000, 200000});
    std::vector<Painted> painted = Walk(project);
    // One point from L200 and the 3334 shapes of L3; the two rows that were not opened add
    // nothing.
    ASSERT_EQ(painted.size(), 1 + 3334u);
    EXPECT_EQ(painted[0].layer, 200);
    EXPECT_EQ(painted[1].layer, 3);
    // The key names layer 3, which two rows claim. The change must reach L3, the first of them,
    // and leave L7 alone.
    project.SetShapeDose({3, 1}, 9.0);
    EXPECT_EQ(FileScalar(DbFile("proj"), "SELECT dose FROM L3 WHERE id = 1;"), "9.0");
    EXPECT_EQ(FileScalar(DbFile("proj"), "SELECT dose FROM L7 WHERE id = 1;"), "1.0");
    // A key holds its layer in a signed byte, so 200 becomes 200 - 256 = -56. The lookup must
    // still find layer 200 from it.
    std::unique_ptr<ZRShapeInterface> s(project.GetShapeById({static_cast<int8_t>(200), 1}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetType(), ZRShapePoint);

    // One layer that cannot be opened sets the project's state to 5, but the other layer is still
    // painted in full.
    MultilayersDesc broken;
    broken.AddLayer(1, "junk", "t");
    broken.AddLayer(2, "proj", "L3");
    Multilayers withJunk(broken);
    withJunk.BuildPaintIndex();
    EXPECT_EQ(withJunk.GetState(), 5);
    withJunk.SetViewRegion({-1000, -1000, 200000, 200000});
    EXPECT_EQ(Walk(withJunk).size(), 3334u);
    EXPECT_EQ(withJunk.GetShapeById({1, 1}), nullptr);

    // The inner braces make this a variable; with plain parentheses it would declare a function. A
    // project without layers still reports 0 and 100 and walks to the end at once.
    Multilayers empty{MultilayersDesc()};
    Recorder progress;
    empty.SetProgressCallback(&progress);
    empty.BuildPaintIndex();
    EXPECT_EQ(progress.values, (std::vector<double>{0.0, 100.0}));
    EXPECT_EQ(empty.FirstPaintShape()->GetType(), ZRShapeInvalid);
}

}  // namespace
