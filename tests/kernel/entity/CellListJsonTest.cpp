/*
 * Checks the JSON form of layout cells in both directions: records built in memory go through
 * CCellWrite and back through CCellRead, and hand-written JSON goes straight to the reader. There
 * are two text shapes, a snapshot with one cell under "Cell" and a project list under "CellList";
 * cross-cell rules such as references, duplicate handles and duplicate names are exercised on the
 * list. SnapshotOf serves as the comparison text for whole cells, while fields the format leaves
 * out are compared one by one. Expected failures are checked through return value, remaining
 * output and log text, so a LogCapture is created before the call it observes.
 */
#include "EntityFixtures.h"
#include "EntityTestSupport.h"
#include "entity/CellListJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace Travine;
using namespace travine::test;

namespace {

// A malformed text is reported as a failure, but the document is still returned, because
// GoogleTest's fatal ASSERT macros cannot be used in a function that returns a value. Callers
// carry on with whatever the parse left behind. Texts that are meant to be malformed therefore go
// through LoadCellInfoFromString or ParseJsonText instead.
JsonDocument Parse(const std::string& text)
{
    JsonDocument document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// The argument is the inside of the array, so several cells need their own commas between them; an
// empty argument gives a valid list without cells.
std::string CellListText(const std::string& cells)
{
    return R"({"CellList":[)" + cells + "]}";
}

// Both a wrong index and a wrong record kind end in an exception (std::out_of_range or
// std::bad_cast), so a misread list fails visibly instead of being read as another type. The
// reference points into the cell and ends with it.
template <typename Record>
const Record& EntityAt(const STRUCT_CELL& cell, size_t index)
{
    return dynamic_cast<const Record&>(*cell.EntityList.at(index));
}

}  // namespace

// The comparison is on the exact text, so a change of key order, number spelling or spacing in the
// writer fails here even when the reader would still accept the result.
TEST(CellListJson, SnapshotOfEveryKindMatchesTheGoldenText)
{
    const auto cell = MakeEveryKindCell();
    EXPECT_EQ(SnapshotOf(*cell), ReadFile(std::string(ENTITY_TEST_DATA_DIR) + "/every_kind_snapshot.json"));
}

TEST(CellListJson, SnapshotReadsBackToTheStoredFields)
{
    const auto cell = MakeEveryKindCell();
    const std::string text = SnapshotOf(*cell);
    CCellRead reader;
    // A snapshot carries one cell, so the instance naming "Pad" loads although no such cell is in
    // the text. ReadAllCell, by contrast, refuses a list in which the placed cell is not found.
    auto restored = reader.LoadCellInfoFromString(text);
    ASSERT_TRUE(restored);
    // Equal texts prove the round trip just for members the writer emits; a field it skips would
    // go unnoticed, which is why the single fields are looked at afterwards.
    EXPECT_EQ(SnapshotOf(*restored), text);
    EXPECT_EQ(reader.GetMaxHandle(), 100u);
    EXPECT_EQ(restored->Handle, 100u);
    EXPECT_EQ(restored->CellName, "Top");
    // Not part of the format: back at their defaults.
    const auto& point = EntityAt<STRUCT_POINT2D>(*restored, 0);
    EXPECT_TRUE(point.LayerName.empty());
    EXPECT_FALSE(point.IsPick);
    // Dose belongs to the format, so it comes back as stored, in contrast to the two fields before
    // it. The same holds for ColumnCount and InstanceName of the instance further down.
    EXPECT_EQ(point.Dose, 1.5);
    EXPECT_EQ(EntityAt<STRUCT_LINE>(*restored, 1).LineType, -1);
    const auto& rect = EntityAt<STRUCT_RECTANGLE>(*restored, 2);
    EXPECT_FALSE(rect.IsFill);
    EXPECT_FALSE(rect.IsWideLine);
    EXPECT_EQ(rect.LineType, -2);
    const auto& instance = EntityAt<STRUCT_INSTANCE>(*restored, 10);
    EXPECT_FALSE(instance.IsInstance);
    EXPECT_EQ(instance.ElementBox, EntityBox::Zero());
    EXPECT_EQ(instance.ColumnCount, 3);
    EXPECT_EQ(instance.InstanceName, "Pad");
}

TEST(CellListJson, WriteAllCellAndReadAllCell)
{
    travine::test::LogCapture log;
    JsonBuffer empty;
    JsonWriter emptyWriter(empty);
    // WriteAllCell adds its list to an object the caller has already opened, and the caller closes
    // that object afterwards, as the successful write below does.
    emptyWriter.StartObject();
    EXPECT_FALSE(CCellWrite().WriteAllCell({}, emptyWriter));
    EXPECT_TRUE(log.Has("CCellWrite::WriteAllCell CellInfoArray Is Empty!"));

    std::vector<STRUCT_CELL> cells;
    cells.push_back(*MakeEveryKindCell());
    // The first cell holds an instance named "Pad". Without a cell of that name and handle in the
    // list, the reader would refuse the whole list.
    STRUCT_CELL pad;
    pad.Handle = 101;
    pad.CellName = "Pad";
    auto big = std::make_unique<STRUCT_POINT2D>(1, 1);
    big->Handle = 57;
    pad.EntityList.push_back(std::move(big));
    cells.push_back(std::move(pad));
    cells.push_back(STRUCT_CELL());  // a cell without entities
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    ASSERT_TRUE(CCellWrite().WriteAllCell(cells, writer));
    writer.EndObject();

    const auto document = Parse(buffer.GetString());
    CCellRead reader;
    std::vector<std::unique_ptr<STRUCT_CELL>> read;
    std::string name = "unchanged";
    // This overload also looks up the cell with the given handle and hands back its name: 101
    // belongs to Pad. The highest handle is 101 too, above Top's 100 and the point's 57.
    ASSERT_TRUE(reader.ReadAllCell(document, 101, name, read));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(name, "Pad");
    EXPECT_EQ(reader.GetMaxHandle(), 101u);
    EXPECT_TRUE(read[2]->EntityList.empty());
    for (size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(SnapshotOf(*read[i]), SnapshotOf(cells[i]));

    std::string other = "unchanged";
    std::vector<std::unique_ptr<STRUCT_CELL>> again;
    // A handle that no cell has is not an error: the list is read all the same and the name
    // argument keeps what the caller put there.
    ASSERT_TRUE(CCellRead().ReadAllCell(document, 9999, other, again));
    EXPECT_EQ(other, "unchanged");

    std::vector<std::unique_ptr<STRUCT_CELL>> none;
    // The two sides differ on an empty list: the writer refuses to write one, the reader accepts
    // it and yields no cells.
    EXPECT_TRUE(CCellRead().ReadAllCell(Parse(R"({"CellList":[]})"), none));
    EXPECT_TRUE(none.empty());
}

// The absolute-width mark and the extensions of a polygon line are written only when set: other
// files stay as they were.
TEST(CellListJson, AbsoluteWidthMarkAndExtensionsRoundTripAndAreWrittenOnlyWhenSet)
{
    STRUCT_CELL cell;
    cell.Handle = 7;
    cell.CellName = "Wires";
    // The first pass adds a plain line with handle 8, the second a line with handle 9 that has the
    // mark and both extensions set, so one cell holds both forms at indexes 0 and 1.
    for (bool absolute : {false, true}) {
        auto line = std::make_unique<STRUCT_POLYGON_LINE>(
            std::vector<STRUCT_POINT2D>{STRUCT_POINT2D(0, 0), STRUCT_POINT2D(5, 0)}, 40.0);
        line->Handle = absolute ? 9 : 8;
        line->IsAbsoluteWidth = absolute;
        if (absolute) {
            line->LineType = 4;
            line->BeginExtension = 12.5;
            line->EndExtension = -3.0;
        }
        cell.EntityList.push_back(std::move(line));
    }
    const std::string text = SnapshotOf(cell);
    // Equal first and last positions mean the key occurs at most once, and would also hold if it
    // were absent, since both searches then give npos. Together with the second check this means
    // exactly once, though the cell has two lines.
    for (const char* key : {"IsAbsoluteWidth", "BeginExtension", "EndExtension"}) {
        EXPECT_EQ(text.find(key), text.rfind(key)) << key;
        ASSERT_NE(text.find(key), std::string::npos) << key;
    }
    auto restored = CCellRead().LoadCellInfoFromString(text);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(EntityAt<STRUCT_POLYGON_LINE>(*restored, 0).IsAbsoluteWidth);
    EXPECT_TRUE(EntityAt<STRUCT_POLYGON_LINE>(*restored, 1).IsAbsoluteWidth);
    EXPECT_EQ(EntityAt<STRUCT_POLYGON_LINE>(*restored, 1).LineWidth, 40.0);
    EXPECT_EQ(EntityAt<STRUCT_POLYGON_LINE>(*restored, 1).BeginExtension, 12.5);
    EXPECT_EQ(EntityAt<STRUCT_POLYGON_LINE>(*restored, 1).EndExtension, -3.0);
    EXPECT_EQ(EntityAt<STRUCT_POLYGON_LINE>(*restored, 0).BeginExtension, 0.0);
}

// Numbers are read however they are spelled (JSON does not tell 10 from 10.0); members of another
// JSON kind keep the default. An integer literal used to count as missing.
TEST(CellListJson, NumbersAreReadHoweverSpelledAndOtherKindsKeepTheDefault)
{
    // The second cell, handle 5 and name "T", is there so that the instance's reference resolves.
    // That also depends on the first "CellHandle" (5) winning over the later "6"; with the string
    // taken instead, the list would be refused.
    const std::string text = CellListText(
        R"({"Handle":7,"CellName":"NoType","EntityList":[)"
        R"({"EntityType":7,"Handle":-1,"Dose":2,"Radius":10,"CenterPointX":1.5,"CenterPointX":9.0},)"
        R"({"EntityType":7,"Handle":8,"Radius":10.0,"LayerID":4},)"
        R"({"EntityType":11,"Handle":9,"ColumnCount":-2,"RowCount":3.0,"CellHandle":5,"CellHandle":"6",)"
        R"("InstanceName":"T"},)"
        R"({"EntityType":3,"Handle":10,"IsFill":0,"LineType":-7}]},{"Handle":5,"CellName":"T"})");
    CCellRead reader;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(reader.ReadAllCell(Parse(text), cells));
    ASSERT_EQ(cells.size(), 2u);
    const STRUCT_CELL& cell = *cells[0];
    EXPECT_EQ(cell.EntityType, 13);  // a cell without "EntityType" is a cell
    const auto& first = EntityAt<STRUCT_CIRCLE>(cell, 0);
    // The other handles in the text are 7, 8, 9, 10 and 5, so the highest is 10 and the new one is
    // 11. The circle stands before most of them, which means the number can be given out only
    // after the later handles have been seen.
    EXPECT_EQ(first.Handle, 11u);          // -1 is no handle: a new one above those read
    EXPECT_EQ(first.Dose, 2.0);            // an integer is a number
    EXPECT_EQ(first.Radius, 10.0);
    EXPECT_EQ(first.CenterPoint.X, 1.5);   // the first of two equal keys counts
    const auto& second = EntityAt<STRUCT_CIRCLE>(cell, 1);
    EXPECT_EQ(second.Radius, 10.0);
    EXPECT_EQ(second.LayerID, 4);
    const auto& instance = EntityAt<STRUCT_INSTANCE>(cell, 2);
    EXPECT_EQ(instance.ColumnCount, 1);    // negative counts are refused: default kept
    EXPECT_EQ(instance.RowCount, 3);       // 3.0 is a whole number
    EXPECT_EQ(instance.CellHandle, 5u);
    const auto& rect = EntityAt<STRUCT_RECTANGLE>(cell, 3);
    EXPECT_TRUE(rect.IsFill);              // 0 is no flag
    EXPECT_EQ(rect.LineType, -7);
    EXPECT_EQ(reader.GetMaxHandle(), 11u);
    // A reader that has read nothing reports 0 as its highest handle.
    EXPECT_EQ(CCellRead().GetMaxHandle(), 0u);
}

// The bound itself is accepted: 100000 rows are kept, while 100001 columns fall back to the
// default of 1. An oversized count does not fail the read; it leaves a log line with the entity's
// handle and the refused number.
TEST(CellListJson, ArrayCountsBeyondTheBoundAreRefused)
{
    travine::test::LogCapture log;
    CCellRead reader;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(reader.ReadAllCell(Parse(CellListText(R"({"EntityList":[{"EntityType":11,"Handle":1,"ColumnCount":100001,)"
                                                      R"("RowCount":100000,"CellHandle":2,"InstanceName":"T"}]},)"
                                                      R"({"Handle":2,"CellName":"T","EntityList":[]})")),
                                   cells));
    const auto& instance = EntityAt<STRUCT_INSTANCE>(*cells[0], 0);
    EXPECT_EQ(instance.ColumnCount, 1);
    EXPECT_EQ(instance.RowCount, 100000);
    EXPECT_TRUE(log.Has("CCellRead::ReadInstance ColumnCount Out Of Range! EntityHandle:1, Count:100001"));
}

// One unreadable item makes ReadAllCell return false. The output vector is not necessarily empty
// then: cells finished before the bad one may remain in it, so a caller has to go by the return
// value and not by the number of cells.
TEST(CellListJson, BadItemsFailTheWholeRead)
{
    // keptCells is the number of cells left in the output after the failure, and lines are the log
    // messages expected, in the order they must appear.
    struct Case { std::string cells; size_t keptCells; std::vector<std::string> lines; };
    // In the first case cell "A" is complete before entity type 12 stops the second cell, so one
    // cell remains. In the duplicate-handle case all three cells are readable in themselves, yet
    // none remain, because that check judges the list as a whole.
    const Case cases[] = {
        {R"({"CellName":"A"},{"EntityList":[{"EntityType":1},{"EntityType":12}]})", 1,
         {"CCellRead::ReadSingleCell ReadInfo Error!", "CCellRead::ReadAllCell ReadSingleCell Failed!"}},
        {R"({"EntityList":[{"Handle":3}]})", 0, {"CCellRead::ReadSingleCell ReadInfo Error!"}},
        {R"({"EntityList":[{"EntityType":"1"}]})", 0, {"CCellRead::ReadSingleCell ReadInfo Error!"}},
        {R"({"EntityList":[5]})", 0, {"CCellRead::ReadInfo Item Is Not Object!"}},
        {R"({"EntityType":12})", 0, {"CCellRead::ReadSingleCell Cell EntityType Error!"}},
        {R"([1,2])", 0, {"CCellRead::ReadAllCell ReadSingleCell Failed!"}},
        // References find their cell by handle: a list with one twice is refused whole, so
        // nothing of it is loaded.
        {R"({"Handle":7,"CellName":"A"},{"Handle":8,"CellName":"B"},{"Handle":7,"CellName":"C"})", 0,
         {"CCellRead::ReadAllCell Duplicate CellHandle! CellHandle:7"}},
    };
    for (const auto& c : cases) {
        travine::test::LogCapture log;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        EXPECT_FALSE(CCellRead().ReadAllCell(Parse(CellListText(c.cells)), cells)) << c.cells;
        EXPECT_EQ(cells.size(), c.keptCells) << c.cells;
        // Searching from the previous hit onwards checks the order of the messages as well as
        // their presence: the error of the inner step has to be logged before that of the step
        // which called it.
        size_t last = 0;
        const std::string text = log.Text();
        for (const auto& line : c.lines) {
            const size_t at = text.find(line, last);
            EXPECT_NE(at, std::string::npos) << c.cells << " / " << line;
            // After a miss the start position stays where it was, so the remaining messages are
            // still looked for and reported separately.
            last = at == std::string::npos ? last : at;
        }
    }
    travine::test::LogCapture log;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    EXPECT_FALSE(CCellRead().ReadAllCell(Parse(R"({"Cells":[]})"), cells));
    EXPECT_TRUE(log.Has("CCellRead::ReadAllCell Not Find 'CellList'!"));
    // The root itself can be of the wrong kind: an array has no members to look up, and the reader
    // has to return false rather than search it for "CellList".
    EXPECT_FALSE(CCellRead().ReadAllCell(Parse(R"([])"), cells));
}

// One reader is used for all the texts, so a failed load must also leave it fit for the next call.
// Failure is signalled by a null result, with the stage that failed named in the log.
TEST(CellListJson, SnapshotTextsThatCannotBeRead)
{
    travine::test::LogCapture log;
    CCellRead reader;
    const std::string good = SnapshotOf(*MakeEveryKindCell());
    // The inputs are an empty text, a snapshot cut in half, and unclosed brackets. The 200000
    // brackets stand for extreme nesting: a parser that recursed once per level could run out of
    // stack there instead of returning an error.
    for (const std::string& text : {std::string(), good.substr(0, good.size() / 2), std::string("[[[[[[[[[["),
                                    std::string(200000, '[')}) {
        EXPECT_EQ(reader.LoadCellInfoFromString(text), nullptr);
    }
    EXPECT_TRUE(log.Has("CCellRead::LoadCellInfoFromString JSON Parse Failed! Json:"));
    // This is valid JSON in the project shape, and the snapshot loader does not take it: it looks
    // for "Cell", not "CellList".
    EXPECT_EQ(reader.LoadCellInfoFromString(CellListText("")), nullptr);
    EXPECT_TRUE(log.Has("CCellRead::LoadCellInfoFromString Not Find 'Cell'!"));
    // Type 2 is the type of a line, not of a cell, so the member is found and the failure comes
    // from reading the cell itself.
    EXPECT_EQ(reader.LoadCellInfoFromString(R"({"Cell":{"EntityType":2}})"), nullptr);
    EXPECT_TRUE(log.Has("CCellRead::LoadCellInfoFromString ReadSingleCell Failed! Json:"));
    EXPECT_EQ(reader.LoadCellInfoFromString(R"({"Cell":[]})"), nullptr);
}

TEST(CellListJson, PointArrayTextDecoding)
{
    struct Case { std::string text; std::vector<std::pair<double, double>> points; };
    // Commas and spaces separate alike, and the numbers are then paired in order, so "1,2,3,4 "
    // gives (1,2) and (3,4). A piece that yields no finite number still takes its place as 0:
    // "abc,2 +3,1e2 " gives (0,2) and (3,100). Dropping such a piece would shift the pairing of
    // the coordinates after it.
    const Case cases[] = {
        {"0.000000,0.000000 1.500000,-2.000000 ", {{0, 0}, {1.5, -2}}},
        {"0.000000,0.000000 1.500000,-2.000000", {{0, 0}, {1.5, -2}}},   // no trailing space
        {"0.000000,0.000000  1.500000,-2.000000 ", {{0, 0}, {1.5, -2}}}, // two spaces
        {"abc,2 +3,1e2 ", {{0, 2}, {3, 100}}},                           // a piece without a number is 0
        {"1,2 3 ", {{1, 2}}},                                            // an unpaired number is dropped
        {"1,2,3,4 ", {{1, 2}, {3, 4}}},
        {"inf,nan 1,1 ", {{0, 0}, {1, 1}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<STRUCT_POINT2D> points;
        CCellRead::ParsePointArray(c.text, points);
        // A fatal check, because the loop below indexes the expected points with the size of the
        // parsed ones.
        ASSERT_EQ(points.size(), c.points.size()) << c.text;
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].X, c.points[i].first) << c.text;
            EXPECT_EQ(points[i].Y, c.points[i].second) << c.text;
        }
    }
    // Six decimals: a tiny vertex coordinate is lost while a tiny width is kept.
    STRUCT_CELL cell;
    // Vertices travel as fixed-point text and 4e-7 is less than half of 0.000001, so it is written
    // as 0.000000. The width is a JSON number of its own and keeps its digits.
    auto polyline = std::make_unique<STRUCT_POLYGON_LINE>(std::vector<STRUCT_POINT2D>{STRUCT_POINT2D(4e-7, 1), STRUCT_POINT2D(5, 1)}, 4e-7);
    cell.EntityList.push_back(std::move(polyline));
    auto restored = CCellRead().LoadCellInfoFromString(SnapshotOf(cell));
    ASSERT_TRUE(restored);
    const auto& read = EntityAt<STRUCT_POLYGON_LINE>(*restored, 0);
    EXPECT_EQ(read.PointArray.at(0).X, 0.0);
    EXPECT_EQ(read.LineWidth, 4e-7);
}

// In a German locale the decimal mark is a comma, which in this text separates the coordinates:
// 1234.5 written as "1234,500000" would be read as two numbers. Both directions must therefore
// ignore the locale of the process.
TEST(CellListJson, PointArrayTextIgnoresTheProcessLocale)
{
    const std::vector<STRUCT_POINT2D> points{STRUCT_POINT2D(1234.5, -0.25), STRUCT_POINT2D(1e9, 3)};
    // Formatted before the locale changes, so that it can serve as the reference for the same call
    // made afterwards.
    const std::string classic = CCellWrite::FormatPointArray(points);
    EXPECT_EQ(classic, "1234.500000,-0.250000 1000000000.000000,3.000000 ");
    LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed";
    EXPECT_EQ(CCellWrite::FormatPointArray(points), classic);
    std::vector<STRUCT_POINT2D> read;
    CCellRead::ParsePointArray(classic, read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].X, 1234.5);
    EXPECT_EQ(read[0].Y, -0.25);
    // The numbers outside the point text are covered too: the whole snapshot has to match the same
    // golden file while the German locale is in force.
    const auto cell = MakeEveryKindCell();
    EXPECT_EQ(SnapshotOf(*cell), ReadFile(std::string(ENTITY_TEST_DATA_DIR) + "/every_kind_snapshot.json"));
}

