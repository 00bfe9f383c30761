// GDSII import: files built record by record (and corrupted on purpose), a layout written by an
// independent tool, repeated reads, and reads that pass the flow control's pauses.

#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"
#include "ImportTestFlatten.h"

#include "entity/CellInstanceMath.h"
#include "entity/EntityHandleCounter.h"
#include "files/GDSDataFile.h"
#include "files/GdsLibrary.h"
#include "support/KLayoutFlat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

using namespace Travine;
using filestest::FilesEnvironment;
using gdstest::GdsBuilder;

namespace {

// Owns the cells of one read, so pointers from Cell and Only are good for as long as the result
// lives. After a failed open the list stays empty, because ReadPath then does not fetch it.
struct ReadResult {
    bool ok = false;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    uint32_t firstHandle = 0;  // the first handle this read could give
    // The reader's own count, with which ReadingPausesAndResumes proves that a small limit really
    // made it pause.
    uint32_t pauses = 0;
    std::string failure;  // what the user is told when the open fails

    // Searches in file order and returns the first match, or nullptr. The cost grows with the
    // number of cells, so large results are better looked up by index or through a map.
    const STRUCT_CELL* Cell(const std::string& name) const
    {
        for (const auto& cell : cells)
            if (cell->CellName == name)
                return cell.get();
        return nullptr;
    }
};

ReadResult ReadPath(const std::string& path, uint32_t pauseLimit = 0)
{
    ReadResult result;
    // Has to be read before the open, which hands out new handles. The counter runs on through the
    // process, so tests compare handles as distances from this value.
    result.firstHandle = CEntityHandleCounter::GetInstance()->GetHandle() + 1;
    CGDSDataFile reader;
    EXPECT_TRUE(reader.Init());
    // Zero keeps the reader's own limit, so a limit of zero cannot be asked for here.
    if (pauseLimit)
        reader.SetPauseLimitForTesting(pauseLimit);
    // A good open hands its cells over to the result; a refused one drops what the reader has
    // cached.
    result.ok = reader.OpenGDSFile(path);
    if (result.ok)
        reader.GetCellList(result.cells);
    else
        reader.ClearCache();
    // Pause count and failure text are taken while the reader is still initialised, before UnInit.
    result.pauses = reader.GetPauseCount();
    result.failure = reader.GetFailure();
    reader.UnInit();
    return result;
}

// Replaces an earlier file of the same name and returns the path as a string, so that a call can
// stand directly in the open. The stream is closed at the end of its statement.
std::string WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// Each call reuses in.gds in the environment's folder, so a loop can read many byte strings one
// after another within one environment.
ReadResult ReadBytes(const FilesEnvironment& env, const std::string& bytes)
{
    return ReadPath(WriteFile(env.dir() / "in.gds", bytes));
}

// Cell "A" holding the given element records, then an empty cell "T" for references.
std::string OneCell(const std::function<void(GdsBuilder&)>& elements, double dbUnit = 1e-9)
{
    GdsBuilder b;
    b.Head(dbUnit).Struct("A");
    elements(b);
    // "T" comes after "A", so a reference to it from the given elements points forward in the file
    // and can be resolved only once "T" has been met.
    return b.EndStr().Struct("T").EndStr().EndLib().bytes;
}

// Gives the single entity of cell "A", or nullptr when the cell is missing or holds none or
// several. One null check in the caller thus covers both the cell and the count.
const STRUCT_ENTITY* Only(const ReadResult& r)
{
    const STRUCT_CELL* cell = r.Cell("A");
    return cell && cell->EntityList.size() == 1 ? cell->EntityList[0].get() : nullptr;
}

}  // namespace

// Reads the same three elements under different database units and expects coordinates, widths and
// extensions in nanometres.
TEST(GdsImport, UnitsScaleEveryCoordinate)
{
    FilesEnvironment env;
    struct Case { const char* name; double dbUnit; double scale; };
    // The scale is nanometres per database unit. At 1e-6 metres it is 1000, so x = 10 must read as
    // 10000 and the width 40 as 40000.
    for (const Case& c : {Case{"1 nm", 1e-9, 1.0}, Case{"1 um", 1e-6, 1000.0}, Case{"no UNITS", 0.0, 1e9}}) {
        SCOPED_TRACE(c.name);
        ReadResult r = ReadBytes(env, OneCell([](GdsBuilder& b) {
            b.Boundary(1, {0, 0, 10, 0, 10, 10, 0, 0});
            b.Path(1, -40, 2, {0, 0, 5, 0});
            b.PathExt(1, 40, 7, -3, {0, 0, 5, 0});
        }, c.dbUnit));
        if (c.dbUnit == 0.0) {
            // Without UNITS a database unit is a metre: 10 units lie beyond what a layout holds.
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(env.LogHas("CGDSElementParse::ParseCmd Value Out Of Range! Field:PointArray"));
            continue;
        }
        ASSERT_TRUE(r.ok);
        const STRUCT_CELL* cell = r.Cell("A");
        ASSERT_EQ(cell->EntityList.size(), 3u);
        const auto& region = static_cast<const STRUCT_POLYGON_REGION&>(*cell->EntityList[0]);
        ASSERT_EQ(region.PointArray.size(), 4u);  // the closing repeat is kept
        EXPECT_DOUBLE_EQ(region.PointArray[2].X, 10 * c.scale);
        EXPECT_DOUBLE_EQ(region.PointArray[2].Y, 10 * c.scale);
        const auto& path = static_cast<const STRUCT_POLYGON_LINE&>(*cell->EntityList[1]);
        EXPECT_DOUBLE_EQ(path.LineWidth, 40 * c.scale);  // a negative (absolute) width: its magnitude
        EXPECT_TRUE(path.IsAbsoluteWidth);
        EXPECT_EQ(path.LineType, 2);
        EXPECT_DOUBLE_EQ(path.PointArray[1].X, 5 * c.scale);
        const auto& extended = static_cast<const STRUCT_POLYGON_LINE&>(*cell->EntityList[2]);
        // The path built with its own extensions reads as type 4. The end extension keeps its
        // minus sign, while the negative width above becomes a magnitude and a flag.
        EXPECT_EQ(extended.LineType, 4);
        EXPECT_DOUBLE_EQ(extended.BeginExtension, 7 * c.scale);  // BGNEXTN
        EXPECT_DOUBLE_EQ(extended.EndExtension, -3 * c.scale);   // ENDEXTN
    }
}

