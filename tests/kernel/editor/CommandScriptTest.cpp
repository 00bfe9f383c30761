// Replays canvas event scripts (scripts/*.txt) through the command manager on a real document
// and an 800 x 600 window. A script line is one of:
//   view <centre x> <centre y> <scale>       set the view
//   layer <id>                               make a layer current
//   hide <layer id>                          switch a layer off
//   set <command code> => <result>
//   ui <operation> <wheel> <modifier> <x> <y> => <result> | <status> | <error> | <position>
//   count <n>                                entities in the cell
//   last <description>                       the cell's last entity, as Describe() writes it
//   stats <n>                                statistics calls so far
//   log <text>                               the kernel log holds the text
// Expected texts may be "*" (not checked); an empty field expects an empty text.
#include "EditorTestSupport.h"

#include "editor/CommandMgr.h"
#include "editor/CopyBoardAcrossCell.h"
#include "foundation/SystemConfig.h"
#include "editor/EditorServices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

using namespace Travine;
using namespace travine::test;

namespace {

// Run puts the script name straight behind this text with no separator between, so the directory
// must end in a slash.
const std::string kScripts = EDITOR_SCRIPT_DIR;

// Counts the entities reported as added, one by one or as a list. Deletions and group calls leave
// the count alone, so it is a running total of additions and does not fall when an entity is
// undone or cut.
class CountingSink : public IEntityStatisticsSink {
public:
    void AddEntityStatistics(uint32_t, uint32_t, const STRUCT_ENTITY&) override { ++added; }
    void DeleteEntityStatistics(uint32_t, uint32_t, const STRUCT_ENTITY&) override {}
    bool IsCountedDocument(uint32_t) override { return true; }
    void AddEntityListStatistics(uint32_t, uint32_t, const std::vector<const STRUCT_ENTITY*>& list) override
    {
        added += int(list.size());
    }
    void AddGroupStatistics(uint32_t, uint32_t, const STRUCT_ENTITY&, const STRUCT_CELL&) override {}
    int added = 0;
};

std::string Num(double v)
{
    // Rounding noise from the coordinate maths would print as a tiny number or as "-0". Both
    // become plain "0", so a script can state the expected text exactly.
    if (std::fabs(v) < 5e-10)
        v = 0.0;
    // The g format keeps six significant digits: 0.25 stays "0.25", but 1234567 comes out as
    // "1.23457e+06". Larger values that differ only in later digits look the same to a script.
    return fmt::format("{:g}", v);
}

std::string Deg(double radians)
{
    // Whole degrees only, so pi / 2 gives "90". Unlike Num it does not tidy a negative zero: a
    // slightly negative angle prints as "-0".
    return fmt::format("{:.0f}", radians * 180.0 / std::numbers::pi);
}

// A compact text of an entity for the scripts.
std::string Describe(const STRUCT_ENTITY& e)
{
    const std::string layer = " layer=" + std::to_string(e.LayerID);
    // EntityType alone decides which struct the entity is cast to. The casts are unchecked, so a
    // case must name exactly the struct that carries its tag.
    switch (e.EntityType) {
    case ENTITY_POINT: {
        auto& p = static_cast<const STRUCT_POINT2D&>(e);
        return "POINT (" + Num(p.X) + "," + Num(p.Y) + ")" + layer;
    }
    case ENTITY_LINE: {
        auto& l = static_cast<const STRUCT_LINE&>(e);
        return "LINE (" + Num(l.StartPoint.X) + "," + Num(l.StartPoint.Y) + ")-(" + Num(l.EndPoint.X) + "," +
               Num(l.EndPoint.Y) + ") w=" + Num(l.LineWidth) + layer;
    }
    case ENTITY_RECTANGLE: {
        auto& r = static_cast<const STRUCT_RECTANGLE&>(e);
        // The suffix needs both flags. A rectangle with only one of them set reads like a plain
        // one, so a script cannot tell those two apart.
        return "RECT c=(" + Num(r.CenterPoint.X) + "," + Num(r.CenterPoint.Y) + ") w=" + Num(r.Width) + " h=" +
               Num(r.Height) + (r.IsWideLine && r.IsFill ? " wide fill" : "") + layer;
    }
    case ENTITY_POLYGON_LINE: {
        auto& p = static_cast<const STRUCT_POLYGON_LINE&>(e);
        return "POLYLINE n=" + std::to_string(p.PointArray.size()) + " w=" + Num(p.LineWidth) + layer;
    }
    case ENTITY_POLYGON_REGION:
        return "POLYGON n=" + std::to_string(static_cast<const STRUCT_POLYGON_REGION&>(e).PointArray.size()) + layer;
    case ENTITY_ELLIPSE: {
        auto& el = static_cast<const STRUCT_ELLIPSE&>(e);
        return "ELLIPSE c=(" + Num(el.CenterPoint.X) + "," + Num(el.CenterPoint.Y) + ") r1=" + Num(el.Radius1) +
               " r2=" + Num(el.Radius2) + " a=" + Deg(el.Angle) + layer;
    }
    case ENTITY_CIRCLE: {
        auto& c = static_cast<const STRUCT_CIRCLE&>(e);
        return "CIRCLE c=(" + Num(c.CenterPoint.X) + "," + Num(c.CenterPoint.Y) + ") r=" + Num(c.Radius) + layer;
    }
    case ENTITY_TORUS: {
        auto& t = static_cast<const STRUCT_TORUS&>(e);
        return "TORUS c=(" + Num(t.CenterPoint.X) + "," + Num(t.CenterPoint.Y) + ") in=" + Num(t.InsideRadius) +
               " out=" + Num(t.OutsideRadius) + layer;
    }
    case ENTITY_ARC: {
        auto& a = static_cast<const STRUCT_ARC&>(e);
        return "ARC c=(" + Num(a.CenterPoint.X) + "," + Num(a.CenterPoint.Y) + ") r=" + Num(a.Radius) +
               " sa=" + Deg(a.StartAngle) + " ea=" + Deg(a.EndAngle) + layer;
    }
    default:
        // Kinds without a text of their own show their number, so a script that meets one fails
        // with a readable difference instead of an empty string.
        return "KIND " + std::to_string(e.EntityType);
    }
}

// Removes spaces only; tabs and carriage returns stay. Text made of nothing but spaces gives an
// empty string, which is also how an empty expected field comes about.
std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// Splits at a bar with a space on either side, and yields at least one field even for empty text.
// An empty middle field needs two spaces between its bars: "1 |  | x" gives "1", "" and "x", while
// "1 | | x" gives "1" and "| x", because the first separator has already used up the only space.
std::vector<std::string> SplitFields(const std::string& s)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t bar = s.find(" | ", start);
        fields.push_back(Trim(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos)
            break;
        start = bar + 3;
    }
    return fields;
}

