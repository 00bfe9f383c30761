// GDSII import into layer databases: shapes and their kinds, units, hierarchy on several worker
// counts, the registry and progress rule, collisions of database names and damaged files.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ConvertBatch.h"
#include "GdsFiles.h"
#include "GeosOracle.h"
#include "GdsImportJob.h"
#include "KilledImport.h"
#include "Multilayers.h"
#include "ImportTestSupport.h"
#include "InterruptedRuns.h"
#include "SegToolFixture.h"
#include "db/ZRDBUtils.h"
#include "support/FullDisk.h"
#include "support/KLayoutFlat.h"

namespace fs = std::filesystem;
using gdsfiles::Boundary;
using gdsfiles::Square;

namespace {

class GdsImportTest : public SegToolFixture {
protected:
    std::string Gds(const std::string& name) const { return (m_dir.path() / name).string(); }
    void WriteGds(const std::string& name, const std::vector<Travine::GdsStructure>& cells, double db = 1e-9) {
        ASSERT_TRUE(gdsfiles::Write(Gds(name), cells, db));
    }
    static Travine::GdsStructure Cell(const std::string& name) {
        Travine::GdsStructure s;
        s.Name = name;
        return s;
    }
    ImportResult Import(const std::string& name, size_t workers = 2, ProgressCallbackPercents* p = nullptr) {
        return DBIndexManager::Instance().ImportGds(Gds(name), p, workers);
    }
    // Rows of a table, sorted: "<type> x,y x,y ..." in picometres.
    std::vector<std::string> Rows(const std::string& db, const std::string& table) {
        ZRGeomSegShapes set(db, table);
        EXPECT_EQ(set.lastError, 0);
        return importtest::SortedShapeRows(set);
    }
    std::vector<std::string> DbFiles() const { return importtest::LayerDatabaseStems(m_dir.path() / "db"); }
    std::string Tables(const std::string& db) {
        return FileScalar(DbFile(db), "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                                      "AND name LIKE 'Orig_Layer_%' ORDER BY name)");
    }
};

TEST_F(GdsImportTest, ShapeKindsLayersAndScan) {
    Travine::GdsStructure top = Cell("TOP");
    top.Boundaries.push_back(Boundary(1, 0, {5, 5, 5}, {5, 5, 5}));                // tiny box: a point
    top.Boundaries.push_back(Boundary(1, 0, {0, 10, 10}, {0, 0, 0}));              // two points: polyline
    top.Boundaries.push_back(Boundary(1, 0, {0, 10, 20}, {0, 10, 20}));            // collinear: polyline
    top.Boundaries.push_back(Boundary(2, 0, {0, 10000, 0}, {0, 0, 10000}));        // triangle
    top.Boxes.push_back(Square(2, 100, 100, 50));
    top.Boundaries.push_back(Square(3, 0, 0, 10));
    top.Paths.push_back(Travine::GdsPath(2, 5, {0, 1000}, {0, 0}));
    Travine::GdsText label;
    label.Text = "x";
    label.Layer = 2;
    top.Texts.push_back(label);
    WriteGds("chip.gds", {top});

    ImportResult r = Import("chip.gds");
    EXPECT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesWritten, 7u);
    EXPECT_EQ(r.shapesRefused, 0u);
    EXPECT_TRUE(r.uncuttableLayers.empty());
    EXPECT_EQ(DbFiles(), std::vector<std::string>{"chipTOP"});
    EXPECT_EQ(Tables("chipTOP"), "Orig_Layer_1 Orig_Layer_2 Orig_Layer_3");
    // Only polygons without area are lines, of the segment they cover: a 10 nm square is a polygon. 10 nm is 10000 pm
    // exactly (rounded, not truncated to 9999).
    EXPECT_EQ(Rows("chipTOP", "Orig_Layer_1"),
              (std::vector<std::string>{"0 5000,5000", "1 0,0 10000,0", "1 0,0 20000,20000"}));
    EXPECT_EQ(Rows("chipTOP", "Orig_Layer_3"), std::vector<std::string>{"2 0,0 10000,0 10000,10000 0,10000 0,0"});
    // The path of width 5 nm and type 2 covers 5 x 1005 nm (above 1e-9 mm2): a polygon.
    std::vector<std::string> layer2 = Rows("chipTOP", "Orig_Layer_2");
    ASSERT_EQ(layer2.size(), 3u);
    for (const char* row : {"2 0,0 10000000,0 0,10000000 0,0",
                            "2 100000,100000 150000,100000 150000,150000 100000,150000 100000,100000"})
        EXPECT_NE(std::find(layer2.begin(), layer2.end(), row), layer2.end()) << row;
    ZRGeomSegShapes paths("chipTOP", "Orig_Layer_2");
    ZRExtent box;
    paths.GetExtent(box);
    EXPECT_EQ(box.minX, -2500);  // half the width before the first point
    EXPECT_EQ(box.minY, -2500);

    DBIndexManager::Instance().ScanDbFolder();
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    bool found = false;
    for (const auto& e : rows) {
        if (e.baseName == "Orig" && e.Name == "chipTOP") {
            found = true;
            std::string name, table;
            EXPECT_TRUE(e.desc.GetLayerTable(1, name, table));
            EXPECT_EQ(table, "Orig_Layer_1");
            EXPECT_TRUE(e.desc.GetLayerTable(2, name, table));
            EXPECT_EQ(table, "Orig_Layer_2");
        }
        EXPECT_EQ(e.baseName.find("import_source"), std::string::npos);  // the source record is no project
    }
    EXPECT_TRUE(found);
}

// Features of a few nanometres, one per layer, imported and cut: each exports as filled figures
// of its own area (whole nanometres), and a polygon whose points lie on one line as the line it
// covers. Shapes under 1e-9 mm2 were lines before, their outlines written instead of their area.
TEST_F(GdsImportTest, TinyFeaturesExportAsFiguresOfTheirArea) {
    struct Case {
        const char* what;
        std::vector<int32_t> x, y;  // nm, from the case's corner
        int64_t area;               // nm2 of the export's filled figures
        int64_t lines;              // line figures of the export
    };
    const Case cases[] = {
        {"1 nm square", {0, 1, 1, 0}, {0, 0, 1, 1}, 1, 0},
        {"5 nm square", {0, 5, 5, 0}, {0, 0, 5, 5}, 25, 0},
        {"10 nm square", {0, 10, 10, 0}, {0, 0, 10, 10}, 100, 0},
        {"20 nm square", {0, 20, 20, 0}, {0, 0, 20, 20}, 400, 0},
        {"31 nm square", {0, 31, 31, 0}, {0, 0, 31, 31}, 961, 0},
        {"10 x 50 nm line", {0, 10, 10, 0}, {0, 0, 50, 50}, 500, 0},
        {"10 x 99 nm line", {0, 99, 99, 0}, {0, 0, 10, 10}, 990, 0},
        {"1 x 200 nm line", {0, 200, 200, 0}, {0, 0, 1, 1}, 200, 0},
        {"40 nm triangle", {0, 40, 0}, {0, 0, 40}, 800, 0},
        {"6 nm triangle", {0, 6, 3}, {0, 0, 6}, 18, 0},
        {"collinear, back and forth", {0, 20, 10}, {0, 20, 10}, 0, 1},
    };
    Travine::GdsStructure top = Cell("TOP");
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<int32_t> x = cases[i].x, y = cases[i].y;
        for (int32_t& v : x) v += static_cast<int32_t>(i) * 1000 + 300;
        for (int32_t& v : y) v += 300;
        top.Boundaries.push_back(Boundary(static_cast<int>(i) + 1, 0, x, y));
    }
    WriteGds("tiny.gds", {top});
    ASSERT_EQ(Import("tiny.gds").readError, "");
    // The collinear polygon is the segment its outline runs along.
    EXPECT_EQ(Rows("tinyTOP", "Orig_Layer_" + std::to_string(std::size(cases))),
              std::vector<std::string>{"1 10300000,300000 10320000,320000"});

    std::vector<ConvertJob> jobs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZRGeomSegConvertOptions o;
        o.mainFieldWidth = o.mainFieldHeight = 16000000;
        o.subFieldWidth = o.subFieldHeight = 1000000;
        o.subFieldCountX = o.subFieldCountY = 16;
        jobs.push_back(ConvertJob::Make("tinyTOP", "Orig", "Layer_" + std::to_string(i + 1), o, false, 0, 0));
    }
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "tinyTOP", 2).Run().exported.code, 0);
    std::string want;
    for (size_t i = 0; i < std::size(cases); ++i)
        want += (want.empty() ? "" : ";") + std::to_string(i + 1) + "," + std::to_string(cases[i].area) + "," +
                std::to_string(cases[i].lines) + ",0";
    // Per layer: the filled figures' area (a rectangle X2 x Y2; a trapezoid its two parallel
    // sides times their distance, halved), the line figures, any other figure.
    const std::string got = FileScalar(
        DbFile("tinyTOP"),
        "SELECT group_concat(l || ',' || a || ',' || n || ',' || o, ';') FROM (SELECT layerId AS l, "
        "sum(CASE type WHEN 40980 THEN 2 * X2 * Y2 WHEN 40981 THEN ((X - X1) + (Y - X2)) * (Y2 - Y1) "
        "WHEN 40982 THEN ((X - Y1) + (Y - Y2)) * (X2 - X1) ELSE 0 END) / 2 AS a, sum(type = 40983) AS n, "
        "sum(type NOT IN (40980, 40981, 40982, 40983)) AS o FROM t_exposure_graphic GROUP BY layerId ORDER BY layerId);");
    EXPECT_EQ(got, want);
    EXPECT_EQ(FileScalar(DbFile("tinyTOP"), "SELECT X1 || ',' || Y1 || ' ' || X2 || ',' || Y2 FROM t_exposure_graphic "
                                            "WHERE type = 40983;"),
              "300,300 320,320");  // nm from the sub-field's corner
}