// One element per case goes through a whole file read, and the case's own check looks at the
// entity that comes out.
TEST(GdsImport, ElementsBecomeEntities)
{
    FilesEnvironment env;
    const double pi = 3.141592653589793;
    // The check receives the base type and casts it down itself, since each case expects another
    // entity type.
    struct Case {
        const char* name;
        std::function<void(GdsBuilder&)> element;
        std::function<void(const STRUCT_ENTITY&)> check;
    };
    const std::vector<Case> cases = {
        {"BOX centre and size, BOXTYPE skipped",
         [](GdsBuilder& b) { b.Box(2, {10, 10, 20, 10, 20, 30, 10, 30, 10, 10}, true); },
         [](const STRUCT_ENTITY& e) {
             // The type is asserted before the cast, which does not check it. A failed ASSERT
             // leaves only this lambda, not the test.
             ASSERT_EQ(e.EntityType, ENTITY_RECTANGLE);
             const auto& box = static_cast<const STRUCT_RECTANGLE&>(e);
             // The corners span x 10 to 20 and y 10 to 30, which gives centre (15, 20), width 10
             // and height 20.
             EXPECT_DOUBLE_EQ(box.CenterPoint.X, 15);
             EXPECT_DOUBLE_EQ(box.CenterPoint.Y, 20);
             EXPECT_DOUBLE_EQ(box.Width, 10);
             EXPECT_DOUBLE_EQ(box.Height, 20);
             EXPECT_EQ(box.Angle, 0.0);
             EXPECT_TRUE(box.IsFill);
         }},
        {"SREF MAG 0 gives scale 1, STRANS 0x8000 mirrors, ANGLE 90",
         [](GdsBuilder& b) { b.SRef("T", 5, 6, 0x8000, 0.0, 90.0); },
         [&](const STRUCT_ENTITY& e) {
             ASSERT_EQ(e.EntityType, ENTITY_INSTANCE);
             const auto& ref = static_cast<const STRUCT_INSTANCE&>(e);
             EXPECT_TRUE(ref.IsMirror);
             EXPECT_TRUE(ref.IsInstance);
             // A magnification of 0 would shrink the cell to nothing, so the reader is expected to
             // take it as 1.
             EXPECT_EQ(ref.Scale, 1.0);
             // ANGLE is in degrees in the file and in radians in the entity, so 90 becomes pi / 2,
             // compared with a small tolerance for the conversion.
             EXPECT_NEAR(ref.Angle, pi / 2, 1e-15);
             EXPECT_EQ(ref.DesPoint.X, 5);
             EXPECT_EQ(ref.DesPoint.Y, 6);
         }},
        {"STRANS 0x0006 changes nothing",
         [](GdsBuilder& b) { b.SRef("T", 0, 0, 0x0006, 2.5, 0.0); },
         [](const STRUCT_ENTITY& e) {
             const auto& ref = static_cast<const STRUCT_INSTANCE&>(e);
             // These flag bits must not be taken for the mirror bit 0x8000 of the case before;
             // scale and angle come from MAG and ANGLE unchanged.
             EXPECT_FALSE(ref.IsMirror);
             EXPECT_EQ(ref.Scale, 2.5);
             EXPECT_EQ(ref.Angle, 0.0);
         }},
        {"PATH of WIDTH 0",
         [](GdsBuilder& b) { b.Path(1, 0, 0, {0, 0, 5, 0}); },
         [](const STRUCT_ENTITY& e) {
             ASSERT_EQ(e.EntityType, ENTITY_POLYGON_LINE);
             EXPECT_EQ(static_cast<const STRUCT_POLYGON_LINE&>(e).LineWidth, 0.0);
             // Zero is not negative, so the flag for an absolute width must stay off.
             EXPECT_FALSE(static_cast<const STRUCT_POLYGON_LINE&>(e).IsAbsoluteWidth);
         }},
        {"AREF 3 x 2",
         [](GdsBuilder& b) { b.ARef("T", 3, 2, {0, 0, 300, 0, 0, 200}); },
         [](const STRUCT_ENTITY& e) {
             ASSERT_EQ(e.EntityType, ENTITY_INSTANCE);
             const auto& ref = static_cast<const STRUCT_INSTANCE&>(e);
             EXPECT_EQ(ref.ColumnCount, 3);
             EXPECT_EQ(ref.RowCount, 2);
             // DirCol and DirRow keep the distance over the whole array, while the intervals hold
             // one step: 300 / 3 columns and 200 / 2 rows both give 100.
             EXPECT_EQ(ref.DirCol.X, 300);
             EXPECT_EQ(ref.DirCol.Y, 0);
             EXPECT_EQ(ref.DirRow.Y, 200);
             EXPECT_DOUBLE_EQ(ref.IntervalX, 100);
             EXPECT_DOUBLE_EQ(ref.IntervalY, 100);
             EXPECT_EQ(ref.InstanceName, "instanceT");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = ReadBytes(env, OneCell(c.element));
        ASSERT_TRUE(r.ok);
        const STRUCT_ENTITY* e = Only(r);
        // Stops the case here if the cell does not hold exactly one entity, as the check takes a
        // reference.
        ASSERT_NE(e, nullptr);
        c.check(*e);
    }
}

TEST(GdsImport, TextAndNodeLeaveNoEntity)
{
    FilesEnvironment env;
    ReadResult r = ReadBytes(env, OneCell([](GdsBuilder& b) {
        // The boundary stands last on purpose: it shows that the reader picks up again after the
        // two skipped elements and that neither leaves an entity behind.
        b.Text(1, "label").Node(1, {0, 0, 1, 1}).Boundary(1, {0, 0, 1, 0, 1, 1});
    }));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.Cell("A")->EntityList.size(), 1u);
    EXPECT_EQ(r.Cell("A")->EntityList[0]->EntityType, ENTITY_POLYGON_REGION);
}

// Ids are given by first appearance, not by the layer number itself, and a repeated number gets
// the id it had before. There are 64 ids, after which they start again at 0.
TEST(GdsImport, LayerNumbersBecomeIdsInFileOrder)
{
    FilesEnvironment env;
    std::vector<int> numbers = {7, 3, 7};
    for (int i = 0; i < 66; ++i)
        numbers.push_back(100 + i);  // 64 more distinct layers: the 65th and 66th wrap to 0 and 1
    ReadResult r = ReadBytes(env, OneCell([&](GdsBuilder& b) {
        for (int n : numbers)
            b.Boundary(n, {0, 0, 1, 0, 1, 1});
    }));
    ASSERT_TRUE(r.ok);
    const auto& list = r.Cell("A")->EntityList;
    ASSERT_EQ(list.size(), numbers.size());
    EXPECT_EQ(list[0]->LayerID, 0);
    EXPECT_EQ(list[1]->LayerID, 1);
    EXPECT_EQ(list[2]->LayerID, 0);
    EXPECT_EQ(list[3]->LayerID, 2);
    // Element 64 is layer 161, the 64th distinct number after 7, 3 and 100 to 160, so it takes the
    // last id. Layer 162 follows and shares id 0 with layer 7.
    EXPECT_EQ(list[64]->LayerID, 63);
    EXPECT_EQ(list[65]->LayerID, 0);
    EXPECT_EQ(list[66]->LayerID, 1);
    // The layers come from the file as numbers, and the entities are expected to carry no layer
    // name.
    for (const auto& e : list)
        EXPECT_TRUE(e->LayerName.empty());
}

// Library-wide values do not reach the cells, so this test drives the reader itself instead of
// going through ReadPath, which returns only cells, handles, pauses and the failure text.
TEST(GdsImport, LibraryRecordsAreKept)
{
    FilesEnvironment env;
    for (int16_t year : {int16_t(123), int16_t(2023)}) {
        GdsBuilder b;
        // The extra record sits between the library head and the first structure, and is the one
        // read back as Generations.
        b.Head(1e-9, year).Rec(0x2202, GdsBuilder::I16({3})).Struct("A").EndStr().EndLib();
        CGDSDataFile reader;
        ASSERT_TRUE(reader.Init());
        ASSERT_TRUE(reader.OpenGDSFile(WriteFile(env.dir() / "d.gds", b.bytes)));
        const GdsLibraryInfo& info = reader.GetLibraryInfo();
        // The test expects 1900 to be added to the stored year in both runs: 123 reads as 2023,
        // and 2023 as 3923. Month and day are written without leading zeros.
        EXPECT_EQ(info.LastModify, std::to_string(year + 1900) + "-5-31 12:34:56");
        EXPECT_EQ(info.LastAccess, std::to_string(year + 1900) + "-5-31 12:34:56");
        EXPECT_EQ(info.LibName, "LIB");
        EXPECT_EQ(info.Version, 600);
        EXPECT_EQ(info.Generations, 3);
        EXPECT_DOUBLE_EQ(info.DbUnit, 1e-9);
        EXPECT_DOUBLE_EQ(info.UserUnit, 1e-3);
        reader.ClearCache();
    }
}

// Places B before it is defined, with another cell in between, so the reference has to be resolved
// by name and not by position.
TEST(GdsImport, ReferencesResolveByName)
{
    FilesEnvironment env;
    // TOP refers forward to B.
    GdsBuilder b;
    b.Head().Struct("TOP").SRef("B", 1, 2).EndStr();
    b.Struct("C").Boundary(1, {0, 0, 1, 0, 1, 1}).EndStr();
    b.Struct("B").Boundary(2, {0, 0, 2, 0, 2, 2}).EndStr().EndLib();
    ReadResult r = ReadBytes(env, b.bytes);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.cells.size(), 3u);
    const auto& ref = static_cast<const STRUCT_INSTANCE&>(*r.cells[0]->EntityList[0]);
    EXPECT_EQ(ref.InstanceName, "instanceB");
    EXPECT_EQ(ref.CellHandle, r.cells[2]->Handle);
    // Resolving a reference also counts it on the cell it places, here once.
    EXPECT_EQ(r.cells[2]->InstanceCount, 1);
    // Handles follow the file: TOP, its reference, B, its polygon, B, its polygon.
    EXPECT_EQ(r.cells[0]->Handle, r.firstHandle);
    EXPECT_EQ(ref.Handle, r.firstHandle + 1);
    // cells[1] is C, which takes the third handle, and its polygon the fourth. B and its polygon
    // follow as fifth and sixth, hence the + 5 below.
    EXPECT_EQ(r.cells[1]->Handle, r.firstHandle + 2);
    EXPECT_EQ(r.cells[2]->EntityList[0]->Handle, r.firstHandle + 5);
}