// Base of the tests here: one new cell shown in a window, with the display, selection and command
// manager working on the same document and layers. Input goes in through the manager as pixels,
// and results are read back from the cell, the view, the log and the statistics sink.
class CommandScriptTest : public DrawingFixture {
protected:
    void SetUp() override
    {
        DrawingFixture::SetUp();
        Resize(800, 600);
        // The scale is drawing units per pixel and the view centre lies at pixel (400, 300), with
        // y pointing up. At scale 100, pixel (403, 296) is therefore world (300, 400).
        trans.SetView(0, 0, 100);
        cell = NewCell();
        display.SetCellHandle(cell);
        SetEntityStatisticsSink(sink);
        // The canvas shows the view before any input arrives.
        display.UpdateDisplayBuffer(surface.get(), rect);
        display.DrawDisplayBuffer(surface.get(), rect);
    }
    // The sink is registered outside the fixture, so it is taken out again here. Otherwise edits
    // made by a later test would still be counted by this test's sink.
    void TearDown() override { SetEntityStatisticsSink(nullptr); }

    // Returns clones, because the cell's own entities are only looked at inside the ReadCell
    // callback. The clones keep the order of the cell's list, so back() is the entity added last,
    // but changing one does not change the document.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> Entities()
    {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                out.push_back(CloneEntity(e.get()));
        });
        return out;
    }

    // Plays one script line by line: the first word picks the action, and the text behind " => "
    // holds the expected results. State carries over from line to line, so a wrong early line can
    // make later ones fail too. A failed ASSERT leaves only this method; the calling test goes on
    // with its own checks.
    void Run(const std::string& name)
    {
        std::ifstream in(kScripts + name);
        ASSERT_TRUE(in) << "missing script " << name;
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            // getline keeps the carriage return of a file with Windows line ends, and Trim would
            // not remove it. Left in place, it would become part of the last expected field.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A comment needs its # in the first column. With a space before it, the line would be
            // taken as an unknown verb and fail.
            if (Trim(line).empty() || line[0] == '#')
                continue;
            SCOPED_TRACE(name + ":" + std::to_string(number) + ": " + line);
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            const size_t arrow = line.find(" => ");
            std::vector<std::string> expect;
            // Skips the four characters of " => ". Without an arrow the list stays empty, which
            // the set and ui lines reject before they read its first field.
            if (arrow != std::string::npos)
                expect = SplitFields(line.substr(arrow + 4));
            if (verb == "view") {
                double x, y, s;
                words >> x >> y >> s;
                ASSERT_TRUE(trans.SetView(x, y, s));
            } else if (verb == "layer") {
                int id;
                words >> id;
                layers.SetCurrentLayerID(id);
            } else if (verb == "hide") {
                int id;
                words >> id;
                layers.SetLayerShow(id, false);
            } else if (verb == "set") {
                uint32_t code;
                words >> code;
                const bool result = manager.SetCommand(surface.get(), rect, code, &selection, &trans, &display);
                ASSERT_FALSE(expect.empty());
                // Only the exact text "1" expects success; whatever else stands there expects
                // false.
                EXPECT_EQ(result, expect[0] == "1");
            } else if (verb == "ui") {
                UIOperationParam p;
                int op, wheel, key;
                words >> op >> wheel >> key >> p.m_iPosX >> p.m_iPosY;
                p.m_sOperationType = static_cast<int16_t>(op);
                p.m_sWheelType = static_cast<int16_t>(wheel);
                p.m_sKeyDownType = static_cast<int16_t>(key);
                const bool result = manager.UIOperation(surface.get(), rect, p, &selection, &trans, &display);
                ASSERT_FALSE(expect.empty());
                EXPECT_EQ(result, expect[0] == "1");
                // The order must match the script's fields: field 0 is the result, so field i
                // belongs to texts[i - 1]. Fields left off at the end are not checked, and those
                // past the third are ignored.
                const std::string* texts[3] = {&p.m_strStatus, &p.m_strError, &p.m_strPosition};
                for (size_t i = 1; i < expect.size() && i <= 3; ++i)
                    if (expect[i] != "*") {
                        EXPECT_EQ(*texts[i - 1], expect[i]) << "field " << i;
                    }
            } else if (verb == "count") {
                size_t n;
                words >> n;
                EXPECT_EQ(Entities().size(), n);
            } else if (verb == "last") {
                auto all = Entities();
                ASSERT_FALSE(all.empty());
                // Cuts by position, five characters for "last ", so the verb must stand at the
                // start of the line. The rest is taken whole because descriptions contain spaces.
                EXPECT_EQ(Describe(*all.back()), Trim(line.substr(5)));
            } else if (verb == "stats") {
                int n;
                words >> n;
                EXPECT_EQ(sink->added, n);
            } else if (verb == "log") {
                EXPECT_TRUE(log.Has(Trim(line.substr(4)))) << "log lacks the line";
            } else {
                ADD_FAILURE() << "unknown verb " << verb;
            }
        }
    }

    uint32_t cell = 0;
    CWorkAreaInfo workAreas;
    CSelection selection;
    // The display keeps working with the objects passed here by address, so workAreas has to be
    // declared before it. The remaining addresses belong to the base fixture, which is built
    // earlier and destroyed later.
    CEntityDisplay display{11, &trans, &workAreas, &layers, &data};
    CCommandMgr manager{&layers, &data};
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
};

class ScriptCase : public CommandScriptTest, public ::testing::WithParamInterface<const char*> {};

// Runs one script and then undoes the cell down to its beginning. The entity list is copied before
// the undo loop, since undoing takes the shapes away. A script used here may therefore hold only
// actions that add one shape per step; a deletion or an edit would upset both counts.
TEST_P(ScriptCase, Replays)
{
    Run(GetParam());
    // Every committed shape was one undo step and one statistics call.
    const auto all = Entities();
    EXPECT_EQ(sink->added, static_cast<int>(all.size()));
    int steps = 0;
    // Stops as well when CellUndo returns something other than 1, so a refused undo shows up as
    // too few steps rather than as an endless loop.
    while (data.IsCellCanUndo(cell) && data.CellUndo(cell) == 1)
        ++steps;
    EXPECT_EQ(steps, static_cast<int>(all.size()));
}

