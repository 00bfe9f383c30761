// CIF import: the commands one by one (inside "DS 1 2 40;", 0.5 nm per unit), hierarchies,
// the program's own EDF-to-CIF export read back, chunk borders, pauses and bad input.

#include "FilesTestHelpers.h"
#include "ImportTestFlatten.h"
#include "support/TestSupport.h"

#include "entity/CellInstanceMath.h"
#include "entity/EntityHandleCounter.h"
#include "files/CIFDataFile.h"
#include "files/EDF2CIF.h"
#include "files/EdfFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <functional>
#include <random>
#include <sstream>

using namespace Travine;
using filestest::FilesEnvironment;

namespace {

constexpr double kPi = 3.141592653589793;

// The result of one read, kept apart from the reader so that it can be examined after the reader
// is gone. The cells are fetched after a successful open and not otherwise, so on a refusal the
// list stays empty and failure holds the reason.
struct CifRead {
    bool ok = false;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // The shared handle counter plus one, taken before the open. Signature subtracts it from the
    // handles it lists, so that reads made one after another in the same process can be compared
    // although the counter has moved on between them.
    uint32_t firstHandle = 0;
    uint32_t pauses = 0;
    std::string failure;  // what the user is told when the open fails

    // Looks through the list in order and gives the first cell of that name, or null when there is
    // none. The pointer belongs to this result and is good as long as the cells are. Many checks
    // use it without a null test, so a new case must name a cell its text really yields.
    const STRUCT_CELL* Cell(const std::string& name) const
    {
        for (const auto& cell : cells)
            if (cell->CellName == name)
                return cell.get();
        return nullptr;
    }
};

// Zero in either field leaves the reader's own setting alone. The tests fill this by position, as
// in {4096, 512 * 1024}, so the order of the two fields matters.
struct ReadOptions {
    uint32_t readSize = 0;
    uint32_t pauseLimit = 0;
};

// Runs one whole life of a reader: Init, the optional test settings, the open, the results,
// UnInit. The settings have to come before the open to have an effect on it, and what the test
// needs is copied out before UnInit.
CifRead ReadCifPath(const std::string& path, ReadOptions options = {})
{
    CifRead result;
    result.firstHandle = CEntityHandleCounter::GetInstance()->GetHandle() + 1;
    CCIFDataFile reader;
    EXPECT_TRUE(reader.Init());
    if (options.readSize)
        reader.SetReadSizeForTesting(options.readSize);
    if (options.pauseLimit)
        reader.SetPauseLimitForTesting(options.pauseLimit);
    result.ok = reader.OpenCIFFile(path);
    if (result.ok)
        reader.GetCellList(result.cells);
    // Pauses and failure text are copied whether the open succeeded or not, since the tests of
    // refused files compare the text.
    result.pauses = reader.GetPauseCount();
    result.failure = reader.GetFailure();
    reader.UnInit();
    return result;
}

std::string WriteText(const std::filesystem::path& path, const std::string& text)
{
    // Binary mode keeps "\n" as one byte on Windows too, so sizes and cut positions are those of
    // the string. The unnamed stream closes at the end of this statement, which puts the text on
    // disk before the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Reuses the one name in.cif in the environment's directory, so a second call with the same
// environment replaces the text of the first. The result holds nothing that depends on the file
// still being there.
CifRead ReadCif(const FilesEnvironment& env, const std::string& text, ReadOptions options = {})
{
    return ReadCifPath(WriteText(env.dir() / "in.cif", text), options);
}

// Commands inside cell 1 at 0.5 nm per unit, with an empty cell 3 to call.
std::string InCell(const std::string& commands)
{
    // The scale is 2/40 of CIF's 10 nm unit, which makes 0.5 nm: a length of 10 in the commands
    // reads back as 5. Cell 3 is there for the C commands to refer to, because a call of an
    // undefined symbol refuses the file.
    return "DS 3 2 40;\nDF;\nDS 1 2 40;\n" + commands + "\nDF;\nE\n";
}

// Gives the single entity of cell "1" as a T. The cast is unchecked, so the caller must name the
// type its command produces. The checks are EXPECT because the fatal ASSERT forms cannot stand in
// a function that returns a value; an empty list then ends in the exception of at(0).
template <class T>
const T& Only(const CifRead& r)
{
    const STRUCT_CELL* cell = r.Cell("1");
    EXPECT_NE(cell, nullptr);
    EXPECT_EQ(cell->EntityList.size(), 1u);
    return static_cast<const T&>(*cell->EntityList.at(0));
}

}  // namespace

TEST(CifImport, CommandsBecomeEntities)
{
    // One text and what must come of it. A null check means the outcome alone is tested, and a
    // null log means no log line is looked for. A log line may be given for a file that opens as
    // well, as for DD and the dropped closing call.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::function<void(const CifRead&)> check;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"DS with scale 2/40", InCell("B 10 10 0 0;"), true,
         [](const CifRead& r) { EXPECT_EQ(Only<STRUCT_RECTANGLE>(r).Width, 5.0); }, nullptr},
        {"DS without scale: 10 nm per unit", "DS 7;\nB 10 4 2 0;\nDF;\nE\n", true,
         [](const CifRead& r) {
             // Without a scale a unit is 10 nm, so 10, 4 and 2 become 100, 40 and 20.
             const auto& box = static_cast<const STRUCT_RECTANGLE&>(*r.Cell("7")->EntityList.at(0));
             EXPECT_EQ(box.Width, 100.0);
             EXPECT_EQ(box.Height, 40.0);
             EXPECT_EQ(box.CenterPoint.X, 20.0);
         },
         nullptr},
        {"DS with denominator 0", "DS 5 1 0;\nDF;\n", false, nullptr, "CCIFParse::StartCommand Denominator Is 0! Cmd:DS 5 1 0;"},
        {"L CPG", InCell("L CPG; B 10 10 0 0;"), true,
         [](const CifRead& r) {
             EXPECT_EQ(Only<STRUCT_RECTANGLE>(r).LayerName, "CPG");
             // Layer numbers are handed out by first use, so the first name in a file gets 0.
             EXPECT_EQ(Only<STRUCT_RECTANGLE>(r).LayerID, 0);
         },
         nullptr},
        {"L metal1: lower case counts as blanks", InCell("L metal1; B 10 10 0 0;"), true,
         [](const CifRead& r) { EXPECT_EQ(Only<STRUCT_RECTANGLE>(r).LayerName, "1"); }, nullptr},
        {"L without name", InCell("L;"), false, nullptr, "CCIFParse::LayerCommand LayerName Is Empty!"},
        {"B without direction", InCell("B 100 50 10 -20;"), true,
         [](const CifRead& r) {
             // At 0.5 nm per unit 100 x 50 becomes 50 x 25 and the centre (10, -20) becomes (5,
             // -10). With no direction given the box is not turned.
             const auto& box = Only<STRUCT_RECTANGLE>(r);
             EXPECT_EQ(box.Width, 50.0);
             EXPECT_EQ(box.Height, 25.0);
             EXPECT_EQ(box.CenterPoint.X, 5.0);
             EXPECT_EQ(box.CenterPoint.Y, -10.0);
             EXPECT_EQ(box.Angle, 0.0);
             EXPECT_TRUE(box.IsFill);
         },
         nullptr},
        {"B direction 0 1", InCell("B 100 50 0 0 0 1;"), true,
         [](const CifRead& r) { EXPECT_NEAR(Only<STRUCT_RECTANGLE>(r).Angle, kPi / 2, 1e-12); }, nullptr},
        {"B direction 1 1", InCell("B 100 50 0 0 1 1;"), true,
         [](const CifRead& r) { EXPECT_NEAR(Only<STRUCT_RECTANGLE>(r).Angle, kPi / 4, 1e-12); }, nullptr},
        {"B direction -1 1", InCell("B 100 50 0 0 -1 1;"), true,
         [](const CifRead& r) { EXPECT_NEAR(Only<STRUCT_RECTANGLE>(r).Angle, 3 * kPi / 4, 1e-12); }, nullptr},
        {"R", InCell("R 40 10 10;"), true,
         [](const CifRead& r) {
             // The first number of R is a diameter: 40 units are 20 nm across, hence a radius of
             // 10.
             const auto& circle = Only<STRUCT_CIRCLE>(r);
             EXPECT_EQ(circle.Radius, 10.0);
             EXPECT_EQ(circle.CenterPoint.X, 5.0);
             EXPECT_EQ(circle.CenterPoint.Y, 5.0);
         },
         nullptr},
        {"W of width 0: a line, as KLayout reads it", InCell("W 0 0 0 10 10;"), true,
         [](const CifRead& r) { EXPECT_EQ(Only<STRUCT_POLYGON_LINE>(r).LineWidth, 0.0); }, nullptr},
        {"W without points", InCell("W 2;"), false, nullptr, "CCIFParse::PolygonLineCommand PointArray Is Empty!"},
        {"W of one point", InCell("W 2 0 0;"), true,
         [](const CifRead& r) {
             // A single point is accepted as a wire, while a wire without points is refused in the
             // case before. The width is scaled like a coordinate, 2 units to 1 nm.
             const auto& line = Only<STRUCT_POLYGON_LINE>(r);
             EXPECT_EQ(line.LineWidth, 1.0);
             EXPECT_EQ(line.PointArray.size(), 1u);
         },
         nullptr},
        {"P", InCell("P 0 0 10,0 10 -10;"), true,
         [](const CifRead& r) {
             // The comma in "10,0" separates numbers just as a blank does, so the six numbers make
             // three points. The last, (10, -10), becomes (5, -5).
             const auto& region = Only<STRUCT_POLYGON_REGION>(r);
             ASSERT_EQ(region.PointArray.size(), 3u);
             EXPECT_EQ(region.PointArray[2].X, 5.0);
             EXPECT_EQ(region.PointArray[2].Y, -5.0);
         },
         nullptr},
        {"P without points", InCell("P;"), false, nullptr, "CCIFParse::PolygonRegionCommand PointArray Is Empty!"},
        {"C with T", InCell("C 3 T 100 -200;"), true,
         [](const CifRead& r) {
             // The instance is named "instance" plus the symbol's number, and the link that counts
             // is CellHandle, which must be the handle of the cell defined under that number. The
             // offset is scaled by the calling symbol's DS, so 100 and -200 become 50 and -100.
             const auto& call = Only<STRUCT_INSTANCE>(r);
             EXPECT_EQ(call.InstanceName, "instance3");
             EXPECT_EQ(call.CellHandle, r.Cell("3")->Handle);
             EXPECT_EQ(call.DesPoint.X, 50.0);
             EXPECT_EQ(call.DesPoint.Y, -100.0);
             EXPECT_EQ(call.LayerID, 62);
         },
         nullptr},
        {"C with R 0 1", InCell("C 3 R 0 1;"), true,
         [](const CifRead& r) { EXPECT_NEAR(Only<STRUCT_INSTANCE>(r).Angle, kPi / 2, 1e-12); }, nullptr},
        {"C with R -1 0", InCell("C 3 R -1 0;"), true,
         [](const CifRead& r) { EXPECT_NEAR(Only<STRUCT_INSTANCE>(r).Angle, kPi, 1e-12); }, nullptr},
        {"C with MX", InCell("C 3 MX;"), true,
         [](const CifRead& r) {
             // MX turns (x, y) into (-x, y). The entity has one mirror flag, which stands for (x,
             // y) to (x, -y), so MX is stored as that flip followed by half a turn: (x, y) to (x,
             // -y) to (-x, y).
             EXPECT_TRUE(Only<STRUCT_INSTANCE>(r).IsMirror);
             EXPECT_NEAR(Only<STRUCT_INSTANCE>(r).Angle, kPi, 1e-12);
         },
         nullptr},
        {"C with MY", InCell("C 3 MY T 4 6;"), true,
         [](const CifRead& r) {
             // MY is the flip of the mirror flag itself, so no turn is added to it, unlike MX. The
             // offset of 6 units gives 3 nm and is not negated, because T comes after the mirror.
             EXPECT_TRUE(Only<STRUCT_INSTANCE>(r).IsMirror);
             EXPECT_NEAR(Only<STRUCT_INSTANCE>(r).Angle, 0.0, 1e-12);
             EXPECT_EQ(Only<STRUCT_INSTANCE>(r).DesPoint.Y, 3.0);
         },
         nullptr},
        {"C without transformation places at the origin", InCell("C 3;"), true,
         [](const CifRead& r) { EXPECT_EQ(Only<STRUCT_INSTANCE>(r).DesPoint.X, 0.0); }, nullptr},
        {"C with an invalid transformation", InCell("C 3 Q 1;"), false, nullptr,
         "CCIFParse::CallCommand Invalid Transformation Argument! Cmd:"},
        {"C with an invalid mirror", InCell("C 3 MZ;"), false, nullptr, "CCIFParse::CallCommand Invalid 'M'"},
        {"user extensions, DD and DF", InCell("94 label 10 20; 9 TOP; 95 \"a;\" 1 2 3 4; DD 5; B 10 10 0 0;"), true,
         [](const CifRead& r) { Only<STRUCT_RECTANGLE>(r); }, "CCIFParse::ParseOneCmd 'DD' Command Ignored!"},
        {"closing E without ';'", "DS 1 2 40;\nB 10 10 0 0;\nDF;\nE", true,
         [](const CifRead& r) { Only<STRUCT_RECTANGLE>(r); }, nullptr},
        {"comment before a command", InCell("(note (nested)) B 10 10 0 0;"), true,
         [](const CifRead& r) { Only<STRUCT_RECTANGLE>(r); }, nullptr},
        {"';' inside a comment stays in the comment", InCell("(a;b) B 10 10 0 0;"), true,
         [](const CifRead& r) { Only<STRUCT_RECTANGLE>(r); }, nullptr},
        {"a command commented out with its ';'", InCell("(B 20 20 0 0;) B 10 10 0 0;"), true,
         [](const CifRead& r) { EXPECT_EQ(Only<STRUCT_RECTANGLE>(r).Width, 5.0); }, nullptr},
        {"a label keeps its parentheses", InCell("94 a(b 10 20; B 10 10 0 0;"), true,
         [](const CifRead& r) { Only<STRUCT_RECTANGLE>(r); }, nullptr},
        {"integer overflow", InCell("B 10 10 2147483648 3;"), false, nullptr,
         "CCIFParse::ReadIntegerDigits Integer Overflow!"},
        {"forward call", "DS 1 2 40;\nC 2 T 2 2;\nDF;\nDS 2 2 40;\nB 2 2 0 0;\nDF;\nE\n", true,
         [](const CifRead& r) {
             // Symbol 1 calls symbol 2 before 2 is defined, so the handle cannot be known when the
             // call is read and has to be filled in once the definitions are there.
             EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*r.Cell("1")->EntityList.at(0)).CellHandle,
                       r.Cell("2")->Handle);
         },
         nullptr},
        {"undefined call", InCell("C 9;"), false, nullptr,
         "CCIFCache::MergeEntity Not Find Instance Cell! Instance Cell Name:9"},
        {"empty file: no E", "", false, nullptr, "CCIFCache::MergeEntity File Without E!"},
        {"closing call of the top cell after DF", "DS 1;\nB 2 2 0 0;\nDF;\nC 1;\nE\n", true,
         [](const CifRead& r) {
             // The closing "C 1;" adds neither a CIF_TOP cell nor an entity to symbol 1. The log
             // line expected with this case shows that the call was seen and dropped.
             ASSERT_EQ(r.cells.size(), 1u);
             EXPECT_EQ(r.Cell("1")->EntityList.size(), 1u);
         },
         "CCIFCache::MergeEntity Closing Call Dropped! Instance Cell Name:1"},
        {"reference cycle", "DS 1;\nC 2;\nDF;\nDS 2;\nC 1 T 5 5;\nDF;\nE\n", false, nullptr,
         "CCIFCache::MergeEntity Reference Cycle! Cell Name:"},
        {"self call inside its definition", "DS 4;\nC 4;\nDF;\nE\n", false, nullptr,
         "Reference Cycle! Cell Name:4, Instance Cell Name:4"},
        {"a point that is no number", InCell("P 1 2 (x) 3 4;"), false, nullptr, "CCIFParse::ReadPoints Point Error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        CifRead r = ReadCif(env, c.text);
        EXPECT_EQ(r.ok, c.ok);
        // The check also needs the read to have succeeded: after a wrong refusal there are no
        // cells, and the lambdas would look into a cell that is not there. The failed expectation
        // above has already been reported by then.
        if (c.ok && r.ok && c.check) {
            c.check(r);
        }
        if (!c.ok) {
            EXPECT_TRUE(r.cells.empty());
        }
        if (c.log) {
            EXPECT_TRUE(env.LogHas(c.log)) << c.log;
        }
    }
}