// The import's progress reaches 100 once, last, when its database is written and in place; until
// then it stays below (its file is written after the last shape).
TEST_F(GdsImportTest, ProgressReaches100OnlyOnceTheFileIsWritten) {
    Travine::GdsStructure top = Cell("TOP");
    for (int32_t i = 0; i < 300; ++i) top.Boundaries.push_back(Square(1 + i % 3, i * 2000, 0, 1000));
    WriteGds("p.gds", {top});
    class Probe : public ProgressCallbackPercents {
    public:
        explicit Probe(std::string f) : file(std::move(f)) {}
        void OnProgress(double percent) override {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(percent, std::filesystem::exists(file));
        }
        std::string file;
        std::mutex mutex;
        std::vector<std::pair<double, bool>> seen;  // the value, and whether the file was there
    } probe(DbFile("pTOP"));
    ASSERT_EQ(Import("p.gds", 2, &probe).readError, "");
    ASSERT_FALSE(probe.seen.empty());
    EXPECT_EQ(probe.seen.back(), std::make_pair(100.0, true));
    for (size_t i = 0; i + 1 < probe.seen.size(); ++i) EXPECT_LT(probe.seen[i].first, 100.0) << i;
}

TEST_F(GdsImportTest, UnitsGiveTheSameRows) {
    Travine::GdsStructure nm = Cell("S");
    nm.Boundaries.push_back(Square(1, 3000, -2000, 1000));
    Travine::GdsStructure um = Cell("S");
    um.Boundaries.push_back(Square(1, 3, -2, 1));
    WriteGds("nm.gds", {nm}, 1e-9);
    WriteGds("um.gds", {um}, 1e-6);
    Import("nm.gds");
    Import("um.gds");
    EXPECT_EQ(Rows("nmS", "Orig_Layer_1"), Rows("umS", "Orig_Layer_1"));
    EXPECT_EQ(Rows("nmS", "Orig_Layer_1").front(),
              "2 3000000,-2000000 4000000,-2000000 4000000,-1000000 3000000,-1000000 3000000,-2000000");
}

TEST_F(GdsImportTest, CoordinatesBeyondThePicometreRangeAreRefusedPerShape) {
    struct Case {
        double mm;
        bool fits;
        int64_t pm;
    };
    const Case cases[] = {{0.0012345, true, 1234500},
                          {-0.0000015, true, -1500},
                          {9.2e9, true, 9200000000000000000},
                          {-9.2e9, true, -9200000000000000000},
                          {9.3e9, false, 0},
                          {-9.3e9, false, 0},
                          {std::nan(""), false, 0},
                          {HUGE_VAL, false, 0}};
    for (const Case& c : cases) {
        int64_t pm = 0;
        EXPECT_EQ(ToPicometres(c.mm, pm), c.fits) << c.mm;
        if (c.fits) {
            EXPECT_EQ(pm, c.pm) << c.mm;
        }
    }

    // A database unit of 1 m: the square at 2e9 units lies beyond what the main program's layout
    // holds (2^31 - 1 nm), so the file is refused as Travine refuses it, and nothing is written.
    Travine::GdsStructure c = Cell("C");
    c.Boundaries.push_back(Square(1, 0, 0, 1));
    c.Boundaries.push_back(Square(1, 2000000000, 0, 1));
    WriteGds("far.gds", {c}, 1.0);
    ImportResult r = Import("far.gds");
    EXPECT_NE(r.readError.find("coordinate beyond 2147483647 nm"), std::string::npos) << r.readError;
    EXPECT_EQ(r.shapesWritten, 0u);
}

// A holds a square and a rotated, moved, mirrored reference to B; B a triangle and 200 squares.
// A's project holds B placed; B's project B alone, whatever the worker count.
TEST_F(GdsImportTest, ReferencesArePlacedIntoTheCellThatHoldsThemOnAnyWorkerCount) {
    Travine::GdsStructure a = Cell("A");
    a.Boundaries.push_back(Square(1, 0, 0, 1000));
    Travine::GdsSRef ref;
    ref.Name = "B";
    ref.Angle = 90;
    ref.Reflection = true;
    ref.X = 500;
    ref.Y = 700;
    a.SRefs.push_back(ref);
    Travine::GdsStructure b = Cell("B");
    b.Boundaries.push_back(Boundary(1, 0, {0, 4000, 0}, {0, 0, 2000}));
    for (int i = 0; i < 200; ++i) b.Boundaries.push_back(Square(2, i * 20, 0, 10));
    WriteGds("h.gds", {a, b});

    // Mirrored about x, then turned a quarter: (x, y) -> (y, x), moved by (500, 700) nm.
    const std::vector<std::string> aRows{"2 0,0 1000000,0 1000000,1000000 0,1000000 0,0",
                                         "2 500000,700000 500000,4700000 2500000,700000 500000,700000"};
    const std::vector<std::string> bRows{"2 0,0 4000000,0 0,2000000 0,0"};
    for (size_t workers : {1u, 8u}) {
        for (int run = 0; run < 10; ++run) {
            ImportResult r = Import("h.gds", workers);
            ASSERT_EQ(r.readError, "");
            EXPECT_EQ(r.shapesWritten, 2u + 200u + 201u);
            std::vector<std::string> got = Rows("hA", "Orig_Layer_1");
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, aRows) << workers << " workers, run " << run;
            ASSERT_EQ(Rows("hB", "Orig_Layer_1"), bRows) << workers << " workers, run " << run;
            ASSERT_EQ(Rows("hB", "Orig_Layer_2").size(), 200u);
            const std::vector<std::string> placed = Rows("hA", "Orig_Layer_2");
            ASSERT_EQ(placed.size(), 200u);
            // The square at (20, 0) of B lies at (500, 720) .. (510, 730) in A.
            EXPECT_NE(std::find(placed.begin(), placed.end(),
                                "2 500000,720000 500000,730000 510000,730000 510000,720000 500000,720000"),
                      placed.end());
        }
    }
    EXPECT_EQ(DbFiles(), (std::vector<std::string>{"hA", "hB"}));
}

