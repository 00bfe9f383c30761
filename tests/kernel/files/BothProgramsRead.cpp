// The main program's layout readers and ZRGeomSeg's imports take one table of small files each:
// both accept or both refuse a file, a refusal names the same place and reason, and what they
// accept flattens to the same area, KLayout 0.28.5's (its figures written into the table; KLayout
// is not needed to run the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DBIndexManager.h"
#include "GdsTestBuilder.h"
#include "ImportTestFlatten.h"
#include "SegToolFixture.h"
#include "files/CIFDataFile.h"
#include "files/GDSDataFile.h"

using namespace Travine;
using gdstest::GdsBuilder;

namespace {

// What one program made of a file: refused (with why), or the merged area of one cell's
// flattened layers, summed over its layers, in square nanometres.
struct Verdict {
    bool ok = false;
    std::string failure;
    double area = 0;
    double left = INFINITY, bottom = INFINITY, right = -INFINITY, top = -INFINITY;  // nm, of what was read

    void Cover(const ClipperLib::Paths& paths)
    {
        for (const auto& path : paths)
            for (const auto& p : path) {
                left = std::min(left, p.X / importtest::kClip), right = std::max(right, p.X / importtest::kClip);
                bottom = std::min(bottom, p.Y / importtest::kClip), top = std::max(top, p.Y / importtest::kClip);
            }
    }
};

std::map<uint32_t, const STRUCT_CELL*> ByHandle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : cells)
        byHandle[cell->Handle] = cell.get();
    return byHandle;
}

// The cell's layers flattened, wires outlined as the conversion outlines them: their area and
// extents into v.
void Flat(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, const std::string& cellName, Verdict& v)
{
    for (const auto& cell : cells) {
        if (cell->CellName != cellName)
            continue;
        importtest::FlatShapes flat;
        importtest::Flatten(*cell, ByHandle(cells), [](const STRUCT_ENTITY& e) { return std::to_string(e.LayerID); },
                            importtest::Wires::Outlines, flat);
        v.area = 0;
        for (const auto& [layer, paths] : flat.polygons) {
            v.area += importtest::MergedArea(paths);
            v.Cover(paths);
        }
        return;
    }
    v.area = -1;  // no such cell
}

// The main program's reader of either format (CCIFDataFile, CGDSDataFile) on one file.
template <class Reader, bool (Reader::*Open)(const std::string&)>
Verdict MainProgram(const std::string& path, const std::string& cell)
{
    Reader reader;
    EXPECT_TRUE(reader.Init());
    Verdict v;
    v.ok = (reader.*Open)(path);
    v.failure = reader.GetFailure();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    if (v.ok)
        reader.GetCellList(cells);
    reader.ClearCache();
    reader.UnInit();
    if (v.ok)
        Flat(cells, cell, v);
    return v;
}

class BothProgramsRead : public SegToolFixture {
protected:
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = (m_dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The area of one database's layer tables, polygons merged per table (picometres squared
    // become square nanometres: Clipper's unit here is the picometre), and their extents, into v.
    void DatabaseArea(const ::ImportResult& r, const std::string& db, Verdict& v)
    {
        const auto found = r.shapesPerLayer.find(db);
        if (found == r.shapesPerLayer.end()) {
            v.area = -1;
            return;
        }
        double area = 0;
        for (const auto& [layer, rows] : found->second) {
            ZRGeomSegShapes set(db, "Orig_Layer_" + std::to_string(layer));
            ClipperLib::Paths paths;
            for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
                if (s->GetType() != ZRShapePolygon)
                    continue;
                ZRPath64 points;
                s->GetPoints(points);
                ClipperLib::Path path;
                for (const auto& p : points)
                    path.emplace_back(p.x, p.y);
                paths.push_back(std::move(path));
            }
            area += importtest::MergedArea(paths);
            v.Cover(paths);
        }
        v.area = area;
    }