// Checks that a very long point text is read in full, down to the last vertex. The text is built
// by hand, so the writer plays no part here.
TEST(CellListJson, MillionVertexPointArrayReadsBack)
{
    std::string text = R"({"Cell":{"EntityList":[{"EntityType":5,"Handle":1,"PointArray":")";
    // The longest vertex, "999999.500000,-999999.000000 ", has 29 characters, so a million of them
    // stay below 30000000 and the text grows without being moved.
    text.reserve(30000000);
    for (int i = 0; i < 1000000; ++i)
        text += std::to_string(i) + ".500000," + std::to_string(-i) + ".000000 ";
    text += R"("}]}})";
    auto restored = CCellRead().LoadCellInfoFromString(text);
    ASSERT_TRUE(restored);
    const auto& polygon = EntityAt<STRUCT_POLYGON_REGION>(*restored, 0);
    ASSERT_EQ(polygon.PointArray.size(), 1000000u);
    // The last pass has i = 999999 and so writes 999999.500000 and -999999.000000.
    EXPECT_EQ(polygon.PointArray.back().X, 999999.5);
    EXPECT_EQ(polygon.PointArray.back().Y, -999999.0);
}

// JSON has no spelling for infinity, so an entity holding one cannot be written. The failure is
// passed up to the whole cell instead of leaving the entity out, which would lose a shape without
// the caller knowing.
TEST(CellListJson, NonFiniteValuesAndUnknownKindsFailTheWrite)
{
    travine::test::LogCapture log;
    STRUCT_CELL cell;
    auto circle = std::make_unique<STRUCT_CIRCLE>();
    circle->Radius = std::numeric_limits<double>::infinity();
    circle->Handle = 42;
    cell.EntityList.push_back(std::move(circle));
    std::string text = "untouched";
    EXPECT_FALSE(CCellWrite().SaveCellInfoToString(&cell, text));
    // The caller's string changes only when the write succeeds, so a failed save cannot leave half
    // a cell in it.
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(log.Has("CCellWrite::SaveCellInfoToString WriteSingleCell Failed! CellHandle:0"));
    EXPECT_TRUE(log.Has("CCellWrite::WriteSingleCell Entity Not Written! CellHandle:0, EntityHandle:42"));

    STRUCT_CELL odd;
    auto entity = std::make_unique<STRUCT_ENTITY>();
    // Type 12 has no record form in the writer, so an otherwise valid entity carrying it fails its
    // cell just as the infinite radius does.
    entity->EntityType = 12;
    odd.EntityList.push_back(std::move(entity));
    EXPECT_FALSE(CCellWrite().SaveCellInfoToString(&odd, text));
    EXPECT_FALSE(CCellWrite().SaveCellInfoToString(nullptr, text));
    EXPECT_TRUE(log.Has("CCellWrite::SaveCellInfoToString Cell Is nullptr!"));
}

