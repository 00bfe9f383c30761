// CIF import into layer databases: the statement forms and their picometres, the main program's
// export form, worker counts and progress, malformed statements, unreadable files, colliding
// database names and files that flatten beyond the memory there is.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "CifImportJob.h"
#include "DBIndexManager.h"
#include "GeosOracle.h"
#include "ImportTestSupport.h"
#include "SegToolFixture.h"
#include "db/ZRDBUtils.h"
#include "support/FullDisk.h"

namespace fs = std::filesystem;
using Rowset = std::vector<std::string>;

namespace {

struct Recorder : ProgressCallbackPercents {
    std::mutex m;
    std::vector<double> seen;
    void OnProgress(double p) override {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(p);
    }
};

class CifImportTest : public SegToolFixture {
protected:
    std::string Cif(const std::string& name) const { return (m_dir.path() / name).string(); }
    void WriteCif(const std::string& name, const std::string& text) {
        std::ofstream(Cif(name), std::ios::binary) << text;
    }
    ImportResult Import(const std::string& name, size_t workers = 2, ProgressCallbackPercents* p = nullptr) {
        return DBIndexManager::Instance().ImportCif(Cif(name), p, workers);
    }
    // Rows of a table, sorted: "<type> x,y x,y ..." in picometres.
    Rowset Rows(const std::string& db, const std::string& table) {
        if (!fs::exists(DbFile(db))) return {};
        ZRGeomSegShapes set(db, table);
        return importtest::SortedShapeRows(set);
    }
    std::vector<std::string> DbFiles() const { return importtest::LayerDatabaseStems(m_dir.path() / "db"); }
};

const char* const kBox = "2 950000,1900000 1050000,1900000 1050000,2100000 950000,2100000 950000,1900000";

TEST_F(CifImportTest, StatementFormsInPicometres) {
    struct Case {
        const char* text;
        const char* db;  // symbol number
        const char* table;
        Rowset rows;
    };
    const Case cases[] = {
        {"DS 1;\nL 3;\nB 10 20 100 200;\nDF;\n", "1", "Orig_Layer_3", {kBox}},
        {"DS 1;\nL 3;\nB 10,20,100,200;\nDF;\n", "1", "Orig_Layer_3", {kBox}},
        // Its length turned up: 20 along x, 10 along y.
        {"DS 1;\nL 3;\nB 10 20 100 200 0 1;\nDF;\n", "1", "Orig_Layer_3",
         {"2 900000,1950000 1100000,1950000 1100000,2050000 900000,2050000 900000,1950000"}},
        {"DS 1;\nL 3;\nB 10\n20 100\r\n200;DF;", "1", "Orig_Layer_3", {kBox}},      // across lines
        {"DS 1; (a (nested; B 1 1 0 0) note) L 3; B 10 20 100 200; DF; E", "1", "Orig_Layer_3", {kBox}},
        {"DS 4; P 0,0 10,0 10,10; DF;", "4", "Orig_Layer_0", {"2 0,0 100000,0 100000,100000 0,0"}},
        {"DS 1;\nW 0 0 0 100 0;\nDF;\n", "1", "Orig_Layer_0", {"1 0,0 1000000,0"}},  // a wire of no width
        {"DS 1; L 3; L CPG; B 10 20 100 200; DF;", "1", "Orig_Layer_0", {kBox}},
        {"DS 2; L 1; B 10 10 0 0; DF;", "2", "Orig_Layer_1", {"2 -50000,-50000 50000,-50000 50000,50000 -50000,50000 -50000,-50000"}},
        // A box keeps its width: 5 units stay 50000 pm.
        {"DS 1; B 5 5 0 0; DF;", "1", "Orig_Layer_0", {"2 -25000,-25000 25000,-25000 25000,25000 -25000,25000 -25000,-25000"}},
        // 2/40 of 10 nm: 500 pm per unit; corners after scaling.
        {"DS 1 2 40; B 3 3 1 1; DF;", "1", "Orig_Layer_0", {"2 -250,-250 1250,-250 1250,1250 -250,1250 -250,-250"}},
        {"DS 7 2 40; W 0 -3 0 3 0; DF;", "7", "Orig_Layer_0", {"1 -1500,0 1500,0"}},
        // Shapes outside a symbol go to CIF_TOP, at CIF's own unit.
        {"L 3; B 10 20 100 200; DS 1; L 5; B 1 1 0 0; DF;", "CIF_TOP", "Orig_Layer_3", {kBox}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string stem = "c" + std::to_string(n++) + "_";
        // Each file closed by CIF's end command (a second one after an E is not read).
        WriteCif(stem + ".cif", c.text + std::string("\nE\n"));
        ImportResult r = Import(stem + ".cif");
        EXPECT_EQ(r.readError, "") << c.text;
        EXPECT_EQ(r.shapesRefused, 0u) << c.text;
        EXPECT_EQ(r.shapesWritten, c.rows.size() + (std::string(c.db) == "CIF_TOP")) << c.text;
        EXPECT_EQ(Rows(stem + c.db, c.table), c.rows) << c.text;
    }
    EXPECT_EQ(DbFiles().size(), std::size(cases) + 1);  // the last file's symbol 1 beside its CIF_TOP
}

TEST_F(CifImportTest, MainProgramExportForm) {
    WriteCif("exp.cif",
             "DS 1 2 40;\n9 CELL;\nL CPG;\nB 200 100 1000,2000;\nP 0,0 400,0 400,400 0,400;\n"
             "B 2,2 -10,-10;\nDF;\nC 1;\nE\n");
    ImportResult r = Import("exp.cif");
    EXPECT_EQ(r.readError, "");
    // The symbol, and its call between symbols in CIF_TOP, as the main program keeps it.
    EXPECT_EQ(r.shapesWritten, 6u);
    const Rowset symbol{"2 -5500,-5500 -4500,-5500 -4500,-4500 -5500,-4500 -5500,-5500",
                        "2 0,0 200000,0 200000,200000 0,200000 0,0",
                        "2 450000,975000 550000,975000 550000,1025000 450000,1025000 450000,975000"};
    EXPECT_EQ(Rows("exp1", "Orig_Layer_0"), symbol);
    EXPECT_EQ(Rows("expCIF_TOP", "Orig_Layer_0"), symbol);
}

TEST_F(CifImportTest, WorkerCountsGiveTheSameRowsAndProgressRises) {
    std::ostringstream text;
    for (int s = 1; s <= 3; ++s) {
        text << "DS " << s << ";\n";
        for (int i = 0; i < 150; ++i)
            text << "L " << i % 4 << "; B 4 4 " << i * 10 << " " << s << "; P 0 0 " << i + 1 << " 0 0 " << i + 1
                 << "; W 1 0 0 " << i + 1 << " 0;\n";
        text << "DF;\n";
    }
    text << "E\n";
    WriteCif("one.cif", text.str());
    WriteCif("many.cif", text.str());
    Recorder rec1, rec8;
    ImportResult r1 = Import("one.cif", 1, &rec1);
    ImportResult r8 = Import("many.cif", 8, &rec8);
    EXPECT_EQ(r1.shapesWritten, 3u * 450u);
    EXPECT_EQ(r8.shapesWritten, r1.shapesWritten);
    for (int s = 1; s <= 3; ++s)
        for (int l = 0; l < 4; ++l) {
            const std::string t = ImportJob::TableName(l);
            EXPECT_EQ(Rows("one" + std::to_string(s), t), Rows("many" + std::to_string(s), t));
            EXPECT_EQ(Rows("one" + std::to_string(s), t).size(), 3u * (37 + (l < 2 ? 1 : 0)));
        }
    for (Recorder* rec : {&rec1, &rec8}) {
        ASSERT_GE(rec->seen.size(), 3u);
        EXPECT_EQ(rec->seen.front(), 0.05);
        EXPECT_EQ(rec->seen.back(), 100.0);
        for (double p : rec->seen) {
            EXPECT_GE(p, 0.05);
            EXPECT_LE(p, 100.0);
        }
    }
    // Each run reports in order, each value at least 0.01 above the last (the last task's
    // 100 may repeat before Run's own), however many workers report.
    for (Recorder* rec : {&rec1, &rec8})
        for (size_t i = 1; i + 1 < rec->seen.size(); ++i)
            EXPECT_GE(rec->seen[i] - rec->seen[i - 1], 0.01 - 1e-9) << (rec == &rec1 ? "1 worker" : "8 workers");

    // No shape: 0.05 then 100, nothing written.
    WriteCif("empty.cif", "(nothing) DS 1; DF; E");
    Recorder rec;
    ImportResult r = Import("empty.cif", 2, &rec);
    EXPECT_EQ(r.shapesWritten, 0u);
    EXPECT_EQ(rec.seen, (std::vector<double>{0.05, 100.0}));
    EXPECT_EQ(Rows("empty1", "Orig_Layer_0"), Rowset{});
}

// A statement the main program's reader cannot read refuses the file in its words, told by the
// statement's line: nothing is written.
TEST_F(CifImportTest, MalformedStatementsRefuseTheFile) {
    struct Case {
        const char* statement;
        const char* why;
    };
    const Case cases[] = {
        {"P 3 0 0 10 0 10 10;", "第3行：坐标个数为奇数"},  // a pair count before the pairs
        {"P 0 0 10;", "第3行：坐标个数为奇数"},
        {"B 10 20;", "第3行：缺少数值"},
        {"B 10 x 1 1;", "第3行：缺少数值"},  // letters between numbers are blanks
        {"B 10 20 1.5 1;", "第3行：缺少数值"},
        {"B -10 20 1 1;", "第3行：缺少数值"},  // a length has no sign
        {"B 10 20 1 1 0 1 7;", "第3行：命令格式错误"},
        {"W 4 0 0 100;", "第3行：坐标个数为奇数"},
        {"W 4;", "第3行：线宽或坐标无效"},
        {"P;", "第3行：多边形没有坐标"},
        {"L;", "第3行：层名为空"},
        {"C;", "第3行：缺少数值"},
        {"C 1 Q 5;", "第3行：调用变换无效"},
        {"C 1 MZ;", "第3行：调用变换无效"},
        {"C 1 T 5;", "第3行：缺少数值"},
        {"R 10 5;", "第3行：缺少数值"},
        {"R -10 0 0;", "第3行：命令格式错误"},  // no diameter, one number too many
        {"R 10 0 0 0;", "第3行：命令格式错误"},
        {"DF;\nDS 9 1 0;", "第4行：DS比例为0"},
        {"DF;\nDS 9 -2 40;", "第4行：DS比例为0"},
        {"DF;\nDS 8 2000000000 1;\nB 10 10 922337203 0;", "符号 8：数值超出范围（CenterPoint）"},
        // Read after E too, as the main program reads it.
        {"DF;\nE;\nB 1;", "第5行：缺少数值"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string stem = "m" + std::to_string(n++) + "_";
        WriteCif(stem + ".cif", std::string("DS 1;\nB 10 20 100 200;\n") + c.statement + "\nDF;\nE\n");
        ImportResult r = Import(stem + ".cif");
        EXPECT_EQ(r.readError, Cif(stem + ".cif") + " " + c.why) << c.statement;
        EXPECT_EQ(r.shapesWritten, 0u) << c.statement;
    }
    EXPECT_TRUE(DbFiles().empty());
}

// Statements read and then refused by the shape library are counted, the file's other shapes
// written.
TEST_F(CifImportTest, ShapesTheLibraryRefusesAreCounted) {
    const char* const statements[] = {
        "P 0 0 10 0 0 0;",  // no ring after closing: addPolygon fails
        "W 0 5 5;",         // a line of one point
    };
    int n = 0;
    for (const char* statement : statements) {
        const std::string stem = "s" + std::to_string(n++) + "_";
        WriteCif(stem + ".cif", std::string("DS 1; B 10 20 100 200; ") + statement + " DF; E");
        ImportResult r = Import(stem + ".cif");
        EXPECT_EQ(r.readError, "") << statement;
        EXPECT_EQ(r.shapesWritten, 1u) << statement;  // the good box
        EXPECT_EQ(r.shapesRefused, 1u) << statement;
        EXPECT_EQ(Rows(stem + "1", "Orig_Layer_0"), Rowset{kBox}) << statement;
    }
    int64_t v = 0;
    EXPECT_TRUE(CifToPicometres(-3, 2, 40, v));
    EXPECT_EQ(v, -1500);
    EXPECT_TRUE(CifToPicometres(1, 1, 3, v));
    EXPECT_EQ(v, 3333);
    EXPECT_FALSE(CifToPicometres(922337203685478, 1, 1, v));
    EXPECT_TRUE(CifToPicometres(922337203685477, 1, 1, v));
}

TEST_F(CifImportTest, WhatTheImportLeavesOutIsCounted) {
    // A named layer (its box goes to layer 0, the number no numbered layer has) and a user
    // extension inside the symbol; a box and a polygon after it, outside any symbol, in CIF_TOP.
    WriteCif("left.cif", "DS 1; L NA; B 10 10 0 0; L 2; B 10 10 20 20; 9 name; DF; B 4 4 0 0; P 0 0 1 0 1 1; E");
    ImportResult r = Import("left.cif");
    EXPECT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesWritten, 4u);
    EXPECT_EQ(r.statementsIgnored, 1u);
    EXPECT_EQ(r.namedLayers, std::vector<std::string>{"NA 导入为图层 0"});
    EXPECT_EQ(Rows("left1", "Orig_Layer_0").size(), 1u);
    EXPECT_EQ(Rows("leftCIF_TOP", "Orig_Layer_2").size(), 2u);
}

// A layer the file names keeps its name in the project: after the index is closed and opened
// again, and after a scan of the folder.
TEST_F(CifImportTest, LayerNamesStayInTheProject) {
    WriteCif("named.cif", "DS 1; L CPG; B 10 10 0 0; L L3D0; B 10 10 20 20; L CMF; B 10 10 40 40; DF; DS 2; L CMF; B 4 4 0 0; DF; E");
    const ImportResult r = Import("named.cif");
    ASSERT_EQ(r.readError, "");
    EXPECT_EQ(r.namedLayers, (std::vector<std::string>{"CPG 导入为图层 0", "CMF 导入为图层 1"}));
    DBIndexManager& index = DBIndexManager::Instance();
    index.ReopenForTesting();
    index.ScanDbFolder();
    std::vector<DBIndexEntry> rows;
    index.LoadAll(rows);
    std::map<std::string, std::map<int, std::string>> names;  // database: layer -> name
    for (const DBIndexEntry& e : rows) {
        if (e.baseName != "Orig") continue;
        std::vector<LayerDesc> layers;
        e.desc.GetLayerDescs(layers);
        for (const LayerDesc& l : layers) names[e.Name][l.layer] = l.layerName;
    }
    EXPECT_EQ(names["named1"], (std::map<int, std::string>{{0, "CPG"}, {1, "CMF"}, {3, ""}}));
    EXPECT_EQ(names["named2"], (std::map<int, std::string>{{1, "CMF"}}));
}

// CIF allows a command's numbers or name right after its letter.
TEST_F(CifImportTest, CommandsWithoutABlankBeforeTheirNumbers) {
    const std::string spaced = "DS 1 2 40; L 2; B 10 10 20 20; P 0 0 10 0 10 10; W 2 0 0 8 0; L CPG; B 4 4 0 0; DF; E";
    const std::string tight = "DS1 2 40; L2; B10 10 20 20; P0 0 10 0 10 10; W2 0 0 8 0; LCPG; B4 4 0 0; DF; E";
    WriteCif("spaced.cif", spaced);
    WriteCif("tight.cif", tight);
    ImportResult a = Import("spaced.cif");
    ImportResult b = Import("tight.cif");
    EXPECT_EQ(b.readError, "");
    EXPECT_EQ(b.shapesWritten, 4u);
    EXPECT_EQ(b.statementsIgnored, 0u);
    EXPECT_EQ(b.namedLayers, std::vector<std::string>{"CPG 导入为图层 0"});
    for (const char* table : {"Orig_Layer_0", "Orig_Layer_2"})
        EXPECT_EQ(Rows("tight1", table), Rows("spaced1", table)) << table;
    EXPECT_EQ(Rows("tight1", "Orig_Layer_2").size(), 3u);
}

// Random bytes, or text without a CIF statement, is no CIF file: said, and nothing written.
TEST_F(CifImportTest, AFileThatIsNoCifIsSaidToBeNone) {
    std::string noise(4096, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::pair<const char*, std::string> cases[] = {
        {"noise.cif", noise},
        {"prose.cif", "Dear reader; this is a letter; nothing here draws."},
        {"nul.cif", std::string("DS 1; B 10 10 0 0;\0 DF; E", 26)},
    };
    for (const auto& [name, content] : cases) {
        WriteCif(name, content);
        ImportResult r = Import(name);
        EXPECT_NE(r.readError.find("不是 CIF 文件"), std::string::npos) << name << ": " << r.readError;
        EXPECT_EQ(r.shapesWritten, 0u) << name;
        EXPECT_EQ(r.statementsIgnored, 0u) << name;
    }
    EXPECT_TRUE(DbFiles().empty());
}

TEST_F(CifImportTest, UnreadableFilesWriteNothing) {
    testing::internal::CaptureStderr();
    ImportResult r = Import("absent.cif");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open CIF file\n");
    EXPECT_NE(r.readError, "");
    fs::create_directories(Cif("folder.cif"));
    testing::internal::CaptureStderr();
    r = Import("folder.cif");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(r.readError, "");

    // A statement without ";" past the cap ends the read; the box before it is not written.
    {
        std::ofstream out(Cif("long.cif"), std::ios::binary);
        out << "DS 1; B 10 20 100 200; P";
        const std::string chunk(1 << 20, ' ');
        for (size_t i = 0; i <= kMaxStatementBytes / chunk.size(); ++i) out << chunk;
    }
    Recorder rec;
    r = Import("long.cif", 2, &rec);
    EXPECT_NE(r.readError.find("without"), std::string::npos);
    EXPECT_EQ(r.shapesWritten, 0u);
    EXPECT_TRUE(DbFiles().empty());
}

TEST_F(CifImportTest, CollidingNamesAreRefused) {
    WriteCif("a.cif", "DS 12; B 10 20 100 200; DF; E");
    WriteCif("a1.cif", "DS 2; B 4 4 0 0; DF; E");
    EXPECT_EQ(Import("a.cif").shapesWritten, 1u);
    ImportResult r = Import("a1.cif");
    EXPECT_EQ(r.shapesWritten, 0u);
    EXPECT_EQ(r.shapesRefused, 1u);
    ASSERT_EQ(r.refusedSources.size(), 1u);
    EXPECT_EQ(Rows("a12", "Orig_Layer_0"), Rowset{kBox});
    // Importing the same file again refills its own database.
    EXPECT_EQ(Import("a.cif").shapesWritten, 1u);
    EXPECT_EQ(Rows("a12", "Orig_Layer_0"), Rowset{kBox});

    // A database that cannot be opened (a folder in its place): its shapes are refused and
    // counted, the other symbols are written.
    fs::create_directories(DbFile("b3"));
    WriteCif("b.cif", "DS 3; B 4 4 0 0; P 0 0 1 0 1 1; DF; DS 4; B 10 20 100 200; DF; E");
    r = Import("b.cif");
    EXPECT_EQ(r.shapesWritten, 1u);
    EXPECT_EQ(r.shapesRefused, 2u);
    ASSERT_EQ(r.refusedSources.size(), 1u);
    EXPECT_NE(r.refusedSources[0].find("cannot be opened"), std::string::npos);
    EXPECT_EQ(Rows("b4", "Orig_Layer_0"), Rowset{kBox});
}

// Union area of a layer table's polygons, in nm^2.
double LayerArea(const std::string& db, const std::string& table) {
    ZRGeomSegShapes set(db, table);
    std::vector<std::string> wkts;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ZRPath64 pts;
        s->GetPoints(pts);
        if (s->GetType() != ZRShapePolygon || pts.size() < 4) continue;
        std::string wkt = "POLYGON((";
        for (size_t i = 0; i < pts.size(); ++i)
            wkt += (i ? ", " : "") + std::to_string(pts[i].x) + " " + std::to_string(pts[i].y);
        wkts.push_back(wkt + "))");
    }
    return geos_oracle::Area(geos_oracle::UnionAll(wkts)) / 1e6;
}

// Calls place the symbols they name with their transformations, into every symbol that calls
// them, however deep; wires cover the area of their width with round ends. The areas per symbol
// and layer are KLayout 0.28.5's of the same file flattened (its CIF reader with round wire ends,
// cif_wire_mode 2), in nm^2; its round ends are polygons of its own, so the wires' layer is
// compared within a percent.
TEST_F(CifImportTest, CallsAndWiresCoverWhatKLayoutFlattens) {
    WriteCif("h.cif",
             "DS 1 1 1;\nL 1;\nB 100 50 50 25;\nP 0 100 40 100 0 140;\nL 2;\nW 5 0 200 100 200;\nDF;\n"
             "DS 2 1 1;\nL 1;\nB 20 20 10 10;\nC 1 T 1000 0;\nC 1 MX T 0 1000;\nC 1 R 0 1 T 500 500;\nL 2;\n"
             "B 10 10 300 300;\nDF;\n"
             "DS 3 1 1;\nC 2;\nC 2 T 2000 2000 MY;\nC 1 R -1 0;\nDF;\nE\n");
    ImportResult r = Import("h.cif");
    EXPECT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesRefused, 0u);
    EXPECT_EQ(r.statementsIgnored, 0u);
    struct Expected {
        const char* symbol;
        int layer;
        double area;
    };
    for (const Expected& e : {Expected{"1", 1, 580000}, Expected{"1", 2, 51950}, Expected{"2", 1, 1780000},
                              Expected{"2", 2, 165850}, Expected{"3", 1, 4140000}, Expected{"3", 2, 383650}}) {
        const double area = LayerArea(std::string("h") + e.symbol, "Orig_Layer_" + std::to_string(e.layer));
        EXPECT_NEAR(area, e.area, e.layer == 1 ? 1.0 : e.area * 0.01) << "symbol " << e.symbol << " layer " << e.layer;
    }
    // A straight wire 5 wide and 100 long: 500 + pi x 2.5^2 square units of 10 nm, its round
    // ends within the outline's tolerance.
    WriteCif("w.cif", "DS 1; L 4; W 5 0 0 100 0; DF; E");
    ASSERT_EQ(Import("w.cif").shapesWritten, 1u);
    EXPECT_NEAR(LayerArea("w1", "Orig_Layer_4"), (500 + 3.14159265358979 * 2.5 * 2.5) * 100, 0.002 * 519.6 * 100);
}

// KLayout's CIF writer says each wire's ends by "98 <type>" before it (0 flush, 1 round, other
// numbers half the width past the ends; round again at the next DS or DF). wire_ends.cif is its
// own (kernel/files fixtures, make_wire_ends.py): each wire of its top symbol, flattened, has the
// area and extent KLayout draws. Read round, the flush wire covered 4.9 % more and the square ones
// 2.3 % less.
TEST_F(CifImportTest, WireEndsFollowKLayoutsExtension) {
    fs::copy_file(std::string(KLAYOUT_FIXTURES) + "/wire_ends.cif", Cif("ends.cif"));
    const ImportResult r = Import("ends.cif");
    ASSERT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesRefused, 0u);
    struct Wire {
        double area;  // nm^2
        importtest::Extent extent;
        double tolerance;  // of the area: KLayout's round ends are polygons of its own
    };
    // The layers have names, each a table of its own; the wires of all of them by their left
    // edges. Round ends reach their extent within a nanometre.
    const std::vector<Wire> expected = {
        {37090390, {-1500, -11500, 11500, -8500}, 37090390 * 1e-3},  // round, of the second symbol
        {22800000, {10000, 0, 14600, 15600}, 1.0},                 // flush
        {10240000, {17600, -400, 24400, 6400}, 1.0},               // square
        {34000000, {27000, -1000, 29000, 16000}, 1.0},             // square
        {28788010, {31500, -500, 40500, 20500}, 28788010 * 1e-3},    // round
    };
    std::vector<Wire> got;
    ASSERT_EQ(r.shapesPerLayer.count("ends3"), 1u);
    for (const auto& [layer, rows] : r.shapesPerLayer.at("ends3")) {
    ZRGeomSegShapes set("ends3", "Orig_Layer_" + std::to_string(layer));
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ZRPath64 pts;
        s->GetPoints(pts);
        Wire w{0, {}, 0};
        for (size_t i = 0; i < pts.size(); ++i) {
            const ZRPoint64& a = pts[i];
            const ZRPoint64& b = pts[(i + 1) % pts.size()];
            w.area += (double(a.x) * double(b.y) - double(b.x) * double(a.y)) / 2e6;
            w.extent.Add(a);
        }
        w.area = std::fabs(w.area);
        got.push_back(w);
    }
    }
    std::sort(got.begin(), got.end(), [](const Wire& a, const Wire& b) { return a.extent.left < b.extent.left; });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].area, expected[i].area, expected[i].tolerance);
        EXPECT_NEAR(got[i].extent.left, expected[i].extent.left, 1.0);
        EXPECT_NEAR(got[i].extent.bottom, expected[i].extent.bottom, 1.0);
        EXPECT_NEAR(got[i].extent.right, expected[i].extent.right, 1.0);
        EXPECT_NEAR(got[i].extent.top, expected[i].extent.top, 1.0);
    }

    // The ends hold across layers to the end of the symbol; the next symbol's wires are round; a
    // 98 without a number changes nothing. A wire 200 wide and 1000 long: 200000 flush, 240000
    // square, 200000 + pi 10^4 round, in square units of 10 nm.
    WriteCif("t.cif", "DS 1; L 1; 98 0; W 200 0 0 1000 0; L 2; W 200 0 500 1000 500; 98 2; L 3; "
                      "W 200 0 1000 1000 1000; 98 1; L 4; W 200 0 1500 1000 1500; 98 7; L 5; W 200 0 2000 1000 2000; "
                      "98; L 6; W 200 0 2500 1000 2500; 98 x; L 7; W 200 0 3000 1000 3000; DF; "
                      "DS 2; L 8; W 200 0 0 1000 0; DF; E");
    ASSERT_EQ(Import("t.cif").readError, "");
    const double round = 200000 + 3.14159265358979 * 100 * 100;
    const std::vector<std::pair<const char*, double>> areas = {{"1 1", 200000}, {"1 2", 200000}, {"1 3", 240000},
                                                               {"1 4", round},  {"1 5", 240000}, {"1 6", 240000},
                                                               {"1 7", 240000}, {"2 8", round}};
    for (const auto& [at, area] : areas) {
        const std::string symbol(at, 1), layer(at + 2);
        EXPECT_NEAR(LayerArea("t" + symbol, "Orig_Layer_" + layer), area * 100, area * 100 * 1e-3)
            << "symbol " << symbol << " layer " << layer;
    }
}