TEST(GdsImport, AStructureNameGivenTwiceRefusesTheOpenNamingIt)
{
    FilesEnvironment env;
    // A reference could not say which TOP it places, and a project holding both would not open.
    GdsBuilder b;
    // The two structures differ in layer and size, and A refers to their shared name between them,
    // so neither could stand in for the other.
    b.Head().Struct("TOP").Boundary(1, {0, 0, 1, 0, 1, 1}).EndStr();
    b.Struct("A").SRef("TOP", 0, 0).EndStr();
    b.Struct("TOP").Boundary(2, {0, 0, 2, 0, 2, 2}).EndStr().EndLib();
    ReadResult r = ReadBytes(env, b.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cells.empty());
    // The failure text for the user and the kernel log line are separate messages, and both must
    // name the repeated structure.
    EXPECT_EQ(r.failure, "结构名重复：TOP");
    EXPECT_TRUE(env.LogHas("CGDSCache::MergeEntity Duplicate Cell Name! Cell Name:TOP"));
}

// An element takes only the records its kind allows (the optional ones every element may carry
// are skipped); an unknown record type, an odd length and a record of the wrong data type are
// refused too, the record's offset told.
TEST(GdsImport, RecordsThatDoNotBelongToTheirElementAreRefusedWithTheirOffset)
{
    // Cell "A" starts at offset 62 of OneCell's bytes (HEADER 6, BGNLIB 28, LIBNAME 8, UNITS 20),
    // its first element at 62 + 28 (BGNSTR) + 6 (STRNAME "A\0") = 96.
    auto boundaryWith = [](uint16_t code, const std::string& data) {
        // Puts the record under test straight after the 4-byte BOUNDARY record, so the offset to
        // report is 96 + 4 = 100. The rest of the element is valid, which leaves that record as
        // the one cause of refusal.
        return OneCell([&](GdsBuilder& b) {
            b.Rec(0x0800).Rec(code, data).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x1003, GdsBuilder::I32({0, 0, 1, 0, 1, 1, 0, 0})).Rec(0x1100);
        });
    };
    const struct {
        const char* name;
        std::string bytes;
        const char* failure;
    } cases[] = {
        {"SNAME inside a BOUNDARY", boundaryWith(0x1206, GdsBuilder::Str("T")), "偏移 100：BOUNDARY中不允许 SNAME"},
        {"COLROW inside a BOUNDARY", boundaryWith(0x1302, GdsBuilder::I16({1, 1})), "偏移 100：BOUNDARY中不允许 COLROW"},
        {"STRANS inside a BOUNDARY", boundaryWith(0x1A01, GdsBuilder::I16({0})), "偏移 100：BOUNDARY中不允许 STRANS"},
        {"an unknown record type", boundaryWith(0x7F02, GdsBuilder::I16({0})), "偏移 100：未知记录类型 127"},
        {"a LAYER of the wrong data type", boundaryWith(0x0D03, GdsBuilder::I32({1})), "偏移 100：LAYER的数据类型错误（3）"},
        {"an odd data length", boundaryWith(0x2C06, "abc"), "偏移 100：PROPVALUE记录长度为奇数（7）"},
        {"a record outside any element",
         OneCell([](GdsBuilder& b) { b.Rec(0x0D02, GdsBuilder::I16({1})).Boundary(1, {0, 0, 1, 0, 1, 1}); }),
         "偏移 96：元素之外不允许 LAYER"},
    };
    // A fresh environment per case keeps cases from sharing folder, log and process state. The
    // failure is compared in full, offset included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        ReadResult r = ReadBytes(env, c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.cells.empty());
        EXPECT_EQ(r.failure, c.failure);
    }
    // The optional records stay skipped.
    FilesEnvironment env;
    // Counterpart to the refusals above: the boundary carries optional records both before its
    // layer and after its points, and must still be read.
    ReadResult r = ReadBytes(env, OneCell([](GdsBuilder& b) {
        b.Rec(0x0800).Rec(0x2601, GdsBuilder::I16({0})).Rec(0x2F03, GdsBuilder::I32({5})).Rec(0x0D02, GdsBuilder::I16({1}))
            .Rec(0x0E02, GdsBuilder::I16({7})).Rec(0x1003, GdsBuilder::I32({0, 0, 1, 0, 1, 1, 0, 0}))
            .Rec(0x2B02, GdsBuilder::I16({1})).Rec(0x2C06, "ab").Rec(0x1100);
        // The path adds its type and both extensions, records that belong to a path and so must be
        // accepted here.
        b.Rec(0x0900).Rec(0x0D02, GdsBuilder::I16({2})).Rec(0x2102, GdsBuilder::I16({4})).Rec(0x0F03, GdsBuilder::I32({10}))
            .Rec(0x3003, GdsBuilder::I32({3})).Rec(0x3103, GdsBuilder::I32({4})).Rec(0x1003, GdsBuilder::I32({0, 0, 50, 0}))
            .Rec(0x1100);
    }));
    ASSERT_TRUE(r.ok) << env.LogText();
    EXPECT_EQ(r.Cell("A")->EntityList.size(), 2u);
}