    Verdict ToolImport(const ::ImportResult& r, const std::string& db)
    {
        Verdict v;
        v.ok = r.readError.empty() && r.shapesRefused == 0;
        v.failure = r.readError;
        if (v.ok)
            DatabaseArea(r, db, v);
        return v;
    }

    // Both verdicts against the expected one: the tool's reason is the main program's, after
    // the file's path.
    void ExpectAlike(const Verdict& ours, const Verdict& tool, bool ok, double area, const std::string& failure)
    {
        EXPECT_EQ(ours.ok, ok) << ours.failure;
        EXPECT_EQ(tool.ok, ok) << tool.failure;
        if (!ok && failure.empty())
            return;  // refused for reasons each program words its own way
        if (!ok) {
            EXPECT_EQ(ours.failure, failure);
            const bool toolNamesIt = tool.failure.size() >= failure.size() &&
                                     tool.failure.compare(tool.failure.size() - failure.size(), failure.size(), failure) == 0;
            EXPECT_TRUE(toolNamesIt) << tool.failure;
            return;
        }
        // Round wire ends are chords on both sides: within 0.1 %.
        EXPECT_NEAR(ours.area, area, std::max(1.0, area * 1e-3));
        EXPECT_NEAR(tool.area, area, std::max(1.0, area * 1e-3));
    }
};

struct FileCase {
    const char* name;
    std::string text;
    bool ok;
    double area;          // KLayout's, of symbol 1 (cell) flattened, nm^2
    const char* failure;  // the main program's reason when refused
};

}  // namespace