// Uses 65 different layer names, one more than there are numbers, then repeats one of them. This
// shows the wrap from 63 to 0 and that a name met again gets its earlier number.
TEST(CifImport, LayerIdsFollowFirstUseAndWrapAt64)
{
    FilesEnvironment env;
    std::string commands;
    for (int i = 0; i < 65; ++i)
        commands += "L L" + std::to_string(i) + "; B 2 2 0 0;\n";
    commands += "L L3; B 2 2 0 0;\n";
    // Symbol 2 has no L of its own, so its box shows which layer is current after the end of
    // symbol 1.
    CifRead r = ReadCif(env, "DS 1;\n" + commands + "DF;\nDS 2;\nB 2 2 0 0;\nDF;\nE\n");
    ASSERT_TRUE(r.ok);
    const auto& list = r.Cell("1")->EntityList;
    ASSERT_EQ(list.size(), 66u);
    EXPECT_EQ(list[0]->LayerID, 0);
    EXPECT_EQ(list[63]->LayerID, 63);
    // L64 is the 65th name and takes number 64 modulo 64, the same as L0. From here on the number
    // no longer identifies a layer by itself, and LayerName is what tells the two apart.
    EXPECT_EQ(list[64]->LayerID, 0);
    EXPECT_EQ(list[64]->LayerName, "L64");
    // The 66th box is on L3 again. It gets the number L3 had at first use, where a fresh number
    // would have been 1.
    EXPECT_EQ(list[65]->LayerID, 3);
    // The current layer carries over into the next cell.
    EXPECT_EQ(r.Cell("2")->EntityList[0]->LayerName, "L3");
}