// One byte deleted anywhere puts every later record out of step: the open is refused, with
// nothing kept, wherever the byte was.
TEST(GdsImport, AFileWithOneByteDeletedIsRefused)
{
    // Uses references, boundaries and paths, so that the deletions below hit record lengths,
    // types, names and coordinates of several kinds.
    GdsBuilder b;
    b.Head().Struct("TOP").SRef("A", 0, 0).SRef("B", 100, 0).Boundary(1, {0, 0, 5, 0, 5, 5}).EndStr();
    b.Struct("A");
    for (int i = 0; i < 7; ++i)
        b.Boundary(1 + i % 3, {i, 0, i + 1, 0, i + 1, 1});
    b.EndStr().Struct("B");
    for (int i = 0; i < 7; ++i)
        b.Path(2, 4, 0, {0, i, 10, i});
    b.EndStr().EndLib();
    FilesEnvironment env;
    ReadResult whole = ReadBytes(env, b.bytes);
    // The undamaged file must read first; otherwise the refusals below would prove nothing about
    // the missing byte.
    ASSERT_TRUE(whole.ok);
    size_t entities = 0;
    for (const auto& cell : whole.cells)
        entities += cell->EntityList.size();
    ASSERT_EQ(whole.cells.size(), 3u);
    // Three entities in TOP (two references and a boundary), seven boundaries in A and seven paths
    // in B make 17.
    ASSERT_EQ(entities, 17u);
    // Goes through every position, with one complete read per byte, so the running time grows
    // quickly with the size of the layout above. Keep that layout small.
    for (size_t at = 0; at < b.bytes.size(); ++at) {
        std::string damaged = b.bytes;
        damaged.erase(at, 1);
        ReadResult r = ReadBytes(env, damaged);
        EXPECT_FALSE(r.ok) << "byte " << at;
        EXPECT_TRUE(r.cells.empty()) << "byte " << at;
    }
}

// Each case breaks one rule in an otherwise plain file. The files that OneCell cannot express are
// built by hand first; the rest are written straight into the table.
TEST(GdsImport, BadInputFailsTheOpenWithALogLine)
{
    // Wraps OneCell with its default unit, since most cases change only the elements.
    auto cell = [](const std::function<void(GdsBuilder&)>& f) { return OneCell(f); };
    GdsBuilder shortRecord;
    shortRecord.Head().Struct("A");
    // The bad record begins at offset 96, right after the structure name. The zero bytes added
    // behind it make sure that its length is refused and not the end of the file.
    filestest::Put16(shortRecord.bytes, 2);  // a record length below 4
    filestest::Put16(shortRecord.bytes, 0x0800);
    shortRecord.bytes += std::string(64, '\0');
    GdsBuilder truncated;
    // Ends on a whole record with the structure closed, so the missing ENDLIB is the one thing
    // wrong.
    truncated.Head().Struct("A").Boundary(1, {0, 0, 1, 0, 1, 1}).EndStr();
    GdsBuilder shapeFirst;
    shapeFirst.Head().Boundary(1, {0, 0, 1, 0, 1, 1}).Struct("A").EndStr().EndLib();
    GdsBuilder refFirst;
    refFirst.Head().SRef("A", 0, 0).Struct("A").EndStr().EndLib();
    GdsBuilder oddName;
    // Written with Rec, as the three bytes have to go in unpadded: 4 header bytes and 3 of data
    // give the odd length 7 named in the log. The twelve numbers are the two dates of BGNSTR.
    oddName.Head().Rec(0x0502, GdsBuilder::I16({124, 5, 31, 12, 34, 56, 124, 5, 31, 12, 34, 56}))
        .Rec(0x0606, "ABC").EndStr().EndLib();
    GdsBuilder nulName;
    // The explicit length is needed, because a plain literal would end at the NUL. The five bytes
    // are padded to six, which is the DataLen in the expected log line.
    nulName.Head().Struct(std::string("AB\0CD", 5)).EndStr().EndLib();
    GdsBuilder unitsShort;
    // Head leaves UNITS out when given 0, which makes room for one written by hand with 8 bytes,
    // half of the two 8-byte numbers it should hold.
    unitsShort.Head(0.0).Rec(0x0305, std::string(8, '\0')).EndLib();
    // Structures not closed by ENDSTR lost their content without a word.
    GdsBuilder endLibInside;
    endLibInside.Head().Struct("CELL").EndStr().Struct("TOP").SRef("CELL", 0, 0).Boundary(1, {0, 0, 1, 0, 1, 1}).EndLib();
    GdsBuilder emptyOpen;
    emptyOpen.Head().Struct("A").EndLib();
    GdsBuilder noEndStr;
    // Here the next BGNSTR reveals the open structure, so the log shows 1282 (0x0502), while the
    // two files before show 1024 (0x0400) for ENDLIB.
    noEndStr.Head().Struct("A").Boundary(1, {0, 0, 1, 0, 1, 1}).Struct("B").EndStr().EndLib();
    GdsBuilder strayEndStr;
    strayEndStr.Head().Struct("A").EndStr().EndStr().EndLib();

    // failure: what the user is told, where it names more than the record at fault.
    struct Case { const char* name; std::string bytes; const char* log; const char* failure = nullptr; };
    // The log texts are searched for as parts of the log, so a case may give just the piece that
    // tells it apart from the others.
    const std::vector<Case> cases = {
        {"record length below 4", shortRecord.bytes, "CGDSReader::GetChunkType Record Length Error!",
         "偏移 96：记录长度无效（2）"},
        {"XY not whole pairs",
         cell([](GdsBuilder& b) { b.Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x1003, GdsBuilder::I32({0, 0, 1, 0, 1})).Rec(0x1100); }),
         "CGDSUtils::GetXYData Not Whole Points!"},
        {"COLROW 0", cell([](GdsBuilder& b) { b.ARef("T", 0, 2, {0, 0, 1, 0, 0, 1}); }), "COLROW Error! Columns:0"},
        {"COLROW negative", cell([](GdsBuilder& b) { b.ARef("T", 2, -1, {0, 0, 1, 0, 0, 1}); }), "COLROW Error! Columns:2, Rows:-1"},
        {"element record inside an element",
         cell([](GdsBuilder& b) { b.Rec(0x0800).Rec(0x0900).Rec(0x1100); }), "Element Record Inside Element!"},
        {"structure record inside an element",
         cell([](GdsBuilder& b) { b.Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1})); }), "Element Not Ended!"},
        {"ENDEL without element", cell([](GdsBuilder& b) { b.Rec(0x1100); }), "ENDEL Without Element!"},
        {"boundary of two points", cell([](GdsBuilder& b) { b.Boundary(1, {0, 0, 1, 1}); }), "GetPolygonRegionXY Point < 3!"},
        {"missing structure", cell([](GdsBuilder& b) { b.SRef("NONE", 0, 0); }),
         "CGDSCache::MergeEntity Not Find Instance Cell! Instance Cell Name:NONE"},
        {"shape before the first structure", shapeFirst.bytes, "CGDSCache::MergeEntity Cell Is nullptr!"},
        {"reference before the first structure", refFirst.bytes, "CGDSCache::MergeEntity(Instance) Cell Is nullptr!"},
        {"file ends before ENDLIB", truncated.bytes, "File Ends Before ENDLIB!"},
        {"empty file", "", "CGDSDataFile::GDSFileDeal GDS READ Failed!"},
        {"STRNAME of odd length", oddName.bytes, "CGDSDataFile::CmdDeal Odd Record Length! ChunkType:1542, Length:7"},
        {"STRNAME holding a NUL", nulName.bytes, "CGDSUtils::GetStructName Name Holds NUL! DataLen:6"},
        {"SNAME holding a NUL", cell([](GdsBuilder& b) { b.SRef(std::string("T\0T", 3), 0, 0); }),
         "CGDSUtils::GetSName Name Holds NUL! DataLen:4"},
        {"WIDTH beyond the coordinates", cell([](GdsBuilder& b) { b.Path(1, INT32_MIN, 0, {0, 0, 5, 0}); }),
         "CGDSElementParse::GetWidth Width Out Of Range! Width:-2147483648"},
        {"UNITS of 8 bytes", unitsShort.bytes, "CGDSUtils::GetUnits DataLen Error! DataLen:8"},
        {"ENDLIB inside a structure", endLibInside.bytes, "CGDSDataFile::CmdDeal Structure Not Ended! ChunkType:1024"},
        {"BGNSTR followed by ENDLIB", emptyOpen.bytes, "CGDSDataFile::CmdDeal Structure Not Ended! ChunkType:1024"},
        {"structure without ENDSTR", noEndStr.bytes, "CGDSDataFile::CmdDeal Structure Not Ended! ChunkType:1282"},
        {"ENDSTR outside a structure", strayEndStr.bytes, "CGDSDataFile::CmdDeal ENDSTR Without Structure!"},
        {"coordinate beyond the layout's range", OneCell([](GdsBuilder& b) { b.Boundary(1, {0, 0, 3000000, 0, 0, 1}); }, 1e-6),
         "CGDSElementParse::ParseCmd Value Out Of Range! Field:PointArray", "偏移 96：数值超出范围（PointArray）"},
        {"MAG beyond the layout's range", cell([](GdsBuilder& b) { b.SRef("T", 0, 0, 0, 1e12); }),
         "CGDSElementParse::ParseCmd Value Out Of Range! Field:Scale", "偏移 96：数值超出范围（Scale）"},
        {"reference without XY", cell([](GdsBuilder& b) { b.Rec(0x0A00).Rec(0x1206, GdsBuilder::Str("T")).Rec(0x1100); }),
         "CGDSDataFile::CmdDeal Element Without XY!"},
        {"element beyond the size limit",
         cell([](GdsBuilder& b) {
             b.Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1}));
             // Each round adds 65000 bytes: 6 for the attribute record, 4 for the value's header
             // and 64990 of data. The loop runs on until the sum has passed the limit, which takes
             // 130 rounds at 8388608 bytes.
             for (uint32_t size = 0; size <= CGDSDataFile::kMaxElementBytes; size += 65000)
                 b.Rec(0x2B02, GdsBuilder::I16({1})).Rec(0x2C06, std::string(65000 - 4 - 6, 'p'));
             b.Rec(0x1003, GdsBuilder::I32({0, 0, 1, 0, 1, 1})).Rec(0x1100);
         }),
         "CGDSDataFile::CmdDeal Element Too Large! Limit:8388608"},
        {"random bytes", std::string("\x13\x37\xff\x00\x00\x04\x11\x00garbage-garbage", 23), "CGDSDataFile::GDSFileDeal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, so that a line left by an earlier one cannot satisfy LogHas.
        FilesEnvironment env;
        ReadResult r = ReadBytes(env, c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.cells.empty());
        EXPECT_TRUE(env.LogHas(c.log));
        // Every refusal tells the user why, not only the log.
        EXPECT_FALSE(r.failure.empty());
        // Most cases leave this null and are held only to a non-empty message.
        if (c.failure) {
            EXPECT_EQ(r.failure, c.failure);
        }
    }
}

