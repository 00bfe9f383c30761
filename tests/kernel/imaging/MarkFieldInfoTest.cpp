// Mark fields: defaults, the six builds and their two synchronised lists, the scan-state steps,
// the confirmed marks handed out once, and bad matrix settings.
#include "ImagingTestSupport.h"

#include "files/ConversionUtils.h"
#include "imaging/MarkFieldInfo.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

using namespace Travine;

namespace {

// One point as a test states it: list number, mark number, attribute, comment, U, V.
using Point = std::tuple<uint32_t, uint32_t, std::string, std::string, double, double>;

// Flattens a list into tuples that can be compared in one step, in the map's own order, and checks
// that each key equals its point's ID. Sizes, types and real positions are left out, so tests that
// care about them compare them separately.
std::vector<Point> Points(const MarkFieldMap& list)
{
    std::vector<Point> out;
    for (const auto& [key, p] : list) {
        EXPECT_EQ(key, p.ID);
        out.emplace_back(p.ID, p.PointID, p.Attribute, p.Comment, p.IdealU, p.IdealV);
    }
    return out;
}

// The sizes and resolutions differ between U and V, so a build that mixes them up shows. MarkType
// 7 is unlike the defaults 0, 1 and 3, which makes it clear where a mark's type came from.
MarkCreateParam Param(std::initializer_list<int> quadrants, float offset, float centerU, float centerV)
{
    MarkCreateParam p;
    // The index selects the signs of the offsets: 0 is (+U, +V), 1 is (-U, +V), 2 is (-U, -V) and
    // 3 is (+U, -V). Values must stay within 0 to 3.
    for (int q : quadrants)
        p.Switch[q] = 1;
    p.SizeU = 4.0f, p.SizeV = 5.0f;
    p.OffsetU = p.OffsetV = offset;
    p.ResolutionU = 128, p.ResolutionV = 64;
    p.CenterU = centerU, p.CenterV = centerV;
    p.MarkType = 7;
    return p;
}

// Tests CMarkFieldInfo directly, without the manager or a file. It keeps two lists in step: the
// user list keyed by list number, and the marks keyed by mark number, in which ID and PointID
// change places.
class MarkFields : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        ImagingEnv::SetUp();
        // Needs the stage made by the base set-up, since Init reads the position from its cache.
        // TearDown drops info before the stage for the same reason.
        info = std::make_unique<CMarkFieldInfo>(&adjust, stage.get());
        info->Init();
    }
    void TearDown() override
    {
        info.reset();
        ImagingEnv::TearDown();
    }
    // A manual field with marks in the four quadrants, numbered 0 to 3.
    void FourMarks()
    {
        // An offset of 40 puts mark 0 at (40, 40) and mark 2 at (-40, -40). In a manual field the
        // list number equals the mark number, so tests on this field use one number for both
        // lists.
        info->SetManualMarkParam(Param({0, 1, 2, 3}, 40.0f, 0.0f, 0.0f));
        ASSERT_TRUE(info->ManualCreateMarkField());
    }
    void SetState(uint32_t mark, const char* attribute, double realU = 0.0, double realV = 0.0)
    {
        // Changes a copy and hands it back whole, so the other fields of the mark are kept. A real
        // position that is not given becomes 0, not the earlier one. at() throws for a mark that
        // does not exist.
        MarkFieldItem m = info->GetMarkInfoArray().at(mark);
        m.Attribute = attribute;
        m.RealU = realU, m.RealV = realV;
        ASSERT_TRUE(info->RefreshOneMarkByWriteFieldImage(mark, m));
    }
    std::unique_ptr<CMarkFieldInfo> info;
};

