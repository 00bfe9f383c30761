// The ideal-mark store on its own: mask rectangles of single marks, the marks of a field
// rectangle and their scan order, the stored marks and the overlay mode tests. The store is
// one object per process; each case sets what it reads.
#include <gtest/gtest.h>

#include "shell/IdealMark.h"
#include "shell/IdealMarks.h"
#include "shell/OverlayTaskState.h"
#include "WarningBoxRecorder.h"
#include "support/UiHost.h"

#include <QMessageBox>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Travine::STRUCT_TASK_MARK;
using Travine::STRUCT_WORK_AREA_PARAM;

// Both kinds of bad number are needed: NaN makes ordered comparisons false, whereas infinity
// orders normally and could pass a plain "far enough from the border" test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using idealmarkstest::BoxRecorder;
using idealmarkstest::Shown;

class IdealMarksTest : public ::testing::Test {
protected:
    // Runs once before the first case, because Qt message boxes need an application object and the
    // mask cases raise a warning for each refused mark.
    static void SetUpTestSuite() { travine::test::EnsureUiApplication(); }
    // Marks, layer, work area and overlay mode outlive a case, so all four are put back here. With
    // layer 0 and mode 0, none of the three mode tests holds until a case sets something else.
    void SetUp() override {
        marks = IdealMarks::instance();
        marks->setMarks(0, {});
        marks->setWorkArea({});
        OverlayTaskState::instance()->mode = 0;
    }
    // Borrowed from the process-wide instance; the fixture never deletes it.
    IdealMarks* marks = nullptr;
};

// Drives setFromIdealMark with one mark per row and checks the returned flag, the filled-in record
// and the warning box together.
TEST_F(IdealMarksTest, MaskOfOneMarkStaysInsideTheField) {
    struct Case {
        const char* name;
        IdealMark mark;
        double fieldUm;
        bool inRange;
        double left = 0, top = 0, side = 0;  // image units, when in range
    };
    // 100 um field: S = 100000 nm, 511 image units across.
    const double u = 511.0 / 100000.0;
    // A mask is a square reaching 0.75 of the mark's width to each side of its centre, measured
    // from the field's upper left corner with V pointing up. For U = -49000 and width 100 in a
    // 100000 nm field, left is 50000 - 49000 - 75 = 925, top is 50000 - 75 = 49925 and the side is
    // 150, each then scaled by 511 / 100000. A centre closer than 1000 nm to a border is refused.
    // At 2000 nm from the border, a width of 4000 has its reach cut from 3000 to 2000, which gives
    // a side of 4000.
    const Case cases[] = {
        {"centre", {0, 0, 4000, 4000}, 100, true, 240.17, 240.17, 30.66},
        {"1000 nm inside the left border", {-49000, 0, 100, 100}, 100, true, 925 * u, 49925 * u, 150 * u},
        {"999 nm inside the left border", {-49001, 0, 100, 100}, 100, false},
        {"1000 nm inside the right border", {49000, 0, 100, 100}, 100, true, 98925 * u, 49925 * u, 150 * u},
        {"999 nm inside the right border", {49001, 0, 100, 100}, 100, false},
        {"1000 nm inside the top border", {0, 49000, 100, 100}, 100, true, 49925 * u, 925 * u, 150 * u},
        {"999 nm inside the top border", {0, 49001, 100, 100}, 100, false},
        {"1000 nm inside the bottom border", {0, -49000, 100, 100}, 100, true, 49925 * u, 98925 * u, 150 * u},
        {"999 nm inside the bottom border", {0, -49001, 100, 100}, 100, false},
        // m = 3000 would leave the field: cut back to the distance from the border.
        {"2000 nm from the left border", {-48000, 0, 4000, 4000}, 100, true, 0, 48000 * u, 4000 * u},
        {"2000 nm from the right border", {48000, 0, 4000, 4000}, 100, true, 96000 * u, 48000 * u, 4000 * u},
        {"2000 nm from the top border", {0, 48000, 4000, 4000}, 100, true, 48000 * u, 0, 4000 * u},
        {"2000 nm from the bottom border", {0, -48000, 4000, 4000}, 100, true, 48000 * u, 96000 * u, 4000 * u},
        // The mask follows the width alone.
        {"tall mark", {0, 0, 2000, 8000}, 100, true, 48500 * u, 48500 * u, 3000 * u},
        // S is cut to whole nanometres (100000.9 -> 100000) and halved in whole nanometres
        // (100125 -> 50062).
        {"field side truncated", {49000.5, 0, 100, 100}, 100.0009, false},
        {"odd field side halves down", {-49062.25, 0, 100, 100}, 100.125, false},
        {"odd field side", {-49062, 0, 100, 100}, 100.125, true, 925 * 511.0 / 100125, 49987 * 511.0 / 100125,
         150 * 511.0 / 100125},
        // Bad input: never a division, never a mask.
        {"U not a number", {kNaN, 0, 100, 100}, 100, false},
        {"V infinite", {0, kInf, 100, 100}, 100, false},
        {"width not a number", {0, 0, kNaN, 100}, 100, false},
        {"height infinite", {0, 0, 100, kInf}, 100, false},
        {"field size 0", {0, 0, 100, 100}, 0, false},
        {"field size negative", {0, 0, 100, 100}, -100, false},
        {"field size not a number", {0, 0, 100, 100}, kNaN, false},
        {"field size infinite", {0, 0, 100, 100}, kInf, false},
        {"field below a nanometre", {0, 0, 100, 100}, 0.0005, false},
    };
    // The row number doubles as the mark index, so the name and the warning text are checked with
    // a different number in each row.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row keeps the count below to the boxes this row raised.
        BoxRecorder boxes;
        CoverIdealMarkLayoutParam p;
        EXPECT_EQ(p.setFromIdealMark(index, c.mark, c.fieldUm), c.inRange);
        // The name is set even when the mark is refused, so this check stands outside the branch.
        EXPECT_EQ(p.name, QString("Mark%1").arg(index));
        if (c.inRange) {
            EXPECT_TRUE(boxes.shown.empty());
            // One nanometre is 0.00511 image units in the 100 um field, so this tolerance is just
            // tight enough to catch a result that is off by a whole nanometre.
            EXPECT_NEAR(p.left, c.left, 0.005);
            EXPECT_NEAR(p.top, c.top, 0.005);
            EXPECT_NEAR(p.width, c.side, 0.005);
            EXPECT_EQ(p.height, p.width);
            EXPECT_EQ(p.U, c.mark.U);
            EXPECT_EQ(p.V, c.mark.V);
            EXPECT_EQ(p.markWidth, c.mark.width);
            EXPECT_EQ(p.markHeight, c.mark.height);
            EXPECT_EQ(p.index, index);
        } else {
            // Fatal on purpose: the next line reads element 0, which must exist.
            ASSERT_EQ(boxes.shown.size(), 1u);
            const Shown& s = boxes.shown[0];
            EXPECT_EQ(s.title, "警告");
            EXPECT_EQ(s.text, QString("Mark %1 超出了子场范围").arg(index));
            EXPECT_EQ(s.icon, QMessageBox::Warning);
            EXPECT_EQ(s.buttons, QMessageBox::Ok);
            EXPECT_TRUE(s.onTop);
            // A refused mark may change nothing but the name. Copying the name into a default
            // record lets one comparison cover the rest, including the index, which must keep its
            // default.
            CoverIdealMarkLayoutParam unchanged;
            unchanged.name = p.name;
            EXPECT_EQ(p, unchanged);
        }
        ++index;
    }
}