// An independent flattening of the files the tests write: each placement applied to the points
// one step after another (mirror, magnify, turn by degrees, move), in nanometres.
struct Step {
    double degrees = 0, magnification = 1;
    bool mirror = false;
    double dx = 0, dy = 0;
};
using Ring = std::vector<std::pair<double, double>>;
// A layer's expected area: polygons, and wide paths as WKT of what they cover.
struct Expected {
    std::vector<Ring> rings;
    std::vector<std::string> paths;
};

void FlattenInto(const std::map<std::string, Travine::GdsStructure>& cells, const std::string& name,
                 const std::vector<Step>& steps, std::map<int, Expected>& out) {
    const Travine::GdsStructure& cell = cells.at(name);
    auto placed = [&](const std::vector<int32_t>& xs, const std::vector<int32_t>& ys) {
        Ring ring;
        for (size_t i = 0; i < xs.size(); ++i) {
            double x = xs[i], y = ys[i];
            for (const Step& s : steps) {  // innermost first
                const double my = s.mirror ? -y : y;
                const double r = s.degrees * M_PI / 180;
                const double nx = s.magnification * (x * std::cos(r) - my * std::sin(r));
                const double ny = s.magnification * (x * std::sin(r) + my * std::cos(r));
                x = nx + s.dx;
                y = ny + s.dy;
            }
            ring.emplace_back(x, y);
        }
        return ring;
    };
    for (const auto& b : cell.Boundaries) out[b.Layer].rings.push_back(placed(b.X, b.Y));
    for (const auto& p : cell.Paths) {
        double magnification = 1;
        for (const Step& s : steps) magnification *= s.magnification;
        std::ostringstream line;
        line.precision(17);
        line << "LINESTRING(";
        const Ring spine = placed(p.X, p.Y);
        for (size_t i = 0; i < spine.size(); ++i) line << (i ? "," : "") << spine[i].first << ' ' << spine[i].second;
        line << ")";
        // GDSII path type 0 ends flush (GEOS flat), 2 half a width past its ends (square).
        out[p.Layer].paths.push_back(geos_oracle::Buffer(line.str(), p.Width * magnification / 2, p.PathType == 2 ? 3 : 2));
    }
    auto place = [&](const std::string& child, Step step) {
        std::vector<Step> inner{step};
        inner.insert(inner.end(), steps.begin(), steps.end());
        FlattenInto(cells, child, inner, out);
    };
    for (const auto& r : cell.SRefs) place(r.Name, Step{r.Angle, r.Magnification, r.Reflection, double(r.X), double(r.Y)});
    for (const auto& r : cell.ARefs)
        for (int c = 0; c < r.Columns; ++c)
            for (int row = 0; row < r.Rows; ++row)
                place(r.Name, Step{r.Angle, r.Magnification, r.Reflection,
                                   r.X1 + c * double(r.X2 - r.X1) / r.Columns + row * double(r.X3 - r.X1) / r.Rows,
                                   r.Y1 + c * double(r.Y2 - r.Y1) / r.Columns + row * double(r.Y3 - r.Y1) / r.Rows});
}

std::string RingWkt(const Ring& ring) {
    std::ostringstream t;
    t.precision(17);
    t << "POLYGON((";
    for (size_t i = 0; i <= ring.size(); ++i) {
        const auto& p = ring[i % ring.size()];
        t << (i ? "," : "") << p.first << ' ' << p.second;
    }
    t << "))";
    return t.str();
}

// The union of a layer table's polygons, in nanometres.
std::string TableUnion(const std::string& db, const std::string& table, size_t* count) {
    ZRGeomSegShapes set(db, table);
    std::vector<std::string> wkts;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ZRPath64 pts;
        s->GetPoints(pts);
        Ring ring;
        for (const auto& p : pts) ring.emplace_back(p.x / 1000.0, p.y / 1000.0);
        if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
        wkts.push_back(RingWkt(ring));
    }
    *count = wkts.size();
    return geos_oracle::UnionAll(wkts);
}

// LEAF holds three layers (1/0, 1/1, 2/0); MID places LEAF turned 30 degrees and magnified 2, and
// as a mirrored, turned 3 x 2 array; TOP places MID mirrored and turned, MID magnified 2, LEAF
// turned half a turn. Every cell's project, flattened, covers what the independent flattening
// covers, within a nanometre along its outline.
TEST_F(GdsImportTest, FlattenedLayersMatchAnIndependentFlattening) {
    Travine::GdsStructure leaf = Cell("LEAF");
    leaf.Boundaries.push_back(Square(1, 0, 0, 1000));
    leaf.Boundaries.push_back(Boundary(1, 1, {500, 2500, 500}, {500, 500, 1700}));  // overlaps the square
    leaf.Boundaries.push_back(Boundary(2, 0, {0, 2000, 2000, 800, 800, 0}, {1200, 1200, 3000, 3000, 2000, 2000}));
    Travine::GdsPath flush(2, 200, {0, 2000, 2000}, {4000, 4000, 5000});  // crosses nothing
    flush.PathType = 0;
    leaf.Paths.push_back(flush);
    leaf.Paths.push_back(Travine::GdsPath(1, 300, {-1000, -1000}, {0, 3000}));  // type 2: half a width past its ends
    Travine::GdsStructure mid = Cell("MID");
    mid.Boundaries.push_back(Square(2, -4000, -4000, 1500));
    Travine::GdsSRef turned;
    turned.Name = "LEAF";
    turned.Angle = 30;
    turned.Magnification = 2;
    turned.X = 6000;
    turned.Y = -1000;
    mid.SRefs.push_back(turned);
    Travine::GdsARef array;
    array.Name = "LEAF";
    array.Angle = 90;
    array.Reflection = true;
    array.Columns = 3;
    array.Rows = 2;
    array.X1 = 10000, array.Y1 = 10000;
    array.X2 = 10000 + 3 * 2600, array.Y2 = 10000 + 3 * 300;  // a slanted lattice
    array.X3 = 10000, array.Y3 = 10000 + 2 * 2800;
    mid.ARefs.push_back(array);
    Travine::GdsStructure top = Cell("TOP");
    top.Boundaries.push_back(Square(1, -500, -500, 700));
    Travine::GdsSRef m1;
    m1.Name = "MID";
    m1.Angle = 90;
    m1.Reflection = true;
    m1.X = -30000;
    m1.Y = 3000;
    top.SRefs.push_back(m1);
    Travine::GdsSRef m2;
    m2.Name = "MID";
    m2.Magnification = 2;
    m2.X = 40000;
    top.SRefs.push_back(m2);
    Travine::GdsSRef half;
    half.Name = "LEAF";
    half.Angle = 180;
    half.Y = -10000;
    top.SRefs.push_back(half);
    WriteGds("f.gds", {top, mid, leaf});
    const std::map<std::string, Travine::GdsStructure> cells{{"TOP", top}, {"MID", mid}, {"LEAF", leaf}};

    ImportResult r = Import("f.gds", 4);
    ASSERT_EQ(r.readError, "");
    // LEAF 5 (two paths of one ring each), MID 1 + 7 x 5, TOP 1 + 2 x 36 + 5.
    EXPECT_EQ(r.shapesWritten, 5u + 36u + 78u);
    EXPECT_EQ(r.referencesSkipped + r.referencesCyclic + r.arraysEmpty, 0u);
    for (const auto& [cell, shapes] : std::map<std::string, size_t>{{"TOP", 78}, {"MID", 36}, {"LEAF", 5}}) {
        std::map<int, Expected> expected;
        FlattenInto(cells, cell, {}, expected);
        size_t total = 0;
        for (const auto& [layer, e] : expected) {
            std::vector<std::string> wkts = e.paths;
            for (const Ring& ring : e.rings) wkts.push_back(RingWkt(ring));
            const std::string want = geos_oracle::UnionAll(wkts);
            size_t count = 0;
            const std::string got = TableUnion("f" + cell, ImportJob::TableName(layer), &count);
            EXPECT_EQ(count, wkts.size()) << cell << " layer " << layer;
            total += count;
            const double tolerance = geos_oracle::Length(want) * 1.0;
            EXPECT_GT(geos_oracle::Area(want), 0);
            EXPECT_LE(geos_oracle::SymDifferenceArea(want, got), tolerance) << cell << " layer " << layer;
        }
        EXPECT_EQ(total, shapes) << cell;
    }
}