TEST(CellListJson, ReferenceCyclesInAFileAreRefused)
{
    travine::test::LogCapture log;
    // A -> B -> C -> A, and C -> C: the references closing a cycle are dropped, the rest kept.
    const std::string text = CellListText(
        R"({"Handle":1,"CellName":"A","EntityList":[{"EntityType":11,"Handle":11,"CellHandle":2,"InstanceName":"B"}]},)"
        R"({"Handle":2,"CellName":"B","EntityList":[{"EntityType":11,"Handle":12,"CellHandle":3,"InstanceName":"C"}]},)"
        R"({"Handle":3,"CellName":"C","EntityList":[{"EntityType":11,"Handle":13,"CellHandle":1,"InstanceName":"A"},)"
        R"({"EntityType":11,"Handle":14,"CellHandle":3,"InstanceName":"instanceC"},{"EntityType":1,"Handle":15}]})");
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // Cycles do not fail the read. Entity 13 would lead from C back to A, which already reaches C
    // through B, and entity 14 places C in itself; both are left out and logged.
    ASSERT_TRUE(CCellRead().ReadAllCell(Parse(text), cells));
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0]->EntityList.size(), 1u);
    EXPECT_EQ(cells[1]->EntityList.size(), 1u);
    // Of the three entities in C only the point, handle 15, remains. A and B keep their
    // references, so A -> B -> C still stands as a chain without a loop.
    ASSERT_EQ(cells[2]->EntityList.size(), 1u);
    EXPECT_EQ(cells[2]->EntityList[0]->Handle, 15u);
    EXPECT_TRUE(log.Has("CCellRead::ReadAllCell Reference Closes A Cycle! CellHandle:3, EntityHandle:13, InstanceCellHandle:1"));
    EXPECT_TRUE(log.Has("EntityHandle:14, InstanceCellHandle:3"));
}