// Names up to the record limit, written by our writer and read back, in references too.
TEST(GdsImport, LongAndUtf8StructureNamesRoundTrip)
{
    FilesEnvironment env;
    std::vector<std::string> names;
    // The sizes leave different remainders when filled with 3-byte characters: 5 holds one and two
    // u, 33 exactly eleven, and 200 holds 66 and two u.
    for (size_t length : {5u, 33u, 200u}) {
        names.push_back(std::string(length, 'n'));
        std::string utf8;
        while (utf8.size() + 3 <= length)
            utf8 += "\xE5\x9B\xBE";  // 图
        names.push_back(utf8 + std::string(length - utf8.size(), 'u'));
    }
    // A record length is 16 bits and includes 4 header bytes, so 65531 bytes remain; data has to
    // be even, which leaves 65530.
    names.push_back(std::string(65530, 'x'));  // the longest a record holds
    GdsLibrary library;
    // Keeps the writer's console output out of the test's. Only one capture can run at a time, so
    // it must be ended before the second one starts further down.
    testing::internal::CaptureStdout();
    const std::string path = (env.dir() / "names.gds").string();
    ASSERT_TRUE(library.CreateFile(path));
    for (size_t i = 0; i < names.size(); ++i) {
        GdsStructure s;
        s.Name = names[i];
        s.Boundaries.emplace_back(1, std::vector<int32_t>{0, 10, 10, 0}, std::vector<int32_t>{0, 0, 10, 0});
        // Each structure after the first places the one before it, so the names pass through
        // references as well as through structure names.
        if (i > 0)
            s.SRefs.push_back(GdsSRef{names[i - 1]});
        library.AddStructure(s);
    }
    library.AppendBody(true, true);
    // The file has to be finished before it is read back, and the result here also covers errors
    // from the steps before.
    ASSERT_TRUE(library.GetWriter()->AppendEnd());
    testing::internal::GetCapturedStdout();

    ReadResult r = ReadPath(path);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.cells.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].size());
        const STRUCT_CELL* cell = r.Cell(names[i]);
        ASSERT_NE(cell, nullptr);
        if (i == 0)
            continue;
        // The reference is expected ahead of the boundary in the entity list, although the
        // boundary was added to the structure first.
        ASSERT_EQ(cell->EntityList.front()->EntityType, ENTITY_INSTANCE);
        const auto& ref = static_cast<const STRUCT_INSTANCE&>(*cell->EntityList.front());
        EXPECT_EQ(ref.CellHandle, r.Cell(names[i - 1])->Handle);
    }

    // What the reader refuses the writer does not write.
    GdsLibrary refused;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(refused.CreateFile((env.dir() / "nul.gds").string()));
    GdsStructure s;
    s.Name = std::string("A\0B", 3);
    refused.AddStructure(s);
    refused.AppendBody(true, true);
    // AddStructure and AppendBody return nothing that is checked here, so the refusal shows at the
    // end call, in the console text and in the missing file.
    EXPECT_FALSE(refused.GetWriter()->AppendEnd());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Name holds NUL"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.dir() / "nul.gds"));
}