// A file KLayout wrote (kernel/files fixtures, make_placements.py: non-orthogonal, 1 x N and
// N x 1 arrays, magnified, mirrored and odd-angled placements of arrays and references, paths of
// types 0, 1, 2 and 4, a layer and datatype past 255, a 201-character cell name, an empty cell,
// two top cells, 0.5 nm per database unit) imports as KLayout flattens it (placements_flat.txt):
// in both top cells' databases every layer holds as many shapes, the same merged area to within
// half a nanometre along its outline, and the same extent to within a nanometre (round ends 3).
TEST_F(GdsImportTest, KLayoutsFileImportsAsKLayoutFlattensIt) {
    fs::copy_file(std::string(KLAYOUT_FIXTURES) + "/placements.gds", Gds("k.gds"));
    struct Layer {
        size_t count = 0;
        double area = 0, perimeter = 0;  // nm^2, nm; the holes' rings run the other way round
        double left = 1e300, bottom = 1e300, right = -1e300, top = -1e300;
    };
    std::map<std::string, Layer> theirs;  // by "<cell> <layer>"
    for (const auto& line :
         travine::test::ReadKLayoutFlat(std::string(KLAYOUT_FIXTURES) + "/placements_flat.txt", 0.5)) {
        Layer& entry = theirs[line.cell + " " + std::to_string(line.layer)];
        if (line.count) {
            entry.count += line.shapes;  // datatypes share their layer
            continue;
        }
        const Ring& ring = line.points;
        double twice = 0;
        for (size_t i = 0; i < ring.size(); ++i) {
            const auto& [px, py] = ring[i];
            const auto& [qx, qy] = ring[(i + 1) % ring.size()];
            twice += px * qy - qx * py;
            entry.perimeter += std::hypot(qx - px, qy - py);
            entry.left = std::min(entry.left, px), entry.right = std::max(entry.right, px);
            entry.bottom = std::min(entry.bottom, py), entry.top = std::max(entry.top, py);
        }
        entry.area += twice / 2;
    }
    ASSERT_EQ(theirs.size(), 5u);

    const ImportResult r = Import("k.gds", 4);
    ASSERT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesRefused, 0u);
    EXPECT_EQ(r.referencesSkipped + r.referencesCyclic + r.arraysEmpty, 0u);
    for (const auto& [key, layer] : theirs) {
        SCOPED_TRACE(key);
        const std::string cell = key.substr(0, key.find(' ')), number = key.substr(key.find(' ') + 1);
        size_t count = 0;
        const std::string ours = TableUnion("k" + cell, "Orig_Layer_" + number, &count);
        EXPECT_EQ(count, layer.count);
        EXPECT_NEAR(geos_oracle::Area(ours), std::fabs(layer.area), layer.perimeter * 0.5);
        const importtest::Extent extent = importtest::TableExtent("k" + cell, "Orig_Layer_" + number);
        // Layer 3's paths end round, in polygons of each side's own: their extents part by up to 3 nm.
        const double reach = number == "3" ? 3.0 : 1.0;
        EXPECT_NEAR(extent.left, layer.left, reach);
        EXPECT_NEAR(extent.bottom, layer.bottom, reach);
        EXPECT_NEAR(extent.right, layer.right, reach);
        EXPECT_NEAR(extent.top, layer.top, reach);
    }
}

struct Recorder : ProgressCallbackPercents {
    std::mutex m;
    std::vector<double> seen;
    void OnProgress(double p) override {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(p);
    }
};

// A cycle through many cells, entered from a cell outside it, refuses the file in the main
// program's words on any number of workers: nothing is written, and the progress ends.
TEST_F(GdsImportTest, ACycleThroughManyCellsRefusesTheFile) {
    std::vector<Travine::GdsStructure> cells;
    Travine::GdsStructure outside = Cell("OUT");
    Travine::GdsSRef into;
    into.Name = "C0";
    outside.SRefs.push_back(into);
    cells.push_back(outside);
    for (int i = 0; i < 9; ++i) {
        Travine::GdsStructure c = Cell("C" + std::to_string(i));
        for (int k = 0; k < 150; ++k) c.Boundaries.push_back(Square(1, k * 20, 0, 10));
        Travine::GdsSRef next;
        next.Name = "C" + std::to_string((i + 1) % 9);  // a cycle through every cell
        c.SRefs.push_back(next);
        cells.push_back(c);
    }
    WriteGds("many.gds", cells);
    for (size_t workers : {1u, 2u}) {
        ImportResult r = Import("many.gds", workers);
        EXPECT_EQ(r.readError, "单元引用成环：C0 → C1");  // the first reference of the cycle in file order
        EXPECT_EQ(r.shapesWritten, 0u);
        EXPECT_TRUE(DbFiles().empty());
    }
}


// A layout that would not fit is refused before anything is written, with what it needs and
// what there is: 63 levels of two copies each place 2^63 squares in the top cell from a file of a
// few kilobytes; 90 000 squares of an array need more disk than a small db folder has, and more
// memory than an address-space limit of a few megabytes leaves.
TEST_F(GdsImportTest, ALayoutThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
    std::vector<Travine::GdsStructure> cells;
    for (int i = 0; i < 64; ++i) {
        Travine::GdsStructure c = Cell("L" + std::to_string(i));
        if (i == 63) c.Boundaries.push_back(Square(1, 0, 0, 100));
        for (int k = 0; i < 63 && k < 2; ++k) {
            Travine::GdsSRef next;
            next.Name = "L" + std::to_string(i + 1);
            next.X = k * 200;
            c.SRefs.push_back(next);
        }
        cells.push_back(c);
    }
    WriteGds("deep.gds", cells);
    ImportResult r = Import("deep.gds");
    EXPECT_EQ(r.readError.rfind("导入需要约 ", 0), 0u) << r.readError;
    EXPECT_NE(r.readError.find(" GB 内存和 "), std::string::npos) << r.readError;
    EXPECT_NE(r.readError.find("，未导入"), std::string::npos) << r.readError;
    EXPECT_EQ(r.shapesWritten, 0u);
    EXPECT_TRUE(DbFiles().empty());

    Travine::GdsStructure leaf = Cell("LEAF");
    leaf.Boundaries.push_back(Square(1, 0, 0, 100));
    Travine::GdsStructure top = Cell("TOP");
    Travine::GdsARef grid;
    grid.Name = "LEAF";
    grid.Columns = grid.Rows = 300;
    grid.X2 = 300 * 200;
    grid.Y3 = 300 * 200;
    top.ARefs.push_back(grid);
    WriteGds("grid.gds", {leaf, top});
    const travine::test::ChildOutcome small = travine::test::RunOnFullTmpfs(m_dir.path() / "db", 4u << 20, [&] {
        const ImportResult refused = Import("grid.gds");
        EXPECT_NE(refused.readError.find("，未导入"), std::string::npos) << refused.readError;
        EXPECT_TRUE(DbFiles().empty());
        return refused.readError.find("，未导入") != std::string::npos && DbFiles().empty();
    });
    if (small.kind == travine::test::ChildOutcome::Refused) {
        std::puts(("tmpfs not available: " + small.detail).c_str());
    } else {
        EXPECT_EQ(small.kind, travine::test::ChildOutcome::Succeeded) << small.detail;
    }
    // Nor does it fit where an address-space limit (ulimit -v) leaves 16 MB above what the
    // process maps, whatever the machine has.
    const travine::test::ChildOutcome limited = travine::test::RunWithFileSizeLimit(
        [&] {
            std::ifstream statm("/proc/self/statm");
            uint64_t pages = 0;
            statm >> pages;
            const rlimit limit{pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t(16) << 20), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
            const ImportResult refused = Import("grid.gds");
            return refused.readError.rfind("导入需要约 ", 0) == 0 && DbFiles().empty();
        },
        travine::test::kNoFileSizeLimit, 60000);
    EXPECT_EQ(limited.kind, travine::test::ChildOutcome::Succeeded) << limited.detail;
    EXPECT_TRUE(DbFiles().empty());
    // With the room it needs the same file imports.
    EXPECT_TRUE(Import("grid.gds").readError.empty());
    EXPECT_EQ(Rows("gridTOP", "Orig_Layer_1").size(), 90000u);
}