// KLayout reads each file with cif_wire_mode 2 and 1 nm per database unit; one CIF unit is 10 nm
// (no DS scale), so a "B 100 100" box is 1 um^2.
TEST_F(BothProgramsRead, CifFilesAlike)
{
    const std::string tail = "DF;\nC 1;\nE\n";
    const FileCase cases[] = {
        {"a box commented out with its ';'", "DS 1;\nL 1;\n(B 100 100 500 50;)\nB 100 100 900 50;\nB 100 100 1200 50;\n" + tail,
         true, 2e6, nullptr},
        {"a comment holding a ';' before a command", "DS 1;\nL 1;\n(disabled; B 100 100 500 50;)\nB 100 100 900 50;\n" + tail,
         true, 1e6, nullptr},
        {"a dated comment ended by ';'", "(Date: 2024; Rev 3);\nDS 1;\nL 1;\nB 100 100 900 50;\n" + tail, true, 1e6, nullptr},
        {"nested comments", "DS 1;\nL 1;\n(a (b;) c; (d)) B 100 100 900 50;\n" + tail, true, 1e6, nullptr},
        {"a label holding a '('", "DS 1;\nL 1;\n94 a(b 10 20;\nB 100 100 900 50;\n" + tail, true, 1e6, nullptr},
        {"a comment never closed", "DS 1;\nL 1;\nB 100 100 900 50;\n(unclosed B 100 100 500 50;\nB 100 100 1200 50;\n" + tail,
         false, 0, "第4行：注释没有结束"},
        // Seven calls as CIF writes them, KLayout's layer names: 700 um^2 on layer 1, 0.01 on 2 and 3.
        {"calls and layers as CIF writes them",
         "DS 2;\nL L1D0;\nB 100 100 50 50;\nDF;\nDS 1;\nC 2 T 0 0;\nC 2 M X T 1000 0;\nC 2 M  Y T 2000 0;\nC2T3000,0;\n"
         "C 2 MX T 4000 0;\nC 2 R 0 1 T 5000 0;\nC 2 T 6000,0;\nL L2D0;\nB 10 10 0 2000;\nL3D0;\nB 10 10 0 3000;\n" + tail,
         true, 7020000, nullptr},
        {"a box 1 m away", "DS 1;\nL 1;\nB 100 100 100000000 50;\n" + tail, true, 1e6, nullptr},
        {"a symbol number given twice", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nDS 1;\nB 100 100 50 50;\n" + tail, false, 0,
         "符号编号重复：1"},
        {"a definition without DF", "DS 1;\nL 1;\nB 100 100 50 50;\nDS 2;\nDF;\nE\n", false, 0, "符号 1 缺少DF"},
        {"a file without E", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\n", false, 0, "文件缺少结束命令E"},
        {"a file cut in a command", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nB 10 1", false, 0, "第5行：文件在命令中途结束"},
        {"a number beyond 32 bits", "DS 1;\nL 1;\n\nB 100 100 99999999999 50;\n" + tail, false, 0, "第4行：数值超出范围"},
        {"a box beyond the layout", "DS 1;\nL 1;\nB 100 100 300000000 50;\n" + tail, false, 0,
         "符号 1：数值超出范围（CenterPoint）"},
        {"a call beyond the layout", "DS 2;\nDF;\nDS 1;\nC 2 T 0 -300000000;\n" + tail, false, 0,
         "符号 1：数值超出范围（DesPoint）"},
        {"a box between symbols beyond the layout", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nB 10 10 300000000 0;\nE\n", false,
         0, "符号之外：数值超出范围（CenterPoint）"},
        {"a closing call beyond the layout", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nC 1 T 300000000 0;\nE\n", false, 0,
         "符号之外：数值超出范围（DesPoint）"},
        // What KLayout reads, warning of what it passes over.
        {"user extensions, labels, DD and an unknown command",
         "DS 1;\nL 1;\n94 lbl 10 20;\n95 \"a;\" 1 2 3 4;\nDD 7;\nX 1 2;\nB 100 100 50 50;\n" + tail, true, 1e6, nullptr},
        {"a wire of width 0 and letters between numbers", "DS 1;\nL 1;\nW 0 0 0 100 0;\nB 100 Z 100 50 50;\n" + tail, true,
         1e6, nullptr},
        {"a box with a direction", "DS 1;\nL 1;\nB 100 100 50 50 1 1;\n" + tail, true, 999698, nullptr},
        // Statements neither program can read, told by their line.
        {"odd coordinates", "DS 1;\nL 1;\nP 0 0 100 0 100;\n" + tail, false, 0, "第3行：坐标个数为奇数"},
        {"a pair count before the pairs", "DS 1;\nL 1;\nP 3 0 0 100 0 100 100;\n" + tail, false, 0, "第3行：坐标个数为奇数"},
        {"a box missing a number", "DS 1;\nL 1;\n\n  B 100 100 50;\n" + tail, false, 0, "第4行：缺少数值"},
        {"a box of negative size", "DS 1;\nL 1;\nB -100 100 50 50;\n" + tail, false, 0, "第3行：缺少数值"},
        {"a box with a number too many", "DS 1;\nL 1;\nB 100 100 50 50 1 1 1;\n" + tail, false, 0, "第3行：命令格式错误"},
        {"a comment inside a command", "DS 1;\nL 1;\nB 100 (c) 100 50 50;\n" + tail, false, 0, "第3行：命令格式错误"},
        {"a polygon without points", "DS 1;\nL 1;\nP;\n" + tail, false, 0, "第3行：多边形没有坐标"},
        {"a wire without points", "DS 1;\nL 1;\nW 10;\n" + tail, false, 0, "第3行：线宽或坐标无效"},
        {"a layer without a name", "DS 1;\nL ;\nB 100 100 50 50;\n" + tail, false, 0, "第2行：层名为空"},
        {"a DS scale of 0", "DS 1 0 1;\nL 1;\nB 100 100 50 50;\n" + tail, false, 0, "第1行：DS比例为0"},
        {"a call step unknown", "DS 2;\nDF;\nDS 1;\nC 2 Q 5;\n" + tail, false, 0, "第4行：调用变换无效"},
        {"a mirror of no axis", "DS 2;\nDF;\nDS 1;\nC 2 M Z;\n" + tail, false, 0, "第4行：调用变换无效"},
        {"a call without its symbol", "DS 2;\nDF;\nDS 1;\nC;\n" + tail, false, 0, "第4行：缺少数值"},
        {"a bad statement inside a definition left open", "DS 1;\nL 1;\nB 100 100 50 50;\nDS 2;\nB 1;\nDF;\nE\n", false, 0,
         "第5行：缺少数值"},
        // An E's text runs to its ';'.
        {"text after E", "DS 1;\nL 1;\nB 100 100 50 50;\n" + tail + "B 1;\n", true, 1e6, nullptr},
        {"a bad statement after E;", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nE;\nB 1;\n", false, 0, "第6行：缺少数值"},
        // References: one verdict, in the main program's words.
        {"a call of a symbol never defined", "DS 1;\nL 1;\nB 100 100 50 50;\nC 7;\n" + tail, false, 0, "引用的单元不存在：7"},
        {"a call between symbols of a symbol never defined", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nC 9;\nE\n", false, 0,
         "引用的单元不存在：9"},
        {"a symbol calling itself", "DS 1;\nL 1;\nB 100 100 50 50;\nC 1 T 500 0;\n" + tail, false, 0, "单元引用成环：1 → 1"},
        {"two symbols calling each other", "DS 2;\nL 1;\nB 10 10 0 0;\nC 1;\nDF;\nDS 1;\nL 1;\nB 100 100 50 50;\nC 2;\n" + tail,
         false, 0, "单元引用成环：2 → 1"},
        {"a symbol defined after its call", "DS 1;\nL 1;\nB 100 100 50 50;\nC 3 T 0 0;\nDF;\nDS 3;\nL 1;\nB 100 100 50 250;\nDF;\nC 1;\nE\n",
         true, 2e6, nullptr},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "c" + std::to_string(n++) + "_";
        const std::string path = Write(stem + ".cif", c.text);
        const Verdict ours = MainProgram<CCIFDataFile, &CCIFDataFile::OpenCIFFile>(path, "1");
        const Verdict tool = ToolImport(DBIndexManager::Instance().ImportCif(path, nullptr, 2), stem + "1");
        ExpectAlike(ours, tool, c.ok, c.area, c.failure ? c.failure : "");
    }
    // A box 2 x 1 um at (5, 3) um, its length turned along its direction: KLayout's extents
    // (corners on its 1 nm grid, so within a nanometre) and area.
    struct Directed {
        const char* direction;
        double left, bottom, right, top, area;
    };
    const Directed directed[] = {
        {"1 1", 3939, 1939, 6061, 4061, 2000810}, {"0 1", 4500, 2000, 5500, 4000, 2e6},
        {"-1 0", 4000, 2500, 6000, 3500, 2e6},    {"3 4", 4000, 1900, 6000, 4100, 2e6},
        {"-3 -4", 4000, 1900, 6000, 4100, 2e6},   {"0 -2", 4500, 2000, 5500, 4000, 2e6},
        {"0 0", 4000, 2500, 6000, 3500, 2e6},
    };
    for (const Directed& d : directed) {
        SCOPED_TRACE(std::string("a box turned along ") + d.direction);
        const std::string stem = "c" + std::to_string(n++) + "_";
        const std::string path = Write(stem + ".cif", std::string("DS 1;\nL 1;\nB 200 100 500 300 ") + d.direction + ";\n" + tail);
        const Verdict ours = MainProgram<CCIFDataFile, &CCIFDataFile::OpenCIFFile>(path, "1");
        const Verdict tool = ToolImport(DBIndexManager::Instance().ImportCif(path, nullptr, 2), stem + "1");
        ExpectAlike(ours, tool, true, d.area, "");
        for (const Verdict* v : {&ours, &tool}) {
            EXPECT_NEAR(v->left, d.left, 1);
            EXPECT_NEAR(v->bottom, d.bottom, 1);
            EXPECT_NEAR(v->right, d.right, 1);
            EXPECT_NEAR(v->top, d.top, 1);
        }
    }
    // What a file draws and calls between its symbols: the cell CIF_TOP in both, as KLayout reads
    // it (a box of its own and the symbol placed once: 2 um^2).
    const std::string stem = "c" + std::to_string(n++) + "_";
    const std::string path = Write(stem + ".cif", "DS 1;\nL 1;\nB 100 100 50 50;\nDF;\nL 1;\nB 100 100 500 50;\nC 1 T 1000 0;\nE\n");
    const Verdict ours = MainProgram<CCIFDataFile, &CCIFDataFile::OpenCIFFile>(path, "CIF_TOP");
    const Verdict tool = ToolImport(DBIndexManager::Instance().ImportCif(path, nullptr, 2), stem + "CIF_TOP");
    ExpectAlike(ours, tool, true, 2e6, "");
}

namespace {

const std::vector<int32_t> kBox = {0, 0, 1000, 0, 1000, 1000, 0, 1000, 0, 0};

GdsBuilder& Props(GdsBuilder& b) { return b.Rec(0x2B02, GdsBuilder::I16({1})).Rec(0x2C06, GdsBuilder::Str("cell prop")); }

std::string WithRefLibs(int bytes)
{
    GdsBuilder b;
    b.Rec(0x0002, GdsBuilder::I16({600})).Rec(0x0102, GdsBuilder::I16({124, 5, 31, 12, 34, 56, 124, 5, 31, 12, 34, 56}));
    b.Rec(0x1F06, std::string(static_cast<size_t>(bytes), '\0')).Rec(0x0206, GdsBuilder::Str("LIB"));
    b.Rec(0x0305, GdsBuilder::Real(1e-3) + GdsBuilder::Real(1e-9));
    return b.Struct("TOP").Boundary(1, kBox).EndStr().EndLib().bytes;
}

std::string PathOfWidth(const char* width)
{
    GdsBuilder b;
    b.Head().Struct("TOP").Rec(0x0900).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x0E02, GdsBuilder::I16({0}));
    if (width)
        b.Rec(0x0F03, GdsBuilder::I32({std::stoi(width)}));
    return b.Rec(0x1003, GdsBuilder::I32({0, 0, 10000, 0})).Rec(0x1100).EndStr().EndLib().bytes;
}

// A ring of 20,000 points (radius 50 um) as gdspy writes it: XY records of at most 8,191 points.
std::string GdspyLongPolygon()
{
    constexpr int kPoints = 20000;
    std::vector<int32_t> xy;
    for (int i = 0; i <= kPoints; ++i) {
        const double a = 2 * 3.14159265358979323846 * (i % kPoints) / kPoints;
        xy.push_back(static_cast<int32_t>(std::lround(50000 * std::cos(a))));
        xy.push_back(static_cast<int32_t>(std::lround(50000 * std::sin(a))));
    }
    GdsBuilder b;
    b.Head().Struct("TOP").Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x0E02, GdsBuilder::I16({0}));
    for (size_t first = 0; first < xy.size(); first += 2 * 8191) {
        const size_t last = std::min(xy.size(), first + 2 * 8191);
        b.Rec(0x1003, GdsBuilder::I32(std::vector<int32_t>(xy.begin() + static_cast<std::ptrdiff_t>(first),
                                                           xy.begin() + static_cast<std::ptrdiff_t>(last))));
    }
    return b.Rec(0x1100).EndStr().EndLib().bytes;
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// KLayout reads each file with its defaults; 1 nm per database unit. Cell TOP is compared.
TEST_F(BothProgramsRead, GdsFilesAlike)
{
    const FileCase cases[] = {
        {"a 20,000-point polygon over three XY records (gdspy)", GdspyLongPolygon(), true, 7853984448.0, nullptr},
        // make_multixy.py: a ring of 20,000 points over two XY records, a cell property.
        {"KLayout's multi-XY file with a cell property",
         FileBytes(std::string(FILES_FIXTURES) + "/klayout/multixy.gds"), true, 5326549542.0, nullptr},
        {"properties of the library, the structure and an element",
         [] {
             GdsBuilder b;
             b.Head();
             Props(b).Struct("TOP");
             Props(b).Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x1003, GdsBuilder::I32(kBox));
             return Props(b).Rec(0x1100).EndStr().EndLib().bytes;
         }(),
         true, 1e6, nullptr},
        {"REFLIBS of two 44-byte names", WithRefLibs(88), true, 1e6, nullptr},
        {"REFLIBS of three 44-byte names", WithRefLibs(132), true, 1e6, nullptr},
        {"REFLIBS of 50 bytes", WithRefLibs(50), false, 0, nullptr},
        {"a path without WIDTH", PathOfWidth(nullptr), true, 0, nullptr},
        {"a path of WIDTH 0", PathOfWidth("0"), true, 0, nullptr},
        {"a path of WIDTH 100", PathOfWidth("100"), true, 1e6, nullptr},
        {"a structure name given twice",
         GdsBuilder().Head().Struct("A").Boundary(1, kBox).EndStr().Struct("A").Boundary(1, {0, 0, 2000, 0, 2000, 2000, 0, 0})
             .EndStr().Struct("TOP").SRef("A", 0, 0).EndStr().EndLib().bytes,
         false, 0, nullptr},
        {"a file cut before ENDLIB", GdsBuilder().Head().Struct("TOP").Boundary(1, kBox).bytes, false, 0, nullptr},
        // References: one verdict, in the main program's words.
        {"an SREF of a structure the file lacks",
         GdsBuilder().Head().Struct("TOP").Boundary(1, kBox).SRef("GONE", 0, 0).EndStr().EndLib().bytes, false, 0,
         "引用的单元不存在：GONE"},
        {"an AREF of a structure the file lacks",
         GdsBuilder().Head().Struct("TOP").Boundary(1, kBox).ARef("GONE", 2, 2, {0, 0, 2000, 0, 0, 2000}).EndStr().EndLib().bytes,
         false, 0, "引用的单元不存在：GONE"},
        {"a structure placing itself",
         GdsBuilder().Head().Struct("TOP").Boundary(1, kBox).SRef("TOP", 5000, 0).EndStr().EndLib().bytes, false, 0,
         "单元引用成环：TOP → TOP"},
        {"structures placing each other",
         GdsBuilder().Head().Struct("A").Boundary(1, kBox).SRef("B", 0, 0).EndStr().Struct("B").SRef("A", 5000, 0).EndStr()
             .Struct("TOP").SRef("A", 0, 0).EndStr().EndLib().bytes,
         false, 0, "单元引用成环：A → B"},
        {"a leaf written after the structure placing it",
         GdsBuilder().Head().Struct("TOP").SRef("LEAF", 0, 0).SRef("LEAF", 5000, 0).EndStr().Struct("LEAF").Boundary(1, kBox)
             .EndStr().EndLib().bytes,
         true, 2e6, nullptr},
        {"a coordinate beyond the layout (3 m in micrometre units)",
         GdsBuilder().Head(1e-6).Struct("TOP").Boundary(1, {0, 0, 3000000, 0, 0, 1, 0, 0}).EndStr().EndLib().bytes, false, 0,
         nullptr},
        {"a coordinate 2 m away in micrometre units",
         GdsBuilder().Head(1e-6).Struct("TOP").Boundary(1, {2000000, 0, 2000001, 0, 2000001, 1, 2000000, 1, 2000000, 0})
             .EndStr().EndLib().bytes,
         true, 1e6, nullptr},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "g" + std::to_string(n++) + "_";
        const std::string path = Write(stem + ".gds", c.text);
        const Verdict ours = MainProgram<CGDSDataFile, &CGDSDataFile::OpenGDSFile>(path, "TOP");
        const Verdict tool = ToolImport(DBIndexManager::Instance().ImportGds(path, nullptr, 2), stem + "TOP");
        ExpectAlike(ours, tool, c.ok, c.area, c.failure ? c.failure : "");
    }
}