TEST(CifImport, TwoLevelHierarchyFlattensToHandComputedPoints)
{
    FilesEnvironment env;
    // Leaf 1: a triangle. Cell 2 places it mirrored in x, turned 90 degrees, moved (100, 0);
    // cell 3 places cell 2 mirrored in y and moved (0, 50). Units 10 nm (DS n;).
    const std::string text = "DS 1;\nL M1;\nP 0 0 20 0 20 10;\nDF;\n"
                             "DS 2;\nC 1 MX R 0 1 T 100 0;\nDF;\n"
                             "DS 3;\nC 2 MY T 0 50;\nDF;\nC 3;\nE\n";
    CifRead r = ReadCif(env, text);
    ASSERT_TRUE(r.ok);
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    std::vector<std::pair<double, double>> points;
    // Goes down the hierarchy by copying the called cell, placing the copy and flattening that.
    // PlaceCell also moves the calls inside the copy, so the transformations add up on the way
    // down. An entity that is not a call is taken for a polygon, which holds for this text. The
    // recursion ends because the reader refuses files whose calls form a cycle.
    std::function<void(const STRUCT_CELL&)> flatten = [&](const STRUCT_CELL& cell) {
        for (const auto& e : cell.EntityList) {
            if (e->EntityType == ENTITY_INSTANCE) {
                const auto& call = static_cast<const STRUCT_INSTANCE&>(*e);
                // A copy, because PlaceCell changes the cell it is given and the one in r.cells
                // has to stay as it was read.
                STRUCT_CELL placed(*byHandle.at(call.CellHandle));
                CInstanceMath::PlaceCell(call, 0, 0, placed);
                flatten(placed);
            } else {
                for (const auto& p : static_cast<const STRUCT_POLYGON_REGION&>(*e).PointArray)
                    points.emplace_back(p.X, p.Y);
            }
        }
    };
    flatten(*r.Cell("3"));
    // (x, y) -> MX (-x, y) -> R90 (-y, -x) -> T (100 - y, -x) -> MY (100 - y, x) -> T (100 - y, x + 50)
    const std::vector<std::pair<double, double>> expected = {{1000, 500}, {1000, 700}, {900, 700}};
    // The third point traced, in units: (20, 10) by MX is (-20, 10), by the quarter turn (-10,
    // -20), by T (90, -20), by MY (90, 20), by the last T (90, 70). At 10 nm per unit that is
    // (900, 700). The points keep the order of the P command, so they are compared one by one.
    ASSERT_EQ(points.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(points[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(points[i].second, expected[i].second, 1e-9) << i;
    }
}

TEST(CifImport, OwnEdfExportReadsBackOntoTheEdfShapes)
{
    using filestest::Record;
    FilesEnvironment env;
    // TX origin (10, -5) nm, field 65535 nm: one nm per step.
    const std::string records = Record(EDF_DOSE_FLAG, {100}) + Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}) +
                                Record(EDF_POLYGON_FLAG, {3, 0, 0, 1, 0, 0, 1}) + Record(EDF_PATH_FLAG, {2, 1, 1, 2, 2}) +
                                Record(EDF_CIRCLE_FLAG, {5, 5, 7, 7}) + Record(EDF_TX_END_FLAG, {});
    const auto edf = env.dir() / "own.edf";
    // The stream is a temporary, closed at the end of the statement, so the exporter finds the
    // complete file.
    std::ofstream(edf, std::ios::binary) << filestest::BuildEdf(10, 10, 65535, {filestest::BuildTx(0, 10, -5, records)});
    CEDF2CIF exporter;
    ASSERT_TRUE(exporter.EDF2CIF(edf.string()));
    // The exporter is given no output name: it writes next to its input, under the same stem with
    // .cif.
    CifRead r = ReadCifPath((env.dir() / "own.cif").string());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.cells.size(), 1u);
    const auto& list = r.cells[0]->EntityList;
    // Six records went in and four entities come out, because the dose and the end-of-TX records
    // draw nothing.
    ASSERT_EQ(list.size(), 4u);
    const auto& box = static_cast<const STRUCT_RECTANGLE&>(*list[0]);
    // The box runs from (0, 0) to (3, 5) in the TX, so its centre (1.5, 2.5) moved by the origin
    // (10, -5) is (11.5, -2.5). The half nanometres must survive the trip through CIF's integers.
    EXPECT_EQ(box.CenterPoint.X, 11.5);
    EXPECT_EQ(box.CenterPoint.Y, -2.5);
    EXPECT_EQ(box.Width, 3.0);
    EXPECT_EQ(box.Height, 5.0);
    EXPECT_EQ(box.LayerName, "CPG");
    const auto& polygon = static_cast<const STRUCT_POLYGON_REGION&>(*list[1]);
    ASSERT_EQ(polygon.PointArray.size(), 3u);
    // The record's first number is the count of points, 3, and the pairs follow. The second point
    // (1, 0) lands at x = 10 + 1, the third (0, 1) at y = -5 + 1.
    EXPECT_EQ(polygon.PointArray[1].X, 11.0);
    EXPECT_EQ(polygon.PointArray[2].Y, -4.0);
    const auto& path = static_cast<const STRUCT_POLYGON_LINE&>(*list[2]);
    ASSERT_EQ(path.PointArray.size(), 2u);
    EXPECT_EQ(path.PointArray[0].X, 11.0);
    EXPECT_EQ(path.PointArray[1].Y, -3.0);
    const auto& circle = static_cast<const STRUCT_CIRCLE&>(*list[3]);
    // The centre (5, 5) moved by the origin (10, -5) gives (15, 0); the radius 7 is not changed by
    // the origin.
    EXPECT_EQ(circle.CenterPoint.X, 15.0);
    EXPECT_EQ(circle.CenterPoint.Y, 0.0);
    EXPECT_EQ(circle.Radius, 7.0);
}