class BareJob : public ImportJob {
public:
    using ImportJob::ImportJob;
    void Run() override {}
};

TEST_F(GdsImportTest, ProgressRuleRegistryAndNaming) {
    Recorder rec;
    {
        BareJob job(Gds("p.gds"), 1);
        job.SetProgress(&rec);
        for (double p : {0.005, 0.05, 0.055, 0.07, 100.0, 100.0, 0.004, 0.02}) job.ReportProgress(p);
        // 100 waits for the teardown, which writes the databases; it comes once.
        EXPECT_EQ(rec.seen, (std::vector<double>{0.05, 0.07}));
        job.Teardown();
        job.Teardown();
        job.ReportProgress(0.5);
    }
    EXPECT_EQ(rec.seen, (std::vector<double>{0.05, 0.07, 100.0, 0.5}));

    EXPECT_EQ(ImportJob::TableName(-1), "Orig_Layer_4294967295");
    EXPECT_EQ(ImportJob::TableName(5), "Orig_Layer_5");
    EXPECT_TRUE((LayerShapesKey{"a", 1, 0} < LayerShapesKey{"ab", 0, 0}));
    EXPECT_TRUE((LayerShapesKey{"a", 5, 0} < LayerShapesKey{"a", -1, 0}));  // unsigned layers
    EXPECT_TRUE((LayerShapesKey{"a", 5, -1} < LayerShapesKey{"a", 5, 0}));

    // Two workers asking for one key at once get one set; a second datatype shares it.
    {
        BareJob job(Gds("k.gds"), 1);
        ZRGeomSegShapes* got[2] = {};
        std::thread t1([&] { got[0] = job.GetLayerShapes("C", 3, 0); });
        std::thread t2([&] { got[1] = job.GetLayerShapes("C", 3, 0); });
        t1.join();
        t2.join();
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[0], got[1]);
        got[0]->AddPoint({1, 1}, 1.0, "");
        EXPECT_EQ(job.GetLayerShapes("C", 3, 7), got[0]);  // no reset: the point stays
    }
    EXPECT_EQ(Rows("kC", "Orig_Layer_3"), std::vector<std::string>{"0 1,1"});

    // A job that writes no shape makes no database.
    { BareJob job(Gds("none.gds"), 1); }
    EXPECT_EQ(DbFiles(), std::vector<std::string>{"kC"});
}

TEST_F(GdsImportTest, DatatypesShareTheLayerAndReimportRefills) {
    Travine::GdsStructure c = Cell("C");
    c.Boundaries.push_back(Square(1, 0, 0, 10, 0));
    c.Boundaries.push_back(Square(1, 100, 0, 10, 5));
    c.Boundaries.push_back(Square(2, 0, 0, 10));
    c.Boundaries.push_back(Square(300, 0, 0, 10));
    // A TEXT is left out and counted; an array of no rows places nothing and is counted.
    Travine::GdsText label;
    label.Text = "name";
    c.Texts.push_back(label);
    Travine::GdsARef array;
    array.Name = "S";
    array.Columns = 3;
    array.Rows = 0;
    c.ARefs.push_back(array);
    Travine::GdsStructure s = Cell("S");
    s.Boundaries.push_back(Square(1, 0, 0, 10, 7));
    WriteGds("d.gds", {c, s});
    ImportResult r = Import("d.gds", 4);
    EXPECT_EQ(Rows("dC", "Orig_Layer_1").size(), 2u);
    EXPECT_EQ(r.uncuttableLayers, std::vector<std::string>{"dC/Orig_Layer_300"});
    EXPECT_EQ(r.datatypesMerged, 1u);  // datatype 5 of layer 1 in C; S has one datatype
    EXPECT_EQ(r.textsDropped, 1u);
    EXPECT_EQ(r.arraysEmpty, 1u);

    Travine::GdsStructure again = Cell("C");
    again.Boundaries.push_back(Square(1, 7000, 7000, 1000));
    WriteGds("d.gds", {again});
    r = Import("d.gds", 4);
    EXPECT_TRUE(r.refusedSources.empty());
    EXPECT_EQ(Rows("dC", "Orig_Layer_1"), std::vector<std::string>{"2 7000000,7000000 8000000,7000000 8000000,8000000 7000000,8000000 7000000,7000000"});
    EXPECT_EQ(Tables("dC"), "Orig_Layer_1");  // the layers the file no longer has are gone
}

std::vector<int> IndexedLayers(const std::string& db, LayerColor* colorOf2 = nullptr, DBIndexEntry* row = nullptr) {
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    for (const DBIndexEntry& e : rows) {
        if (e.Name != db || e.baseName != "Orig") continue;
        std::vector<LayerDesc> layers;
        e.desc.GetLayerDescs(layers);
        std::vector<int> out;
        for (const LayerDesc& l : layers) out.push_back(l.layer);
        if (colorOf2) *colorOf2 = e.desc.GetLayerColor(2);
        if (row) *row = e;
        return out;
    }
    return {};
}

// chip.gds with layers 1 and 2, then a revised chip.gds with layers 2 and 3: the database and its
// index row hold layers 2 and 3; layer 2 keeps the colour the view gave it, the project its work
// area; the result says what changed. Asked to keep them, stale layers stay and are said kept.
TEST_F(GdsImportTest, AReimportReplacesTheLayerListOfDatabaseAndIndex) {
    auto write = [&](std::vector<int> layers) {
        Travine::GdsStructure top = Cell("TOP");
        for (int l : layers) top.Boundaries.push_back(Square(l, 0, 0, 1000));
        WriteGds("chip.gds", {top});
    };
    write({1, 2});
    ImportResult r = Import("chip.gds");
    EXPECT_TRUE(r.layerChanges.empty());  // a first import changes nothing
    EXPECT_EQ((r.shapesPerLayer["chipTOP"]), (std::map<uint32_t, uint64_t>{{1, 1}, {2, 1}}));
    EXPECT_EQ(IndexedLayers("chipTOP"), (std::vector<int>{1, 2}));
    DBIndexEntry row;
    IndexedLayers("chipTOP", nullptr, &row);
    row.desc.SetLayerColor(2, LayerColor{0.25, 0.5, 0.75});
    DBIndexManager::Instance().UpdateDesc("chipTOP", "Orig", row.desc);
    DBIndexManager::Instance().SaveWorkArea("chipTOP", "Orig", MultilayersTypeOrg, 5, 6, -7, 8);

    write({2, 3});
    r = Import("chip.gds");
    ASSERT_EQ(r.layerChanges.size(), 1u);
    EXPECT_EQ(r.layerChanges[0].database, "chipTOP");
    EXPECT_EQ(r.layerChanges[0].added, std::vector<uint32_t>{3});
    EXPECT_EQ(r.layerChanges[0].removed, std::vector<uint32_t>{1});
    EXPECT_TRUE(r.layerChanges[0].kept.empty());
    EXPECT_EQ(Tables("chipTOP"), "Orig_Layer_2 Orig_Layer_3");
    LayerColor color;
    EXPECT_EQ(IndexedLayers("chipTOP", &color, &row), (std::vector<int>{2, 3}));
    EXPECT_EQ(color, (LayerColor{0.25, 0.5, 0.75}));
    EXPECT_EQ(row.MainFieldHeight, 5);
    EXPECT_EQ(row.MainFieldStartX, -7);
    EXPECT_EQ(r.indexError, "");

    write({3});
    std::vector<uint32_t> asked;
    GdsImportJob job(Gds("chip.gds"), 2);
    job.SetStaleLayerQuestion([&](const std::string& db, const std::vector<uint32_t>& layers) {
        EXPECT_EQ(db, "chipTOP");
        asked = layers;
        return true;
    });
    job.Run();
    job.Teardown();
    EXPECT_EQ(asked, std::vector<uint32_t>{2});
    ASSERT_EQ(job.Result().layerChanges.size(), 1u);
    EXPECT_EQ(job.Result().layerChanges[0].kept, std::vector<uint32_t>{2});
    EXPECT_EQ(Tables("chipTOP"), "Orig_Layer_2 Orig_Layer_3");
    EXPECT_EQ(IndexedLayers("chipTOP"), (std::vector<int>{2, 3}));
}

