// The main program's layout readers and ZRGeomSeg's imports take one table of small files each:
// both accept or both refuse a file, a refusal names the same place and reason, and what they
// accept flattens to the same area, KLayout 0.28.5's (its figures written into the table; KLayout
// is not needed to run the test).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DBIndexManager.h"
#include "ImportTestFlatten.h"
#include "SegToolFixture.h"
#include "files/CIFDataFile.h"

using namespace Travine;

namespace {

// What one program made of a file: refused (with why), or the merged area of one cell's
// flattened layers, summed over its layers, in square nanometres.
struct Verdict {
    bool ok = false;
    std::string failure;
    double area = 0;
};

std::map<uint32_t, const STRUCT_CELL*> ByHandle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : cells)
        byHandle[cell->Handle] = cell.get();
    return byHandle;
}

// The cell's layers flattened, wires outlined as the conversion outlines them.
double FlatArea(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, const std::string& cellName)
{
    for (const auto& cell : cells) {
        if (cell->CellName != cellName)
            continue;
        importtest::FlatShapes flat;
        importtest::Flatten(*cell, ByHandle(cells), [](const STRUCT_ENTITY& e) { return std::to_string(e.LayerID); },
                            importtest::Wires::Outlines, flat);
        double area = 0;
        for (const auto& [layer, paths] : flat.polygons)
            area += importtest::MergedArea(paths);
        return area;
    }
    return -1;  // no such cell
}

Verdict MainProgramCif(const std::string& path, const std::string& cell)
{
    CCIFDataFile reader;
    EXPECT_TRUE(reader.Init());
    Verdict v;
    v.ok = reader.OpenCIFFile(path);
    v.failure = reader.GetFailure();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    if (v.ok)
        reader.GetCellList(cells);
    reader.ClearCache();
    reader.UnInit();
    v.area = v.ok ? FlatArea(cells, cell) : 0;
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
    // become square nanometres: Clipper's unit here is the picometre).
    double DatabaseArea(const ::ImportResult& r, const std::string& db)
    {
        const auto found = r.shapesPerLayer.find(db);
        if (found == r.shapesPerLayer.end())
            return -1;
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
        }
        return area;
    }

    Verdict ToolImport(const ::ImportResult& r, const std::string& db)
    {
        Verdict v;
        v.ok = r.readError.empty() && r.shapesRefused == 0;
        v.failure = r.readError;
        v.area = v.ok ? DatabaseArea(r, db) : 0;
        return v;
    }

    // Both verdicts against the expected one: the tool's reason is the main program's, after
    // the file's path.
    void ExpectAlike(const Verdict& ours, const Verdict& tool, bool ok, double area, const std::string& failure)
    {
        EXPECT_EQ(ours.ok, ok) << ours.failure;
        EXPECT_EQ(tool.ok, ok) << tool.failure;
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
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "c" + std::to_string(n++) + "_";
        const std::string path = Write(stem + ".cif", c.text);
        const Verdict ours = MainProgramCif(path, "1");
        const Verdict tool = ToolImport(DBIndexManager::Instance().ImportCif(path, nullptr, 2), stem + "1");
        ExpectAlike(ours, tool, c.ok, c.area, c.failure ? c.failure : "");
    }
}