// A reference must agree with the list twice: its handle has to belong to a cell in it, and its
// name has to be that cell's name, with or without "instance" in front. The name check catches a
// handle that exists but belongs to a different cell than the one meant.
TEST(CellListJson, ReferencesMustPlaceACellOfTheListUnderItsName)
{
    // The target cell T (handle 2) and a holder whose one reference is the case.
    struct Case { std::string reference; bool read; std::string line; };
    // A handle given as a string counts as not given: both that case and the missing member are
    // logged as InstanceCellHandle:0. A missing name, in the last case, is treated as a name that
    // differs.
    const Case cases[] = {
        {R"("CellHandle":2,"InstanceName":"T")", true, ""},
        {R"("CellHandle":2,"InstanceName":"instanceT")", true, ""},  // as imports name them
        {R"("CellHandle":3,"InstanceName":"T")", false, "Not Find InstanceCell! CellHandle:1, EntityHandle:9, InstanceCellHandle:3"},
        {R"("CellHandle":"2","InstanceName":"T")", false, "Not Find InstanceCell! CellHandle:1, EntityHandle:9, InstanceCellHandle:0"},
        {R"("InstanceName":"T")", false, "Not Find InstanceCell! CellHandle:1, EntityHandle:9, InstanceCellHandle:0"},
        {R"("CellHandle":2,"InstanceName":"Old")", false, "InstanceName Differs From Cell! CellHandle:1, EntityHandle:9, InstanceName:Old, InstanceCellName:T"},
        {R"("CellHandle":2)", false, "InstanceName Differs From Cell!"},
    };
    for (const auto& c : cases) {
        travine::test::LogCapture log;
        const std::string text = CellListText(R"({"Handle":1,"CellName":"H","EntityList":[{"EntityType":11,"Handle":9,)" +
                                              c.reference + R"(}]},{"Handle":2,"CellName":"T","EntityList":[]})");
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        EXPECT_EQ(CCellRead().ReadAllCell(Parse(text), cells), c.read) << c.reference;
        // Unlike an unreadable item, which may leave earlier cells in the output, a bad reference
        // leaves none.
        EXPECT_EQ(cells.size(), c.read ? 2u : 0u) << c.reference;  // refused whole
        if (!c.read) {
            EXPECT_TRUE(log.Has("CCellRead::ReadAllCell " + c.line)) << c.reference << "\n" << log.Text();
        }
    }
}