TEST_F(GdsImportTest, CollidingNamesAreRefusedAndNamesStayInTheFolder) {
    Travine::GdsStructure c = Cell("c");
    c.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("ab.gds", {c});
    Travine::GdsStructure bc = Cell("bc");
    bc.Boundaries.push_back(Square(1, 50, 50, 10));
    WriteGds("a.gds", {bc});
    ASSERT_TRUE(Import("ab.gds").refusedSources.empty());
    const auto before = Rows("abc", "Orig_Layer_1");
    ImportResult r = Import("a.gds");
    ASSERT_EQ(r.refusedSources.size(), 1u);
    EXPECT_NE(r.refusedSources[0].find("holds the import of ab"), std::string::npos) << r.refusedSources[0];
    EXPECT_EQ(r.shapesRefused, 1u);
    EXPECT_EQ(Rows("abc", "Orig_Layer_1"), before);

    // Within one file: A-B and A_2DB give one name; the one reached second is refused.
    Travine::GdsStructure dash = Cell("A-B"), plain = Cell("A_2DB");
    dash.Boundaries.push_back(Square(1, 0, 0, 10));
    plain.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("x.gds", {dash, plain});
    r = Import("x.gds", 1);
    EXPECT_EQ(r.refusedSources.size(), 1u);
    EXPECT_EQ(r.shapesWritten, 1u);

    // Path-like and non-UTF-8 cell names stay in the db folder.
    Travine::GdsStructure evil = Cell("../up/C:\\q'\"\xff");
    evil.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("e.gds", {evil});
    r = Import("e.gds");
    EXPECT_TRUE(r.refusedSources.empty());
    EXPECT_TRUE(fs::exists(DbFile(SanitizeName("e" + evil.Name))));
    EXPECT_FALSE(fs::exists(m_dir.path() / "up"));
}

TEST_F(GdsImportTest, DamagedFileWritesNothing) {
    Travine::GdsStructure c = Cell("C");
    c.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("good.gds", {c});
    std::string bytes = travine::test::ReadFile(Gds("good.gds"));
    std::ofstream(Gds("cut.gds"), std::ios::binary) << bytes.substr(0, bytes.size() - 12);
    std::ofstream(Gds("text.gds"), std::ios::binary) << "hello";
    for (const char* name : {"cut.gds", "text.gds", "absent.gds"}) {
        ImportResult r = Import(name);
        EXPECT_NE(r.readError, "") << name;
        EXPECT_EQ(r.shapesWritten, 0u);
    }
    EXPECT_TRUE(DbFiles().empty());

    // A database that cannot be opened (a folder stands in its place): its shapes are refused
    // and counted, the import goes on.
    fs::create_directories(DbFile("goodC"));
    ImportResult r = Import("good.gds");
    EXPECT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesRefused, 1u);
    ASSERT_EQ(r.refusedSources.size(), 1u);
    EXPECT_NE(r.refusedSources[0].find("cannot be opened"), std::string::npos);
}