// Layers past the 64th share ids and datatypes of one number share its id: the read goes on
// and the kernel log says which file layer went where.
TEST(GdsImport, MergedLayersAndDatatypesAreLoggedAsAWarning)
{
    FilesEnvironment env;
    {
        // Reads through its own reader, because ReadResult does not carry the layer merges.
        CGDSDataFile reader;
        ASSERT_TRUE(reader.Init());
        GdsBuilder b;
        b.Head().Struct("A");
        // Layers 1 to 64 take the ids 0 to 63. Layers 65 and 66 find none left and go to 0 and 1,
        // the two wraps expected below.
        for (int layer = 1; layer <= 66; ++layer)
            b.Boundary(layer, {0, 0, 1, 0, 1, 1, 0, 0});
        // A second datatype on layer 1, whose boundary above already has another one, so layer 1
        // has two file datatypes under id 0 and "1/7->0" is reported.
        b.Rec(0x0800).Rec(0x0D02, GdsBuilder::I16({1})).Rec(0x0E02, GdsBuilder::I16({7}))
            .Rec(0x1003, GdsBuilder::I32({0, 0, 1, 0, 1, 1, 0, 0})).Rec(0x1100);
        b.Box(2, {0, 0, 1, 0, 1, 1, 0, 1, 0, 0}, true);  // BOXTYPE 0, as the boundary's DATATYPE 0
        const std::string path = WriteFile(env.dir() / "layers.gds", b.EndStr().EndLib().bytes);
        ASSERT_TRUE(reader.OpenGDSFile(path));
        // Fetched before ClearCache, while the reader still holds the state of this read.
        const ImportLayerMerges merges = reader.GetLayerMerges();
        EXPECT_EQ(merges.WrappedLayers, (std::vector<std::string>{"65->0", "66->1"}));
        EXPECT_EQ(merges.MergedDatatypes, (std::vector<std::string>{"1/7->0"}));
        reader.ClearCache();
        reader.UnInit();
    }
    // These log checks have to come before the next environment is built: LogText reads whatever
    // file the shared log has open, and that changes with it.
    EXPECT_TRUE(env.LogHas("CGDSDataFile::OpenGDSFile Layers Merged! FilePath:"));
    EXPECT_TRUE(env.LogHas("WrappedLayers:2 (65->0, 66->1), MergedDatatypes:1 (1/7->0)"));

    // One layer with one datatype merges nothing, so the warning must not show up.
    FilesEnvironment quiet;
    ReadResult r = ReadBytes(quiet, OneCell([](GdsBuilder& b) { b.Boundary(3, {0, 0, 1, 0, 1, 1, 0, 0}); }));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(quiet.LogHas("Layers Merged!"));
}

// Covers a cell that places itself and a loop of two cells reached from a top, which goes round
// through a single reference one way and an array the other.
TEST(GdsImport, ReferenceCycleFailsNamingTheCell)
{
    GdsBuilder self;
    self.Head().Struct("A").SRef("A", 0, 0).EndStr().EndLib();
    GdsBuilder loop;
    loop.Head().Struct("TOP").SRef("A", 0, 0).EndStr();
    loop.Struct("A").SRef("B", 0, 0).EndStr().Struct("B").ARef("A", 2, 2, {0, 0, 2, 0, 0, 2}).EndStr().EndLib();
    // For the self reference both names can only be A. For the loop only the start of the message
    // is checked, so this test does not fix which of its cells is named.
    for (const auto& [bytes, log] : {std::pair{self.bytes, "Cell Name:A, Instance Cell Name:A"},
                                     std::pair{loop.bytes, "Reference Cycle! Cell Name:"}}) {
        FilesEnvironment env;
        ReadResult r = ReadBytes(env, bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(env.LogHas(log)) << log;
    }
}

// A main file can name a library file, whose cells then take part in resolving references. The
// good case comes first, then the names that must not be opened.
TEST(GdsImport, ReferenceLibrariesJoinTheRead)
{
    GdsBuilder lib;
    // Uses a unit of 1e-6 while the main file uses the default, so a mix-up of units would show in
    // the coordinates.
    lib.Head(1e-6).Struct("LIBCELL").Boundary(9, {0, 0, 1, 0, 1, 1}).EndStr().EndLib();
    auto mainWith = [](const std::string& name) {
        GdsBuilder b;
        b.Head().RefLibs(name).Struct("TOP").SRef("LIBCELL", 0, 0).Boundary(1, {0, 0, 1, 0, 1, 1}).EndStr().EndLib();
        return b.bytes;
    };
    {
        FilesEnvironment env;
        WriteFile(env.dir() / "lib.gds", lib.bytes);
        ReadResult r = ReadBytes(env, mainWith("lib.gds"));
        ASSERT_TRUE(r.ok);
        // The main file's cell comes first and the library's after it, which the index checks
        // below rely on.
        ASSERT_EQ(r.cells.size(), 2u);
        const auto& ref = static_cast<const STRUCT_INSTANCE&>(*r.cells[0]->EntityList[0]);
        EXPECT_EQ(ref.CellHandle, r.cells[1]->Handle);
        const auto& libShape = static_cast<const STRUCT_POLYGON_REGION&>(*r.cells[1]->EntityList[0]);
        EXPECT_EQ(libShape.PointArray[1].X, 1000);  // the library's own unit
        EXPECT_EQ(libShape.LayerID, 1);             // layer ids run on across the files
    }

    struct Case { std::string name; const char* log; };
    // Names with a path separator and the bare ".." are refused as names. The last one is a proper
    // name, so it gets as far as the open and fails there.
    for (const Case& c : {Case{"../lib.gds", "RefLib Name Refused"}, Case{"/tmp/lib.gds", "RefLib Name Refused"},
                          Case{"sub\\lib.gds", "RefLib Name Refused"}, Case{"..", "RefLib Name Refused"},
                          Case{"missing.gds", "Open File Failed!"}}) {
        SCOPED_TRACE(c.name);
        FilesEnvironment caseEnv;
        // The library is there in each case, so a refusal comes from the name that was asked for
        // and not from an empty folder.
        WriteFile(caseEnv.dir() / "lib.gds", lib.bytes);
        EXPECT_FALSE(ReadBytes(caseEnv, mainWith(c.name)).ok);
        EXPECT_TRUE(caseEnv.LogHas(c.log));
    }
}

namespace {

// The fixture file and, per layer id, the polygons flattened by the tool that wrote it.
const std::string kFixtureDir = std::string(FILES_FIXTURES) + "/gdspy/";

}  // namespace

// Flattens TOP with the test's helper and compares it, layer by layer, with polygons stored next
// to the fixture.
TEST(GdsImport, MatchesTheIndependentToolsFlattening)
{
    FilesEnvironment env;
    ReadResult r = ReadPath(kFixtureDir + "layout.gds");
    ASSERT_TRUE(r.ok);
    // References carry the handle of the cell they place, so the flattening needs this index. It
    // points into r, which must outlive it.
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    ASSERT_NE(r.Cell("TOP"), nullptr);
    importtest::FlatShapes ours;
    importtest::Flatten(*r.Cell("TOP"), byHandle, [](const STRUCT_ENTITY& e) { return std::to_string(e.LayerID); },
                        importtest::Wires::Rectangles, ours);

    // Layer ids follow the file's first use of each layer number.
    std::map<int, int> idOfNumber;
    std::ifstream gds(kFixtureDir + "layout.gds", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(gds)), std::istreambuf_iterator<char>());
    uint16_t element = 0;  // TEXT and NODE make no entity, so their layers get no id
    for (const auto& rec : filestest::WalkGds(bytes)) {
        if (rec.word == 0x0800 || rec.word == 0x0900 || rec.word == 0x0C00 || rec.word == 0x1500)
            element = rec.word;
        // emplace leaves a known number alone and the size is taken before the insertion, so
        // layers 7, 3, 7 would give 7 the id 0 and 3 the id 1.
        if (rec.word == 0x0D02 && element != 0x0C00 && element != 0x1500)
            idOfNumber.emplace(rec.Ints()[0], static_cast<int>(idOfNumber.size()));
    }

    std::map<std::string, ClipperLib::Paths> theirs;
    std::ifstream flat(kFixtureDir + "layout_flat.txt");
    std::string line;
    while (std::getline(flat, line)) {
        // Each line holds a layer, a datatype and then the x y pairs of one polygon. The datatype
        // is read only to get past it, and the pair loop ends when the line does.
        std::istringstream in(line);
        int layer = 0, datatype = 0;
        in >> layer >> datatype;
        ClipperLib::Path path;
        double x = 0, y = 0;
        while (in >> x >> y)
            path.push_back(importtest::Pt(x, y));
        // at() throws for a layer that the walk above did not meet, instead of quietly filing the
        // polygon under id 0.
        theirs[std::to_string(idOfNumber.at(layer))].push_back(path);
    }
    ASSERT_EQ(ours.polygons.size(), theirs.size());
    for (auto& [id, paths] : theirs) {
        SCOPED_TRACE("layer id " + id);
        double total = 0;
        // Compares areas and not point lists, so the two sides may start a polygon elsewhere or
        // split the shapes differently.
        const double diff = importtest::XorArea(paths, ours.polygons[id], &total);
        EXPECT_GT(total, 0.0);
        // Both sides round the same float geometry: only rounding slivers may differ.
        EXPECT_LT(diff, total * 1e-9);
    }
}