INSTANTIATE_TEST_SUITE_P(Commands, ScriptCase,
                         ::testing::Values("point.txt", "line.txt", "rectangle.txt", "polyline.txt", "polygon.txt",
                                           "ellipse.txt", "circle.txt", "torus.txt", "arc.txt"),
                         [](const auto& info) {
                             // Test names in GoogleTest may not contain a dot, so "point.txt"
                             // becomes "point".
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// ---- pick ----

class PickTest : public CommandScriptTest {
protected:
    // Lays out shapes on three layers at one unit per pixel: square a from (0, 0) to (100, 100),
    // square b from (50, 50) to (150, 150), and circle c of radius 20 around (-200, 0). The
    // squares share the area from 50 to 100. Command 102 is set last so that the clicks pick
    // instead of draw.
    void SetUp() override
    {
        CommandScriptTest::SetUp();
        trans.SetView(0, 0, 1);
        a = Add(cell, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 100), STRUCT_POINT2D(100, 0), 0));
        b = Add(cell, STRUCT_RECTANGLE(STRUCT_POINT2D(50, 150), STRUCT_POINT2D(150, 50), 1));
        c = Add(cell, STRUCT_CIRCLE(STRUCT_POINT2D(-200, 0), 20, 2));
        manager.SetCommand(surface.get(), rect, 102, &selection, &trans, &display);
    }

    // Press and release at world points (pixels at the current scale), with a modifier.
    bool Drag(double x1, double y1, double x2, double y2, int16_t key = 0)
    {
        auto pixel = [&](double wx, double wy, UIOperationParam& p) {
            trans.TransWcToSc(surface.get(), rect, wx, wy, p.m_iPosX, p.m_iPosY);
        };
        UIOperationParam down, up;
        down.m_sOperationType = UI_LBUTTON_DOWN;
        down.m_sKeyDownType = key;
        pixel(x1, y1, down);
        up.m_sOperationType = UI_LBUTTON_UP;
        up.m_sKeyDownType = key;
        pixel(x2, y2, up);
        // The release is sent only if the press was accepted, and the result is true only when
        // both were.
        return manager.UIOperation(surface.get(), rect, down, &selection, &trans, &display) &&
               manager.UIOperation(surface.get(), rect, up, &selection, &trans, &display);
    }

    // Reads the pick marks from the entities themselves, independent of the handle list in the
    // selection. The order is that of the cell, not the order of picking.
    std::vector<uint32_t> Marked()
    {
        std::vector<uint32_t> out;
        for (const auto& e : Entities())
            if (e->IsPick)
                out.push_back(e->Handle);
        return out;
    }

    uint32_t a = 0, b = 0, c = 0;
};

TEST_F(PickTest, ClicksAndBoxesPickAsTheRulesSay)
{
    using H = std::vector<uint32_t>;
    // A click at (75, 75) lies in both squares and takes a, which was added first. A box picks
    // only what it holds entirely: the one from (-10, -10) to (120, 60) cuts a at y = 60 and so
    // selects nothing. The expected handles are in order of selection, hence c before a when Shift
    // adds a.
    struct Case {
        const char* name;
        std::function<void()> before;
        double x1, y1, x2, y2;
        int16_t key;
        H selected;
    } cases[] = {
        {"click on the older of two overlapping shapes", nullptr, 75, 75, 75, 75, 0, {a}},
        {"box around both squares", nullptr, -10, -10, 160, 160, 0, {a, b}},
        {"box covering one square partly", nullptr, -10, -10, 120, 60, 0, {}},
        {"empty click clears", [&] { selection.AddToSelection(c); }, 500, 500, 500, 500, 0, {}},
        {"empty click with Shift keeps", [&] { selection.AddToSelection(c); }, 500, 500, 500, 500, KEY_SHIFT, {c}},
        {"Shift adds", [&] { selection.AddToSelection(c); }, 10, 10, 10, 10, KEY_SHIFT, {c, a}},
        {"hidden layer", [&] { layers.SetLayerShow(2, false); }, -300, -100, -100, 100, 0, {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The cases share one fixture, so the selection and the layer switches go back to their
        // start before each case prepares its own state.
        selection.ResetHandleList();
        layers.ResetToDefault();
        if (t.before)
            t.before();
        EXPECT_TRUE(Drag(t.x1, t.y1, t.x2, t.y2, t.key));
        EXPECT_EQ(selection.GetHandleList(), t.selected);
        H marked = Marked();
        H expected = t.selected;
        // Marks come in cell order and the selection in pick order, for example a, c against c, a.
        // Sorting both makes the comparison one of contents only; the order was already checked on
        // the handle list.
        std::sort(marked.begin(), marked.end());
        std::sort(expected.begin(), expected.end());
        if (std::string(t.name) != "hidden layer") {
            EXPECT_EQ(marked, expected);
        }
    }
}

TEST_F(PickTest, DragsThinnerThanOneUnitArePointPicks)
{
    // At half a unit per pixel, the drag from y = 10 to 10.5 is one pixel high, which scale 1
    // could not express. Taken as a box, 500 by 0.5 units, it would hold neither square entirely;
    // the result a shows that it was handled as a click near its start.
    trans.SetView(0, 0, 0.5);
    EXPECT_TRUE(Drag(10, 10, 510, 10.5));
    EXPECT_EQ(selection.GetHandleList(), (std::vector<uint32_t>{a}));
}

TEST_F(PickTest, FilteredKindsAndMarksOfSkippedEntitiesStay)
{
    PickConfig* pick = CSystemConfig::GetInstance()->GetPickSetting();
    const int32_t saved = pick->PickFilter;
    pick->PickFilter = 0;  // nothing passes
    // Sets the mark on c directly, without putting c into the selection. The box below encloses
    // all three shapes, so it is the filter alone that keeps them from being picked.
    data.EditEntity(cell, c, [](STRUCT_ENTITY& e) { e.IsPick = true; });
    EXPECT_TRUE(Drag(-300, -300, 300, 300));
    // The setting lives in a singleton that other tests use too, so it is put back right after the
    // drag and before the results are checked.
    pick->PickFilter = saved;
    EXPECT_TRUE(selection.IsSelectionEmpty());
    EXPECT_EQ(Marked(), (std::vector<uint32_t>{c}));  // not part of the old selection: kept
}

TEST_F(PickTest, ShiftOnAPickedShapeAndEmptyCells)
{
    CPick pick(&layers, &data);
    // The point (10, 10) lies in a only. The second call finds a again, but the selection refuses
    // a handle it already holds, so the call returns false, both classes log it, and the list
    // still holds a just once.
    EXPECT_TRUE(pick.GetSelectionByPoint(STRUCT_POINT2D(10, 10), &selection, &trans, &display, true));
    EXPECT_FALSE(pick.GetSelectionByPoint(STRUCT_POINT2D(10, 10), &selection, &trans, &display, false));
    EXPECT_EQ(log.Count("CSelection::AddToSelection EntityHandle Is In Selection! EntityHandle:" + std::to_string(a)), 1u);
    EXPECT_EQ(log.Count("CPick::GetSelectionByPoint AddToSelection Failed! CellHandle:" + std::to_string(cell) +
                        ", EntityHandle:" + std::to_string(a)),
              1u);
    EXPECT_EQ(selection.GetHandleList(), (std::vector<uint32_t>{a}));

    // A pick in a cell without entities, or with a handle that no cell has, returns false and
    // leaves the earlier selection as it was. The unknown handle is logged as well.
    const uint32_t empty = NewCell();
    display.SetCellHandle(empty);
    EXPECT_FALSE(pick.GetSelectionByPoint(STRUCT_POINT2D(10, 10), &selection, &trans, &display, true));
    EXPECT_FALSE(pick.GetSelectionByBox(MakeBoxFromValues(0, 0, 10, 10), &selection, &display, true));
    EXPECT_EQ(selection.GetHandleList(), (std::vector<uint32_t>{a}));
    display.SetCellHandle(4000000005u);
    EXPECT_FALSE(pick.GetSelectionByBox(MakeBoxFromValues(0, 0, 10, 10), &selection, &display, true));
    EXPECT_EQ(log.Count("CPick::GetSelectionByBox Not Find CellHandle! CellHandle:4000000005"), 1u);
}

// Two references to one cell, ungrouped: each copy of the member is an entity of its own, so a
// click, a move, a cut and a paste on the view act on the copy under the cursor and on nothing
// else. (With one handle for both copies, the click marked both and the move took the other.)
TEST_F(PickTest, UngroupedCopiesOfOneCellArePickedMovedCutAndPastedOneByOne)
{
    const uint32_t pad = NewCell();
    Add(pad, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 40), STRUCT_POINT2D(40, 0), 3));
    // The pad is a square from 0 to 40, so references at x = 300 and x = 400 put the copies'
    // centres at (320, 20) and (420, 20).
    STRUCT_INSTANCE left;
    left.CellHandle = pad;
    left.DesPoint = STRUCT_POINT2D(300, 0);
    STRUCT_INSTANCE right = left;
    right.DesPoint = STRUCT_POINT2D(400, 0);
    selection.AddToSelection(Add(cell, left));
    selection.AddToSelection(Add(cell, right));
    std::string error;
    ASSERT_TRUE(selection.UnGroup(&data, &display, error)) << error;
    display.UpdateDisplayBuffer(surface.get(), rect);
    display.DrawDisplayBuffer(surface.get(), rect);

    auto centreX = [&](uint32_t handle) {
        const auto e = data.GetEntityFromCell(cell, handle);
        // A handle that is gone gives -1, which matches no centre expected below. The check then
        // fails cleanly instead of reading through an empty pointer.
        return e ? static_cast<const STRUCT_RECTANGLE&>(*e).CenterPoint.X : -1.0;
    };
    auto centreY = [&](uint32_t handle) {
        const auto e = data.GetEntityFromCell(cell, handle);
        return e ? static_cast<const STRUCT_RECTANGLE&>(*e).CenterPoint.Y : -1.0;
    };
    ASSERT_TRUE(Drag(420, 20, 420, 20));
    ASSERT_EQ(selection.GetHandleList().size(), 1u);
    const uint32_t picked = selection.GetHandleList().front();
    EXPECT_EQ(Marked(), (std::vector<uint32_t>{picked}));
    EXPECT_EQ(centreX(picked), 420);

    selection.Move(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(0, 100), &data, &display);
    EXPECT_EQ(centreY(picked), 120);
    // Looks for the second copy by elimination: a rectangle that is neither a, b nor the picked
    // one. It must still be centred on (320, 20), which shows that the move by 100 took only the
    // picked copy from y = 20 to 120.
    uint32_t other = 0;
    for (const auto& e : Entities())
        if (e->EntityType == ENTITY_RECTANGLE && e->Handle != a && e->Handle != b && e->Handle != picked)
            other = e->Handle;
    ASSERT_NE(other, 0u);
    EXPECT_EQ(centreX(other), 320);
    EXPECT_EQ(centreY(other), 20);

    const size_t before = Entities().size();
    selection.CutSelection(&data, &display);
    EXPECT_EQ(Entities().size(), before - 1);
    EXPECT_FALSE(data.GetEntityFromCell(cell, picked));
    EXPECT_EQ(centreX(other), 320);
    selection.PasteSelection(&data, &display);
    const auto after = Entities();
    ASSERT_EQ(after.size(), before);
    // The paste appends its entity to the cell, so it is the last one. It lands 2000 units left of
    // and below the place it was cut from: (420, 120) becomes (-1580, -1880).
    const auto& pasted = static_cast<const STRUCT_RECTANGLE&>(*after.back());
    EXPECT_EQ(pasted.CenterPoint.X, 420 - 2000);
    EXPECT_EQ(pasted.CenterPoint.Y, 120 - 2000);
    EXPECT_EQ(centreX(other), 320);
}