TEST(CifImport, MatchesTheIndependentToolsFlattening)
{
    // klayout wrote the file with "DS n 1 10" (1 nm per unit) and names its layers
    // L<layer>D<datatype>_<name>; reading it back it calls them <name>.
    FilesEnvironment env;
    const std::string dir = std::string(FILES_FIXTURES) + "/klayout/";
    CifRead r = ReadCifPath(dir + "layout.cif");
    ASSERT_TRUE(r.ok);
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    importtest::FlatShapes ours;
    // Cuts the name after its first underscore, so "L1D0_NAME" becomes "NAME". A name without an
    // underscore stays whole: find then gives npos, and npos + 1 wraps to 0.
    auto toolName = [](const STRUCT_ENTITY& e) { return e.LayerName.substr(e.LayerName.find('_') + 1); };
    // Wires are kept as centre lines with a width and so land in ours.paths, not among the
    // polygons. The outlines of wires depend on how a program draws ends and corners; the centre
    // lines do not.
    importtest::Flatten(*r.Cell("3"), byHandle, toolName, importtest::Wires::CentreLines, ours);

    std::map<std::string, ClipperLib::Paths> theirPolygons;
    std::vector<importtest::FlatPath> theirPaths;
    std::ifstream flat(dir + "layout_flat.txt");
    std::string line;
    // Each line holds a kind, a layer and numbers: for a path the width and then the points, for
    // other kinds the corners. The inner loops stop when a line has no further pair.
    while (std::getline(flat, line)) {
        std::istringstream in(line);
        std::string kind, layer;
        in >> kind >> layer;
        if (kind == "path") {
            importtest::FlatPath path{layer, 0, {}};
            in >> path.width;
            double x = 0, y = 0;
            while (in >> x >> y)
                path.points.emplace_back(x, y);
            theirPaths.push_back(path);
        } else {
            ClipperLib::Path polygon;
            double x = 0, y = 0;
            while (in >> x >> y)
                polygon.push_back(importtest::Pt(x, y));
            theirPolygons[layer].push_back(polygon);
        }
    }
    ASSERT_EQ(ours.polygons.size(), theirPolygons.size());
    for (auto& [layer, polygons] : theirPolygons) {
        SCOPED_TRACE(layer);
        double total = 0;
        // The area covered by one side and not by the other, so neither the order of the polygons
        // nor how a shape is split matters. If our side lacks the layer, the lookup creates an
        // empty entry and the whole layer counts as difference.
        const double diff = importtest::XorArea(polygons, ours.polygons[layer], &total);
        EXPECT_GT(total, 0.0);
        EXPECT_LT(diff, total * 1e-9);
    }
    // Wires by centre line and width, in any order.
    auto sorted = [](std::vector<importtest::FlatPath> paths) {
        // Rounds to a thousandth in the function's own copy. Without it the tiny errors left by
        // turning and moving points could change the sort order and make the exact comparisons
        // below fail.
        for (auto& p : paths)
            for (auto& [x, y] : p.points) {
                x = std::round(x * 1000) / 1000;
                y = std::round(y * 1000) / 1000;
            }
        // Orders by layer, then width, then points, the points compared from the first one on. The
        // direction of a wire is therefore part of the comparison: the same wire listed from its
        // other end would not match.
        std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
            return std::tie(a.layer, a.width, a.points) < std::tie(b.layer, b.width, b.points);
        });
        return paths;
    };
    const auto a = sorted(ours.paths);
    const auto b = sorted(theirPaths);
    ASSERT_EQ(a.size(), b.size());
    // The sizes would also agree if both lists were empty, for example after a change to the
    // layout file, and the loop would then compare nothing.
    ASSERT_FALSE(b.empty());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].layer, b[i].layer);
        EXPECT_EQ(a[i].width, b[i].width);
        EXPECT_EQ(a[i].points, b[i].points);
    }
}