// A hierarchy of every placement the reader knows (mirror, rotation, magnification, arrays),
// with paths and a holed boundary, flattened by klayout and by our placement: the same geometry
// per layer, to within one database unit along every edge. klayout is a test-only peer.
TEST(GdsImport, FlatteningMatchesKLayout)
{
    // The shell's exit status tells whether the program is on the path. Without it the test is
    // skipped, not failed.
    if (std::system("command -v klayout >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "klayout is not installed";
    FilesEnvironment env;
    GdsBuilder b;
    b.Head().Struct("LEAF");
    // A square of 10 um with a 4 um hole, joined to its outline by a cut line.
    b.Boundary(1, {0, 0, 10000, 0, 10000, 10000, 0, 10000, 0, 5000, 3000, 5000, 3000, 7000, 7000, 7000,
                   7000, 3000, 3000, 3000, 3000, 5000, 0, 5000, 0, 0});
    b.Path(2, 400, 0, {0, -1000, 6000, -1000});
    b.Path(3, 300, 2, {12000, 0, 12000, 5000});
    b.Box(3, {11000, 6000, 11500, 6000, 11500, 7000, 11000, 7000, 11000, 6000}, true);
    b.EndStr().Struct("MID");
    // Placements multiply through the levels: the leaf is magnified by 2 here and MID by 2 again
    // in TOP, so it ends up 4 times as large, mirrored and turned by both angles.
    b.SRef("LEAF", 50000, 0, 0x8000, 2.0, 90.0);
    b.SRef("LEAF", -40000, 20000, 0, 1.5, 30.0);
    // The second and third points give the array's full extent: 60000 over 3 columns and 30000
    // over 2 rows, so steps of 20000 and 15000.
    b.ARef("LEAF", 3, 2, {0, 100000, 60000, 100000, 0, 130000}, 0x8000, 0.5, 180.0);
    b.EndStr().Struct("TOP");
    b.SRef("MID", 1000, 2000, 0, 2.0, 270.0);
    b.Boundary(2, {-90000, -90000, -80000, -90000, -85000, -70000, -90000, -90000});
    const std::string gds = WriteFile(env.dir() / "hierarchy.gds", b.EndStr().EndLib().bytes);
    const std::string flat = (env.dir() / "klayout_flat.txt").string();
    const std::string command = "QT_QPA_PLATFORM=offscreen klayout -b -r '" + std::string(FILES_FIXTURES) +
                                "/klayout/flatten_gds.py' -rd gds='" + gds + "' -rd out='" + flat + "' >/dev/null 2>&1";
    // The offscreen platform lets it run without a display. Its output is thrown away, so the
    // command itself is printed when it fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    ReadResult r = ReadPath(gds);
    ASSERT_TRUE(r.ok);
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    importtest::FlatShapes ours;
    // The leaf meets layers 1, 2, 3 first: ids 0, 1, 2.
    importtest::Flatten(*r.Cell("TOP"), byHandle, [](const STRUCT_ENTITY& e) { return std::to_string(e.LayerID + 1); },
                        importtest::Wires::Rectangles, ours);

    std::map<std::string, ClipperLib::Paths> theirs;
    // Length of the outlines per layer, which sets how much area may differ: rounding moves edges,
    // so the error grows with their length and not with the area.
    std::map<std::string, double> perimeter;
    std::ifstream in(flat);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string layer;
        fields >> layer;
        ClipperLib::Path ring;
        double x = 0, y = 0;
        while (fields >> x >> y)
            ring.push_back(importtest::Pt(x, y));
        for (size_t i = 0; i < ring.size(); ++i) {
            const auto& p = ring[i];
            // The modulo joins the last point to the first, as the rings are stored without
            // counting on a closing repeat.
            const auto& q = ring[(i + 1) % ring.size()];
            perimeter[layer] += std::hypot(double(q.X - p.X), double(q.Y - p.Y)) / importtest::kClip;
        }
        theirs[layer].push_back(ring);
    }
    ASSERT_EQ(theirs.size(), 3u);
    ASSERT_EQ(ours.polygons.size(), theirs.size());
    for (auto& [layer, rings] : theirs) {
        SCOPED_TRACE("layer " + layer);
        double total = 0;
        const double diff = importtest::XorArea(rings, ours.polygons[layer], &total);
        // Without this, two empty layers would pass, since a difference of 0 is within any
        // tolerance.
        EXPECT_GT(total, 0.0);
        // Allows a strip one database unit wide along every edge: outlines of 40000 units in total
        // may differ by an area of 40000.
        EXPECT_LE(diff, perimeter[layer] * 1.0);
    }
}

// A file KLayout wrote (fixtures/klayout/make_placements.py: non-orthogonal, 1 x N and N x 1
// arrays, magnified, mirrored and odd-angled placements of arrays and references, paths of
// types 0, 1, 2 and 4, a layer and datatype past 255, a long cell name, an empty cell, two top
// cells, 0.5 nm per database unit) flattens as KLayout flattened it (placements_flat.txt): on
// every layer of both top cells the same shapes and, merged, the same area to within the 0.5 nm
// grid KLayout puts every placed corner on (and its round ends' own polygons).
TEST(GdsImport, KLayoutsFileFlattensAsKLayoutFlattensIt)
{
    FilesEnvironment env;
    const std::string dir = std::string(FILES_FIXTURES) + "/klayout/";
    ReadResult r = ReadPath(dir + "placements.gds");
    ASSERT_TRUE(r.ok) << r.failure;
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    // Layer ids follow the file's first use of each layer number.
    std::map<int, int> idOfNumber;
    std::ifstream gds(dir + "placements.gds", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(gds)), std::istreambuf_iterator<char>());
    // Every LAYER record counts here, unlike in MatchesTheIndependentToolsFlattening, which leaves
    // out those of TEXT and NODE.
    for (const auto& rec : filestest::WalkGds(bytes))
        if (rec.word == 0x0D02)
            idOfNumber.emplace(rec.Ints()[0], static_cast<int>(idOfNumber.size()));

    struct Layer {
        size_t count = 0;
        ClipperLib::Paths rings;
        double perimeter = 0;  // nm
    };
    std::map<std::string, Layer> theirs;  // by "CELL id"
    for (const auto& line : travine::test::ReadKLayoutFlat(dir + "placements_flat.txt", 0.5)) {
        // Cell and layer id form the key, such as "TOP 0", so that the same layer under the two
        // top cells is compared separately.
        Layer& entry = theirs[line.cell + " " + std::to_string(idOfNumber.at(line.layer))];
        // A line gives either the number of shapes on a layer or the points of one ring. Both
        // kinds end up in the same entry, whichever comes first.
        if (line.count) {
            entry.count = line.shapes;
            continue;
        }
        ClipperLib::Path ring;
        for (const auto& [x, y] : line.points)
            ring.push_back(importtest::Pt(x, y));
        for (size_t i = 0; i < ring.size(); ++i) {
            const auto& p = ring[i];
            const auto& q = ring[(i + 1) % ring.size()];
            entry.perimeter += std::hypot(double(q.X - p.X), double(q.Y - p.Y)) / importtest::kClip;
        }
        entry.rings.push_back(ring);
    }
    ASSERT_EQ(theirs.size(), 5u);

    std::map<std::string, ClipperLib::Paths> ours;
    // Neither top cell is reached through the other here, so each is flattened by itself and its
    // layers are filed under its own name.
    for (const char* top : {"TOP", "TOP2"}) {
        ASSERT_NE(r.Cell(top), nullptr) << top;
        importtest::FlatShapes shapes;
        importtest::Flatten(*r.Cell(top), byHandle, [](const STRUCT_ENTITY& e) { return std::to_string(e.LayerID); },
                            importtest::Wires::Outlines, shapes);
        for (auto& [id, rings] : shapes.polygons)
            ours[std::string(top) + " " + id] = rings;
    }
    ASSERT_EQ(ours.size(), theirs.size());
    for (const auto& [key, layer] : theirs) {
        SCOPED_TRACE(key);
        // The number of shapes is checked besides the area, because a shape placed twice on the
        // same spot would not change the merged area.
        EXPECT_EQ(ours[key].size(), layer.count);
        double total = 0;
        const double diff = importtest::XorArea(layer.rings, ours[key], &total);
        EXPECT_GT(total, 0.0);
        // The perimeter is in nanometres, and half a nanometre along each edge is what the grid
        // may shift.
        EXPECT_LE(diff, layer.perimeter * 0.5);
    }
}