// Caps the size of files the process writes once the import reports 99.99 (its last shapes
// added, before their database is written), and lifts the cap when it goes.
class FileSizeCapAtEnd : public ProgressCallbackPercents {
public:
    explicit FileSizeCapAtEnd(rlim_t bytes) : m_bytes(bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeCapAtEnd() override {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    void OnProgress(double p) override {
        if (p < 99.99) return;
        rlimit capped = m_saved;
        capped.rlim_cur = m_bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }

private:
    rlim_t m_bytes;
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

// With a view of the database open (it holds the shared in-memory copy), an import whose final
// write fails leaves the file, and what the view and a later cut read, as they were.
TEST_F(GdsImportTest, AFailedFinalWriteIsReportedAndKeepsThePreviousTable) {
    Travine::GdsStructure small = Cell("C");
    small.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("w.gds", {small});
    ASSERT_TRUE(Import("w.gds").unsavedDatabases.empty());
    const auto before = Rows("wC", "Orig_Layer_1");
    const std::string file = travine::test::ReadFile(DbFile("wC"));
    ZRGeomSegShapes view("wC", "Orig_Layer_1");

    Travine::GdsStructure big = Cell("C");
    for (int i = 0; i < 20000; ++i) big.Boundaries.push_back(Square(1, (i % 200) * 20, (i / 200) * 20, 10));
    WriteGds("w.gds", {big});
    ImportResult r;
    {
        FileSizeCapAtEnd cap(file.size() + 64 * 1024);
        r = Import("w.gds", 2, &cap);
    }
    EXPECT_EQ(r.unsavedDatabases, std::vector<std::string>{"wC/Orig_Layer_1"});
    EXPECT_EQ(r.shapesWritten, 0u);
    EXPECT_EQ(r.shapesRefused, 20000u);
    EXPECT_TRUE(travine::test::ReadFile(DbFile("wC")) == file) << "the database file changed";
    EXPECT_EQ(Rows("wC", "Orig_Layer_1"), before);
    EXPECT_EQ(view.GetShapeCount(), 1);
    EXPECT_TRUE(r.shapesPerLayer.empty());

    // A first import whose write fails leaves no file, and its copy empty for the next user.
    WriteGds("n.gds", {big});
    {
        FileSizeCapAtEnd cap(64 * 1024);
        r = Import("n.gds", 2, &cap);
    }
    EXPECT_EQ(r.unsavedDatabases, std::vector<std::string>{"nC/Orig_Layer_1"});
    EXPECT_FALSE(fs::exists(DbFile("nC")));
}

// The layer database an import writes, on a full disk: the old file stays byte for byte and reads
// as before, no temporary file is left; with room the new shapes are there.
TEST_F(GdsImportTest, AReimportOnAFullDiskKeepsTheOldDatabase) {
    Travine::GdsStructure small = Cell("C");
    small.Boundaries.push_back(Square(1, 0, 0, 100));
    Travine::GdsStructure big = Cell("C");
    for (int i = 0; i < 5000; ++i) big.Boundaries.push_back(Square(1, (i % 100) * 200, (i / 100) * 200, 100));
    WriteGds("f.gds", {small});
    ASSERT_TRUE(Import("f.gds").unsavedDatabases.empty());
    WriteGds("f.gds", {big});
    travine::test::FullDiskCase c;
    c.name = "layer database of an import";
    c.files = {DbFile("fC")};
    c.save = [&] {
        DBIndexManager::Instance().ReopenForTesting();
        // One worker: the rows, and so the file's size, come out the same each time.
        const ImportResult r = Import("f.gds", 1);
        return r.unsavedDatabases.empty() && r.shapesWritten == 5000 && r.indexError.empty();
    };
    c.newBytes = false;  // SpatiaLite stamps the time of its changes into the file
    c.expectOld = [&] { EXPECT_EQ(Rows("fC", "Orig_Layer_1").size(), 1u); };
    c.expectNew = [&] { EXPECT_EQ(Rows("fC", "Orig_Layer_1").size(), 5000u); };
    travine::test::ExpectSafeOnFullDisk(c);
}

// "取消" of an import after its first cell: a re-import leaves the database it replaces byte for
// byte, a first import leaves no file and no project, and the index is as before.
TEST_F(GdsImportTest, ACancelledImportLeavesEveryDatabaseAsItWas) {
    auto write = [&](const std::string& file, std::vector<int> layers, int32_t size) {
        std::vector<Travine::GdsStructure> cells;
        for (const char* name : {"A", "B", "C"}) {
            Travine::GdsStructure c = Cell(name);
            for (int l : layers)
                for (int32_t i = 0; i < 50; ++i) c.Boundaries.push_back(Square(l, i * 2000, 0, size));
            cells.push_back(c);
        }
        WriteGds(file, cells);
    };
    write("chip.gds", {1, 2}, 1000);
    ASSERT_TRUE(Import("chip.gds").readError.empty());
    const std::vector<std::string> files = DbFiles();
    std::map<std::string, std::string> before;
    for (const std::string& db : files) before[db] = travine::test::ReadFile(DbFile(db));
    std::vector<DBIndexEntry> rowsBefore;
    DBIndexManager::Instance().LoadAll(rowsBefore);

    // Cancelled as the first shapes of a cell arrive.
    class CancelAtFirst : public ProgressCallbackPercents {
    public:
        explicit CancelAtFirst(std::atomic<bool>& f) : flag(f) {}
        void OnProgress(double percent) override {
            if (percent > 0 && percent < 100) flag = true;
        }
        std::atomic<bool>& flag;
    };
    for (const char* file : {"chip.gds", "other.gds"}) {
        SCOPED_TRACE(file);
        write(file, {2, 3}, 1500);
        std::atomic<bool> cancel{false};
        CancelAtFirst receiver(cancel);
        testing::internal::CaptureStdout();
        const ImportResult r = DBIndexManager::Instance().ImportGds(Gds(file), &receiver, 1, {}, &cancel);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.cancelled);
        // A cancel is no failure: putting the databases back logs no error.
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_EQ(r.shapesWritten, 0u);
        EXPECT_TRUE(r.shapesPerLayer.empty());
        EXPECT_EQ(DbFiles(), files);
        for (const std::string& db : files) EXPECT_TRUE(travine::test::ReadFile(DbFile(db)) == before[db]) << db;
        std::vector<DBIndexEntry> rows;
        DBIndexManager::Instance().LoadAll(rows);
        EXPECT_EQ(rows.size(), rowsBefore.size());
        // What the shared copies show is what the files hold.
        EXPECT_EQ(Rows("chipA", "Orig_Layer_1").size(), 50u);
    }
    // Set after the databases were written, the flag changes nothing.
    std::atomic<bool> late{false};
    GdsImportJob job(Gds("chip.gds"), 1);
    job.SetCancelFlag(&late);
    job.Run();
    job.Teardown();
    late = true;
    job.Teardown();
    EXPECT_FALSE(job.Result().cancelled);
    EXPECT_EQ(Tables("chipA"), "Orig_Layer_2 Orig_Layer_3");
}

// Cancels a job at its first report past `from` percent and below 100, and first runs `also`
// there once.
class CancelAtReport : public ProgressCallbackPercents {
public:
    explicit CancelAtReport(std::atomic<bool>& f, double from = 0, std::function<void()> a = {})
        : flag(f), from(from), also(std::move(a)) {}
    void OnProgress(double percent) override {
        if (percent <= from || percent >= 100 || flag) return;
        if (also) also();
        flag = true;
    }
    std::atomic<bool>& flag;
    double from;
    std::function<void()> also;
};

// A cancelled re-import of one cell over four layers (a table each in one database) while its
// project is open in a view, on one and on four workers: the database's in-memory copy is put
// back once, to what its file holds, and nothing is logged as failed; a file that cannot be read
// back is said once for its database, not once per layer.
TEST_F(GdsImportTest, ACancelledImportPutsEachDatabaseBackOnce) {
    auto write = [&](int32_t size) {
        Travine::GdsStructure top = Cell("TOP");
        for (int l = 1; l <= 4; ++l)
            for (int32_t i = 0; i < 2000; ++i) top.Boundaries.push_back(Square(l, (i % 50) * 3000, (i / 50) * 3000, size));
        WriteGds("chip.gds", {top});
    };
    write(1000);
    ASSERT_TRUE(Import("chip.gds").readError.empty());
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    auto project = std::find_if(rows.begin(), rows.end(), [](const DBIndexEntry& e) {
        return e.Name == "chipTOP" && e.desc.mType == MultilayersTypeOrg;
    });
    ASSERT_NE(project, rows.end());
    Multilayers view(project->desc);
    view.ReloadLayers();
    view.BuildPaintIndex();
    ASSERT_EQ(view.GetShapeCount(), 8000);
    const std::vector<std::string> layer4 = Rows("chipTOP", "Orig_Layer_4");
    const std::string file = DbFile("chipTOP");
    const std::string before = travine::test::ReadFile(file);
    write(1500);
    auto putBackLines = [](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("could not be put back"); at != std::string::npos; at = log.find("could not be put back", at + 1))
            ++n;
        return n;
    };
    for (const auto& [from, workers] : {std::pair{0.0, 1u}, {0.0, 4u}, {80.0, 1u}, {80.0, 4u}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, cancelled past " + std::to_string(from) + " %");
        std::atomic<bool> cancel{false};
        CancelAtReport receiver(cancel, from);
        testing::internal::CaptureStdout();
        const ImportResult r = DBIndexManager::Instance().ImportGds(Gds("chip.gds"), &receiver, workers, {}, &cancel);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_TRUE(travine::test::ReadFile(file) == before);
        // The open view shows the file's shapes, not the cancelled ones.
        EXPECT_EQ(view.GetShapeCount(), 8000);
        EXPECT_EQ(Rows("chipTOP", "Orig_Layer_4"), layer4);
    }
    // The file turns into something no database can be read from while the import runs.
    std::atomic<bool> cancel{false};
    CancelAtReport receiver(cancel, 80, [&] { std::ofstream(file, std::ios::trunc | std::ios::binary) << std::string(4096, 'x'); });
    testing::internal::CaptureStdout();
    EXPECT_TRUE(DBIndexManager::Instance().ImportGds(Gds("chip.gds"), &receiver, 4, {}, &cancel).cancelled);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(putBackLines(log), 1u) << log;
    EXPECT_NE(log.find("the in-memory copy of chipTOP could not be put back"), std::string::npos) << log;
}

// A cancel that comes before the first shape was added is a cancel: the result says so and
// nothing is written (a CIF file's first report comes before any of its shapes).
TEST_F(GdsImportTest, ACancelBeforeTheFirstShapeIsACancel) {
    Travine::GdsStructure top = Cell("TOP");
    for (int l = 1; l <= 3; ++l)
        for (int32_t i = 0; i < 2000; ++i) top.Boundaries.push_back(Square(l, (i % 50) * 3000, (i / 50) * 3000, 1000));
    WriteGds("chip.gds", {top});
    {
        std::ofstream cif(Gds("chip.cif"));
        for (int s = 1; s <= 3; ++s) {
            cif << "DS " << s << ";\n";
            for (int l = 1; l <= 3; ++l) {
                cif << "L " << l << ";\n";
                for (int i = 0; i < 2000; ++i) cif << "B 100 100 " << (i % 50) * 300 << " " << (i / 50) * 300 << ";\n";
            }
            cif << "DF;\n";
        }
        cif << "E\n";
    }
    for (const char* name : {"chip.gds", "chip.cif"}) {
        for (size_t workers : {1u, 4u}) {
            SCOPED_TRACE(std::string(name) + " on " + std::to_string(workers));
            std::atomic<bool> cancel{false};
            CancelAtReport receiver(cancel);
            DBIndexManager& index = DBIndexManager::Instance();
            const ImportResult r = std::string(name).ends_with(".gds") ? index.ImportGds(Gds(name), &receiver, workers, {}, &cancel)
                                                                       : index.ImportCif(Gds(name), &receiver, workers, {}, &cancel);
            EXPECT_TRUE(cancel);
            EXPECT_TRUE(r.cancelled);
            EXPECT_EQ(r.shapesWritten, 0u);
            EXPECT_TRUE(DbFiles().empty());
            std::vector<DBIndexEntry> rows;
            index.LoadAll(rows);
            EXPECT_TRUE(rows.empty());
        }
    }
}

// A re-import with a changed and a removed layer: the cut results, their index rows and their
// export rows of those layers go with the old shapes, those of the unchanged layer stay, and the
// result says which layers; a scan lists no cut of the old revision. A damaged file's re-import
// leaves cuts, export and index as they were.
TEST_F(GdsImportTest, AReimportRemovesTheCutsOfChangedAndRemovedLayers) {
    auto write = [&](const std::map<int, int32_t>& sizes) {
        Travine::GdsStructure top = Cell("TOP");
        for (const auto& [layer, size] : sizes)
            for (int32_t i = 0; i < 3; ++i) top.Boundaries.push_back(Square(layer, i * 1200, 0, size));
        WriteGds("chip.gds", {top});
    };
    write({{1, 1000}, {2, 1000}, {3, 1000}});
    ASSERT_TRUE(Import("chip.gds").readError.empty());
    std::vector<ConvertJob> jobs;
    for (const char* item : {"Layer_1", "Layer_2", "Layer_3"}) {
        ZRGeomSegConvertOptions o;
        o.mainFieldWidth = o.mainFieldHeight = 4000000;
        o.subFieldWidth = o.subFieldHeight = 1000000;
        o.subFieldCountX = o.subFieldCountY = 4;
        jobs.push_back(ConvertJob::Make("chipTOP", "Orig", item, o, false, 0, 0));
    }
    ASSERT_EQ(ConvertBatch(jobs, nullptr, "chipTOP", 2).Run().exported.code, 0);
    DBIndexManager::Instance().ScanDbFolder();
    auto cutRows = [] {
        std::vector<DBIndexEntry> all;
        DBIndexManager::Instance().LoadAll(all);
        std::vector<std::string> out;
        for (const DBIndexEntry& e : all)
            if (e.desc.mType == MultilayersTypeSingle) out.push_back(e.baseName);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_EQ(cutRows(), (std::vector<std::string>{"Cut_OrigLLayer1", "Cut_OrigLLayer2", "Cut_OrigLLayer3"}));
    const std::string file = DbFile("chipTOP");
    const std::string layer1 = "SELECT (SELECT count(*) FROM Cut_OrigLLayer1) || ',' || (SELECT group_concat(X1 || ' ' || "
                               "Y1 || ' ' || X2 || ' ' || Y2) FROM t_exposure_graphic WHERE layerId = 1);";
    const std::string kept = FileScalar(file, layer1);

    write({{1, 1000}, {2, 1100}});
    ImportResult r = Import("chip.gds");
    ASSERT_TRUE(r.readError.empty());
    EXPECT_EQ(r.staleCutLayers, (std::map<std::string, std::vector<uint32_t>>{{"chipTOP", {2, 3}}}));
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name LIKE "
                               "'Cut_Orig%' AND type = 'table' ORDER BY name);"),
              "Cut_OrigLLayer1");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(DISTINCT layerId) FROM t_exposure_graphic;"), "1");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerId) FROM t_exposure_layer;"), "1");
    EXPECT_EQ(FileScalar(file, "SELECT count(*) FROM t_exposure_mainfield WHERE layerId != 1;"), "0");
    EXPECT_EQ(FileScalar(file, layer1), kept);
    EXPECT_EQ(cutRows(), std::vector<std::string>{"Cut_OrigLLayer1"});
    DBIndexManager::Instance().ScanDbFolder();
    EXPECT_EQ(cutRows(), std::vector<std::string>{"Cut_OrigLLayer1"});

    // The same file again changes no layer: nothing is removed.
    EXPECT_TRUE(Import("chip.gds").staleCutLayers.empty());
    EXPECT_EQ(FileScalar(file, layer1), kept);

    // A damaged file: a clear error, the cut, export and index as they were.
    const std::string before = travine::test::ReadFile(file);
    std::ofstream(Gds("chip.gds"), std::ios::binary | std::ios::trunc) << "\x00\x06\x00\x02\x02\x58 damaged";
    r = Import("chip.gds");
    EXPECT_FALSE(r.readError.empty());
    EXPECT_TRUE(r.staleCutLayers.empty());
    EXPECT_TRUE(travine::test::ReadFile(file) == before);
    EXPECT_EQ(cutRows(), std::vector<std::string>{"Cut_OrigLLayer1"});
}