namespace {

// Cells, shapes, handles (from the read's first) and layers in one comparable list.
std::vector<std::string> Signature(const CifRead& r)
{
    std::vector<std::string> s;
    for (const auto& cell : r.cells) {
        // Handles are given relative to the read's first, so the line shows the order in which
        // handles were dealt out and not how many the process had used before.
        s.push_back("cell " + cell->CellName + " " + std::to_string(cell->Handle - r.firstHandle));
        for (const auto& e : cell->EntityList) {
            std::string line = std::to_string(e->EntityType) + " " + std::to_string(e->Handle - r.firstHandle) + " " +
                               std::to_string(e->LayerID) + " " + e->LayerName;
            // Boxes add a centre x and a width, polygons their number of points. Other entities,
            // such as calls, are told by type, handle and layer alone, so a fault in a call's
            // offset would not show up here.
            if (e->EntityType == ENTITY_RECTANGLE) {
                const auto& b = static_cast<const STRUCT_RECTANGLE&>(*e);
                line += " " + std::to_string(b.CenterPoint.X) + " " + std::to_string(b.Width);
            } else if (e->EntityType == ENTITY_POLYGON_REGION) {
                line += " " + std::to_string(static_cast<const STRUCT_POLYGON_REGION&>(*e).PointArray.size());
            }
            s.push_back(line);
        }
    }
    return s;
}

std::string ManyCommands(int cells, int perCell)
{
    // Builds a chain of symbols, each calling the one before it, so the last is the top and no
    // call points forward. Every symbol holds perCell boxes and perCell polygons. The numbers vary
    // with the loop counter, so a lost, doubled or swapped command changes the text of some
    // entity. The comment in front of each box gives chunk borders a comment to fall into as well.
    std::string text = "(generated);\n";
    for (int c = 1; c <= cells; ++c) {
        text += "DS " + std::to_string(c) + " 2 40;\nL LAYER" + std::to_string(c % 7) + ";\n";
        for (int i = 0; i < perCell; ++i) {
            text += "(c) B " + std::to_string(100 + i % 50) + " 50 " + std::to_string(i) + " -" + std::to_string(i) + ";\n";
            text += "P 0 0 " + std::to_string(i) + " 0 " + std::to_string(i) + " 77;\n";
        }
        // Symbol 1 has nothing before it to call; symbol 0 does not exist and calling it would
        // refuse the file.
        if (c > 1)
            text += "C " + std::to_string(c - 1) + " T 5 5;\n";
        text += "DF;\n";
    }
    return text + "E\n";
}

}  // namespace

TEST(CifImport, ChunkBordersAndPausesChangeNothing)
{
    FilesEnvironment env;
    const std::string small = ManyCommands(3, 400);
    const std::string path = WriteText(env.dir() / "small.cif", small);
    CifRead whole = ReadCifPath(path);
    ASSERT_TRUE(whole.ok);
    const auto expected = Signature(whole);
    // A read size of 1 puts a border between any two bytes, so commands, numbers and comments are
    // cut at every possible place. 13 and 4096 cut at places that shift from command to command.
    for (uint32_t readSize : {4096u, 13u, 1u}) {
        SCOPED_TRACE(readSize);
        CifRead cut = ReadCifPath(path, {readSize, 0});
        ASSERT_TRUE(cut.ok);
        EXPECT_EQ(Signature(cut), expected);
    }

    const std::string big = ManyCommands(8, 40000);
    // The text must be large against the 512 KiB pause limit set below, here at least 16 times as
    // large, for the reader to have cause to pause repeatedly.
    ASSERT_GT(big.size(), 8u * 1024 * 1024);
    const std::string bigPath = WriteText(env.dir() / "big.cif", big);
    CifRead first = ReadCifPath(bigPath);
    ASSERT_TRUE(first.ok);
    const auto bigExpected = Signature(first);
    CifRead paused = ReadCifPath(bigPath, {4096, 512 * 1024});
    ASSERT_TRUE(paused.ok);
    // Shows that the limit really took effect. Without pauses the comparison after it would merely
    // set two ordinary reads side by side.
    EXPECT_GT(paused.pauses, 5u);
    EXPECT_EQ(Signature(paused), bigExpected);
    // Nine further reads with the default settings, numbered from 2 because the read at the top of
    // the test was the first. A result that depended on timing or on what an earlier read left
    // behind could differ here.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(Signature(ReadCifPath(path)), expected) << "read " << i + 2;
}

// What stands outside DS ... DF belongs to no symbol: the closing call of the top symbol is
// dropped, anything else goes into CIF_TOP, as KLayout reads it.
TEST(CifImport, StatementsOutsideDefinitionsBelongToNoSymbol)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> cells;  // in list order
        std::function<void(const CifRead&)> check;
    };
    // A lone plain "C 1;" at the end is dropped as the closing call. It stays, in CIF_TOP, when a
    // second call or a shape stands beside it, and so does the lone "C 1 T 5 5;" of a symbol that
    // symbol 2 calls too. Whatever its place in the file, CIF_TOP comes last in the list, even
    // when its shapes stand before the first DS.
    const std::vector<Case> cases = {
        {"magic's order: top symbol first, its children after, closing call",
         "DS 1 25 2;\n9 top;\nC 2 T 0 0;\nC 3 T 100 0;\nDF;\nDS 2 25 2;\nB 10 10 5 5;\nDF;\nDS 3 25 2;\nC 2;\nDF;\nC 1;\nEnd\n",
         {"1", "2", "3"},
         [](const CifRead& r) {
             // The two entities are the calls of 2 and 3; "9 top;" adds none. Symbol 3 likewise
             // holds its one call, and the closing "C 1;" appears in neither.
             EXPECT_EQ(r.Cell("1")->EntityList.size(), 2u);
             EXPECT_EQ(r.Cell("3")->EntityList.size(), 1u);
         }},
        {"two top-level calls leave their symbols unrelated", "DS 1;\nB 2 2 0 0;\nDF;\nDS 2;\nB 4 4 0 0;\nDF;\nC 1;\nC 2;\nE\n",
         {"1", "2", "CIF_TOP"},
         [](const CifRead& r) {
             EXPECT_EQ(r.Cell("1")->EntityList.size(), 1u);
             EXPECT_EQ(r.Cell("2")->EntityList.size(), 1u);
             EXPECT_EQ(r.Cell("CIF_TOP")->EntityList.size(), 2u);
         }},
        {"a box after the last DF", "DS 1;\nL CPG;\nB 2 2 0 0;\nDF;\nB 10 20 5 5;\nE\n", {"1", "CIF_TOP"},
         [](const CifRead& r) {
             EXPECT_EQ(r.Cell("1")->EntityList.size(), 1u);
             // The box outside takes the default 10 nm per unit, so 10 becomes 100, and the layer
             // CPG that was set inside symbol 1 is still current.
             const auto& box = static_cast<const STRUCT_RECTANGLE&>(*r.Cell("CIF_TOP")->EntityList.at(0));
             EXPECT_EQ(box.Width, 100.0);  // 10 nm per unit outside definitions
             EXPECT_EQ(box.LayerName, "CPG");
         }},
        {"shapes before the first DS", "B 10 10 0 0;\nDS 1;\nDF;\nE\n", {"1", "CIF_TOP"}, nullptr},
        // A symbol takes its number for its name whatever its user extension 9 says, so the name
        // of the top-level cell is never taken and the symbol keeps what it draws.
        {"a symbol whose user extension names it CIF_TOP",
         "DS 1;\n9 CIF_TOP;\nL CPG;\nB 2 2 0 0;\nB 4 4 0 0;\nDF;\nB 10 10 0 0;\nC 1 T 50 50;\nE\n", {"1", "CIF_TOP"},
         [](const CifRead& r) {
             ASSERT_EQ(r.Cell("1")->EntityList.size(), 2u);
             // The second box, 4 units wide, is 40 nm. Finding it proves that the symbol kept both
             // of its shapes and that CIF_TOP did not take its place.
             EXPECT_EQ(static_cast<const STRUCT_RECTANGLE&>(*r.Cell("1")->EntityList.at(1)).Width, 40.0);
             const auto& top = r.Cell("CIF_TOP")->EntityList;
             ASSERT_EQ(top.size(), 2u);
             EXPECT_EQ(static_cast<const STRUCT_RECTANGLE&>(*top.at(0)).Width, 100.0);
             EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*top.at(1)).CellHandle, r.Cell("1")->Handle);
         }},
        {"a lone top-level call of a symbol another symbol calls", "DS 1;\nB 2 2 0 0;\nDF;\nDS 2;\nC 1;\nDF;\nC 1 T 5 5;\nE\n",
         {"1", "2", "CIF_TOP"}, nullptr},
        {"nothing after E is read", "DS 1;\nB 2 2 0 0;\nDF;\nE;\nB 10 10 0 0;\n", {"1"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        CifRead r = ReadCif(env, c.text);
        ASSERT_TRUE(r.ok) << env.LogText();
        std::vector<std::string> names;
        for (const auto& cell : r.cells)
            names.push_back(cell->CellName);
        // Compares the order as well as the names, so a cell too many, a missing one or a changed
        // position all fail.
        EXPECT_EQ(names, c.cells);
        if (c.check)
            c.check(r);
    }
}