// Reads one file ten times and expects the same handles and layer ids each time, so the result
// must not depend on how the work was shared out.
TEST(GdsImport, RepeatedReadsGiveTheSameHandlesAndLayers)
{
    FilesEnvironment env;
    auto signature = [](const ReadResult& r) {
        std::vector<std::pair<uint32_t, int>> s;
        for (const auto& cell : r.cells) {
            // Handles are taken relative to the read's first one, since the counter is not set
            // back between reads. The -1 marks a cell, which has no layer.
            s.emplace_back(cell->Handle - r.firstHandle, -1);
            for (const auto& e : cell->EntityList)
                s.emplace_back(e->Handle - r.firstHandle, e->LayerID);
        }
        return s;
    };
    // A file large enough that the workers share it, with layers met in a scattered order.
    GdsBuilder b;
    b.Head().Struct("TOP").SRef("LEAF", 0, 0);
    // 7919 leaves 19 when divided by 50, so the layers come as 0, 19, 38, 7 and so on, and all 50
    // are met before the first one repeats.
    for (int i = 0; i < 30000; ++i)
        b.Boundary((i * 7919) % 50, {0, 0, i, 0, i, i});
    b.EndStr().Struct("LEAF").Boundary(77, {0, 0, 1, 0, 1, 1}).EndStr().EndLib();
    const std::string path = WriteFile(env.dir() / "many.gds", b.bytes);
    ReadResult first = ReadPath(path);
    ASSERT_TRUE(first.ok);
    const auto expected = signature(first);
    // Two cells, one reference, 30000 boundaries in TOP and one in LEAF make 30004.
    ASSERT_EQ(expected.size(), 30004u);
    for (int i = 0; i < 9; ++i) {
        ReadResult again = ReadPath(path);
        ASSERT_TRUE(again.ok);
        EXPECT_EQ(signature(again), expected) << "read " << i + 2;
    }
}

// Forces the flow control to stop and restart reading many times, then checks that no entity and
// no point was lost on the way.
TEST(GdsImport, ReadingPausesAndResumes)
{
    FilesEnvironment env;
    GdsBuilder b;
    b.Head();
    std::vector<int32_t> xy;
    // 200 points along a line and two more to close the shape make 202 points, so each boundary
    // carries 1616 bytes of coordinates.
    for (int i = 0; i < 200; ++i)
        xy.insert(xy.end(), {i, 0});
    xy.insert(xy.end(), {0, 5, 0, 0});
    for (int c = 0; c < 4; ++c) {
        b.Struct("C" + std::to_string(c));
        for (int i = 0; i < 2500; ++i)
            b.Boundary(c, xy);
        b.EndStr();
    }
    b.EndLib();
    // Makes sure that the file is large enough for many pauses. The coordinates alone take 1616
    // bytes times 10000 boundaries, about 16 million.
    ASSERT_GT(b.bytes.size(), 6u * 1024 * 1024);
    const std::string path = WriteFile(env.dir() / "big.gds", b.bytes);
    // A limit of one byte pauses after every piece; the workers are often done before the
    // reading thread asks again, which must reopen reading too.
    for (uint32_t limit : {1u, 300u * 1024}) {
        SCOPED_TRACE(limit);
        ReadResult r = ReadPath(path, limit);
        ASSERT_TRUE(r.ok);
        // Without this check the test would also pass if the limit were ignored and the file read
        // in one go.
        EXPECT_GT(r.pauses, 10u);
        ASSERT_EQ(r.cells.size(), 4u);
        for (const auto& cell : r.cells)
            EXPECT_EQ(cell->EntityList.size(), 2500u);
        // Looks at the last boundary of the last cell, the place where a lost or cut-off final
        // piece would show.
        EXPECT_EQ(static_cast<const STRUCT_POLYGON_REGION&>(*r.cells[3]->EntityList[2499]).PointArray.size(), 202u);
    }
}

TEST(GdsImport, MutatedFilesEndInAResult)
{
    // Bytes of a real layout changed at random places (and cut short): every read must end,
    // either with cells or with a failure, never a crash or a hang.
    FilesEnvironment env;
    std::ifstream gds(kFixtureDir + "layout.gds", std::ios::binary);
    const std::string base((std::istreambuf_iterator<char>(gds)), std::istreambuf_iterator<char>());
    // The fixed seed gives the same 300 files on every run, so a failure can be repeated. A change
    // to the fixture or to the order of the draws gives other files.
    std::mt19937 random(20240531);
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        std::string bytes = base;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < changes; ++k)
            bytes[random() % bytes.size()] = static_cast<char>(random() % 256);
        // Every fifth file is also cut to a random length below its own, which may be zero.
        if (i % 5 == 0)
            bytes.resize(random() % bytes.size());
        ReadResult r = ReadBytes(env, bytes);
        failed += r.ok ? 0 : 1;
        // Either outcome is accepted, but a read that reports success must bring at least one
        // cell.
        if (r.ok) {
            EXPECT_FALSE(r.cells.empty());
        }
    }
    // If none of the files had been refused, the changes would not have reached the reader's
    // checks and the loop would show little.
    EXPECT_GT(failed, 0);
}
