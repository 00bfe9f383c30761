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
#include "editor/EditorServices.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

using namespace Travine;
using namespace travine::test;

namespace {

const std::string kScripts = EDITOR_SCRIPT_DIR;

class CountingSink : public IEntityStatisticsSink {
public:
    void AddEntityStatistics(uint32_t, uint32_t, const STRUCT_ENTITY&) override { ++added; }
    void DeleteEntityStatistics(uint32_t, uint32_t, const STRUCT_ENTITY&) override {}
    int added = 0;
};

std::string Num(double v)
{
    if (std::fabs(v) < 5e-10)
        v = 0.0;
    return fmt::format("{:g}", v);
}

std::string Deg(double radians)
{
    return fmt::format("{:.0f}", radians * 180.0 / std::numbers::pi);
}

// A compact text of an entity for the scripts.
std::string Describe(const STRUCT_ENTITY& e)
{
    const std::string layer = " layer=" + std::to_string(e.LayerID);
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
        return "KIND " + std::to_string(e.EntityType);
    }
}

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return {};
    const size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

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

class CommandScriptTest : public DrawingFixture {
protected:
    void SetUp() override
    {
        DrawingFixture::SetUp();
        Resize(800, 600);
        trans.SetView(0, 0, 100);
        cell = NewCell();
        display.SetCellHandle(cell);
        SetEntityStatisticsSink(sink);
    }
    void TearDown() override { SetEntityStatisticsSink(nullptr); }

    std::vector<std::unique_ptr<STRUCT_ENTITY>> Entities()
    {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                out.push_back(CloneEntity(e.get()));
        });
        return out;
    }

    void Run(const std::string& name)
    {
        std::ifstream in(kScripts + name);
        ASSERT_TRUE(in) << "missing script " << name;
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (Trim(line).empty() || line[0] == '#')
                continue;
            SCOPED_TRACE(name + ":" + std::to_string(number) + ": " + line);
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            const size_t arrow = line.find(" => ");
            std::vector<std::string> expect;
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
                const std::string* texts[3] = {&p.m_strStatus, &p.m_strError, &p.m_strPosition};
                for (size_t i = 1; i < expect.size() && i <= 3; ++i)
                    if (expect[i] != "*")
                        EXPECT_EQ(*texts[i - 1], expect[i]) << "field " << i;
            } else if (verb == "count") {
                size_t n;
                words >> n;
                EXPECT_EQ(Entities().size(), n);
            } else if (verb == "last") {
                auto all = Entities();
                ASSERT_FALSE(all.empty());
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
    CEntityDisplay display{11, &trans, &workAreas, &layers, &data};
    CCommandMgr manager{&layers, &data};
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
};

class ScriptCase : public CommandScriptTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScriptCase, Replays)
{
    Run(GetParam());
    // Every committed shape was one undo step and one statistics call.
    const auto all = Entities();
    EXPECT_EQ(sink->added, static_cast<int>(all.size()));
    int steps = 0;
    while (data.IsCellCanUndo(cell) && data.CellUndo(cell) == 1)
        ++steps;
    EXPECT_EQ(steps, static_cast<int>(all.size()));
}

INSTANTIATE_TEST_SUITE_P(Commands, ScriptCase,
                         ::testing::Values("point.txt", "line.txt", "rectangle.txt", "polyline.txt", "polygon.txt",
                                           "ellipse.txt", "circle.txt", "torus.txt", "arc.txt"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