// A number that is missing or beyond 32 bits, an odd number of coordinates, a definition
// without DF, a file without E and text cut off after the last ';' fail the read, the line told.
TEST(CifImport, MalformedTextFailsNamingTheLine)
{
    // The expected texts are what the user is shown, compared character by character. Lines are
    // counted from 1 and empty ones count too, so a fault after a blank line has the higher
    // number. Values that pass 32 bits after scaling are told by symbol and field instead of by
    // line: 300000 units at DS 1 1000 1 are 300000 x 1000 x 10 = 3,000,000,000 nm, above
    // 2,147,483,647.
    const struct {
        const char* name;
        std::string text;
        const char* failure;
    } cases[] = {
        {"a coordinate beyond 32 bits", "DS 1;\nL CPG;\n\nB 100 100 99999999999 5000;\nDF;\nE\n", "第4行：数值超出范围"},
        {"a box without its y", "DS 1;\nB 100 100 5000;\nDF;\nE\n", "第2行：缺少数值"},
        {"a polygon of an odd number of coordinates", "DS 1;\nP 0 0 1000 0 1000;\nDF;\nE\n", "第2行：坐标个数为奇数"},
        {"a wire of an odd number of coordinates", "DS 1;\nW 10 0 0 1000;\nDF;\nE\n", "第2行：坐标个数为奇数"},
        {"the first fault in the file is the one told", "DS 1;\nB 1 1 1;\nB 2 2 2 99999999999;\nDF;\nE\n",
         "第2行：缺少数值"},
        {"a definition without DF", "DS 1;\nB 2 2 0 0;\nE\n", "符号 1 缺少DF"},
        {"a DS inside a definition", "DS 1;\nDS 2;\nDF;\nDF;\nE\n", "符号 1 缺少DF"},
        {"a file without E", "DS 1;\nB 2 2 0 0;\nDF;\n", "文件缺少结束命令E"},
        {"a file cut in mid-command", "DS 1;\nB 2 2 0 0;\nDF;\n\nB 10 1", "第5行：文件在命令中途结束"},
        {"a file cut in mid-definition", "DS 1;\nB 2 2 0 0;", "符号 1 缺少DF"},
        {"a comment never closed", "DS 1;\nB 2 2 0 0;\n\n(B 2 2 0 0;\nDF;\nE\n", "第4行：注释没有结束"},
        // Within 32 bits as written, beyond the layout's 2^31 - 1 nm once scaled by the DS.
        {"a box beyond the layout", "DS 1 1000 1;\nL CPG;\nB 100 100 300000 0;\nDF;\nE\n", "符号 1：数值超出范围（CenterPoint）"},
        {"a call beyond the layout", "DS 2;\nDF;\nDS 1 1000 1;\nC 2 T 0 -300000;\nDF;\nE\n", "符号 1：数值超出范围（DesPoint）"},
        {"a wire outside every symbol", "DS 1;\nDF;\nL CPG;\nW 10 0 0 300000000 0;\nE\n", "符号之外：数值超出范围（PointArray）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilesEnvironment env;
        CifRead r = ReadCif(env, c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.cells.empty());
        EXPECT_EQ(r.failure, c.failure);
    }
}

namespace {

// A symbol (1 unless named) flattened, per layer name, its wires outlined as the conversion
// outlines them.
importtest::FlatShapes FlatByLayerName(const CifRead& r, const std::string& symbol = "1")
{
    // Calls refer to cells by handle, so flattening needs this map. Its pointers lead into r,
    // which therefore has to outlive the call. The symbol must exist in r, since its pointer is
    // used at once.
    std::map<uint32_t, const STRUCT_CELL*> byHandle;
    for (const auto& cell : r.cells)
        byHandle[cell->Handle] = cell.get();
    importtest::FlatShapes flat;
    importtest::Flatten(*r.Cell(symbol), byHandle, [](const STRUCT_ENTITY& e) { return e.LayerName; },
                        importtest::Wires::Outlines, flat);
    return flat;
}

// The extent of paths against KLayout's, in whole nanometres: a round end's chords lie within
// 1 nm of it.
void ExpectExtent(const ClipperLib::Paths& paths, double left, double bottom, double right, double top)
{
    // Starts inside out, so the first point sets all four sides. If there are no points the
    // extreme values remain and the comparisons below fail, which is wanted for a missing layer.
    ClipperLib::IntRect box{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    for (const auto& polygon : paths)
        for (const auto& p : polygon) {
            box.left = std::min(box.left, p.X);
            // Clipper's rectangle is named for y growing downwards: top holds the smallest y and
            // bottom the largest. That is why top is compared with the caller's bottom and the
            // other way round below.
            box.top = std::min(box.top, p.Y);
            box.right = std::max(box.right, p.X);
            box.bottom = std::max(box.bottom, p.Y);
        }
    EXPECT_NEAR(box.left / importtest::kClip, left, 1.0);
    EXPECT_NEAR(box.top / importtest::kClip, bottom, 1.0);
    EXPECT_NEAR(box.right / importtest::kClip, right, 1.0);
    EXPECT_NEAR(box.bottom / importtest::kClip, top, 1.0);
}

}  // namespace

// CIF as magic writes it opens with KLayout's figures on every layer, flattened from the top
// symbol: shapes, merged area and extent. tut11a.cif is magic's own (make_tut11a.sh: the top
// symbol first, its children after it, a closing "C 1;", labels as "94", cells named by "9");
// inverter.cif is written by hand in the same order, with a wire. The figures are KLayout
// 0.28.5's of the same files without their "94" lines, which it cannot read, and with round
// wire ends (cif_figures_klayout.py). Wires are outlined as the conversion
// outlines them; KLayout's round ends are polygons of its own, so a layer with a wire is
// compared within 0.1 %.
TEST(CifImport, MagicsCifOpensAsDrawn)
{
    // The figures of one layer: how many shapes it has before merging, and the area and extent in
    // nanometres after flattening from the top symbol.
    struct Layer {
        size_t shapes;
        double area;  // nm^2
        double left, bottom, right, top;
    };
    const struct {
        const char* file;
        size_t cells;
        std::map<std::string, Layer> layers;
        // Layers named here hold a wire and get the looser area tolerance. A layer with a wire
        // that is left out of the list would be held to 1 nm^2.
        std::vector<std::string> withWires;
    } fixtures[] = {
        {"tut11a.cif",
         4,
         {{"CWN", {53, 16500000000, -34000, -202000, 192000, -32000}},
          {"CMS", {53, 9748000000, -32000, -245000, 190000, -13000}},
          {"CMF", {327, 18572000000, -34000, -222000, 224000, -13000}},
          {"CPG", {292, 8692000000, -32000, -244000, 207000, -22000}},
          {"CVA", {81, 236000000, -30000, -220000, 188000, -15000}},
          {"CCP", {44, 176000000, -25000, -181000, 202000, -36000}},
          {"CWP", {60, 19504000000, -4000, -202000, 162000, -22000}},
          {"CAA", {144, 7380000000, -31000, -197000, 189000, -28000}},
          {"CCA", {240, 844000000, -30000, -196000, 188000, -29000}},
          {"CSN", {64, 7888000000, -33000, -199000, 191000, -26000}},
          {"CSP", {84, 8028000000, -25000, -199000, 183000, -35000}}},
         {}},
        {"inverter.cif",
         2,
         {{"CMF", {3, 2812500000, 0, 0, 250000, 100000}},
          {"CPG", {2, 884848726, 35000, -27500, 65000, 125000}},
          {"CVA", {2, 50000000, 128750, 3750, 246250, 8750}}},
         {"CPG"}},
    };
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.file);
        FilesEnvironment env;
        CifRead r = ReadCifPath(std::string(FILES_FIXTURES) + "/magic/" + fixture.file);
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(r.cells.size(), fixture.cells);  // the closing call is no cell of its own
        EXPECT_TRUE(env.LogHas("CCIFCache::MergeEntity Closing Call Dropped! Instance Cell Name:1"));
        importtest::FlatShapes flat = FlatByLayerName(r);
        std::vector<std::string> layers;
        for (const auto& [name, paths] : flat.polygons)
            layers.push_back(name);
        std::vector<std::string> expectedLayers;
        for (const auto& [name, layer] : fixture.layers)
            expectedLayers.push_back(name);
        // Both lists come out of a std::map and so are sorted by name, whatever order the table is
        // written in. A layer too many fails here; the loop below goes through the expected ones
        // alone and would not notice it.
        EXPECT_EQ(layers, expectedLayers);
        for (const auto& [name, layer] : fixture.layers) {
            SCOPED_TRACE(name);
            const ClipperLib::Paths& paths = flat.polygons[name];
            const bool wires = std::find(fixture.withWires.begin(), fixture.withWires.end(), name) != fixture.withWires.end();
            // Counts shapes before merging, so a shape drawn twice is noticed here, while the
            // merged area on the next line counts overlapping parts once.
            EXPECT_EQ(paths.size(), layer.shapes);
            EXPECT_NEAR(importtest::MergedArea(paths), layer.area, wires ? layer.area * 1e-3 : 1.0);
            ExpectExtent(paths, layer.left, layer.bottom, layer.right, layer.top);
        }
    }
}