// These values fail the read, whereas sizes such as a radius of 0 are kept with a warning. The
// limit on lengths applies to the magnitude: -3e9 is refused as a width, and 2147483648.0 is
// refused as a radius although it is just one above the largest accepted length.
TEST(CellListJson, ValuesTheLayoutCannotHoldFailTheirCell)
{
    struct Case { std::string entity; std::string field; };
    const Case cases[] = {
        {R"({"EntityType":7,"Handle":9,"CenterPointX":1e306})", "CenterPoint"},
        {R"({"EntityType":7,"Handle":9,"Radius":2147483648.0})", "Radius"},
        {R"({"EntityType":3,"Handle":9,"Width":-3e9})", "Width"},
        {R"({"EntityType":4,"Handle":9,"PointArray":"0,0 1e300,0 "})", "PointArray"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","Scale":0.0})", "Scale"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","Scale":-1e300})", "Scale"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","DirColX":0.0,"DirColY":0.0})", "DirCol"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","DirRowY":1e20})", "DirRow"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","ShowFlag":7})", "ShowFlag"},
        {R"({"EntityType":11,"Handle":9,"CellHandle":2,"InstanceName":"T","IntervalX":1e10})", "IntervalX"},
    };
    for (const auto& c : cases) {
        travine::test::LogCapture log;
        // T precedes the holder and matches the name and handle used by the instance cases, so
        // their references are in order and the value under test is what is left to refuse.
        const std::string text = CellListText(R"({"Handle":2,"CellName":"T"},{"Handle":1,"CellName":"H","EntityList":[)" +
                                              c.entity + "]}");
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        EXPECT_FALSE(CCellRead().ReadAllCell(Parse(text), cells)) << c.entity;
        EXPECT_TRUE(log.Has("CCellRead::ReadInfo Value Out Of Range! EntityHandle:9, Field:" + c.field))
            << c.entity << "\n" << log.Text();
    }
    // The largest length there is reads.
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // The limit is inclusive on both sides, for a coordinate at -2147483647 as well as for a
    // radius at 2147483647.
    EXPECT_TRUE(CCellRead().ReadAllCell(
        Parse(CellListText(R"({"EntityList":[{"EntityType":7,"CenterPointX":-2147483647.0,"Radius":2147483647.0}]})")),
        cells));
}

// Key names are case-sensitive, so "EntityLisT" counts as no list at all. The cell is read as
// empty and the read succeeds, which would hide the loss of its shapes; the warning and
// GetCellsWithoutList are how a caller learns of it. The second cell shows that a cell with its
// list is not named.
TEST(CellListJson, CellWithoutEntityListReadsEmptyAndIsNamed)
{
    travine::test::LogCapture log;
    CCellRead reader;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    ASSERT_TRUE(reader.ReadAllCell(
        Parse(CellListText(R"({"Handle":1,"CellName":"Top","EntityLisT":[{"EntityType":1}]},)"
                           R"({"Handle":2,"CellName":"Kept","EntityList":[{"EntityType":1,"Handle":3}]})")),
        cells));
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_TRUE(cells[0]->EntityList.empty());
    EXPECT_EQ(cells[1]->EntityList.size(), 1u);
    EXPECT_EQ(reader.GetCellsWithoutList(), std::vector<std::string>{"Top"});
    EXPECT_TRUE(log.Has("[Warn]"));
    EXPECT_TRUE(log.Has("CCellRead::ReadSingleCell Not Find 'EntityList'! CellHandle:1, CellName:Top"));
}

TEST(CellListJson, DoublesReadBackBitForBit)
{
    // Values that a parser without full precision reads back one unit in the last place off,
    // and a few thousand more of every magnitude a layout holds.
    std::vector<double> values = {250.00000000000038, 0.1 + 0.2, 2147483647.0 - 1e-7, 5e-324, 1.0 / 3.0,
                                  -1999.9999999999998};
    // A fixed seed makes the sequence repeatable, so a reported index points to the same value in
    // the next run of the same build.
    std::mt19937_64 random(20261219);
    for (int i = 0; i < 4000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
        // ldexp multiplies the mantissa by a power of two from 2^-40 to 2^31, which spreads the
        // values over the magnitudes and keeps them within the length limit of the reader.
        values.push_back(std::ldexp(mantissa, std::uniform_int_distribution<int>(-40, 31)(random)));
    }
    STRUCT_CELL cell;
    cell.Handle = 1;
    for (size_t i = 0; i < values.size(); ++i) {
        // The coordinates take both signs of the value while the radius takes its magnitude, so
        // one circle tests several spellings of the same digits.
        auto circle = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(values[i], -values[i]), std::fabs(values[i]));
        // Handle 1 belongs to the cell, so the circles start at 2.
        circle->Handle = static_cast<uint32_t>(i + 2);
        circle->Dose = values[i] * 1e200;  // factors may be of any magnitude
        cell.EntityList.push_back(std::move(circle));
    }
    auto restored = CCellRead().LoadCellInfoFromString(SnapshotOf(cell));
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->EntityList.size(), values.size());
    size_t differing = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& circle = EntityAt<STRUCT_CIRCLE>(*restored, i);
        const auto& original = static_cast<const STRUCT_CIRCLE&>(*cell.EntityList[i]);
        // Comparing bytes is stricter than ==, which would let -0.0 pass for 0.0. A difference in
        // the last bit counts as a change.
        if (std::memcmp(&circle.CenterPoint.X, &original.CenterPoint.X, sizeof(double)) != 0 ||
            std::memcmp(&circle.CenterPoint.Y, &original.CenterPoint.Y, sizeof(double)) != 0 ||
            std::memcmp(&circle.Radius, &original.Radius, sizeof(double)) != 0 ||
            std::memcmp(&circle.Dose, &original.Dose, sizeof(double)) != 0) {
            ADD_FAILURE_AT(__FILE__, __LINE__) << "value " << i << " (" << values[i] << ") came back changed";
            // Stops at the sixth changed value: a parser with a general loss of precision would
            // otherwise report thousands of them.
            if (++differing > 5)
                break;
        }
    }
}

// A zero stays zero whatever its exponent says: "0.0e400" must not be refused as too large merely
// because 400 is beyond the range of a double. The sign is kept as well.
TEST(CellListJson, EverySpellingOfZeroReadsAsZeroOfItsSign)
{
    const char* mantissas[] = {"0", "0.0", "0.000", "0.0000000000000000", "0.000000000000000000000000000000"};
    const char* exponents[] = {"", "e0", "E-64", "e300", "e+308", "e400", "E-400", "e-99999", "E00000000000000009"};
    size_t checked = 0;
    for (const char* sign : {"", "-"}) {
        for (const char* mantissa : mantissas) {
            for (const char* exponent : exponents) {
                const std::string number = std::string(sign) + mantissa + exponent;
                // Only "0" and "-0" without an exponent have none of these characters. They are
                // parsed as integers, and the IsDouble check below would fail for them.
                if (number.find_first_of(".eE") == std::string::npos)
                    continue;  // an integer, typed as one
                SCOPED_TRACE(number);
                JsonDocument document;
                const std::string text = R"({"v":)" + number + "}";
                ASSERT_FALSE(ParseJsonText(document, text.data(), text.size()).IsError());
                ASSERT_TRUE(document["v"].IsDouble());
                EXPECT_EQ(document["v"].GetDouble(), 0.0);
                // -0.0 compares equal to 0.0, so the sign needs a check of its own. For the empty
                // sign, *sign is the terminating null character and the right side is false.
                EXPECT_EQ(std::signbit(document["v"].GetDouble()), *sign == '-');
                // And as a project field: a shape at the origin stays there.
                const std::string cell = R"({"Cell":{"EntityType":13,"Handle":1,"CellName":"A","EntityList":[)"
                                         R"({"EntityType":7,"Handle":2,"LayerID":0,"Dose":1.0,"CenterPointX":)" +
                                         number + R"(,"CenterPointY":5.0,"Radius":)" + number + "}]}}";
                // The same spelling goes in as a coordinate and as the radius. A circle of radius
                // 0 is still loaded, so the centre can be examined.
                auto restored = CCellRead().LoadCellInfoFromString(cell);
                ASSERT_TRUE(restored);
                EXPECT_EQ(EntityAt<STRUCT_CIRCLE>(*restored, 0).CenterPoint.X, 0.0);
                ++checked;
            }
        }
    }
    // Five mantissas and nine exponents give 45 combinations, less the one integer spelling, which
    // makes 44 per sign and 88 in all. The count shows that no other combination was skipped.
    EXPECT_EQ(checked, 2u * (std::size(mantissas) * std::size(exponents) - 1));
}