// assignGeometry takes over the values of another mask but leaves the target's own name alone.
TEST_F(IdealMarksTest, AssignGeometryKeepsTheName) {
    CoverIdealMarkLayoutParam from;
    ASSERT_TRUE(from.setFromIdealMark(3, {1500, -2500, 4000, 3000}, 100));
    CoverIdealMarkLayoutParam to;
    to.name = "Rect9";
    to.assignGeometry(from);
    EXPECT_EQ(to.name, "Rect9");
    // The names are made equal first, so that a failure of the next comparison points to something
    // other than the name.
    to.name = from.name;
    EXPECT_EQ(to, from);
}

// Builds square marks with id 0 from their centres, in the order given. The default size of 2000
// nm matters where the extent of the marks decides the result.
std::vector<STRUCT_TASK_MARK> At(std::initializer_list<std::pair<double, double>> points, double size = 2000) {
    std::vector<STRUCT_TASK_MARK> out;
    for (auto [u, v] : points) out.push_back({u, v, size, size, 0});
    return out;
}

// Turns a list into text so that a mismatch prints readably and values are compared to six
// decimals. The height is left out, so a wrong height goes unnoticed here, and -0.0 differs from
// 0.0 because its sign is printed.
std::string Text(const std::vector<STRUCT_TASK_MARK>& marks) {
    std::string s;
    for (const auto& m : marks)
        s += "(" + std::to_string(m.markUInNm) + "," + std::to_string(m.markVInNm) + "," +
             std::to_string(m.markWidth) + "," + std::to_string(m.markid) + ")";
    return s;
}