// ---- manager ----

class CommandMgrTest : public CommandScriptTest {
protected:
    UIOperationParam Op(int16_t op, int x = 400, int y = 300, int16_t key = 0, int16_t wheel = 0)
    {
        UIOperationParam p;
        p.m_sOperationType = op;
        p.m_iPosX = x;
        p.m_iPosY = y;
        p.m_sKeyDownType = key;
        p.m_sWheelType = wheel;
        return p;
    }
    // Takes the operation by reference because the manager writes the status, error and position
    // texts into it. Tests read them from the same object after the call.
    bool Do(UIOperationParam& p) { return manager.UIOperation(surface.get(), rect, p, &selection, &trans, &display); }
    bool Set(uint32_t code) { return manager.SetCommand(surface.get(), rect, code, &selection, &trans, &display); }
};

TEST_F(CommandMgrTest, SnapsCommandPointsButNotPicksAndWritesThePosition)
{
    trans.SetView(0, 0, 0.1);
    ASSERT_TRUE(Set(2));
    // The shown position is the raw cursor in thousandths of a unit, 14.9 as 0.015, while the
    // stored point is snapped to multiples of 10: 14.9 goes to 10 and -15, halfway, goes to -20.
    UIOperationParam click = Op(UI_LBUTTON_DOWN, 549, 450);  // world (14.9, -15.0)
    EXPECT_TRUE(Do(click));
    EXPECT_EQ(click.m_strPosition, "[0.015, -0.015]");
    auto all = Entities();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Describe(*all[0]), "POINT (10,-20) layer=0");

    ASSERT_TRUE(Set(102));
    const STRUCT_POINT2D raw = manager.GetSnapPoint(surface.get(), rect, 549, 450, &trans);
    EXPECT_NEAR(raw.X, 14.9, 1e-9);
    EXPECT_NEAR(raw.Y, -15.0, 1e-9);
}

TEST_F(CommandMgrTest, WheelArrowKeysAndTheHistory)
{
    // A wheel step inwards multiplies the scale by 0.854 and a step outwards divides by it, so one
    // of each returns exactly to 100.
    UIOperationParam in = Op(UI_MOUSE_WHEEL, 0, 0, 0, 2);
    EXPECT_TRUE(Do(in));
    EXPECT_NEAR(trans.GetScale(), 85.4, 1e-9);
    EXPECT_EQ(trans.GetHistoryCount(), 1u);
    UIOperationParam out = Op(UI_MOUSE_WHEEL, 0, 0, 0, 1);
    EXPECT_TRUE(Do(out));
    EXPECT_NEAR(trans.GetScale(), 100, 1e-9);
    // An arrow key shifts the view centre by 50 pixels' worth of world units, 5000 at scale 100.
    // With the two wheel steps before them, the four keys bring the history to six entries.
    struct Key {
        int16_t code;
        double dx, dy;
    } keys[] = {{1, 0, -50}, {2, 0, 50}, {3, 50, 0}, {4, -50, 0}};
    for (const Key& k : keys) {
        const double x = trans.GetCenterX(), y = trans.GetCenterY(), s = trans.GetScale();
        UIOperationParam key = Op(UI_KEY_DOWN, 0, 0, k.code);
        EXPECT_TRUE(Do(key));
        EXPECT_NEAR(trans.GetCenterX() - x, k.dx * s, 1e-9);
        EXPECT_NEAR(trans.GetCenterY() - y, k.dy * s, 1e-9);
    }
    EXPECT_EQ(trans.GetHistoryCount(), 6u);
    // An unknown key is logged but still counts as handled, whereas an unknown operation type
    // makes the call return false. Once the cell handle is 0, the same key and wheel inputs that
    // succeeded before are refused.
    UIOperationParam bad = Op(UI_KEY_DOWN, 0, 0, 9);
    EXPECT_TRUE(Do(bad));
    EXPECT_EQ(log.Count("CCommandMgr::KeyDown Unknown KeyDownType! KeyDownType:9"), 1u);
    UIOperationParam middle = Op(0);
    EXPECT_FALSE(Do(middle));
    EXPECT_EQ(log.Count("CCommandMgr::UIOperation Unknown OperationType! OperationType:0"), 1u);
    UIOperationParam accepted = Op(UI_ACCEPTED);
    EXPECT_TRUE(Do(accepted));

    display.SetCellHandle(0);
    EXPECT_FALSE(Do(in));
    EXPECT_EQ(log.Count("CCommandMgr::MouseWheel CellHandle Is 0!"), 1u);
    EXPECT_FALSE(Do(bad));
    EXPECT_EQ(log.Count("CCommandMgr::KeyDown CellHandle Is 0!"), 1u);
}

