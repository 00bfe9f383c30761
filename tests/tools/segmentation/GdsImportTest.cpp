// GDSII import into layer databases: shapes and their kinds, units, hierarchy on several worker
// counts, the registry and progress rule, collisions of database names and damaged files.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "GdsFiles.h"
#include "GdsImportJob.h"
#include "ImportTestSupport.h"
#include "SegToolFixture.h"
#include "db/ZRDBUtils.h"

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
    EXPECT_EQ(r.shapesWritten, 6u);
    EXPECT_EQ(r.shapesRefused, 0u);
    EXPECT_TRUE(r.uncuttableLayers.empty());
    EXPECT_EQ(DbFiles(), std::vector<std::string>{"chipTOP"});
    EXPECT_EQ(Tables("chipTOP"), "Orig_Layer_1 Orig_Layer_2 Orig_Layer_3");
    // Areas below 1e-9 mm2 are lines: a 10 nm square is a polyline. 10 nm is 10000 pm exactly (rounded, not truncated to 9999).
    EXPECT_EQ(Rows("chipTOP", "Orig_Layer_1"),
              (std::vector<std::string>{"0 5000,5000", "1 0,0 10000,0 10000,0", "1 0,0 10000,10000 20000,20000"}));
    EXPECT_EQ(Rows("chipTOP", "Orig_Layer_3"), std::vector<std::string>{"1 0,0 10000,0 10000,10000 0,10000"});
    EXPECT_EQ(Rows("chipTOP", "Orig_Layer_2"),
              (std::vector<std::string>{"2 0,0 10000000,0 0,10000000 0,0",
                                        "2 100000,100000 150000,100000 150000,150000 100000,150000 100000,100000"}));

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

    // A database unit of 1 m: the square at 2e9 units lies beyond the range, the one beside the
    // origin imports, and the layer keeps only valid rows.
    Travine::GdsStructure c = Cell("C");
    c.Boundaries.push_back(Square(1, 0, 0, 1));
    c.Boundaries.push_back(Square(1, 2000000000, 0, 1));
    WriteGds("far.gds", {c}, 1.0);
    ImportResult r = Import("far.gds");
    EXPECT_EQ(r.shapesWritten, 1u);
    EXPECT_EQ(r.shapesRefused, 1u);
    EXPECT_EQ(r.shapesOutOfRange, 1u);
    EXPECT_EQ(Rows("farC", "Orig_Layer_1"), std::vector<std::string>{"2 0,0 1000000000000,0 1000000000000,1000000000000 "
                                                                     "0,1000000000000 0,0"});
}

// A holds a square and a rotated, moved, mirrored reference to B; B a triangle. Each is imported
// once, in its own coordinates, whatever the worker count.
TEST_F(GdsImportTest, HierarchyImportsEachCellOnceOnAnyWorkerCount) {
    Travine::GdsStructure a = Cell("A");
    a.Boundaries.push_back(Square(1, 0, 0, 1000));
    Travine::GdsSRef ref;
    ref.Name = "B";
    ref.Angle = 90;
    ref.Reflection = true;
    ref.X = 500;
    ref.Y = 700;
    a.SRefs.push_back(ref);
    Travine::GdsSRef missing;
    missing.Name = "nowhere";
    a.SRefs.push_back(missing);
    Travine::GdsStructure b = Cell("B");
    b.Boundaries.push_back(Boundary(1, 0, {0, 4000, 0}, {0, 0, 2000}));
    for (int i = 0; i < 200; ++i) b.Boundaries.push_back(Square(2, i * 20, 0, 10));
    WriteGds("h.gds", {a, b});

    const std::vector<std::string> aRows{"2 0,0 1000000,0 1000000,1000000 0,1000000 0,0"};
    const std::vector<std::string> bRows{"2 0,0 4000000,0 0,2000000 0,0"};
    for (size_t workers : {1u, 8u}) {
        for (int run = 0; run < 20; ++run) {
            ImportResult r = Import("h.gds", workers);
            ASSERT_EQ(r.readError, "");
            EXPECT_EQ(r.referencesSkipped, 1u);
            EXPECT_EQ(r.shapesWritten, 202u);
            ASSERT_EQ(Rows("hA", "Orig_Layer_1"), aRows) << workers << " workers, run " << run;
            ASSERT_EQ(Rows("hB", "Orig_Layer_1"), bRows) << workers << " workers, run " << run;
            ASSERT_EQ(Rows("hB", "Orig_Layer_2").size(), 200u);
        }
    }
    EXPECT_EQ(DbFiles(), (std::vector<std::string>{"hA", "hB"}));
}

