// The kernel's file writers on a full disk: a save that cannot be written whole reports failure
// and leaves the file it replaces as it was, so the next load reads the old content.
#include "FilesTestHelpers.h"
#include "kernel/entity/EntityFixtures.h"
#include "files/DataBaseFile.h"
#include "files/GdsLibrary.h"
#include "files/ReadEDF.h"
#include "files/TRVDataFile.h"
#include "files/WriteEDF.h"
#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Builds two cells in a fixed order: one with every entity kind, then "Pad" with the given number
// of circles. The count sets the file's size and is also what PadEntities reads back. Circle
// handles run up from 200, so 400 circles take 200 to 599.
std::vector<STRUCT_CELL> Project(int circles)
{
    std::vector<STRUCT_CELL> cells;
    cells.push_back(*travine::test::MakeEveryKindCell());
    STRUCT_CELL pad;
    pad.Handle = 101;
    pad.CellName = "Pad";
    for (int i = 0; i < circles; ++i) {
        pad.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(i, 1), 4.0, 2));
        pad.EntityList.back()->Handle = 200 + i;
    }
    cells.push_back(std::move(pad));
    return cells;
}

// Opens the project at cell 101 and counts the entities of the second cell, which Project fills
// with circles. A load that fails or gives another number of cells returns 0, which matches
// neither the 2 nor the 400 expected, so a damaged file cannot pass as old or new.
size_t PadEntities(const std::string& path)
{
    CTRVDataFile file;
    std::string name;
    if (!file.OpenTRVFile(path, 101, name) || file.GetCellList().size() != 2)
        return 0;
    return file.GetCellList()[1]->EntityList.size();
}

// Path, names and child handle all derive from i, so entries of one index differ from each other.
DataBaseMasterStructRecord Entry(int i)
{
    DataBaseMasterStructRecord entry;
    entry.MasterName = "master " + std::to_string(i);
    entry.EntityFilePath = "DataBase/m" + std::to_string(i) + ".trv";
    DataBaseChildStructRecord child;
    child.CellHandle = uint32_t(i);
    child.ChildName = "cell";
    entry.ChildList[child.CellHandle] = child;
    return entry;
}

bool WriteIndex(int masters)
{
    std::vector<DataBaseMasterStructRecord> entries;
    for (int i = 0; i < masters; ++i)
        entries.push_back(Entry(i));
    return CDataBaseFile().WriteDataBaseFile(entries);
}

// A failed read counts as 0 and so differs from both 3 and 300.
size_t IndexEntries()
{
    DataBaseMasterStructMap entries;
    return CDataBaseFile().ReadDataBaseFile(entries) ? entries.size() : 0;
}

// The name goes in without folder or extension, while the reader below takes the full path. Any
// failing step ends the save with false.
bool WriteEdf(const std::string& name, int subFields)
{
    EdfFieldLayout layout;
    // Ten sub-fields of 100000 * 1000 span one main field of 1000000 * 1000. That product,
    // 1000000000, still fits a 32-bit int.
    layout.MainFieldSizeX = layout.MainFieldSizeY = 1000000 * 1000;
    layout.SubFieldSizeX = layout.SubFieldSizeY = 100000 * 1000;
    layout.SubFieldsX = 10;
    layout.SubFieldsY = 10;
    CWriteEDF writer;
    if (!writer.OpenEDFFile(name) || !writer.WriteEDFIDAndTXOffsetInfo(name, layout))
        return false;
    // One counter, starting at 0, goes through all sub-field calls of a file.
    uint16_t counter = 0;
    for (int i = 0; i < subFields; ++i) {
        EdfSubFieldInfo sf;
        sf.OriginX = 1000.0 * i;
        EdfGraphic g;
        g.W1 = 1, g.W2 = 2, g.W3 = 3, g.W4 = 4, g.Dose = 100;
        sf.Graphics.assign(50, g);
        if (!writer.WriteEDFTXInfo(sf, counter))
            return false;
    }
    // The header call is made a second time once the sub-fields are written. The result of closing
    // counts too, because buffered data may meet the full disk only then.
    return writer.WriteEDFIDAndTXOffsetInfo(name, layout) && writer.CloseEDFFile();
}