TEST_F(CommandMgrTest, StatusTableUndoRedoAndAttributes)
{
    // The copy board is shared by the whole process. A copy left by another test would enable
    // command 404, which has to start out disabled here.
    CopyBoardAcrossCell::GetInstance()->Clear();
    struct Row {
        uint32_t code;
        bool checked, enabled;
    };
    auto check = [&](std::initializer_list<Row> rows) {
        for (const Row& r : rows) {
            const STRUCT_COMMAND_STATUS s = manager.GetCommandStatus(cell, r.code, &selection);
            EXPECT_EQ(s.IsChecked, r.checked) << r.code;
            EXPECT_EQ(s.IsEnabled, r.enabled) << r.code;
        }
    };
    ASSERT_TRUE(Set(8));
    check({{8, true, true}, {3, false, true}, {102, false, true}, {202, false, false}, {302, false, true},
           {402, false, false}, {404, false, false}, {405, false, false}, {406, false, false}, {408, false, false},
           {0, false, true}, {1000, false, true}});

    std::string json = "unchanged";
    // With nothing selected the call returns 14 and does not touch the text passed in.
    EXPECT_EQ(manager.GetEntityAttribute(&selection, &display, json), 14u);
    EXPECT_EQ(json, "unchanged");

    // Draw two circles, select the second then the first.
    trans.SetView(0, 0, 1);
    // At one unit per pixel the clicks give circles of radius 50 around (0, 0) and (200, 0). The
    // second circle is selected first, so finding "200" in the text shows that the attributes come
    // from the first selected entity and not from the first one in the cell.
    for (int x : {400, 600}) {
        UIOperationParam c1 = Op(UI_LBUTTON_DOWN, x, 300), c2 = Op(UI_LBUTTON_DOWN, x + 50, 300);
        Do(c1);
        Do(c2);
    }
    auto all = Entities();
    ASSERT_EQ(all.size(), 2u);
    selection.AddToSelection(all[1]->Handle);
    selection.AddToSelection(all[0]->Handle);
    EXPECT_EQ(manager.GetEntityAttribute(&selection, &display, json), 7u);
    EXPECT_NE(json.find("200"), std::string::npos);  // the centre of the circle selected first
    EXPECT_TRUE(manager.SetEntityAttribute(7, json, &selection, &display));
    check({{202, false, true}, {402, false, true}, {405, false, true}});

    ASSERT_TRUE(Set(403));  // copy
    check({{404, false, true}, {408, false, false}});
    // The text the circle already holds changed nothing and is no step: one undo takes the
    // second circle.
    ASSERT_TRUE(Set(405));
    EXPECT_EQ(Entities().size(), 1u);
    check({{406, false, true}});
    ASSERT_TRUE(Set(406));
    EXPECT_EQ(Entities().size(), 2u);
    EXPECT_NE(display.GetBuffer(), nullptr);
    // An unknown command code is logged, yet SetCommand still returns true.
    ASSERT_TRUE(Set(999));
    EXPECT_EQ(log.Count("CCommandMgr::SetCommand Unknown CommandType! CommandType:999"), 1u);
}

TEST_F(CommandMgrTest, PreviewsGoToTheWindowOnlyAndTheNextMoveErasesThem)
{
    trans.SetView(0, 0, 1);
    ASSERT_TRUE(Set(8));
    UIOperationParam centre = Op(UI_LBUTTON_DOWN, 400, 300);
    Do(centre);
    // A copy of the display buffer, taken once the centre is set, against which the buffer after
    // the preview is compared. Without a buffer the image is null and that comparison is skipped.
    const QImage buffer = display.GetBuffer() ? display.GetBuffer()->Snapshot() : QImage();
    UIOperationParam move = Op(UI_MOUSE_MOVE, 450, 300);
    Do(move);
    EXPECT_EQ(PixelAt(surface->Image(), 450, 300), kGreen);
    if (!buffer.isNull()) {
        EXPECT_EQ(display.GetBuffer()->Snapshot(), buffer);
    }
    UIOperationParam move2 = Op(UI_MOUSE_MOVE, 430, 300);
    Do(move2);
    EXPECT_NE(PixelAt(surface->Image(), 450, 300), kGreen);
    EXPECT_EQ(PixelAt(surface->Image(), 430, 300), kGreen);

    layers.SetLayerShow(0, false);
    UIOperationParam move3 = Op(UI_MOUSE_MOVE, 470, 300);
    Do(move3);
    EXPECT_EQ(CountPixels(surface->Image(), [](uint32_t p) { return p == kGreen; }), 0);
    // The committed circle shows on the window (layer 0 on again).
    layers.SetLayerShow(0, true);
    UIOperationParam commit = Op(UI_LBUTTON_DOWN, 470, 300);
    EXPECT_TRUE(Do(commit));
    // This pixel is 33 right of and 17 above the centre, about 37 pixels away. That is well within
    // the radius of 70, so it samples the inside of the circle and not its outline.
    EXPECT_TRUE(Near(PixelAt(surface->Image(), 433, 283), 0xffff7f7f)) << std::hex << PixelAt(surface->Image(), 433, 283);
}