// Each row stores marks and a work area, then asks for one field. The result must hold the marks
// whose centres lie in the rectangle, relative to the rectangle's centre and with the pivot, the
// lowest mark, last.
TEST_F(IdealMarksTest, MarksOfAFieldComeRelativeToItsCentreInScanOrder) {
    const STRUCT_WORK_AREA_PARAM none{};
    // Its centre adds no shift, so rows using it expect plainly the mark minus the rectangle's
    // centre.
    const STRUCT_WORK_AREA_PARAM origin{true, -50, -50, 50, 50};  // centred on (0, 0)
    struct Case {
        const char* name;
        STRUCT_WORK_AREA_PARAM area;
        std::vector<STRUCT_TASK_MARK> marks;
        std::array<int, 4> rect;  // left, top, right, bottom
        std::vector<STRUCT_TASK_MARK> expected;
    };
    // In the first row the area's centre (200, 300) um moves the marks to (200000, 300000),
    // (140000, 300000) and (210000, 320000); the second falls left of 150000 and drops out.
    // Without a work area the marks are shifted by the centre of their own box: 1000 and 41000
    // have centre 21000 and become 22000 and 62000, which is -28000 and 12000 from the field's
    // centre at 50000. The 100 um limit counts the marks' edges: centres at 1000 and 99000 with
    // width 2000 span exactly 0 to 100000.
    const Case cases[] = {
        {"work area: shifted back by its centre x 1000",
         {true, 100, 200, 300, 400},
         At({{0, 0}, {-60000, 0}, {10000, 20000}}),
         {150000, 350000, 250000, 250000},
         At({{10000, 20000}, {0, 0}})},
        {"no work area, spread up to 100 um: the box centre",
         none,
         At({{1000, 1000}, {41000, 1000}}),
         {0, 100000, 100000, 0},
         At({{-28000, -48000}, {12000, -48000}})},
        {"no work area, spread of exactly 100 um is still centred",
         none,
         At({{1000, 0}, {99000, 0}}),
         {40000, 1000, 60000, -1000},
         At({{1000, 0}})},
        {"no work area, wider spread: their own U and V",
         none,
         At({{0, 0}, {150000, 0}}),
         {-1000, 1000, 1000, -1000},
         At({{0, 0}})},
        {"borders through mark centres include them",
         origin,
         At({{1000, 500}, {3000, -500}, {3000.5, 0}}),
         {1000, 500, 3000, -500},
         At({{-1000, 500}, {1000, -500}})},
        {"equal V: the larger U is the pivot and comes last",
         origin,
         At({{2000, 0}, {0, 0}}),
         {-5000, 5000, 5000, -5000},
         At({{0, 0}, {2000, 0}})},
        {"straight above the pivot comes first",
         origin,
         At({{0, 0}, {0, 1000}, {1000, 1000}}),
         {-5000, 5000, 5000, -5000},
         At({{0, 1000}, {1000, 1000}, {0, 0}})},
        {"odd rectangle sums halve in whole nanometres",
         origin,
         At({{1, 1}}),
         {0, 1, 1, 0},
         At({{1, 1}})},
        {"left beyond right holds nothing", origin, At({{0, 0}}), {1000, 1000, -1000, -1000}, {}},
        {"top below bottom holds nothing", origin, At({{0, 0}}), {-1000, -1000, 1000, 1000}, {}},
        // Bad marks are never inside and do not move the box centre of the good one.
        {"marks that are not finite",
         none,
         {{kNaN, 0, 2000, 2000, 0}, {0, kInf, 2000, 2000, 0}, {5000, 0, kNaN, 2000, 0}, {1000, 1000, 2000, 2000, 0}},
         {0, 4000, 4000, 0},
         At({{0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        marks->setMarks(62, c.marks);
        marks->setWorkArea(c.area);
        // Starts empty in each row, because the call appends to the list it is given.
        std::vector<STRUCT_TASK_MARK> out;
        marks->getIdealMarksInFieldRect(out, c.rect);
        EXPECT_EQ(Text(out), Text(c.expected));
    }
}

TEST_F(IdealMarksTest, ScanOrderDoesNotDependOnTheStoredOrder) {
    // The flag is set and the centre is (0, 0), so the marks keep their own coordinates instead of
    // being shifted by their box centre.
    marks->setWorkArea({true, 0, 0, 0, 0});
    std::vector<STRUCT_TASK_MARK> input = At({{-1000, 1000}, {0, 0}, {1000, 1000}});
    // next_permutation reaches all six orders only when it starts from the sorted one, and it must
    // use the same comparison. The three U values differ, so no two orders count as equal.
    std::sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.markUInNm < b.markUInNm; });
    do {
        marks->setMarks(62, input);
        std::vector<STRUCT_TASK_MARK> out;
        marks->getIdealMarksInFieldRect(out, {-5000, 5000, 5000, -5000});
        EXPECT_EQ(Text(out), Text(At({{-1000, 1000}, {1000, 1000}, {0, 0}}))) << Text(input);
    } while (std::next_permutation(input.begin(), input.end(),
                                   [](auto& a, auto& b) { return a.markUInNm < b.markUInNm; }));

    // Appended behind what the list held; only the new records are ordered.
    marks->setMarks(62, At({{0, 0}, {0, 1000}}));
    // This record lies below the stored marks, so sorting the whole list would move it from the
    // front; it must stay there.
    std::vector<STRUCT_TASK_MARK> out = At({{9, -9}});
    marks->getIdealMarksInFieldRect(out, {-5000, 5000, 5000, -5000});
    EXPECT_EQ(Text(out), Text(At({{9, -9}, {0, 1000}, {0, 0}})));
    marks->setMarks(62, At({{2000, 0}}));
    marks->getIdealMarksInFieldRect(out, {-5000, 5000, 5000, -5000});
    EXPECT_EQ(Text(out), Text(At({{9, -9}, {0, 1000}, {0, 0}, {2000, 0}})));
}

// Qt takes a plain function as message handler, which cannot capture a local list, so the list is
// reached through this pointer. Null means nothing is collected.
QStringList* g_debugLines = nullptr;
void CollectDebug(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtDebugMsg && g_debugLines) g_debugLines->append(text);
}

// Without marks the result stays empty in both calls, but only the call without a work area writes
// a debug line.
TEST_F(IdealMarksTest, NoMarksAndNoWorkAreaOnlyLogs) {
    QStringList lines;
    g_debugLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(CollectDebug);
    std::vector<STRUCT_TASK_MARK> out;
    marks->getIdealMarksInFieldRect(out, {-5000, 5000, 5000, -5000});
    marks->setWorkArea({true, 0, 0, 10, 10});
    marks->getIdealMarksInFieldRect(out, {-5000, 5000, 5000, -5000});
    // The previous handler goes back and the pointer is cleared before the checks, since the list
    // is local and must not be reached after this case ends.
    qInstallMessageHandler(previous);
    g_debugLines = nullptr;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(lines, QStringList{"IdealMarks::getIdealMarksInFieldRect: marks is empty"});
}

TEST_F(IdealMarksTest, SetMarksReplacesMarksAndLayer) {
    std::vector<STRUCT_TASK_MARK> in = {{1, 2, 3, 4, 7}, {-5, -6, 7, 8, 9}, {10, 20, 30, 40, -1}};
    marks->setMarks(62, in);
    EXPECT_EQ(marks->markLayerId(), 62);
    // The record already in the list shows that getMarks appends: it must stay in front with its
    // id 5.
    std::vector<STRUCT_TASK_MARK> out = {{0, 0, 0, 0, 5}};
    marks->getMarks(out);
    // Stored marks lose the ids they came with: 7, 9 and -1 all read back as 0, while order,
    // position and size are kept.
    const std::vector<STRUCT_TASK_MARK> expected = {
        {0, 0, 0, 0, 5}, {1, 2, 3, 4, 0}, {-5, -6, 7, 8, 0}, {10, 20, 30, 40, 0}};
    EXPECT_EQ(out, expected);

    // The second call leaves a single mark, so setMarks replaces the earlier three instead of
    // adding to them.
    marks->setMarks(63, {{11, 12, 13, 14, 3}});
    EXPECT_EQ(marks->markLayerId(), 63);
    out.clear();
    marks->getMarks(out);
    EXPECT_EQ(out, (std::vector<STRUCT_TASK_MARK>{{11, 12, 13, 14, 0}}));
}

TEST_F(IdealMarksTest, ModeTestsFollowOverlayModeAndMarkLayer) {
    struct Expect {
        bool autoMode, userField, layer;
    };
    const int layers[] = {61, 62, 63, 0};
    // Rows: overlay modes 0 to 4; columns: layers 61, 62, 63, 0.
    const Expect table[5][4] = {
        {{false, true, false}, {false, false, true}, {true, false, false}, {false, false, false}},
        {{false, true, false}, {false, false, true}, {true, false, false}, {false, false, false}},
        {{false, true, false}, {false, true, false}, {false, true, false}, {false, true, false}},
        {{true, false, false}, {true, false, false}, {true, false, false}, {true, false, false}},
        {{false, false, false}, {false, false, false}, {false, false, false}, {false, false, false}},
    };
    for (int mode = 0; mode < 5; ++mode) {
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " layer " + std::to_string(layers[l]));
            OverlayTaskState::instance()->mode = mode;
            // An empty list is enough, as the mode tests must follow the layer id even when no
            // marks are stored.
            marks->setMarks(layers[l], {});
            EXPECT_EQ(marks->isAutoMode(), table[mode][l].autoMode);
            EXPECT_EQ(marks->isUserFieldMode(), table[mode][l].userField);
            EXPECT_EQ(marks->isLayerMode(), table[mode][l].layer);
        }
    }
    // The overlay state is shared by the whole process, so the last mode of the loop must not stay
    // behind for tests outside this fixture.
    OverlayTaskState::instance()->mode = 0;
}

}  // namespace