struct Recorder : ProgressCallbackPercents {
    std::mutex m;
    std::vector<double> seen;
    void OnProgress(double p) override {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(p);
    }
};

TEST_F(GdsImportTest, ManyCellsFewWorkersAndCyclesFinish) {
    std::vector<Travine::GdsStructure> cells;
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
        Recorder rec;
        ImportResult r = Import("many.gds", workers, &rec);
        EXPECT_EQ(r.shapesWritten, 9u * 150u);
        EXPECT_EQ(DbFiles().size(), 9u);
        ASSERT_FALSE(rec.seen.empty());
        EXPECT_EQ(rec.seen.back(), 100.0);
        for (size_t i = 1; i + 1 < rec.seen.size(); ++i) EXPECT_GE(rec.seen[i] - rec.seen[i - 1], 0.01);
    }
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
    }
    EXPECT_EQ(rec.seen, (std::vector<double>{0.05, 0.07, 100.0, 100.0, 0.02}));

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
    // PATH and TEXT are left out, an AREF is followed at its first place only: all counted.
    c.Paths.push_back(Travine::GdsPath(1, 10, {0, 100}, {0, 0}));
    Travine::GdsText label;
    label.Text = "name";
    c.Texts.push_back(label);
    Travine::GdsARef array;
    array.Name = "S";
    array.Columns = 3;
    c.ARefs.push_back(array);
    Travine::GdsStructure s = Cell("S");
    s.Boundaries.push_back(Square(1, 0, 0, 10, 7));
    WriteGds("d.gds", {c, s});
    ImportResult r = Import("d.gds", 4);
    EXPECT_EQ(Rows("dC", "Orig_Layer_1").size(), 2u);
    EXPECT_EQ(r.uncuttableLayers, std::vector<std::string>{"dC/Orig_Layer_300"});
    EXPECT_EQ(r.datatypesMerged, 1u);  // datatype 5 of layer 1 in C; S has one datatype
    EXPECT_EQ(r.pathsDropped, 1u);
    EXPECT_EQ(r.textsDropped, 1u);
    EXPECT_EQ(r.arraysNotExpanded, 1u);

    Travine::GdsStructure again = Cell("C");
    again.Boundaries.push_back(Square(1, 7000, 7000, 1000));
    WriteGds("d.gds", {again});
    r = Import("d.gds", 4);
    EXPECT_TRUE(r.refusedSources.empty());
    EXPECT_EQ(Rows("dC", "Orig_Layer_1"), std::vector<std::string>{"2 7000000,7000000 8000000,7000000 8000000,8000000 7000000,8000000 7000000,7000000"});
    EXPECT_EQ(Rows("dC", "Orig_Layer_2").size(), 1u);  // not written again: kept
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

// Caps the size of files the process writes once the import reports 100 (after every shape was
// added, before the databases are written back), and lifts the cap when it goes.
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
        if (p < 100) return;
        rlimit capped = m_saved;
        capped.rlim_cur = m_bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }

private:
    rlim_t m_bytes;
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

TEST_F(GdsImportTest, AFailedFinalWriteIsReportedAndKeepsThePreviousTable) {
    Travine::GdsStructure small = Cell("C");
    small.Boundaries.push_back(Square(1, 0, 0, 10));
    WriteGds("w.gds", {small});
    ASSERT_TRUE(Import("w.gds").unsavedDatabases.empty());
    const auto before = Rows("wC", "Orig_Layer_1");
    const std::string file = travine::test::ReadFile(DbFile("wC"));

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
}

}  // namespace