uint32_t EdfSubFields(const std::string& path)
{
    CReadEDF reader;
    EdfIdModule id;
    return reader.OpenEDFFile(path) && reader.ReadEDFIDInfo(id) ? uint32_t(id.TxCount) : 0;
}

bool WriteGds(const std::string& path, int boundaries)
{
    GdsStructure s;
    s.Name = "cell";
    for (int i = 0; i < boundaries; ++i)
        s.Boundaries.emplace_back(1, std::vector<int32_t>{0, 10, 10, 0}, std::vector<int32_t>{i, i, i + 10, i});
    GdsLibrary lib;
    if (!lib.CreateFile(path))
        return false;
    // The structure has to be added before the body is appended, and the end record comes last.
    // The returned result is that of AppendEnd.
    lib.AddStructure(s);
    lib.AppendBody(true, true);
    return lib.GetWriter()->AppendEnd();
}

TEST(SaveOnFullDisk, KernelWritersKeepTheOldFile)
{
    filestest::FilesEnvironment env;
    fs::create_directories(env.dir() / "DataBase");
    const std::string project = (env.dir() / "project.trv").string();
    const std::string edf = (env.dest() / "layer.edf").string();
    const std::string gds = (env.dir() / "out.gds").string();
    // One row of the table: write(false) makes the small file, write(true) the larger one meant to
    // replace it, and count tells which of them is on disk. Zero for both counts means that no
    // exact number is known beforehand. The GDSII row does this and compares the file size in
    // whole hundreds of bytes.
    struct Writer {
        const char* name;
        std::string file;
        std::function<bool(bool bigger)> write;
        std::function<size_t()> count;  // what a load reads back
        size_t oldCount, newCount;
    };
    const std::vector<Writer> writers = {
        {"project file", project,
         [&](bool bigger) { return CTRVDataFile().SaveTRVFile(project, Project(bigger ? 400 : 2), {}, {}); },
         [&] { return PadEntities(project); }, 2, 400},
        {"design database index", (env.dir() / "DataBase" / "DataBaseInfo.json").string(),
         [](bool bigger) { return WriteIndex(bigger ? 300 : 3); }, [] { return IndexEntries(); }, 3, 300},
        {"EDF file", edf, [](bool bigger) { return WriteEdf("layer", bigger ? 40 : 1); },
         [&] { return size_t(EdfSubFields(edf)); }, 1, 40},
        {"GDSII file", gds, [&](bool bigger) { return WriteGds(gds, bigger ? 500 : 1); },
         [&] { return fs::file_size(gds) / 100; }, 0, 0},
    };
    for (const Writer& w : writers) {
        // GoogleTest allows one stdout capture at a time, so this one is ended before the
        // full-disk check starts.
        testing::internal::CaptureStdout();  // the GDSII writer prints its steps
        ASSERT_TRUE(w.write(false)) << w.name;
        // The count measured here, not the one in the table, is what the old file must still give
        // after a failed save. That lets the GDSII row be checked as well.
        const size_t oldCount = w.count();
        testing::internal::GetCapturedStdout();
        if (w.oldCount || w.newCount) { ASSERT_EQ(oldCount, w.oldCount) << w.name; }
        travine::test::FullDiskCase c;
        c.name = w.name;
        c.files = {w.file};
        // The callbacks hold w and oldCount by reference, which is enough because they are used
        // within this pass of the loop.
        c.save = [&] { return w.write(true); };
        c.expectOld = [&] { EXPECT_EQ(w.count(), oldCount) << w.name; };
        if (w.newCount)
            c.expectNew = [&] { EXPECT_EQ(w.count(), w.newCount) << w.name; };
        travine::test::ExpectSafeOnFullDisk(c);
    }
}

}  // namespace