// An import killed after it wrote its first database: the next start names the file, what it
// wrote and what it did not, once.
TEST_F(GdsImportTest, AnImportKilledWhileWritingIsNamedAtTheNextStart) {
    std::vector<Travine::GdsStructure> cells;
    for (const char* name : {"A", "B", "C"}) {
        Travine::GdsStructure c = Cell(name);
        c.Boundaries.push_back(Square(1, 0, 0, 100));
        cells.push_back(c);
    }
    WriteGds("three.gds", cells);
    const travine::test::ChildOutcome killed = importtest::ImportKilledAfterItsFirstDatabase(Gds("three.gds"));
    ASSERT_EQ(killed.kind, travine::test::ChildOutcome::Crashed) << killed.detail;
    const LeftoverReport report = RemoveInterruptedRunLeftovers((m_dir.path() / "db").string());
    ASSERT_EQ(report.unfinishedImports.size(), 1u);
    EXPECT_EQ(report.unfinishedImports[0], Gds("three.gds") + "：已写入 threeA；未写入 threeB、threeC");
    EXPECT_TRUE(RemoveInterruptedRunLeftovers((m_dir.path() / "db").string()).unfinishedImports.empty());
    // A finished import leaves no note.
    ASSERT_TRUE(Import("three.gds").readError.empty());
    EXPECT_TRUE(RemoveInterruptedRunLeftovers((m_dir.path() / "db").string()).unfinishedImports.empty());
}

}  // namespace

namespace {

// Each cell's database is written to its temporary file and its memory given back once the
// cell's shapes are in, while later cells are imported; nothing is in place before the end,
// and a cancel then leaves no file. Its pages are small: a cell of a few shapes stays small.
TEST_F(GdsImportTest, EachFinishedDatabaseIsWrittenAsideAndReleasedUntilTheEnd) {
    std::vector<Travine::GdsStructure> cells;
    for (const char* name : {"A", "B", "C"}) {
        Travine::GdsStructure c = Cell(name);
        for (int i = 0; i < 4; ++i) c.Boundaries.push_back(Square(1 + i % 2, i * 200, 0, 100));
        cells.push_back(c);
    }
    WriteGds("three.gds", cells);
    const std::string pid = std::to_string(::getpid());
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        std::atomic<bool> flag{false};
        GdsImportJob job(Gds("three.gds"), 1);
        job.SetCancelFlag(&flag);
        job.Run();
        for (const char* db : {"threeA", "threeB", "threeC"}) {
            EXPECT_EQ(ZRDBMemoryRegistry::Instance().RefCount(ZRDBLib::MakeDbPath("db", std::string(db) + ".db")), 0) << db;
            EXPECT_FALSE(fs::exists(DbFile(db))) << db;
            EXPECT_TRUE(fs::exists(DbFile(db) + ".saving-" + pid)) << db;
        }
        flag = cancel;
        job.Teardown();
        EXPECT_EQ(job.Result().cancelled, cancel);
        for (const char* db : {"threeA", "threeB", "threeC"}) {
            EXPECT_EQ(fs::exists(DbFile(db)), !cancel) << db;
            EXPECT_FALSE(fs::exists(DbFile(db) + ".saving-" + pid)) << db;
        }
    }
    EXPECT_EQ(Rows("threeB", "Orig_Layer_2").size(), 2u);
    EXPECT_LE(fs::file_size(DbFile("threeB")), 100u * 1024u);
    EXPECT_TRUE(RemoveInterruptedRunLeftovers((m_dir.path() / "db").string()).unfinishedImports.empty());
}

}  // namespace