// 400 digits before the point, then a second point and an exponent of dots (a fuzzer's find).
const std::string kOutOfRangeThenDots = std::string(400, '3') + ".5.E" + std::string(40, '.') + "61e-06";

TEST(CellListJson, NumbersAtTheEdgesOfTheRanges)
{
    // check stays empty for numbers that must be refused; calling an empty std::function throws,
    // so the loop goes on to the next case before reaching it. number is a bare pointer, which is
    // why the long generated text is a string at file scope.
    struct Case {
        const char* number;
        bool parses;
        std::function<void(const JsonValue&)> check;
    };
    // Too small and too large are treated differently: 1e-400 becomes 0 and -2.4e-324, nearer to
    // zero than to the smallest double, becomes -0.0, while 1e400 is refused. The value as a whole
    // decides, not its exponent: 0.001e310 is 1e307 and fits. Integers take the narrowest fitting
    // type, and 18446744073709551616, one above the largest 64-bit value, turns into a double.
    const Case cases[] = {
        {"1e-400", true, [](const JsonValue& v) { EXPECT_EQ(v.GetDouble(), 0.0); }},
        {"-2.4e-324", true, [](const JsonValue& v) { EXPECT_TRUE(v.GetDouble() == 0.0 && std::signbit(v.GetDouble())); }},
        {"4.9406564584124654e-324", true,
         [](const JsonValue& v) { EXPECT_EQ(v.GetDouble(), std::numeric_limits<double>::denorm_min()); }},
        {"1.7976931348623157e308", true,
         [](const JsonValue& v) { EXPECT_EQ(v.GetDouble(), std::numeric_limits<double>::max()); }},
        {"0.001e310", true, [](const JsonValue& v) { EXPECT_EQ(v.GetDouble(), 1e307); }},
        {"1e400", false, nullptr},
        {"-1.7976931348623159e308", false, nullptr},
        {"18446744073709551615", true, [](const JsonValue& v) { EXPECT_EQ(v.GetUint64(), UINT64_MAX); }},
        {"18446744073709551616", true, [](const JsonValue& v) { EXPECT_EQ(v.GetDouble(), 18446744073709551616.0); }},
        {"4294967295", true, [](const JsonValue& v) { EXPECT_TRUE(v.IsUint() && !v.IsInt()); }},
        {"-2147483648", true, [](const JsonValue& v) { EXPECT_EQ(v.GetInt(), INT32_MIN); }},
        {"-2147483649", true, [](const JsonValue& v) { EXPECT_TRUE(v.IsInt64() && !v.IsInt()); }},
        {"-0", true, [](const JsonValue& v) { EXPECT_TRUE(v.IsInt() && v.GetInt() == 0); }},
        {"100", true, [](const JsonValue& v) { EXPECT_FALSE(v.IsDouble()); }},
        // Out of range but no number at all: refused, whatever follows.
        {"1e-400.5", false, nullptr},
        {"-1e-400e-3", false, nullptr},
        {"1e400-", false, nullptr},
        {kOutOfRangeThenDots.c_str(), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Also inside a string and beside a value that makes the first pass give up.
        const std::string text = std::string(R"({"s":"0e400 \"1e999","w":0e400,"v":)") + c.number + "}";
        JsonDocument document;
        const bool parses = !ParseJsonText(document, text.data(), text.size()).IsError();
        ASSERT_EQ(parses, c.parses);
        if (!parses)
            continue;
        // The string contains text that looks like such numbers, along with an escaped quote. It
        // has to come back unchanged, so any special treatment of numbers must know where strings
        // begin and end.
        EXPECT_STREQ(document["s"].GetString(), "0e400 \"1e999");
        EXPECT_EQ(document["w"].GetDouble(), 0.0);
        c.check(document["v"]);
    }
}

TEST(CellListJson, ALaterCellOfANameTakenBeforeIsRenamedAndItsReferencesFollow)
{
    // What older versions saved from a layout that held one name twice: the later TOP is
    // placed by A (by handle), the earlier one by B; TOP_2 is taken, so the next free is TOP_3.
    const std::string text = CellListText(
        R"({"EntityType":13,"Handle":1,"CellName":"TOP","EntityList":[]},)"
        R"({"EntityType":13,"Handle":2,"CellName":"TOP_2","EntityList":[]},)"
        R"({"EntityType":13,"Handle":3,"CellName":"TOP","EntityList":[]},)"
        R"({"EntityType":13,"Handle":4,"CellName":"A","EntityList":[{"EntityType":11,"Handle":5,)"
        R"("InstanceName":"instanceTOP","CellHandle":3}]},)"
        R"({"EntityType":13,"Handle":6,"CellName":"B","EntityList":[{"EntityType":11,"Handle":7,)"
        R"("InstanceName":"TOP","CellHandle":1}]},)"
        R"({"EntityType":13,"Handle":8,"CellName":"TOP","EntityList":[]})");
    travine::test::LogCapture log;
    CCellRead read;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // The first holder of a name keeps it. For the cell with handle 3, TOP_2 is taken and TOP_3 is
    // free; for handle 8, TOP_3 has just been given out, so it becomes TOP_4. Names assigned
    // during the same read therefore count as taken too.
    ASSERT_TRUE(read.ReadAllCell(Parse(text), cells));
    std::vector<std::string> names;
    for (const auto& cell : cells)
        names.push_back(cell->CellName);
    EXPECT_EQ(names, (std::vector<std::string>{"TOP", "TOP_2", "TOP_3", "A", "B", "TOP_4"}));
    // The pairs are old name and new name, in list order, so one old name can occur more than
    // once.
    EXPECT_EQ(read.GetRenamedCells(),
              (std::vector<std::pair<std::string, std::string>>{{"TOP", "TOP_3"}, {"TOP", "TOP_4"}}));
    // The reference follows its cell by handle 3, and its "instance" prefix survives the renaming.
    // The one in B has handle 1, the cell that kept its name, and so stays as it was.
    EXPECT_EQ(EntityAt<STRUCT_INSTANCE>(*cells[3], 0).InstanceName, "instanceTOP_3");
    EXPECT_EQ(EntityAt<STRUCT_INSTANCE>(*cells[4], 0).InstanceName, "TOP");
    EXPECT_TRUE(log.Has("CCellRead::ReadAllCell Duplicate CellName Renamed! CellHandle:3, CellName:TOP, NewName:TOP_3"));
}