TEST_F(MarkFields, DefaultsFollowTheFieldSizesAndTheStagePosition)
{
    // The true flag selects the main field. Its size of 500 leads to the mark size 50 and offset
    // 200 expected below, a tenth and two fifths of the field.
    ScanFieldAdjustParam main = adjust.GetScanFieldAdjustInfo().GetFieldAdjustParam(true);
    main.WriteFieldSize = 500.0f;
    adjust.GetScanFieldAdjustInfo().SetFieldAdjustParam(main, true);
    // The stage position is a thousand times coarser than the mark settings: X = -1.5 becomes U =
    // 1.5 and then a CenterU of 1500.
    stage->GetStageControlInfoCache()->SetCurGXY(-1.5, -2.0);  // U = -X, V = -Y before any correction
    // SetUp has already called Init with the earlier size and position, so it must run again to
    // pick up the new ones.
    info->Init();

    info->SetMainField(1);
    const MarkCreateParam m = info->GetManualMarkParam();
    EXPECT_EQ(std::vector<int>(m.Switch, m.Switch + 4), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_FLOAT_EQ(m.SizeU, 50.0f);
    EXPECT_FLOAT_EQ(m.OffsetV, 200.0f);
    EXPECT_EQ(m.ResolutionU, 256u);
    EXPECT_EQ(m.MarkType, 1);
    // Switching to the sub field changes the manual settings to size 10, offset 40 and MarkType 0,
    // without another Init.
    info->SetMainField(0);
    const MarkCreateParam s = info->GetManualMarkParam();
    EXPECT_FLOAT_EQ(s.SizeV, 10.0f);
    EXPECT_FLOAT_EQ(s.OffsetU, 40.0f);
    EXPECT_EQ(s.MarkType, 0);

    info->Init();  // the automatic settings take the stage position of this moment
    const MarkCreateParam a = info->GetAutoMarkParam();
    EXPECT_FLOAT_EQ(a.CenterU, 1500.0f);
    EXPECT_FLOAT_EQ(a.CenterV, 2000.0f);
    EXPECT_EQ(a.MarkType, 1);
    EXPECT_FLOAT_EQ(a.OffsetU, 40.0f);

    const MarkMatrixParam x = info->GetMarkMatrixParam();
    EXPECT_EQ(x.MatrixType, 1);
    EXPECT_FLOAT_EQ(x.FieldSize, 100.0f);
    EXPECT_FLOAT_EQ(x.MarkSizeU, 2.0f);
    EXPECT_FLOAT_EQ(x.PeriodV, 10.0f);
    // Derived from the other settings: field size 100 times 256, divided by the mark size 2, is
    // 12800.
    EXPECT_FLOAT_EQ(x.ImageResolutionU, 12800.0f);
    EXPECT_EQ(x.SavePath, m_dir.dirText() + "Image");
    EXPECT_EQ(x.MarkType, 3);
    EXPECT_EQ(info->GetMarkMode(), CMarkFieldInfo::MODE_MANUAL);
    EXPECT_TRUE(info->GetUIMarkInfoArray().empty());
}

// Runs four builds from known settings and checks the mode, the exact points in order, and that
// the mark list agrees with the user list.
TEST_F(MarkFields, BuildsFromSettingsGiveTheirPointsInScanOrder)
{
    const struct {
        const char* name;
        std::function<bool(CMarkFieldInfo&)> build;
        int16_t mode;
        std::vector<Point> points;
    } cases[] = {
        {"automatic single, quadrant 2 alone",
         [](CMarkFieldInfo& i) {
             i.SetManualMarkParam(Param({0}, 1.0f, 0.0f, 0.0f));  // automatic marks take its MarkType
             // With centre (5, 7) and offset 40, quadrant 2 is driven to at (5 - 40, 7 - 40) =
             // (-35, -33). The mark itself lies at (-40, -40), because mark positions do not
             // include the centre. The last point returns to (5, 7).
             i.SetAutoMarkParam(Param({2}, 40.0f, 5.0f, 7.0f));
             return i.AutoCreateSingleMarkField();
         },
         CMarkFieldInfo::MODE_AUTO_SINGLE,
         {{0, 0, "DRV", "Drive to Mark0", -35.0, -33.0},
          {1, 0, "MN", "Mark0", -40.0, -40.0},
          {2, 1, "DRV", "Back to center", 5.0, 7.0}}},
        {"automatic multi, quadrants 0 and 3",
         [](CMarkFieldInfo& i) {
             i.SetManualMarkParam(Param({0}, 1.0f, 0.0f, 0.0f));
             // One drive to the centre serves both marks. Quadrants 0 and 3 are renumbered without
             // a gap as Mark0 and Mark1, unlike in the manual build, where the quadrant stays the
             // number.
             i.SetAutoMarkParam(Param({0, 3}, 40.0f, 5.0f, 7.0f));
             return i.AutoCreateMultiMarkField();
         },
         CMarkFieldInfo::MODE_AUTO_MULTI,
         {{0, 0, "DRV", "Drive to Field Center", 5.0, 7.0},
          {1, 0, "MN", "Mark0", 40.0, 40.0},
          {2, 1, "MN", "Mark1", 40.0, -40.0}}},
        {"manual, quadrants 1 and 3 keep their numbers",
         [](CMarkFieldInfo& i) {
             // No drive point is made, and the centre (5, 7) does not appear in the positions.
             i.SetManualMarkParam(Param({1, 3}, 40.0f, 5.0f, 7.0f));
             return i.ManualCreateMarkField();
         },
         CMarkFieldInfo::MODE_MANUAL,
         {{1, 1, "MN", "Mark1", -40.0, 40.0}, {3, 3, "MN", "Mark3", 40.0, -40.0}}},
        {"LBC, directions up and down",
         [](CMarkFieldInfo& i) {
             // Starts with a mark at the origin, then gives a laser target and a mark for each
             // direction. Targets include the centre and marks do not: up is 7 + 30 = 37 against
             // 30, down is 7 - 30 = -23 against -30.
             i.SetManualMarkParam(Param({0, 2}, 30.0f, 5.0f, 7.0f));
             return i.ManualCreateLBCMarkField();
         },
         CMarkFieldInfo::MODE_LBC,
         {{0, 0, "MN", "Mark_LBC0", 0.0, 0.0},
          {1, 1, "LST", "Laser Target Mark LBC1", 5.0, 37.0},
          {2, 1, "MN", "Mark_LBC1", 0.0, 30.0},
          {3, 2, "LST", "Laser Target Mark LBC2", 5.0, -23.0},
          {4, 2, "MN", "Mark_LBC2", 0.0, -30.0},
          {5, 3, "LST", "Back to center", 5.0, 7.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from initialised settings, so those of the case before do not reach it.
        info->Init();
        ASSERT_TRUE(c.build(*info));
        EXPECT_EQ(info->GetMarkMode(), c.mode);
        const MarkFieldMap points = info->GetUIMarkInfoArray();
        EXPECT_EQ(Points(points), c.points);
        // The marks, by mark number with the two numbers swapped back.
        const MarkFieldMap marks = info->GetMarkInfoArray();
        size_t markCount = 0;
        for (const auto& [listId, p] : points) {
            EXPECT_DOUBLE_EQ(p.RealU, p.IdealU);
            // Marks have attributes that begin with M. DRV and LST points are in the user list
            // only and have no partner to look up.
            if (p.Attribute[0] != 'M')
                continue;
            ++markCount;
            const MarkFieldItem& m = marks.at(p.PointID);
            EXPECT_EQ(m.ID, p.PointID);
            EXPECT_EQ(m.PointID, listId);
            EXPECT_EQ(m.Comment, p.Comment);
        }
        // The loop showed that each listed mark has its partner; equal counts show that the mark
        // list holds nothing more.
        EXPECT_EQ(marks.size(), markCount);
        // Marks (and the drive and target points leading to them) carry the look of the
        // settings; the centre points none.
        for (const auto& [listId, p] : points) {
            const bool centre = p.Comment == "Back to center" || p.Comment == "Drive to Field Center";
            EXPECT_EQ(p.ShowType, centre ? 0 : MARK_FIELD_SHOW_TYPE) << p.Comment;
            EXPECT_EQ(p.MarkType, centre ? 0 : 7) << p.Comment;
            // The size and resolution are the U values of the settings, 4 and 128 rather than 5
            // and 64, and the centre points carry them too.
            EXPECT_FLOAT_EQ(p.SizeU, 4.0f);
            EXPECT_EQ(p.Resolution, 128u);
        }
        // Compared as unsigned because the field is signed: with the top ten bits set, the value
        // is negative.
        EXPECT_EQ(uint64_t(marks.begin()->second.ShowType), 0xFFC0000000000000ull);
    }
}

// The automatic settings ask for type 2, but the mark gets 7 from the manual settings. The drive
// point at list number 0 gets 0.
TEST_F(MarkFields, AutomaticMarksTakeTheCurrentMarkType)
{
    info->SetManualMarkParam(Param({0}, 10.0f, 0.0f, 0.0f));  // current MarkType 7
    MarkCreateParam a = Param({0}, 40.0f, 0.0f, 0.0f);
    a.MarkType = 2;
    info->SetAutoMarkParam(a);
    ASSERT_TRUE(info->AutoCreateMultiMarkField());
    const MarkFieldMap points = info->GetUIMarkInfoArray();
    EXPECT_EQ(points.at(0).MarkType, 0);
    EXPECT_EQ(points.at(1).MarkType, 7);
    EXPECT_EQ(points.at(1).Selected, 0);
    EXPECT_TRUE(points.at(1).FilePath.empty());
}

TEST_F(MarkFields, BuildsWithoutSwitchesChangeNothing)
{
    // Gives the lists some content, so a build that cleared them before finding no switch set
    // would be caught.
    FourMarks();
    const MarkFieldMap before = info->GetUIMarkInfoArray();
    info->SetAutoMarkParam(MarkCreateParam{});
    info->SetManualMarkParam(MarkCreateParam{});
    EXPECT_FALSE(info->AutoCreateSingleMarkField());
    EXPECT_FALSE(info->AutoCreateMultiMarkField());
    EXPECT_FALSE(info->ManualCreateMarkField());
    EXPECT_FALSE(info->ManualCreateLBCMarkField());
    EXPECT_EQ(Points(info->GetUIMarkInfoArray()), Points(before));
    for (const char* text :
         {"CMarkFieldInfo::AutoCreateSingleMarkField Not Set Mark!", "CMarkFieldInfo::AutoCreateMultiMarkField Not Set Mark!",
          "CMarkFieldInfo::ManualCreateMarkField Not Set Mark!", "CMarkFieldInfo::ManualCreateLBCMarkField Not Set Mark!"})
        EXPECT_TRUE(LogHas(text)) << text;
}

// With field 100 and mark size 2 the outermost marks sit at ±49, so their edges meet the field's;
// the others sit at multiples of the period. That gives 11 columns: -49, -40 to 40, and 49. Type 3
// fills the grid (121), type 1 takes the inside (81) and type 2 the border (40).
TEST_F(MarkFields, MatrixGridsInSerpentineOrder)
{
    using UV = std::pair<double, double>;
    const struct {
        int16_t type;
        float period;
        size_t count;
        int32_t columns;
        // Rows alternate in direction, and rows without marks still count. Type 1 skips row 0, so
        // its first row runs from 40 down to -40. In type 2 the second row has just its two ends,
        // marks 11 and 12, the right one first.
        std::vector<std::pair<uint32_t, UV>> probes;  // mark number -> position
    } cases[] = {
        {3, 10.0f, 121, 11, {{0, {-49, -49}}, {10, {49, -49}}, {11, {49, -40}}, {21, {-49, -40}}, {120, {49, 49}}}},
        {1, 10.0f, 81, 11, {{0, {40, -40}}, {8, {-40, -40}}, {9, {-40, -30}}, {80, {-40, 40}}}},
        {2, 10.0f, 40, 11, {{0, {-49, -49}}, {10, {49, -49}}, {11, {49, -40}}, {12, {-49, -40}}, {39, {49, 49}}}},
        {3, 60.0f, 1, 1, {{0, {0, 0}}}},
        {1, 60.0f, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " period " << c.period);
        MarkMatrixParam p = info->GetMarkMatrixParam();
        p.MatrixType = c.type;
        p.FieldSize = 100.0f;
        p.MarkSizeU = p.MarkSizeV = 2.0f;
        p.PeriodU = p.PeriodV = c.period;
        info->SetMarkMatrixParam(p);
        // The build also succeeds when it yields no marks: period 60 leaves one column at the
        // centre, which type 3 uses and type 1 does not.
        ASSERT_TRUE(info->ManualCreateMatrixMarkField());
        EXPECT_EQ(info->GetMarkMode(), CMarkFieldInfo::MODE_MATRIX);
        const MarkFieldMap marks = info->GetMarkInfoArray();
        ASSERT_EQ(marks.size(), c.count);
        EXPECT_EQ(info->GetUIMarkInfoArray().size(), c.count);
        const MarkMatrixParam after = info->GetMarkMatrixParam();
        // The build writes the counts back into the settings. They describe the whole grid, so
        // type 1 reports 11 columns although its rows hold 9 marks.
        EXPECT_EQ(after.ColumnCount, c.columns);
        EXPECT_EQ(after.RowCount, c.columns);
        for (const auto& [id, uv] : c.probes) {
            const MarkFieldItem& m = marks.at(id);
            EXPECT_DOUBLE_EQ(m.IdealU, uv.first) << "mark " << id;
            EXPECT_DOUBLE_EQ(m.IdealV, uv.second) << "mark " << id;
            EXPECT_EQ(m.Comment, "MarkMatrix" + std::to_string(id));
            EXPECT_EQ(m.MarkType, 3);
            EXPECT_EQ(m.Resolution, 256u);
            EXPECT_FLOAT_EQ(m.SizeU, 2.0f);
            EXPECT_EQ(uint64_t(m.ShowType), 0xFFC0000000000000ull);
        }
    }
}

TEST_F(MarkFields, BadMatrixSettingsAreRefusedWithTheListsUntouched)
{
    FourMarks();
    const MarkFieldMap before = info->GetUIMarkInfoArray();
    // Every ordered comparison with NaN is false, so a test such as "size <= 0" lets NaN through.
    // It needs a check of its own.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The last three cases are about amount: 1000 / 1 gives 1001 columns and rows, or 1002001
    // marks, and 1000 / 0.001 gives a million columns. In the last, 100 / 0.00001 is ten million
    // columns in a row that yields no marks, so counting marks alone would not bound the work.
    const struct {
        const char* name;
        int16_t type;
        float field, periodU, periodV, mark;
    } cases[] = {
        {"field 0", 3, 0.0f, 10.0f, 10.0f, 2.0f},
        {"field negative", 3, -100.0f, 10.0f, 10.0f, 2.0f},
        {"field NaN", 3, nan, 10.0f, 10.0f, 2.0f},
        {"period 0 (the loop would never end)", 3, 100.0f, 0.0f, 10.0f, 2.0f},
        {"period negative", 3, 100.0f, 10.0f, -1.0f, 2.0f},
        {"period infinite", 3, 100.0f, inf, 10.0f, 2.0f},
        {"mark size NaN", 3, 100.0f, 10.0f, 10.0f, nan},
        {"1001 x 1001 marks", 3, 1000.0f, 1.0f, 1.0f, 0.5f},
        {"a million columns in the ring", 2, 1000.0f, 0.001f, 1.0f, 0.5f},
        {"one skipped row of ten million columns", 1, 100.0f, 0.00001f, 100.0f, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkMatrixParam p;
        p.MatrixType = c.type;
        p.FieldSize = c.field;
        p.PeriodU = c.periodU;
        p.PeriodV = c.periodV;
        p.MarkSizeU = p.MarkSizeV = c.mark;
        // The setter returns nothing and reports no error; the refusal comes from the build.
        info->SetMarkMatrixParam(p);
        EXPECT_FALSE(info->ManualCreateMatrixMarkField());
        EXPECT_EQ(Points(info->GetUIMarkInfoArray()), Points(before));
        EXPECT_EQ(info->GetMarkInfoArray().size(), 4u);
        EXPECT_EQ(info->GetMarkMode(), CMarkFieldInfo::MODE_MANUAL);
    }
    EXPECT_TRUE(LogHas("CMarkFieldInfo::ManualCreateMatrixMarkField Invalid Param!"));
    EXPECT_TRUE(LogHas("CMarkFieldInfo::ManualCreateMatrixMarkField Too Many Marks!"));
}

// The getter derives both image resolutions from the mark sizes. One size that is not positive
// stops both: U keeps the stored 77 although 100 * 256 / 4 = 6400 could be computed. Once both
// sizes are positive, the stored 77 is replaced.
TEST_F(MarkFields, MatrixImageResolutionsNeedAPositiveMarkSize)
{
    MarkMatrixParam p = info->GetMarkMatrixParam();
    p.MarkSizeU = 4.0f;
    p.MarkSizeV = 0.0f;
    p.ImageResolutionU = p.ImageResolutionV = 77.0f;
    info->SetMarkMatrixParam(p);
    const MarkMatrixParam got = info->GetMarkMatrixParam();
    EXPECT_FLOAT_EQ(got.ImageResolutionU, 77.0f);
    EXPECT_FLOAT_EQ(got.ImageResolutionV, 77.0f);
    EXPECT_TRUE(LogHas("CMarkFieldInfo::GetMarkMatrixParam MarkSize Is Not Positive!"));
    p.MarkSizeV = 2.0f;
    info->SetMarkMatrixParam(p);
    EXPECT_FLOAT_EQ(info->GetMarkMatrixParam().ImageResolutionU, 100.0f * 256.0f / 4.0f);
    EXPECT_FLOAT_EQ(info->GetMarkMatrixParam().ImageResolutionV, 100.0f * 256.0f / 2.0f);
}

TEST_F(MarkFields, IdealMarksArriveInNanometres)
{
    info->SetManualMarkParam(Param({0}, 10.0f, 0.0f, 0.0f));
    // The first four values are U, V, size U and size V. Each is divided by 1000, so 1500 becomes
    // 1.5 and the size 8000 becomes 8.
    info->setMarks({EDFIdealMark{1500.0, -2500.0, 8000.0, 6000.0, 0.0}, EDFIdealMark{0.0, 1000.0, 500.0, 500.0, 0.0}});
    EXPECT_EQ(Points(info->GetUIMarkInfoArray()),
              (std::vector<Point>{{0, 0, "MN", "Mark0", 1.5, -2.5}, {1, 1, "MN", "Mark1", 0.0, 1.0}}));
    const MarkFieldItem m = info->GetMarkInfoArray().at(0);
    EXPECT_FLOAT_EQ(m.SizeU, 8.0f);
    EXPECT_FLOAT_EQ(m.SizeV, 6.0f);
    // Ideal marks get resolution 0, not the 128 of the manual settings, while their MarkType does
    // come from those settings.
    EXPECT_EQ(m.Resolution, 0u);
    EXPECT_EQ(m.MarkType, 7);

    // An empty list is logged and ignored; the two marks from before stay.
    info->setMarks({});
    EXPECT_EQ(info->GetMarkInfoArray().size(), 2u);
    EXPECT_TRUE(LogHas("CMarkFieldInfo::setMarks Not Set Mark, idealMarks is empty!"));
}

TEST_F(MarkFields, ScanStateStepsAtTheEndOfAnImageScan)
{
    FourMarks();
    // A completed scan turns the second letter into S and a stopped one into E, whatever it was
    // before. A trailing star is kept, and an attribute outside this set, here XY, stays as it is.
    const struct {
        const char* before;
        const char* completed;
        const char* stopped;
    } table[] = {{"MN", "MS", "ME"},     {"MS", "MS", "ME"},     {"ME", "MS", "ME"},
                 {"MS*", "MS*", "ME*"},  {"ME*", "MS*", "ME*"},  {"XY", "XY", "XY"}};
    for (const auto& row : table) {
        for (bool completed : {true, false}) {
            // Set again before each call, because the call before has already moved the mark to
            // another state.
            SetState(2, row.before);
            ASSERT_TRUE(info->RefreshMarkScanByWriteFieldImage(false, completed, 2));
            const std::string expected = completed ? row.completed : row.stopped;
            EXPECT_EQ(info->GetMarkInfoArray().at(2).Attribute, expected) << row.before << " " << completed;
            EXPECT_EQ(info->GetUIMarkInfoArray().at(2).Attribute, expected);
            EXPECT_EQ(info->GetMarkInfoArray().at(1).Attribute, "MN");  // the others stay
        }
    }
    // The all flag steps every mark.
    ASSERT_TRUE(info->RefreshMarkScanByWriteFieldImage(true, false, 0));
    // The table's last row left mark 2 at XY, which does not step. The others were still MN, and
    // completed is false, so they become ME.
    for (const auto& [id, m] : info->GetUIMarkInfoArray())
        EXPECT_EQ(m.Attribute, id == 2 ? "XY" : "ME");

    EXPECT_FALSE(info->RefreshMarkScanByWriteFieldImage(false, true, 9));
    EXPECT_TRUE(LogHas("CMarkFieldInfo::RefreshMarkScanByWriteFieldImage Not Find Mark! MarkID:9, MarkInfoArraySize:4"));
    info->ClearMarkField();
    // With no marks the call fails even with the all flag, since there is nothing to step.
    EXPECT_FALSE(info->RefreshMarkScanByWriteFieldImage(true, true, 0));
}

// Starred marks are returned with their measured positions, then set back to MN with the real
// position equal to the ideal one. Handing out and resetting happen in the same call, so a second
// call finds nothing.
TEST_F(MarkFields, ConfirmedMarksAreHandedOutOnce)
{
    FourMarks();
    SetState(0, "MS*", 1.25, -2.5);
    SetState(1, "ME*", 3.0, 4.0);
    SetState(2, "MS", 7.0, 8.0);
    SetState(3, "ME", 9.0, 9.0);
    const std::vector<MarkFieldItem> list = info->GetMarkFieldList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Attribute, "MS*");
    EXPECT_DOUBLE_EQ(list[0].RealU, 1.25);
    EXPECT_DOUBLE_EQ(list[0].RealV, -2.5);
    EXPECT_EQ(list[1].Attribute, "ME*");

    const MarkFieldMap points = info->GetUIMarkInfoArray();
    EXPECT_EQ(points.at(0).Attribute, "MN");
    EXPECT_DOUBLE_EQ(points.at(0).RealU, points.at(0).IdealU);
    // An unstarred MS also goes back to MN but is not returned. ME is left alone.
    EXPECT_EQ(points.at(2).Attribute, "MN");
    EXPECT_DOUBLE_EQ(points.at(2).RealU, 7.0);  // not collected, position kept
    EXPECT_EQ(points.at(3).Attribute, "ME");

    EXPECT_TRUE(info->GetMarkFieldList().empty());
    info->ClearMarkField();
    EXPECT_TRUE(info->GetMarkFieldList().empty());
}

TEST_F(MarkFields, DeletingAndSelectingPoints)
{
    info->SetAutoMarkParam(Param({0, 2}, 40.0f, 0.0f, 0.0f));
    ASSERT_TRUE(info->AutoCreateSingleMarkField());  // 0 DRV, 1 mark 0, 2 DRV, 3 mark 1, 4 DRV
    uint32_t markId = 99;
    // The return value tells whether a mark was deleted, not whether a point was: the drive point
    // does go, but the result is false and markId keeps its 99.
    EXPECT_FALSE(info->DeleteMarkField(0, markId));  // a drive point
    EXPECT_EQ(markId, 99u);
    EXPECT_EQ(info->GetMarkInfoArray().size(), 2u);
    EXPECT_FALSE(info->DeleteMarkField(42, markId));

    uint32_t listId = 0;
    // Takes a mark number and returns the list number of the same point. Mark 1 is list number 3
    // here because the drive points are counted in between.
    ASSERT_TRUE(info->SetMarkSelectFlagByWriteFieldImage(1, listId));
    EXPECT_EQ(listId, 3u);
    EXPECT_EQ(info->GetMarkInfoArray().at(1).Selected, 1);
    EXPECT_EQ(info->GetUIMarkInfoArray().at(3).Selected, 1);
    EXPECT_EQ(info->GetUIMarkInfoArray().at(3).ID, 3u);  // numbers swapped back

    ASSERT_TRUE(info->DeleteMarkField(3, markId));
    EXPECT_EQ(markId, 1u);
    EXPECT_EQ(info->GetMarkInfoArray().count(1), 0u);
    // Five points less the drive point and the mark leaves three. The remaining numbers are not
    // closed up.
    EXPECT_EQ(info->GetUIMarkInfoArray().size(), 3u);  // the drive point deleted above is gone too
    EXPECT_FALSE(info->SetMarkSelectFlagByWriteFieldImage(1, listId));
}

TEST_F(MarkFields, CurrentEntryTests)
{
    EXPECT_FALSE(info->IsStageControl());
    EXPECT_EQ(info->GetCurrentPointID(), 0u);
    EXPECT_TRUE(LogHas("CMarkFieldInfo::IsStageControl UIMarkInfoArray Is Empty!"));
    EXPECT_TRUE(LogHas("CMarkFieldInfo::GetCurrentPointID UIMarkInfoArray Is Empty!"));

    info->SetManualMarkParam(Param({0, 1}, 30.0f, 0.0f, 0.0f));
    ASSERT_TRUE(info->ManualCreateLBCMarkField());  // 0 MN, 1 LST, 2 MN, 3 LST, 4 MN, 5 LST
    // Walks the current entry over marks and laser targets. IsStageControl is true for none of
    // them, so an LST entry does not count as a drive point. The last column is the entry's
    // PointID, not its list number.
    const struct {
        uint32_t current;
        bool mark, drive, target;
        uint32_t pointId;
    } cases[] = {{0, true, false, false, 0}, {1, false, false, true, 1}, {4, true, false, false, 2}, {5, false, false, true, 3}};
    for (const auto& c : cases) {
        info->SetCurrentMarkID(c.current);
        EXPECT_EQ(info->IsCurrentMark(), c.mark) << c.current;
        EXPECT_EQ(info->IsStageControl(), c.drive) << c.current;
        EXPECT_EQ(info->IsLaserTarget(), c.target) << c.current;
        EXPECT_EQ(info->GetCurrentPointID(), c.pointId) << c.current;
    }
    info->SetCurrentMarkID(17);
    // 0 is also the valid answer for entry 0, so the result alone does not tell that the entry is
    // absent. The log line does.
    EXPECT_EQ(info->GetCurrentPointID(), 0u);
    EXPECT_FALSE(info->IsMarkByID(17));
    EXPECT_TRUE(LogHas("CMarkFieldInfo::GetCurrentPointID Not Find Mark! MarkID:17, UIMarkInfoArraySize:6"));
    EXPECT_TRUE(LogHas("CMarkFieldInfo::IsMark Not Find Mark! MarkID:17"));
}

TEST_F(MarkFields, UserListEditsReachTheMarks)
{
    FourMarks();
    // Works on a copy, so the edits take effect only through SetUIMarkInfoArray, which must carry
    // them over to the mark list as well.
    MarkFieldMap edited = info->GetUIMarkInfoArray();
    edited.at(2).Comment = "edited";
    edited.at(2).IdealU = 12.5;
    info->SetUIMarkInfoArray(edited);
    EXPECT_EQ(info->GetMarkInfoArray().at(2).Comment, "edited");
    EXPECT_DOUBLE_EQ(info->GetMarkInfoArray().at(2).IdealU, 12.5);
}

// The user interface's thread edits and confirms marks while a stage thread takes the
// confirmed ones: every confirmation is handed out at most once and nothing tears.
TEST_F(MarkFields, InterfaceAndStageThreadsAtOnce)
{
    FourMarks();
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::vector<double> collected;
    // Until the join this thread alone touches collected, so the vector needs no lock. The main
    // thread reads it after join, which orders the accesses.
    std::thread stageThread([&] {
        while (!done.load()) {
            for (const MarkFieldItem& m : info->GetMarkFieldList())
                collected.push_back(m.RealU);
            info->IsStageControl();
            // Steps the marks while the other thread confirms them. MS* stays MS* on a completed
            // scan, so this cannot remove a confirmation waiting to be collected.
            info->RefreshMarkScanByWriteFieldImage(true, true, 0);
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        MarkFieldItem m;
        m.Attribute = "MS*";
        // Each round has its own number as position, so a confirmation handed out twice appears as
        // a duplicate value.
        m.RealU = i;
        info->RefreshOneMarkByWriteFieldImage(0, m);
        const MarkFieldMap points = info->GetUIMarkInfoArray();
        EXPECT_EQ(points.size(), 4u);  // no ASSERT: the stage thread must be joined first
        uint32_t listId = 0;
        info->SetMarkSelectFlagByWriteFieldImage(1, listId);
    }
    done = true;
    stageThread.join();
    // The thread may have seen done and stopped before taking the last confirmation, so what
    // remains is collected here. This also guarantees at least one value for the final check.
    for (const MarkFieldItem& m : info->GetMarkFieldList())
        collected.push_back(m.RealU);
    const std::set<double> unique(collected.begin(), collected.end());
    // A set drops duplicates, so equal sizes mean that none was handed out twice. Fewer than 2000
    // is normal: a confirmation that is replaced before the stage thread looks is not collected.
    EXPECT_EQ(unique.size(), collected.size());
    EXPECT_LE(collected.size(), size_t(kRounds));
    EXPECT_FALSE(collected.empty());
}

}  // namespace