// CIF wires are round-ended paths: their half width past each end, corners mitred, as KLayout
// reads them with round wire ends. The areas are KLayout 0.28.5's (cif_figures_klayout.py on
// the same files); read with flush ends the two wires cover 50.0e6 and 75.0e6 nm^2.
TEST(CifImport, WiresCoverKLayoutsRoundWireArea)
{
    const struct {
        const char* file;
        double area;  // nm^2
    } cases[] = {
        {"two_wires.cif", 53940266},       // 1 um x 20 um and 2 um x 15 um, straight
        {"two_wires_bent.cif", 78940266},  // the 2 um one with a right-angled bend
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CifRead r = ReadCifPath(std::string(FILES_FIXTURES) + "/cif/" + c.file);
        ASSERT_TRUE(r.ok) << r.failure;
        importtest::FlatShapes flat = FlatByLayerName(r);
        // Round ends add a full disc per wire: for widths of 1 and 2 um that is 0.785 + 3.142 =
        // 3.927 um^2 on top of the flush 50 um^2, or 53.927. KLayout's 53.940 is 0.025 % away,
        // well within the tolerance, whereas wires read with flush ends would miss it by some 7 %.
        EXPECT_NEAR(importtest::MergedArea(flat.polygons["CPG"]), c.area, c.area * 1e-3);
    }
}