TEST_F(CommandMgrTest, NullSurfaceHugeValuesAndLocale)
{
    ASSERT_TRUE(Set(3));
    UIOperationParam p = Op(UI_LBUTTON_DOWN);
    // A missing surface is refused before anything changes: the line command stays current
    // although command 2 was asked for. The handlers are then called directly, since each must
    // refuse it too and stay at step 0.
    EXPECT_FALSE(manager.UIOperation(nullptr, rect, p, &selection, &trans, &display));
    EXPECT_FALSE(manager.SetCommand(nullptr, rect, 2, &selection, &trans, &display));
    EXPECT_EQ(manager.GetCurrentCommand()->GetCommandType(), 3);
    CCreateLine line(&layers, &data);
    EXPECT_FALSE(line.LButtonDown(nullptr, rect, 0, STRUCT_POINT2D(0, 0), &selection, &trans, &display));
    EXPECT_FALSE(line.MouseMove(nullptr, rect, 0, STRUCT_POINT2D(0, 0), &selection, &trans, &display));
    EXPECT_FALSE(line.RButtonDown(nullptr, rect, 0, STRUCT_POINT2D(0, 0), &display));
    EXPECT_FALSE(line.LButtonUp(nullptr, rect, 0, STRUCT_POINT2D(0, 0), &selection, &trans, &display));
    EXPECT_EQ(line.GetStep(), 0);

    GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    const bool attach = grid->AttachGridPoint;
    grid->AttachGridPoint = false;  // far points stay far
    // German number format writes a decimal comma. The texts checked at the end must still show a
    // point, as in "[0.300, 0.400]".
    LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 is not installed";
    // At this scale the cursor is about 4e299 units from the start, so its coordinates written out
    // in full would run to some 300 digits. That pushes the live text to its limit, and the status
    // must then be exactly the prompt plus kMaxLiveText.
    trans.SetView(0, 0, 1e297);
    UIOperationParam start = Op(UI_LBUTTON_DOWN, 400, 300), far = Op(UI_MOUSE_MOVE, 799, 300);
    Do(start);
    Do(far);
    const std::string prompt = "[绘制直线命令: 请输入直线的末端点]";
    ASSERT_EQ(far.m_strStatus.compare(0, prompt.size(), prompt), 0);
    EXPECT_EQ(far.m_strStatus.size(), prompt.size() + CCommand::kMaxLiveText);
    EXPECT_LE(far.m_strPosition.size(), CCommand::kMaxLiveText);
    grid->AttachGridPoint = attach;
    trans.SetView(0, 0, 100);
    // The line began at world (0, 0) and this pixel is (300, 400), so the length is 500, the angle
    // atan(4/3) is about 53 degrees, and length times width 3 gives the area 1500.
    UIOperationParam move = Op(UI_MOUSE_MOVE, 403, 296);
    Do(move);
    EXPECT_EQ(move.m_strPosition, "[0.300, 0.400]");
    EXPECT_NE(move.m_strStatus.find("[L=500, W=3, A=1500, Angle=53]"), std::string::npos);
}

// ---- transform commands ----

class TransformCommandTest : public CommandMgrTest {
protected:
    void SetUp() override
    {
        CommandMgrTest::SetUp();
        trans.SetView(0, 0, 1);
        // A 300 x 400 rectangle from (0, 0) to (300, 400), selected.
        box = Add(cell, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 400), STRUCT_POINT2D(300, 0), 0));
        // Records the cell with the box in it. This is the state that an undo has to bring back
        // after each transform.
        data.SaveCellInfo(cell);
        selection.AddToSelection(box);
    }
    // Two clicks at world points (scale 1, centre 0: pixel = (400 + x, 300 - y)).
    bool Clicks(uint32_t code, double x1, double y1, double x2, double y2, int16_t key = 0)
    {
        // Chooses the command and clicks twice; the modifier goes with the second click only. The
        // second operation stays in the member last, so a test can read its error and status after
        // the result is returned.
        EXPECT_TRUE(Set(code));
        UIOperationParam a = Op(UI_LBUTTON_DOWN, 400 + int(x1), 300 - int(y1));
        UIOperationParam b = Op(UI_LBUTTON_DOWN, 400 + int(x2), 300 - int(y2), key);
        EXPECT_TRUE(Do(a));
        last = b;
        return Do(last);
    }
    STRUCT_RECTANGLE Rect(size_t i = 0)
    {
        auto all = Entities();
        // Returns a copy by value, since the clones die with the local list. The index is checked
        // by at(), which throws if there is no such entity.
        return static_cast<STRUCT_RECTANGLE&>(*all.at(i));
    }
    uint32_t box = 0;
    UIOperationParam last;
};