namespace {

// Gives an unfilled record of the kind, from which the default of each field can be read. Any
// number not listed yields an instance, so a new kind needs its own case here or it would be
// compared with the wrong defaults.
std::unique_ptr<STRUCT_ENTITY> DefaultOfKind(int32_t type)
{
    switch (type) {
    case ENTITY_POINT: return std::make_unique<STRUCT_POINT2D>();
    case ENTITY_LINE: return std::make_unique<STRUCT_LINE>();
    case ENTITY_RECTANGLE: return std::make_unique<STRUCT_RECTANGLE>();
    case ENTITY_POLYGON_LINE: return std::make_unique<STRUCT_POLYGON_LINE>();
    case ENTITY_POLYGON_REGION: return std::make_unique<STRUCT_POLYGON_REGION>();
    case ENTITY_ELLIPSE: return std::make_unique<STRUCT_ELLIPSE>();
    case ENTITY_CIRCLE: return std::make_unique<STRUCT_CIRCLE>();
    case ENTITY_TORUS: return std::make_unique<STRUCT_TORUS>();
    case ENTITY_ARC: return std::make_unique<STRUCT_ARC>();
    case ENTITY_TORUS_ARC: return std::make_unique<STRUCT_TORUS_ARC>();
    default: return std::make_unique<STRUCT_INSTANCE>();
    }
}

// The record's object as the writer gives it.
JsonDocument RecordObject(const STRUCT_ENTITY& record)
{
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    EXPECT_TRUE(CCellWrite().WriteRecord(&record, writer));
    return Parse(buffer.GetString());
}

// Values go through the same writer type as whole records, so two equal values have equal texts
// and can be compared as strings.
std::string TextOf(const JsonValue& value)
{
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

}  // namespace

// Every member the reader takes, of every kind, spelled as an integer, a double, a string, null,
// missing and out of range: a number is read whatever its spelling, anything else keeps the
// default and a missing, mistyped or out-of-range value gives one warning naming cell, shape and
// field. A project as Travine writes it reads with no warning at all. Integers used to be taken
// as missing ("Width":10 opened as 20) and none of these said a word.
TEST(CellListJson, EveryMemberOfEveryKindIsReadOrNamedInAWarning)
{
    const auto every = MakeEveryKindCell();
    STRUCT_CELL pad;
    pad.Handle = 101;
    pad.CellName = "Pad";
    pad.InstanceCount = 1;
    // Pad is written by the real writer, complete with all its members, so that it adds no
    // warnings of its own to those of the shape under test.
    const std::string padText = [&] {
        JsonBuffer buffer;
        JsonWriter writer(buffer);
        writer.StartObject();
        EXPECT_TRUE(CCellWrite().WriteSingleCell(&pad, writer));
        writer.EndObject();
        return std::string(buffer.GetString());
    }();
    // A project of one shape in cell Top (and the cell Pad its references place).
    auto project = [&](const std::string& shape) {
        // Top comes first and holds just this shape, so the result is found at cells[0], entity 0.
        // Its own members are all spelled out: a missing one could give a warning that does not
        // come from the shape.
        return CellListText(R"({"EntityType":13,"Handle":100,"LayerID":0,"Dose":1.0,"CellName":"Top","IsGroup":false,)"
                            R"("ShowFlag":1,"InstanceCount":0,"EntityList":[)" + shape + "]}," + padText);
    };
    // Holds the outcome of one read. shape is null when the read failed, and also when it
    // succeeded but the shape was left out.
    struct Read {
        bool ok = false;
        std::string failure;
        std::vector<std::string> warnings;
        std::unique_ptr<STRUCT_ENTITY> shape;
    };
    auto read = [&](const std::string& shape) {
        Read r;
        CCellRead reader;
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        r.ok = reader.ReadAllCell(Parse(project(shape)), cells);
        r.failure = reader.GetFailure();
        r.warnings = reader.GetValueWarnings();
        // The cells are destroyed when the lambda returns, so the shape is cloned to outlive them.
        if (r.ok && !cells.empty() && !cells[0]->EntityList.empty())
            r.shape = CloneEntity(cells[0]->EntityList[0].get());
        return r;
    };
    // All parts must be in the same warning: the cell Top at its beginning, the field, the kind of
    // problem and the shape's position as the first in the cell. Spread over several warnings they
    // do not count.
    auto mentions = [](const std::vector<std::string>& warnings, const std::string& key, const std::string& problem) {
        for (const std::string& w : warnings)
            if (w.rfind("单元 Top：", 0) == 0 && w.find(key) != std::string::npos &&
                w.find(problem) != std::string::npos && w.find("第 1 个图形") != std::string::npos)
                return true;
        return false;
    };
    auto keyText = [](const std::string& key) { return key; };
    size_t checked = 0;
    for (const auto& entity : every->EntityList) {
        const JsonDocument written = RecordObject(*entity);
        const std::string writtenText = TextOf(written);
        SCOPED_TRACE(writtenText);
        {
            // The unaltered shape is read first. It must give no warning and the same text again,
            // otherwise the warnings found below could not be put down to the member that was
            // changed.
            const Read as = read(writtenText);
            ASSERT_TRUE(as.ok) << as.failure;
            // GoogleTest evaluates the streamed message only when the check fails, that is when
            // there is a warning, so front() is not called on an empty vector.
            EXPECT_TRUE(as.warnings.empty()) << as.warnings.front();
            ASSERT_TRUE(as.shape);
            EXPECT_EQ(TextOf(RecordObject(*as.shape)), writtenText);
        }
        // Written out in the same way as the filled record, this gives the text a field must have
        // after the reader fell back to its default.
        const auto fresh = DefaultOfKind(entity->EntityType);
        fresh->Handle = entity->Handle;
        const JsonDocument defaults = RecordObject(*fresh);
        for (auto member = written.MemberBegin(); member != written.MemberEnd(); ++member) {
            const std::string key(member->name.GetString());
            // These two follow other rules than the rest: a bad type fails the whole read, and a
            // handle that cannot be used is replaced by a new one instead of a default.
            if (key == "EntityType" || key == "Handle")
                continue;
            SCOPED_TRACE(key);
            // The text with the member's value replaced (or left out).
            auto with = [&](const char* value) {
                std::string text = "{";
                for (auto m = written.MemberBegin(); m != written.MemberEnd(); ++m) {
                    const std::string name(m->name.GetString());
                    if (name == key && !value)
                        continue;
                    text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":") +
                            (name == key ? std::string(value) : TextOf(m->value));
                }
                return text + "}";
            };
            auto valueOf = [&](const Read& r) {
                return r.shape ? TextOf(RecordObject(*r.shape)[key.c_str()]) : std::string("(no shape)");
            };
            const std::string fallback = TextOf(defaults[key.c_str()]);
            const bool number = member->value.IsNumber();
            // The writer puts a decimal point or exponent into doubles, so a member that parses as
            // an integer belongs to a whole-number field.
            const bool whole = number && (member->value.IsInt64() || member->value.IsUint64());
            if (number) {
                // A whole-number field takes 3 and 3.0 alike, a double field 2 and 2.5.
                const std::string integer = whole ? TextOf(member->value) : "2";
                for (const std::string& spelling : {integer, whole ? integer + ".0" : "2.5"}) {
                    SCOPED_TRACE(spelling);
                    const Read r = read(with(spelling.c_str()));
                    ASSERT_TRUE(r.ok) << r.failure;
                    EXPECT_DOUBLE_EQ(RecordObject(*r.shape)[key.c_str()].GetDouble(), std::stod(spelling));
                    EXPECT_FALSE(mentions(r.warnings, keyText(key), "")) << r.warnings.front();
                }
            }
            if (member->value.IsBool()) {
                // The number 1 is not taken as true: the flag keeps its default and the warning
                // speaks of a wrong type.
                const Read r = read(with("1"));
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(valueOf(r), fallback);
                EXPECT_TRUE(mentions(r.warnings, key, "类型错误"));
            }
            for (const char* other : {"\"2\"", "null", "[2]"}) {
                // A quoted text is a proper value for a string member, so it is no mistyped case
                // there.
                if (member->value.IsString() && *other == '"')
                    continue;
                SCOPED_TRACE(other);
                const Read r = read(with(other));
                // A default does not help these two: without a usable name or handle the reference
                // cannot be matched to Pad, so the whole list is refused and the failure text has
                // to name the field.
                if (key == "InstanceName" || key == "CellHandle") {
                    // The reference then places no cell of the file: refused, naming it.
                    EXPECT_FALSE(r.ok);
                    EXPECT_NE(r.failure.find(key), std::string::npos) << r.failure;
                    continue;
                }
                ASSERT_TRUE(r.ok) << r.failure;
                if (key == "PointArray") {
                    // A point list of the wrong kind yields no vertices. The read as a whole still
                    // succeeds, but there is no shape to compare, so the warning is the sole trace
                    // of it.
                    EXPECT_FALSE(r.shape);  // no points: left out, and said
                } else {
                    EXPECT_EQ(valueOf(r), fallback);
                }
                // LayerID has its own wording, "invalid", where the other fields say "wrong type".
                EXPECT_TRUE(mentions(r.warnings, keyText(key), key == "LayerID" ? "无效" : "类型错误"))
                    << (r.warnings.empty() ? "no warning" : r.warnings.front());
            }
            {
                const Read r = read(with(nullptr));
                if (key == "InstanceName" || key == "CellHandle") {
                    EXPECT_FALSE(r.ok);
                    EXPECT_NE(r.failure.find(key), std::string::npos) << r.failure;
                } else {
                    ASSERT_TRUE(r.ok) << r.failure;
                    // Without points there is no shape and hence no value to compare; the warning
                    // about the missing member is still required.
                    if (key != "PointArray") {
                        EXPECT_EQ(valueOf(r), fallback);
                    }
                    EXPECT_TRUE(mentions(r.warnings, key, "缺少"))
                        << (r.warnings.empty() ? "no warning" : r.warnings.front());
                }
            }
            ++checked;
        }
    }
    // Guards against passing without having tested anything, as would happen if the sample cell
    // lost its entities or the writer its members.
    EXPECT_GT(checked, 60u);