// KLayout's CIF writer says each wire's ends by "98 <type>" before it (0 flush, 1 round, else
// half the width past the ends): wire_ends.cif is its own (fixtures/klayout/make_wire_ends.py),
// the figures cif_figures_klayout.py's of it, flattened from the top symbol. Read round, the
// square layer covered 2.3 % less than KLayout draws and the flush one 4.9 % more.
TEST(CifImport, WireEndsFollowTheFilesExtension)
{
    struct Layer {
        size_t shapes;
        double area;  // nm^2
        double left, bottom, right, top;
        double tolerance;  // of the area: round ends are polygons of each side's own
    };
    // OTHER and ROUND both have ends drawn as polygons and are held to 0.1 %. SQUARE and FLUSH
    // have straight edges only, so their areas must agree to 1 nm^2.
    const std::map<std::string, Layer> expected = {
        {"L4D0_OTHER", {1, 37090390, -1500, -11500, 11500, -8500, 37090390 * 1e-3}},
        {"L1D0_ROUND", {1, 28788010, 31500, -500, 40500, 20500, 28788010 * 1e-3}},
        {"L2D0_SQUARE", {2, 44240000, 17600, -1000, 29000, 16000, 1.0}},
        {"L3D0_FLUSH", {1, 22800000, 10000, 0, 14600, 15600, 1.0}},
    };
    FilesEnvironment env;
    CifRead r = ReadCifPath(std::string(FILES_FIXTURES) + "/klayout/wire_ends.cif");
    ASSERT_TRUE(r.ok) << r.failure;
    importtest::FlatShapes flat = FlatByLayerName(r, "3");
    ASSERT_EQ(flat.polygons.size(), expected.size());
    for (const auto& [name, layer] : expected) {
        SCOPED_TRACE(name);
        const ClipperLib::Paths& paths = flat.polygons[name];
        EXPECT_EQ(paths.size(), layer.shapes);
        EXPECT_NEAR(importtest::MergedArea(paths), layer.area, layer.tolerance);
        ExpectExtent(paths, layer.left, layer.bottom, layer.right, layer.top);
    }

    // The ends hold to the end of the symbol, across layers, and outside every symbol across the
    // definitions between, as KLayout reads them; a 98 without a number changes nothing.
    const struct {
        // The first text shows 98 0 holding across "L B;" until 98 2, and symbol 2 starting again
        // at 1, round. The second shows that 98 4 counts as 2. In the last, the 0 set outside does
        // not reach the first wire of symbol 1, which is 1, and the 2 set inside does not leak
        // out: the wire after the definitions is still 0.
        const char* commands;
        std::vector<int32_t> types;  // of symbol 1's wires, then symbol 2's, then those outside
    } cases[] = {
        {"DS 1; L A; 98 0; W 2 0 0 9 0; L B; W 2 0 1 9 1; 98 2; W 2 0 2 9 2; DF; DS 2; W 2 0 0 9 0; DF; E", {0, 0, 2, 1}},
        {"DS 1; L A; 98 2; W 2 0 0 9 0; 98 1; W 2 0 1 9 1; 98 4; W 2 0 2 9 2; DF; DS 2; 98; W 2 0 0 9 0; DF; E",
         {2, 1, 2, 1}},
        {"DS 1; L A; 98 0; W 2 0 0 9 0; 98; W 2 0 1 9 1; 98 x; W 2 0 2 9 2; DF; DS 2; DF; E", {0, 0, 0}},
        {"L A; 98 0; W 2 0 0 9 0; DS 1; W 2 0 0 9 0; 98 2; W 2 0 1 9 1; DF; DS 2; DF; W 2 0 5 9 5; E", {1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands);
        CifRead text = ReadCif(env, c.commands);
        ASSERT_TRUE(text.ok) << text.failure;
        std::vector<int32_t> types;
        // Fixes the order of the collected types to symbol 1, symbol 2, outside, wherever the
        // wires stand in the text. A cell the text does not yield, such as CIF_TOP when nothing is
        // drawn outside, adds nothing. The cast below relies on these texts drawing nothing but
        // wires.
        for (const char* symbol : {"1", "2", "CIF_TOP"})
            if (const STRUCT_CELL* cell = text.Cell(symbol))
                for (const auto& e : cell->EntityList)
                    types.push_back(static_cast<const STRUCT_POLYGON_LINE&>(*e).LineType);
        EXPECT_EQ(types, c.types);
    }
}

// Cut anywhere, each fixture is refused or reads whole, as KLayout reads the whole file (see
// MagicsCifOpensAsDrawn): nothing half-read is kept.
TEST(CifImport, EveryCutOfAFileIsRefusedOrReadsWhole)
{
    auto shape = [](const CifRead& r) {
        // Cell names in list order with their number of entities: enough to show that a file which
        // opens has lost no cell and no shape.
        std::vector<std::pair<std::string, size_t>> cells;
        for (const auto& cell : r.cells)
            cells.emplace_back(cell->CellName, cell->EntityList.size());
        return cells;
    };
    for (const char* file : {"tut11a.cif", "inverter.cif"}) {
        SCOPED_TRACE(file);
        const std::string text = travine::test::ReadFile(std::string(FILES_FIXTURES) + "/magic/" + file);
        FilesEnvironment env;
        CifRead whole = ReadCif(env, text);
        ASSERT_TRUE(whole.ok);
        size_t refused = 0;
        for (size_t i = 0; i < 1000; ++i) {
            // Spreads 1000 cuts evenly from 0, the empty file, to just short of the end. The cut
            // is smaller than the size for every i, so the complete text is not among them.
            const size_t cut = i * text.size() / 1000;
            CifRead r = ReadCif(env, text.substr(0, cut));
            if (!r.ok) {
                ++refused;
                EXPECT_TRUE(r.cells.empty()) << cut;
                // A refusal must also give a reason, since that text is what the user sees.
                EXPECT_FALSE(r.failure.empty()) << cut;
                continue;
            }
            EXPECT_EQ(shape(r), shape(whole)) << "cut at " << cut;
        }
        // Leaves room for at most nine cuts that read whole. Such cuts exist because a file may
        // end in E without a ';', so "E" and "En" already close it.
        EXPECT_GT(refused, 990u);  // only cuts inside the closing "End" read
    }
}

TEST(CifImport, ASymbolNumberGivenTwiceRefusesTheOpenNamingIt)
{
    FilesEnvironment env;
    // The two definitions of symbol 1 draw different boxes, and symbol 2 calls it in between, so
    // picking either one would place a shape the file does not clearly ask for.
    CifRead r = ReadCif(env, "DS 1;\nL CPG;\nB 10 10 0 0;\nDF;\nDS 2;\nC 1 T 0 0;\nDF;\nDS 1;\nB 20 20 0 0;\nDF;\nE\n");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cells.empty());
    EXPECT_EQ(r.failure, "符号编号重复：1");
    EXPECT_TRUE(env.LogHas("CCIFCache::MergeEntity Duplicate Cell Name! Cell Name:1"));
}

TEST(CifImport, BadInputEndsInACleanFailure)
{
    {
        FilesEnvironment env;
        // A command that never ends, longer than the cap.
        std::string text = "DS 1;\nW 10";
        text.reserve(CCIFDataFile::kMaxCommandBytes + 1024);
        // Stops once the text is past the cap by a little over 100 bytes. The six bytes of "DS 1;"
        // and its line end belong to another command, so the margin makes sure that the W command
        // alone exceeds the cap. The reserve above covers the overshoot, and the string does not
        // have to grow in the loop.
        while (text.size() <= CCIFDataFile::kMaxCommandBytes + 100)
            text += " 1 2";
        CifRead r = ReadCif(env, text);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(env.LogHas("CCIFDataFile::SplitDeal Command Too Long!"));
    }
    FilesEnvironment env;
    const std::string base = ManyCommands(2, 20);
    // With a fixed seed this generator yields the same numbers on every run, so the 300 damaged
    // texts are the same each time and a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        std::string text = base;
        // Overwrites up to six bytes with arbitrary values, zero bytes included; two hits may fall
        // on the same place.
        for (int k = 0; k < 6; ++k)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        // One text in four is also cut to a random shorter length, possibly to nothing, which
        // mixes damaged bytes with missing ends.
        if (i % 4 == 0)
            text.resize(random() % text.size());
        CifRead r = ReadCif(env, text);
        // Either outcome is accepted, because a changed digit or a byte inside a comment can leave
        // a valid file. What is tested is that the reader returns from each text and that a
        // refusal comes without cells.
        if (!r.ok) {
            EXPECT_TRUE(r.cells.empty());
        }
    }
}