// A round flash ("R diameter x y") is a disc, placed by the calls like any shape: KLayout 0.28.5
// reads this file into three discs of 7092522 nm^2 merged (its own polygons, a third of a percent
// outside the circles), extent (-6000, -20500) to (16000, 6000) nm. The flashes were left out.
TEST_F(CifImportTest, RoundFlashesAreDiscs) {
    WriteCif("r.cif", "DS 1 1 1;\nL 1;\nR 200 500 500;\nDF;\nDS 2 1 1;\nL 1;\nC 1 T 1000 0;\nC 1 MX;\nR 100 0 -2000;\n"
                      "DF;\nC 2;\nE\n");
    const ImportResult r = Import("r.cif");
    ASSERT_EQ(r.readError, "");
    EXPECT_EQ(r.shapesWritten, 7u);  // the call after the last DF places symbol 2 in CIF_TOP
    EXPECT_EQ(r.statementsIgnored, 0u);
    const double pi = 3.14159265358979;
    EXPECT_NEAR(LayerArea("r1", "Orig_Layer_1"), pi * 1e6, pi * 1e6 * 2e-3);
    EXPECT_NEAR(LayerArea("r2", "Orig_Layer_1"), pi * 2.25e6, pi * 2.25e6 * 2e-3);
    const importtest::Extent extent = importtest::TableExtent("r2", "Orig_Layer_1");
    EXPECT_NEAR(extent.left, -6000, 2.0);
    EXPECT_NEAR(extent.bottom, -20500, 2.0);
    EXPECT_NEAR(extent.right, 16000, 2.0);
    EXPECT_NEAR(extent.top, 6000, 2.0);
}