TEST_F(TransformCommandTest, MoveRotateScaleAndMirrorTheSelection)
{
    // All transforms start from the box centred on (150, 200). Shift drops the smaller part of the
    // move, so (100, 50) becomes (100, 0). Scaling uses the drag length divided by 250: 500 gives
    // 2 and 130 gives 0.52, which puts the centre at (78, 104). A quarter turn about the origin
    // takes (150, 200) to (-200, 150).
    struct Case {
        const char* name;
        uint32_t code;
        double x1, y1, x2, y2;
        int16_t key;
        double cx, cy, w, h, angleDeg;
        size_t count;
    } cases[] = {
        {"move with Shift stays horizontal", 202, 0, 0, 100, 50, KEY_SHIFT, 250, 200, 300, 400, 0, 1},
        {"move a copy with Ctrl", 202, 0, 0, 100, 50, KEY_CTRL, 150, 200, 300, 400, 0, 2},
        {"rotate to straight above", 203, 0, 0, 0, 100, 0, -200, 150, 300, 400, 90, 1},
        {"rotate to straight right: a turn by 0, no step", 203, 0, 0, 100, 0, 0, 150, 200, 300, 400, 0, 1},
        {"a drag of 500 doubles", 204, 0, 0, 500, 0, 0, 300, 400, 600, 800, 0, 1},
        {"a drag of 130 scales by 0.52", 204, 0, 0, 130, 0, 0, 78, 104, 156, 208, 0, 1},
        {"mirror about the y axis (a half turn of the same shape)", 205, 0, 0, 0, 100, 0, -150, 200, 300, 400, 180, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t history = data.GetCellByHandle(cell)->UndoList.size();
        EXPECT_TRUE(Clicks(c.code, c.x1, c.y1, c.x2, c.y2, c.key));
        auto all = Entities();
        ASSERT_EQ(all.size(), c.count);
        const STRUCT_RECTANGLE r = Rect(0);
        if (c.count == 2) {
            EXPECT_EQ(r.CenterPoint.X, 150);  // the source stays
            const STRUCT_RECTANGLE copy = Rect(1);
            EXPECT_NEAR(copy.CenterPoint.X, 250, 1e-9);
            EXPECT_NEAR(copy.CenterPoint.Y, 250, 1e-9);
            EXPECT_TRUE(selection.IsInSelection(box));
        } else {
            EXPECT_NEAR(r.CenterPoint.X, c.cx, 1e-9);
            EXPECT_NEAR(r.CenterPoint.Y, c.cy, 1e-9);
            EXPECT_NEAR(r.Width, c.w, 1e-9);
            EXPECT_NEAR(r.Height, c.h, 1e-9);
            // Adding a full turn before fmod brings negative angles into the range from 0 to 360,
            // so -90 compares as 270.
            EXPECT_NEAR(std::fmod(r.Angle * 180 / std::numbers::pi + 360, 360), c.angleDeg, 1e-9);
        }
        // Each transform is one undo step, one that changes nothing none; the view was rebuilt.
        if (c.code == 203 && c.y2 == 0) {
            EXPECT_EQ(data.GetCellByHandle(cell)->UndoList.size(), history);
            continue;
        }
        // Besides checking the single step, the undo puts the box back for the next case. It also
        // removes the copy made with Ctrl, so the cell holds one entity again.
        EXPECT_EQ(data.CellUndo(cell), 1);
        EXPECT_EQ(Rect(0).CenterPoint.X, 150);
        EXPECT_EQ(Entities().size(), 1u);
    }
}

TEST_F(TransformCommandTest, ScaleRefusesAZeroDragAndLiveTextsShowThreeDecimals)
{
    EXPECT_FALSE(Clicks(204, 0, 0, 0, 0));
    EXPECT_EQ(last.m_strError, "缩放比例太小,请重新输出!");
    EXPECT_EQ(last.m_strStatus, "[缩放命令: 请选择目标点]");
    EXPECT_EQ(log.Count("CTransScale::Scale 缩放比例太小,请重新输出!"), 1u);
    // The refused click keeps the command at its second step with the base point in place. Only
    // the target has to be clicked again, and a drag of 250 units means a factor of 1.
    EXPECT_EQ(manager.GetCurrentCommand()->GetStep(), 1);
    UIOperationParam again = Op(UI_LBUTTON_DOWN, 650, 300);  // a drag of 250 keeps the size
    EXPECT_TRUE(Do(again));
    EXPECT_NEAR(Rect().Width, 300, 1e-9);

    GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    const bool attach = grid->AttachGridPoint;
    // With snapping on, a move of one unit would be pulled back to the grid point it started from
    // and the text would show no movement.
    grid->AttachGridPoint = false;
    ASSERT_TRUE(Set(202));
    UIOperationParam press = Op(UI_LBUTTON_DOWN, 400, 300), move = Op(UI_MOUSE_MOVE, 401, 300);
    Do(press);
    Do(move);
    grid->AttachGridPoint = attach;
    EXPECT_EQ(move.m_strStatus, "[平移命令: 请选择目标点][DX=1.000,DY=0.000]");
    // The preview shows the selection moved, on the window only.
    EXPECT_EQ(CountPixels(display.GetBuffer()->Image(), [](uint32_t p) { return p == kGreen; }), 0);
    EXPECT_GT(CountPixels(surface->Image(), [](uint32_t p) { return p == kGreen; }), 100);
}

TEST_F(TransformCommandTest, TransformsAreNeverRepeatedByARightClick)
{
    ASSERT_TRUE(Set(3));
    ASSERT_TRUE(Set(202));
    UIOperationParam right = Op(UI_RBUTTON_DOWN);
    EXPECT_TRUE(Do(right));
    // The first right click ends the move and leaves no current command. The second repeats the
    // last command that may be repeated, which is the line set before it, not the move.
    EXPECT_EQ(manager.GetCurrentCommand(), nullptr);
    EXPECT_TRUE(Do(right));
    ASSERT_NE(manager.GetCurrentCommand(), nullptr);
    EXPECT_EQ(manager.GetCurrentCommand()->GetCommandType(), 3);
}

// ---- view commands ----

class ViewCommandTest : public CommandMgrTest {};

TEST_F(ViewCommandTest, PanWindowDynamicZoomAndZoomClicks)
{
    // Pan: press at (1000, 1000), drag to where (900, 1000) shows.
    trans.SetView(1000, 1000, 1);
    trans.SaveViewHistory();
    ASSERT_TRUE(Set(302));
    UIOperationParam press = Op(UI_LBUTTON_DOWN, 400, 300), drag = Op(UI_MOUSE_MOVE, 300, 300),
                     release = Op(UI_LBUTTON_UP, 300, 300);
    Do(press);
    Do(drag);
    // The world point pressed, (1000, 1000), follows the cursor 100 pixels to the left, so the
    // centre moves to 1100. The view changes during the drag, but only the release adds a history
    // entry; otherwise going back would step through every mouse move.
    EXPECT_EQ(trans.GetCenterX(), 1100);
    EXPECT_EQ(trans.GetHistoryCount(), 1u);
    Do(release);
    EXPECT_EQ(trans.GetCenterX(), 1100);
    EXPECT_EQ(trans.GetHistoryCount(), 2u);

    // Zoom window (0, 0)-(8000, 3000); corners on one grid point change nothing.
    trans.SetView(4000, 1500, 10);
    ASSERT_TRUE(Set(303));
    UIOperationParam c1 = Op(UI_LBUTTON_DOWN, 0, 600), c2 = Op(UI_LBUTTON_DOWN, 800, 300);
    EXPECT_TRUE(Do(c1));
    EXPECT_EQ(c1.m_strStatus, "[请输入矩形的右下角]");
    // The first corner was stored in world units, (0, -1500), so it survives this change of view.
    trans.SetView(0, 0, 100);  // the second corner is read in this view: (40000, 0)
    EXPECT_TRUE(Do(c2));
    EXPECT_DOUBLE_EQ(trans.GetCenterX(), 20000);
    // A width of 40000 over 800 pixels needs scale 50, while the height of 1500 over 600 pixels
    // needs only 2.5. The larger one is taken so that the whole window fits.
    EXPECT_DOUBLE_EQ(trans.GetScale(), 50);
    const size_t saved = trans.GetHistoryCount();
    UIOperationParam same1 = Op(UI_LBUTTON_DOWN, 401, 301), same2 = Op(UI_LBUTTON_DOWN, 401, 301);
    Do(same1);
    Do(same2);
    EXPECT_DOUBLE_EQ(trans.GetScale(), 50);
    EXPECT_EQ(trans.GetHistoryCount(), saved);

    // Dynamic zoom in a window 600 pixels high.
    struct Drag {
        // The drag counts as a share of the window height: 60 of 600 pixels is 0.1, giving 0.9
        // upwards and 1 / 0.9 downwards. A downward drag over the full height would mean dividing
        // by zero, and the scale is left unchanged.
        int dy;
        double factor;
    } drags[] = {{60, 1 / 0.9}, {-60, 0.9}, {600, 1}, {0, 1}};
    for (const Drag& d : drags) {
        trans.SetView(0, 0, 100);
        ASSERT_TRUE(Set(304));
        UIOperationParam p = Op(UI_LBUTTON_DOWN, 400, 300), r = Op(UI_LBUTTON_UP, 400, 300 + d.dy);
        Do(p);
        Do(r);
        EXPECT_NEAR(trans.GetScale(), 100 * d.factor, 1e-9) << d.dy;
    }

    trans.SetView(0, 0, 100);
    ASSERT_TRUE(Set(305));
    UIOperationParam in = Op(UI_LBUTTON_DOWN);
    Do(in);
    EXPECT_NEAR(trans.GetScale(), 85.4, 1e-9);
    EXPECT_EQ(in.m_strStatus, "[请单击鼠标左键放大]");
    trans.SetView(0, 0, 100);
    ASSERT_TRUE(Set(306));
    UIOperationParam out = Op(UI_LBUTTON_DOWN);
    Do(out);
    EXPECT_NEAR(trans.GetScale(), 117.096, 1e-3);
}

TEST_F(ViewCommandTest, ZoomAllPreviousViewAndEndingAHalfDrawnLine)
{
    // Zoom all: empty cell, degenerate extents, then a real one.
    EXPECT_FALSE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
    // A single horizontal line has extents of zero height, so zoom all refuses and keeps the view.
    // The second line at y = 3000 gives the extents an area.
    Add(cell, STRUCT_LINE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(8000, 0), 1, 0));
    EXPECT_FALSE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
    EXPECT_EQ(trans.GetScale(), 100);
    Add(cell, STRUCT_LINE(STRUCT_POINT2D(0, 3000), STRUCT_POINT2D(8000, 3000), 1, 0));
    EXPECT_FALSE(CDisplayZoomAll::ZoomAll(nullptr, rect, &trans, &display, &data));

    // A half-drawn line is ended by zoom all; a right click restarts it at its first point.
    ASSERT_TRUE(Set(3));
    UIOperationParam start = Op(UI_LBUTTON_DOWN, 400, 300), move = Op(UI_MOUSE_MOVE, 500, 300);
    Do(start);
    Do(move);
    // Fitting the drawing also ends the running line command, and its green preview must be gone
    // from the window.
    ASSERT_TRUE(Set(307));
    EXPECT_EQ(manager.GetCurrentCommand(), nullptr);
    // 8000 wide and 5 % more on either side, over 800 pixels.
    EXPECT_DOUBLE_EQ(trans.GetScale(), 8800.0 / 800);
    EXPECT_DOUBLE_EQ(trans.GetCenterX(), 4000);
    EXPECT_EQ(CountPixels(surface->Image(), [](uint32_t p) { return p == kGreen; }), 0);
    UIOperationParam right = Op(UI_RBUTTON_DOWN);
    Do(right);
    ASSERT_NE(manager.GetCurrentCommand(), nullptr);
    EXPECT_EQ(manager.GetCurrentCommand()->GetCommandType(), 3);
    EXPECT_EQ(manager.GetCurrentCommand()->GetStep(), 0);

    // Previous view after a zoom in and a pan returns to the zoomed view.
    ASSERT_TRUE(Set(305));
    UIOperationParam in = Op(UI_LBUTTON_DOWN);
    Do(in);
    const double zoomed = trans.GetScale();
    // The pan moves the centre away from 4000 without changing the scale. Going back one view must
    // therefore restore the centre and keep the zoomed scale.
    UIOperationParam key = Op(UI_KEY_DOWN, 0, 0, 4);
    Do(key);
    ASSERT_TRUE(Set(308));
    EXPECT_EQ(trans.GetScale(), zoomed);
    EXPECT_DOUBLE_EQ(trans.GetCenterX(), 4000);
    // Uses up the whole history, so that the next call of command 308 has nothing to return to. It
    // still succeeds and leaves the centre where it is.
    while (trans.CanGoBack())
        trans.GoBack();
    const double first = trans.GetCenterX();
    ASSERT_TRUE(Set(308));
    EXPECT_EQ(trans.GetCenterX(), first);

    display.SetCellHandle(4000000006u);
    EXPECT_FALSE(CDisplayZoomAll::ZoomAll(surface.get(), rect, &trans, &display, &data));
    EXPECT_EQ(log.Count("CDisplayZoomAll::ZoomAll Not Find Cell! CellHandle:4000000006"), 1u);
}