    // Out of range: kept as the file holds it, and said.
    struct Range {
        int32_t type;
        const char* key;
        const char* value;
    };
    // In contrast to the values that fail a cell, these are read and kept. Doses and sizes of zero
    // or below are among them, and so are doses that are too high.
    const Range ranges[] = {
        {ENTITY_RECTANGLE, "Dose", "-1"},       {ENTITY_RECTANGLE, "Dose", "0"},
        {ENTITY_RECTANGLE, "Dose", "1e20"},     {ENTITY_CIRCLE, "Dose", "655.36"},
        {ENTITY_RECTANGLE, "Width", "0"},       {ENTITY_RECTANGLE, "Height", "-5.0"},
        {ENTITY_LINE, "LineWidth", "-1"},       {ENTITY_POLYGON_LINE, "LineWidth", "-0.5"},
        {ENTITY_CIRCLE, "Radius", "0"},         {ENTITY_ELLIPSE, "Radius2", "-3"},
        {ENTITY_TORUS, "InsideRadius", "-1"},   {ENTITY_ARC, "Radius", "0.0"},
        {ENTITY_TORUS_ARC, "OutsideRadius", "0"},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(std::string(range.key) + " " + range.value);
        const auto it = std::find_if(every->EntityList.begin(), every->EntityList.end(),
                                     [&](const auto& e) { return e->EntityType == range.type; });
        ASSERT_NE(it, every->EntityList.end());
        JsonDocument object = RecordObject(**it);
        std::string text = TextOf(object);
        // The search text includes the opening quote and the colon, so "Radius" is not found
        // inside "InsideRadius". The old value is spelled by the same writer as the whole text, so
        // the two match character for character.
        const std::string was = "\"" + std::string(range.key) + "\":" + TextOf(object[range.key]);
        text.replace(text.find(was), was.size(), "\"" + std::string(range.key) + "\":" + range.value);
        const Read r = read(text);
        ASSERT_TRUE(r.ok) << r.failure;
        ASSERT_TRUE(r.shape);
        // The value from the file must survive: falling back to the default here would alter a
        // shape that the warning merely reports.
        EXPECT_DOUBLE_EQ(RecordObject(*r.shape)[range.key].GetDouble(), std::stod(range.value));
        EXPECT_TRUE(mentions(r.warnings, range.key, "超出范围"))
            << (r.warnings.empty() ? "no warning" : r.warnings.front());
        // One note per shape: a size out of range is not told again as a shape without area.
        for (const std::string& w : r.warnings)
            EXPECT_EQ(w.find("图形无面积"), std::string::npos) << w;
    }
}

// A file of many cells, each with something to tell, gives a box of warnings one can read: the
// first 50 and how many more there are (those are logged).
TEST(CellListJson, WarningsOfManyCellsAreCutShortWithTheirCount)
{
    travine::test::LogCapture log;
    std::string cells;
    // Cell handles run from 1 to 60 because a repeated one would refuse the list. The circles all
    // share handle 1000, which the read accepts in different cells.
    for (int i = 0; i < 60; ++i)
        cells += (i ? "," : "") + std::string(R"({"Handle":)") + std::to_string(i + 1) + R"(,"CellName":"C)" +
                 std::to_string(i) + R"(","EntityList":[{"EntityType":7,"Handle":1000,"Radius":5}]})";
    CCellRead reader;
    std::vector<std::unique_ptr<STRUCT_CELL>> read;
    ASSERT_TRUE(reader.ReadAllCell(Parse(CellListText(cells)), read));
    const auto warnings = reader.GetValueWarnings();
    // 60 cells give one warning apiece: 50 are returned, followed by one line that counts the
    // other 10.
    ASSERT_EQ(warnings.size(), 51u);
    // The four missing members of one circle are gathered in a single warning, which is why there
    // is one per cell and not four.
    EXPECT_EQ(warnings.front(), "单元 C0：缺少 LayerID、Dose、CenterPointX、CenterPointY，已按默认值读入：第 1 个图形（圆）");
    EXPECT_EQ(warnings.back(), "另有 10 条同类提示，见日志");
    // C59 is the last cell and among the ten cut from the returned list, so its entry shows that
    // the log receives the warnings beyond the first 50.
    EXPECT_TRUE(log.Has("CCellRead::ReadAllCell Value Note! CellName:C59, 缺少 LayerID"));
}