// Bytes this process maps now (VmSize).
uint64_t AddressSpaceBytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t pages = 0;
    in >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Symbols 1 .. levels, each calling the next twice, the last holding a box or nothing: the first
// symbol places 2^(levels - 1) copies of the last. Symbol 999 holds a box of its own.
std::string NestedCalls(int levels, bool box) {
    std::string text;
    for (int i = 1; i < levels; ++i) {
        const std::string next = std::to_string(i + 1);
        text += "DS" + std::to_string(i) + ";C " + next + ";C " + next + " T 9 0;DF;\n";
    }
    return text + "DS" + std::to_string(levels) + ";" + (box ? "B 4 4 0 0;" : "") + "DF;\nDS999;B 4 4 0 0;DF;E\n";
}

// A file of a few hundred bytes whose calls place more copies than the memory there is can hold
// is refused while they are counted, with what it needs and what there is, and nothing is
// written: 40 levels of two calls place 2^39 boxes in the first symbol, or as many copies of a
// symbol without shapes. Each import runs in a child process whose address space may grow 1 GB
// beyond what it maps: an import that keeps what it counts fails here instead of filling the
// machine. The same calls 10 levels deep import.
TEST_F(CifImportTest, CallsThatPlaceMoreThanFitsAreRefusedBeforeAnythingIsWritten) {
    const std::string db = (m_dir.path() / "db").string();
    for (const bool box : {true, false}) {
        const std::string text = NestedCalls(40, box);
        SCOPED_TRACE(box ? "boxes at the bottom" : "no shape at the bottom");
        EXPECT_LT(text.size(), 1000u);
        const std::string name = box ? "boxes.cif" : "empty.cif";
        WriteCif(name, text);
        const std::vector<std::string> before = importtest::LayerDatabaseStems(db);
        const fs::path told = m_dir.path() / "told.txt";
        const travine::test::ChildOutcome run = travine::test::RunWithFileSizeLimit(
            [&] {
                const rlimit limit{AddressSpaceBytes() + (uint64_t(1) << 30), RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
                const ImportResult r = Import(name);
                std::ofstream(told) << r.readError << "\n" << r.shapesWritten;
                return true;
            },
            travine::test::kNoFileSizeLimit, 60000);
        EXPECT_EQ(run.kind, travine::test::ChildOutcome::Succeeded) << run.detail;
        if (run.kind != travine::test::ChildOutcome::Succeeded) continue;
        std::ifstream in(told);
        std::string readError;
        uint64_t written = 1;
        std::getline(in, readError);
        in >> written;
        EXPECT_EQ(readError.rfind("导入需要约 ", 0), 0u) << readError;
        EXPECT_NE(readError.find(" GB 内存和 "), std::string::npos) << readError;
        EXPECT_NE(readError.find("，未导入"), std::string::npos) << readError;
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(importtest::LayerDatabaseStems(db), before);
        for (const auto& e : fs::directory_iterator(db))
            EXPECT_EQ(e.path().filename().string().find(".saving-"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(DbFiles().empty());

    for (const bool box : {true, false}) {
        const std::string name = box ? "small.cif" : "smallempty.cif";
        WriteCif(name, NestedCalls(10, box));
        const ImportResult r = Import(name);
        EXPECT_EQ(r.readError, "") << name;
        // Each symbol holds the boxes of every copy below it, and symbol 999 its own.
        EXPECT_EQ(r.shapesWritten, box ? 1u + 1023u : 1u) << name;
        const std::string stem = fs::path(name).stem().string();
        EXPECT_EQ(Rows(stem + "1", "Orig_Layer_0").size(), box ? 512u : 0u) << name;
        EXPECT_EQ(Rows(stem + "999", "Orig_Layer_0").size(), 1u) << name;
    }
}

}  // namespace