TEST_F(CommandMgrTest, HundredVerticesAndCellsThatRefuseTheShape)
{
    trans.SetView(0, 0, 1);
    ASSERT_TRUE(Set(5));
    for (int i = 0; i < 100; ++i) {
        // The x pixel alternates between 10 and 20, so neighbouring vertices stay apart even after
        // snapping to the grid, and the last y, 505, is still inside the window.
        UIOperationParam click = Op(UI_LBUTTON_DOWN, 10 + (i % 2) * 10, 10 + i * 5);
        EXPECT_TRUE(Do(click)) << i;
    }
    UIOperationParam extra = Op(UI_LBUTTON_DOWN, 600, 20);
    EXPECT_FALSE(Do(extra));
    EXPECT_EQ(extra.m_strError, "数据点数目超过最大值100!");
    EXPECT_EQ(log.Count("CCreatePolygonLine::LButtonDown 数据点数目超过最大值100!"), 1u);
    // The refused vertex does not spoil the polyline: a right click still commits it with the 100
    // points it has.
    UIOperationParam finish = Op(UI_RBUTTON_DOWN);
    EXPECT_TRUE(Do(finish));
    auto all = Entities();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(static_cast<STRUCT_POLYGON_LINE&>(*all[0]).PointArray.size(), 100u);

    // A view whose cell is gone: every committing command reports its add failure.
    display.SetCellHandle(4000000007u);
    // The clicks before the last only build up the shape; the last one tries to add it and fails.
    // The short error goes into the operation, and the log line is the same text with the method
    // name in front.
    struct Case {
        uint32_t code;
        std::vector<std::pair<int, int>> clicks;
        const char* error;
        const char* line;
    } cases[] = {
        {2, {{400, 300}}, "将点加入图块列表时出错!", "CCreatePoint::LButtonDown 将点加入图块列表时出错!"},
        {3, {{400, 300}, {450, 300}}, "将线加入图块列表时出错!", "CCreateLine::LButtonDown 将线加入图块列表时出错!"},
        {4, {{400, 300}, {450, 250}}, "将矩形加入图块列表时出错!", "CCreateRectangle::LButtonDown 将矩形加入图块列表时出错!"},
        {7, {{400, 300}, {450, 300}, {420, 250}}, "将椭圆加入图块列表时出错!", "CCreateEllipse::LButtonDown 将椭圆加入图块列表时出错!"},
        {8, {{400, 300}, {450, 300}}, "将圆加入图块列表时出错!", "CCreateCircle::LButtonDown 将圆加入图块列表时出错!"},
        {9, {{400, 300}, {450, 300}, {420, 300}}, "将圆环加入图块列表时出错!", "CCreateTorus::LButtonDown 将圆环加入图块列表时出错!"},
        {10, {{400, 300}, {450, 300}, {400, 250}}, "将扇形加入图块列表时出错!", "CCreateArc::LButtonDown 将扇形加入图块列表时出错!"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Set(c.code));
        UIOperationParam last;
        bool result = true;
        for (auto [x, y] : c.clicks) {
            last = Op(UI_LBUTTON_DOWN, x, y);
            result = Do(last);
        }
        EXPECT_FALSE(result) << c.code;
        EXPECT_EQ(last.m_strError, c.error) << c.code;
        EXPECT_EQ(log.Count(c.line), 1u) << c.code;
        // The failed command goes back to its first step instead of ending, so the user can draw
        // again at once.
        EXPECT_EQ(manager.GetCurrentCommand()->GetStep(), 0) << c.code;  // still usable
    }

    // A cell whose snapshot cannot be taken (it holds a value no snapshot can write): the shape
    // is taken back, for a shape the history does not hold would vanish with the next undo.
    display.SetCellHandle(cell);
    ASSERT_TRUE(data.EditCell(cell, [](STRUCT_CELL& c) {
        auto poisoned = std::make_unique<STRUCT_CIRCLE>();
        poisoned->Radius = std::numeric_limits<double>::infinity();
        c.EntityList.push_back(std::move(poisoned));
    }));
    // Counted with the unwritable circle already in the cell, so an equal count afterwards means
    // that exactly the new point was taken back.
    const size_t before = Entities().size();
    ASSERT_TRUE(Set(2));
    UIOperationParam point = Op(UI_LBUTTON_DOWN, 400, 300);
    EXPECT_FALSE(Do(point));
    EXPECT_EQ(point.m_strError, "将点加入图块列表时出错!");
    EXPECT_EQ(Entities().size(), before);
}

}  // namespace
