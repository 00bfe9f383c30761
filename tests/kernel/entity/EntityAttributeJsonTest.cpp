/*
 * Checks the conversion between entity records and their JSON attribute texts in both directions.
 * CEntityAttributeToJson packs a record into a text, which is compared byte for byte with a
 * literal; CJsonToEntityAttribute then reads the same text into a fresh record, compared within
 * the rounding of three decimals. Lengths are divided by 1000 on the way out and multiplied by
 * 1000 on the way back, while doses, line widths and scales keep their value and angles change
 * between radians and degrees. Later cases cover the number parsers, what the readers tolerate,
 * and refusals that must leave the record as it was. The last ones follow edits into
 * CEntityDataMgr, which makes the checks that need knowledge of the other cells.
 */
#include "EntityTestSupport.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numbers>

using namespace Travine;
using namespace travine::test;

namespace {

constexpr double kPi = std::numbers::pi;
// Members that follow the handle when a record keeps its default layer, dose and flags. The
// trailing comma is needed because "Order" comes straight after it in the golden texts.
const std::string kBase = R"("LayerID":0,"LayerName":"","Dose":"1.000","IsInstance":false,"IsPick":false,)";

template <typename Record>
Record WithHandle(Record record, uint32_t handle)
{
    record.Handle = handle;
    return record;
}

// The argument starts with the value of "Handle", not with a key, and may go on with further
// members: Text("1") gives {"Data":{"Handle":1}}. A test can therefore put a value of the wrong
// type in the handle's place.
std::string Text(const std::string& handleAndRest)
{
    return R"({"Data":{"Handle":)" + handleAndRest + "}}";
}

// Returns the names in the order of the text, since rapidjson keeps object members as they were
// parsed. "Data" must be present and an object, otherwise rapidjson asserts.
std::vector<std::string> MemberNames(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    std::vector<std::string> names;
    for (const auto& member : document["Data"].GetObject())
        names.emplace_back(member.name.GetString());
    return names;
}

// One record unit is 0.001 in the text, the last printed digit. Rounding to three decimals moves a
// coordinate by at most half a unit, so 1.0 leaves room for it.
void ExpectPointNear(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b, const char* what)
{
    EXPECT_NEAR(a.X, b.X, 1.0) << what;
    EXPECT_NEAR(a.Y, b.Y, 1.0) << what;
}

// The last printed digit of an angle, 0.001 degree, in radians: about 1.745e-5. Angles that went
// through a text are compared with this tolerance.
constexpr double kDegree = 0.001 * kPi / 180.0;

}  // namespace

TEST(EntityAttributeJson, FormatValueGroupsThousands)
{
    struct Case { double value; const char* text; };
    // Rounding has to come before grouping: 999.9996 becomes 1000.000 first and only then gets its
    // comma. The value -1e21 has 22 integer digits, more than a 64-bit integer holds, so the
    // digits cannot be grouped by way of such an integer.
    const Case cases[] = {
        {1234567.8916, "1,234,567.892"}, {0, "0.000"}, {-0.25, "-0.250"}, {-1234.5, "-1,234.500"},
        {999.9996, "1,000.000"}, {12.3456, "12.346"}, {1e6, "1,000,000.000"}, {3e12, "3,000,000,000,000.000"},
        {-1e21, "-1,000,000,000,000,000,000,000.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CEntityAttributeToJson::FormatValue(c.value), c.text) << c.value;
    // The capture starts after the finite values. Infinity and NaN print without a '.', so each
    // gives an empty text and one log line, two in total.
    LogCapture log;
    EXPECT_EQ(CEntityAttributeToJson::FormatValue(std::numeric_limits<double>::infinity()), "");
    EXPECT_EQ(CEntityAttributeToJson::FormatValue(std::numeric_limits<double>::quiet_NaN()), "");
    EXPECT_EQ(log.Count("CEntityAttributeToJson::FormatValue Not Find '.'!"), 2u);
}

// Golden texts of every kind with a text, packed from the records and applied back.
TEST(EntityAttributeJson, PackedTextsMatchTheGoldenTextsAndApplyBack)
{
    // The third argument is the layer, seen as "LayerID":2 below. X shows the scaling and grouping
    // together: 1500000 / 1000 = 1500, printed as "1,500.000".
    STRUCT_POINT2D point(1500000, -250, 2);
    point.Handle = 21;
    point.LayerName = "Metal";
    point.Dose = 1.5;
    std::string text;
    // The order number is not part of the record. The caller passes it in here, and the reader
    // hands it back through a separate output argument.
    CEntityAttributeToJson::PackPointAttribute(point, 3, text);
    EXPECT_EQ(text, R"({"Data":{"Handle":21,"LayerID":2,"LayerName":"Metal","Dose":"1.500","IsInstance":false,)"
                    R"("IsPick":false,"Order":3,"X":"1,500.000","Y":"-0.250"}})");
    STRUCT_POINT2D pointBack;
    uint32_t order = 0;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackPointAttribute(text, pointBack, order));
    EXPECT_EQ(order, 3u);
    EXPECT_EQ(pointBack.Handle, 21u);
    EXPECT_EQ(pointBack.LayerName, "Metal");
    EXPECT_EQ(pointBack.Dose, 1.5);
    ExpectPointNear(pointBack, point, "point");

    // Coordinates and width are treated differently: 2500 becomes "2.500", but the width 100 stays
    // "100.000". Scaling the width as well would change the golden text and the value read back.
    STRUCT_LINE line(STRUCT_POINT2D(0, 1000), STRUCT_POINT2D(2500, -3000), 100);
    line.Handle = 22;
    line.LineType = 2;
    // The string still holds the previous text. The exact comparison that follows therefore also
    // shows that packing replaces its output and does not append to it.
    CEntityAttributeToJson::PackLineAttribute(line, 1, text);
    EXPECT_EQ(text, Text("22," + kBase + R"("Order":1,"StartPointX":"0.000","StartPointY":"1.000",)"
                                         R"("EndPointX":"2.500","EndPointY":"-3.000","LineWidth":"100.000","LineType":2)"));
    STRUCT_LINE lineBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackLineAttribute(text, lineBack, order));
    ExpectPointNear(lineBack.StartPoint, line.StartPoint, "line start");
    ExpectPointNear(lineBack.EndPoint, line.EndPoint, "line end");
    EXPECT_EQ(lineBack.LineWidth, 100);
    EXPECT_EQ(lineBack.LineType, 2);

    // The text carries two corners in place of centre and size: 10000 -/+ 4000 / 2 gives 8.000 and
    // 12.000, 20000 -/+ 2000 / 2 gives 19.000 and 21.000. The corners are those of the unrotated
    // rectangle, and the angle travels on its own.
    STRUCT_RECTANGLE rect;
    rect.Handle = 23;
    rect.CenterPoint = STRUCT_POINT2D(10000, 20000);
    rect.Width = 4000;
    rect.Height = 2000;
    rect.Angle = kPi / 2;
    rect.IsFill = false;
    rect.IsWideLine = true;
    CEntityAttributeToJson::PackRectangleAttribute(rect, 2, text);
    EXPECT_EQ(text, Text("23," + kBase + R"("Order":2,"LeftTopX":"8.000","LeftTopY":"19.000","RigthBottomX":"12.000",)"
                                         R"("RigthBottomY":"21.000","Angle":"90.000","IsFill":false,"LineWidth":"1.000","LineType":0)"));
    STRUCT_RECTANGLE rectBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackRectangleAttribute(text, rectBack, order));
    // The reader rebuilds the centre as the mean of the corners, (8000 + 12000) / 2 = 10000, and
    // the width as their difference, 12000 - 8000 = 4000.
    ExpectPointNear(rectBack.CenterPoint, rect.CenterPoint, "rectangle");
    EXPECT_NEAR(rectBack.Width, 4000, 1);
    EXPECT_NEAR(rectBack.Height, 2000, 1);
    EXPECT_NEAR(rectBack.Angle, kPi / 2, kDegree);
    EXPECT_FALSE(rectBack.IsFill);
    EXPECT_FALSE(rectBack.IsWideLine);  // not carried

    STRUCT_POLYGON_LINE polyline({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, -2000)}, 2.5);
    polyline.Handle = 24;
    polyline.LineType = 1;
    CEntityAttributeToJson::PackPolygonLineAttribute(polyline, 1, text);
    EXPECT_EQ(text, Text("24," + kBase + R"("Order":1,"PointArray":[{"X":"0.000","Y":"0.000"},{"X":"1.000","Y":"-2.000"}],)"
                                         R"("LineWidth":"2.500","LineType":1)"));
    STRUCT_POLYGON_LINE polylineBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackPolygonLineAttribute(text, polylineBack, order));
    ASSERT_EQ(polylineBack.PointArray.size(), 2u);
    ExpectPointNear(polylineBack.PointArray[1], polyline.PointArray[1], "polyline");
    EXPECT_EQ(polylineBack.LineWidth, 2.5);

    // Packing sets no minimum number of points and still writes the key with an empty array. The
    // minimum is enforced when a text is read and when an entity is added to a cell.
    STRUCT_POLYGON_LINE emptyPolyline;
    CEntityAttributeToJson::PackPolygonLineAttribute(emptyPolyline, 1, text);
    EXPECT_NE(text.find(R"("PointArray":[])"), std::string::npos);

    STRUCT_POLYGON_REGION polygon({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(5000, 0), STRUCT_POINT2D(5000, 5000)});
    polygon.Handle = 25;
    CEntityAttributeToJson::PackPolygonRegionAttribute(polygon, 4, text);
    EXPECT_EQ(text, Text("25," + kBase + R"("Order":4,"PointArray":[{"X":"0.000","Y":"0.000"},{"X":"5.000","Y":"0.000"},)"
                                         R"({"X":"5.000","Y":"5.000"}])"));
    STRUCT_POLYGON_REGION polygonBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackPolygonRegionAttribute(text, polygonBack, order));
    EXPECT_EQ(polygonBack.PointArray.size(), 3u);

    STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(-1000, 0), 3000, 1500, kPi / 2);
    ellipse.Handle = 26;
    CEntityAttributeToJson::PackEllipseAttribute(ellipse, 1, text);
    EXPECT_EQ(text, Text("26," + kBase + R"("Order":1,"CenterPointX":"-1.000","CenterPointY":"0.000","Radius1":"3.000",)"
                                         R"("Radius2":"1.500","Angle":"90.000")"));
    STRUCT_ELLIPSE ellipseBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackEllipseAttribute(text, ellipseBack, order));
    EXPECT_NEAR(ellipseBack.Radius2, 1500, 1);
    EXPECT_NEAR(ellipseBack.Angle, kPi / 2, kDegree);

    // A radius is a length and is scaled, so 20 becomes "0.020". Anything finer than one record
    // unit would be lost in three decimals.
    STRUCT_CIRCLE circle(STRUCT_POINT2D(1500000, -250), 20);
    circle.Handle = 27;
    CEntityAttributeToJson::PackCircleAttribute(circle, 1, text);
    EXPECT_EQ(text, Text("27," + kBase + R"("Order":1,"CenterPointX":"1,500.000","CenterPointY":"-0.250","Radius":"0.020")"));
    // Beyond the byte comparison, this shows that rapidjson accepts the text and sees these ten
    // members in this order.
    EXPECT_EQ(MemberNames(text), (std::vector<std::string>{"Handle", "LayerID", "LayerName", "Dose", "IsInstance",
                                                             "IsPick", "Order", "CenterPointX", "CenterPointY", "Radius"}));
    STRUCT_CIRCLE circleBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackCircleAttribute(text, circleBack, order));
    ExpectPointNear(circleBack.CenterPoint, circle.CenterPoint, "circle");
    EXPECT_EQ(circleBack.Radius, 20);

    // The constructor takes the outer radius first, while the text writes the inner one first.
    // Different values, 5000 and 2000, make a mix-up visible.
    STRUCT_TORUS torus(STRUCT_POINT2D(0, 0), 5000, 2000);
    torus.Handle = 28;
    CEntityAttributeToJson::PackTorusAttribute(torus, 1, text);
    EXPECT_EQ(text, Text("28," + kBase + R"("Order":1,"CenterPointX":"0.000","CenterPointY":"0.000",)"
                                         R"("InsideRadius":"2.000","OutsideRadius":"5.000")"));
    STRUCT_TORUS torusBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackTorusAttribute(text, torusBack, order));
    EXPECT_EQ(torusBack.InsideRadius, 2000);
    EXPECT_EQ(torusBack.OutsideRadius, 5000);

    STRUCT_ARC arc(STRUCT_POINT2D(0, 0), 1000, 0, kPi / 2);
    arc.Handle = 29;
    CEntityAttributeToJson::PackArcAttribute(arc, 1, text);
    EXPECT_EQ(text, Text("29," + kBase + R"("Order":1,"CenterPointX":"0.000","CenterPointY":"0.000","Radius":"1.000",)"
                                         R"("StartAngle":"0.000","EndAngle":"90.000")"));
    STRUCT_ARC arcBack;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackArcAttribute(text, arcBack, order));
    EXPECT_NEAR(arcBack.EndAngle, kPi / 2, kDegree);
    EXPECT_EQ(arcBack.Radius, 1000);
}

TEST(EntityAttributeJson, ReferenceTextsNameTheCandidateCells)
{
    CEntityDataMgr mgr;
    uint32_t top = 0;
    uint32_t pad = 0;
    uint32_t via = 0;
    std::string name;
    // CreateCell fills in both the handle and a generated name. The names are not used here,
    // because the cells are renamed to fixed ones that the golden text can spell out.
    mgr.CreateCell(top, name);
    mgr.CreateCell(pad, name);
    mgr.CreateCell(via, name);
    ASSERT_TRUE(mgr.RenameCell(top, "Top"));
    ASSERT_TRUE(mgr.RenameCell(pad, "Pad"));
    ASSERT_TRUE(mgr.RenameCell(via, "Via"));
    auto rect = std::make_unique<STRUCT_RECTANGLE>();
    // Handles come from a process-wide counter, so their values depend on what ran before. The
    // expected text inserts them at run time for that reason.
    rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(mgr.AddEntityToCell(pad, std::move(rect)));
    STRUCT_INSTANCE reference;
    reference.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    // The test sets just the name of the referenced cell and no CellHandle, yet the packed text
    // carries the handle of Pad, so the name is resolved on the way.
    reference.InstanceName = "Pad";
    reference.IsInstance = true;
    reference.Scale = 2;
    reference.DesPoint = STRUCT_POINT2D(100000, 0);
    ASSERT_TRUE(mgr.CreateInstance(top, reference));

    std::string text;
    // PackAttribute looks up the entity by cell and handle, packs it according to its kind and
    // returns that kind.
    ASSERT_EQ(CEntityAttributeToJson::PackAttribute(&mgr, top, reference.Handle, 1, text), ENTITY_INSTANCE);
    // The candidate list leaves out Pad, which stands in "InstanceCellName". The box corner lies
    // 20 units left of DesPoint and 30 below it; at scale 2 that is 10 and 15 in Pad's own
    // coordinates. Directions and intervals are scaled like lengths, so a stored 1 is written as
    // "0.001".
    const std::string expected =
        Text(std::to_string(reference.Handle) +
             R"(,"LayerID":0,"LayerName":"","Dose":"1.000","IsInstance":true,"IsPick":false,"Order":1,)"
             R"("CellNameArray":["Top","Via"],"InstanceCellName":"Pad","CellHandle":)" +
             std::to_string(pad) +
             R"(,"IsMirror":false,"Angle":"0.000","Scale":"2.000","DesPointX":"100.000","DesPointY":"0.000",)"
             R"("LeftdownX":"99.980","LeftdownY":"-0.030","CenterX":"100.000","CenterY":"0.000","DirColX":"0.001",)"
             R"("DirColY":"0.000","DirRowX":"0.000","DirRowY":"0.001","ColumnCount":1,"RowCount":1,)"
             R"("IntervalX":"0.001","IntervalY":"0.001","ShowFlag":0)");
    EXPECT_EQ(text, expected);
    // Packing does not touch the stored reference (its element box stays as stored).
    auto stored = mgr.GetEntityFromCell(top, reference.Handle);
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*stored).ElementBox, EntityBox::Zero());

    STRUCT_INSTANCE back;
    uint32_t order = 0;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackInstanceAttribute(text, back, order));
    EXPECT_EQ(back.InstanceName, "Pad");
    EXPECT_EQ(back.CellHandle, pad);
    EXPECT_EQ(back.Scale, 2);
    ExpectPointNear(back.DesPoint, reference.DesPoint, "reference");
    // The tolerance is tight because the value is 1: a reader that forgot to multiply by 1000
    // would return 0.001.
    EXPECT_NEAR(back.DirCol.X, 1, 1e-9);
    EXPECT_NEAR(back.IntervalX, 1, 1e-9);
    EXPECT_TRUE(back.IsInstance);
    // The box members in the text are output for display. The reader does not turn them into an
    // ElementBox.
    EXPECT_EQ(back.ElementBox, EntityBox::Zero());

    CLayerTable layers;
    layers.SetCurrentLayerID(5);
    // Describes a reference yet to be made: the layer is the table's current one, the order and
    // the cell handle are 0, and the candidates leave out the current cell. The intervals are
    // written as 0.000, unlike the stored reference above, whose untouched intervals gave 0.001.
    CEntityAttributeToJson::PackDefaultInstanceAttribute(layers, &mgr, top, text);
    EXPECT_NE(text.find(R"("LayerID":5,)"), std::string::npos);
    EXPECT_NE(text.find(R"("Order":0,"CellNameArray":["Pad","Via"],"InstanceCellName":"","CellHandle":0,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("IntervalX":"0.000","IntervalY":"0.000","ShowFlag":0)"), std::string::npos);
    // Cells whose own list references the current cell are no candidates.
    CEntityAttributeToJson::PackDefaultInstanceAttribute(layers, &mgr, pad, text);
    // With Pad as the current cell, Top drops out because it references Pad, and Pad itself drops
    // out as the current cell, which leaves Via.
    EXPECT_NE(text.find(R"("CellNameArray":["Via"])"), std::string::npos);

    // A reference whose cell was deleted: no name, every cell a candidate, a zero box.
    ASSERT_TRUE(mgr.DeleteCell(via));
    STRUCT_INSTANCE orphan;
    orphan.Handle = 77;
    // No cell has this handle. The record is passed in directly and was never added to the
    // manager, so packing must cope with a failed lookup.
    orphan.CellHandle = 123456;
    CEntityAttributeToJson::PackInstanceAttribute(&mgr, orphan, 2, false, top, text);
    EXPECT_NE(text.find(R"("CellNameArray":["Top","Pad"],"InstanceCellName":"")"), std::string::npos);
    EXPECT_NE(text.find(R"("LeftdownX":"0.000","LeftdownY":"0.000","CenterX":"0.000","CenterY":"0.000")"),
              std::string::npos);
}

TEST(EntityAttributeJson, PackAttributeRefusals)
{
    LogCapture log;
    CEntityDataMgr mgr;
    uint32_t cell = 0;
    std::string name;
    mgr.CreateCell(cell, name);
    std::string text = "kept";
    // The handle is checked before the manager is used: with both a null manager and handle 0, the
    // log names the handle. Both refusals in this test return 14.
    EXPECT_EQ(CEntityAttributeToJson::PackAttribute(nullptr, cell, 0, 1, text), 14);
    EXPECT_TRUE(log.Has("CEntityAttributeToJson::PackAttribute EntityHandle Is 0!"));
    EXPECT_EQ(CEntityAttributeToJson::PackAttribute(&mgr, cell, 4242, 1, text), 14);
    EXPECT_TRUE(log.Has("CEntityAttributeToJson::PackAttribute Not Find Entity! CellHandle:" + std::to_string(cell) +
                        ", EntityHandle:4242"));
    // This kind has no text. PackAttribute still returns the kind but writes nothing, so a caller
    // must look at the text as well as the return value.
    auto torusArc = std::make_unique<STRUCT_TORUS_ARC>();
    torusArc->Handle = 4243;
    ASSERT_TRUE(mgr.AddEntityToCell(cell, std::move(torusArc)));
    std::string empty;
    EXPECT_EQ(CEntityAttributeToJson::PackAttribute(&mgr, cell, 4243, 1, empty), ENTITY_TORUS_ARC);
    EXPECT_TRUE(empty.empty());
    // Neither refusal above cleared or changed the caller's string.
    EXPECT_EQ(text, "kept");
}

TEST(EntityAttributeJson, ScaledLengthTexts)
{
    LogCapture log;
    struct Case { const char* text; double nanometres; };
    // The result is the number times 1000, with commas dropped: "1.5e1" is 15 and gives 15000. A
    // text without '.' and one without a leading number both give 0, so the result alone cannot
    // tell a failure from a real "0.000".
    const Case cases[] = {
        {"1,234.567", 1234567}, {"1,000,000.000", 1000000000}, {"-1.500", -1500}, {".5", 500},
        {"0.000", 0}, {"1.5e1", 15000}, {"12", 0}, {"abc.5", 0}, {" +2.5", 2500},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(CJsonToEntityAttribute::FormatValue(c.text), c.nanometres, 1e-6) << c.text;
    EXPECT_EQ(log.Count("CJsonToEntityAttribute::FormatValue Not Find '.'! Value:12"), 1u);
    // Together with the count before it, this shows that "12" is the one text that logs; "abc.5"
    // has its '.' and returns 0 without this message.
    EXPECT_EQ(log.Count("Not Find '.'!"), 1u);
}

TEST(EntityAttributeJson, PlainNumberTextsAcceptThousandsGroups)
{
    struct Case { const char* text; double value; };
    // These values are not scaled and need no '.'. A comma counts as a separator only before a
    // group of exactly three digits; otherwise reading stops there, so "1,5000" gives 1 and "12,5"
    // gives 12. Trailing characters are ignored, as in "3abc".
    const Case cases[] = {
        {"1,500.000", 1500}, {"1500.000", 1500}, {"-1,234,567.5", -1234567.5}, {"1,000", 1000},
        {"+2", 2}, {"  7.25", 7.25}, {"1,5000", 1}, {"12,5", 12}, {"1.5e2", 150}, {"3abc", 3},
    };
    for (const auto& c : cases) {
        double value = 0;
        ASSERT_TRUE(CJsonToEntityAttribute::ParsePlainNumber(c.text, value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Refused are texts without digits, values too large for a double, and the words for NaN and
    // infinity, which some library parsers would accept.
    for (const char* bad : {"", "abc", "-", "1e999", "nan", "inf", ","}) {
        double value = 0;
        EXPECT_FALSE(CJsonToEntityAttribute::ParsePlainNumber(bad, value)) << bad;
    }

    // Packed texts of doses, widths, angles and scales with separators apply back whole.
    STRUCT_LINE line;
    uint32_t order = 0;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackLineAttribute(
        Text(R"(1,"Dose":"1,500.000","LineWidth":"2,000.000")"), line, order));
    EXPECT_EQ(line.Dose, 1500);
    EXPECT_EQ(line.LineWidth, 2000);
    STRUCT_INSTANCE instance;
    instance.Scale = 1234.5;
    // 1080 degrees is three full turns, or 6 pi. It prints with a separator as "1,080.000" and
    // must come back unreduced, not folded into one turn.
    instance.Angle = 1080.0 / 180.0 * kPi;
    instance.IntervalX = 1.5e6;
    std::string text;
    // PackInstanceAttribute accepts a null manager and still writes the record's own numbers,
    // which is all this case needs.
    CEntityAttributeToJson::PackInstanceAttribute(nullptr, instance, 0, false, 0, text);
    STRUCT_INSTANCE back;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackInstanceAttribute(text, back, order));
    EXPECT_EQ(back.Scale, 1234.5);
    EXPECT_NEAR(back.Angle, instance.Angle, kDegree);
    EXPECT_EQ(back.IntervalX, 1.5e6);
}

TEST(EntityAttributeJson, NumberTextsIgnoreTheProcessLocale)
{
    LocaleGuard german("de_DE.UTF-8");
    // This must come before std::locale is built from the same name, because that constructor
    // throws when the locale is not installed.
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed";
    // The stream locale too, given back however the case ends.
    struct GlobalLocaleBack {
        // std::locale::global returns the locale it replaces, so the initialiser below switches
        // and saves in one step. A failed ASSERT returns from the test early, which is why the
        // restoring is done in a destructor.
        std::locale previous;
        ~GlobalLocaleBack() { std::locale::global(previous); }
    } back{std::locale::global(std::locale("de_DE.UTF-8"))};
    // German swaps the two signs, so locale-dependent formatting would give "1.234,500" here, and
    // locale-dependent parsing would take the comma for the decimal sign.
    EXPECT_EQ(CEntityAttributeToJson::FormatValue(1234.5), "1,234.500");
    EXPECT_EQ(CEntityAttributeToJson::FormatValue(-0.25), "-0.250");
    double value = 0;
    ASSERT_TRUE(CJsonToEntityAttribute::ParsePlainNumber("1,234.5", value));
    EXPECT_EQ(value, 1234.5);
    EXPECT_EQ(CJsonToEntityAttribute::FormatValue("2.500"), 2500);
    std::string text;
    CEntityAttributeToJson::PackCircleAttribute(STRUCT_CIRCLE(STRUCT_POINT2D(1500000, -250), 20), 1, text);
    EXPECT_NE(text.find(R"("CenterPointX":"1,500.000","CenterPointY":"-0.250","Radius":"0.020")"), std::string::npos);
}

TEST(EntityAttributeJson, ReaderRulesOfThePanels)
{
    uint32_t order = 9;
    STRUCT_CIRCLE circle;
    // Signs of radius and dose are dropped, so "-2.000" gives 2000 and "-2" gives 2. A layer of 70
    // is accepted and stored as 6, and a wrongly typed handle is skipped without failing the read.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackCircleAttribute(
        Text(R"("x","LayerID":70,"Radius":"-2.000","Dose":"-2")"), circle, order));
    EXPECT_EQ(circle.Radius, 2000);
    EXPECT_EQ(circle.LayerID, 6);
    EXPECT_EQ(circle.Handle, 0u);  // a string is no unsigned integer
    EXPECT_EQ(circle.Dose, 2);
    EXPECT_EQ(order, 9u);          // no "Order": the caller's value stays

    STRUCT_POINT2D point;
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackPointAttribute(Text(R"(5,"LayerID":-1,"Order":4)"), point, order));
    // A negative layer becomes 0 and does not fail the read.
    EXPECT_EQ(point.LayerID, 0);
    EXPECT_EQ(order, 4u);

    struct AngleCase { const char* text; bool rectangle; double radians; };
    // The comparison below is exact, so it fixes the order of the arithmetic: the rectangle reader
    // divides by 180 before multiplying by pi, the ellipse reader multiplies first. For 1.1 the
    // two orders can differ in the last bits, so sharing one formula could break a case.
    for (const auto& c : {AngleCase{"90.000", true, kPi / 2}, AngleCase{"1.1", true, 1.1 / 180 * kPi},
                          AngleCase{"1.1", false, 1.1 * kPi / 180}}) {
        const std::string text = Text(std::string(R"(1,"Angle":")") + c.text + "\"");
        double angle = 0;
        if (c.rectangle) {
            STRUCT_RECTANGLE rect;
            ASSERT_TRUE(CJsonToEntityAttribute::UnPackRectangleAttribute(text, rect, order));
            angle = rect.Angle;
        } else {
            STRUCT_ELLIPSE ellipse;
            ASSERT_TRUE(CJsonToEntityAttribute::UnPackEllipseAttribute(text, ellipse, order));
            angle = ellipse.Angle;
        }
        EXPECT_EQ(angle, c.radians) << c.text;
    }

    STRUCT_RECTANGLE rect;
    // A text without "Data" is accepted. Both corners then count as 0, which makes width and
    // height 0.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackRectangleAttribute("{}", rect, order));
    EXPECT_EQ(rect.Width, 0);
    EXPECT_EQ(rect.Height, 0);
    // The absent right corner counts as 0: the centre is (1000 + 0) / 2 = 500 and the width 0 -
    // 1000 = -1000. The sign is kept, unlike that of a radius.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackRectangleAttribute(Text(R"(1,"LeftTopX":"1.000")"), rect, order));
    EXPECT_EQ(rect.CenterPoint.X, 500);
    EXPECT_EQ(rect.Width, -1000);
    EXPECT_EQ(rect.Height, 0);

    STRUCT_POLYGON_REGION polygon;
    // The element 7 is skipped because it is no object, whereas {} counts as a point. That leaves
    // three points, just enough for a polygon.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackPolygonRegionAttribute(
        Text(R"(1,"PointArray":[{"X":"1.000"},7,{"Y":"2.000"},{}])"), polygon, order));
    ASSERT_EQ(polygon.PointArray.size(), 3u);
    EXPECT_EQ(polygon.PointArray[0].X, 1000);
    EXPECT_EQ(polygon.PointArray[1].Y, 2000);

    STRUCT_TORUS torus;
    // The radii are stored as given; the reader neither swaps nor refuses an inner radius larger
    // than the outer.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackTorusAttribute(
        Text(R"(1,"InsideRadius":"9.000","OutsideRadius":"3.000")"), torus, order));
    EXPECT_EQ(torus.InsideRadius, 9000);
    EXPECT_EQ(torus.OutsideRadius, 3000);

    STRUCT_INSTANCE instance;
    // DesPointY needs no '.', so "100" gives 100000, while a circle's radius in that form is
    // refused. The handle 4294967298 is 2^32 + 2 and keeps its low 32 bits, 2. A column count of 0
    // passes, and the name ends at the embedded NUL.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackInstanceAttribute(
        Text(R"(1,"DesPointX":"2.500","DesPointY":"100","CellHandle":4294967298,"ColumnCount":0,"InstanceCellName":"A\u0000B")"),
        instance, order));
    EXPECT_EQ(instance.DesPoint.X, 2500);
    EXPECT_EQ(instance.DesPoint.Y, 100000);
    EXPECT_EQ(instance.CellHandle, 2u);
    EXPECT_EQ(instance.ColumnCount, 0);
    EXPECT_EQ(instance.InstanceName, "A");
}

TEST(EntityAttributeJson, TextsThatAreRefusedChangeNothing)
{
    struct Case { std::string text; const char* line; };
    const Case cases[] = {
        {"", "CJsonToEntityAttribute::UnPackInstanceAttribute JSON Parse Failed! Json:"},
        {R"({"Data":{"Handle":1,)", "JSON Parse Failed!"},
        {"[1]", "JSON Parse Failed!"},
        {Text(R"(1,"ColumnCount":-3)"), "CJsonToEntityAttribute::UnPackInstanceAttribute Count Out Of Range! ColumnCount:-3"},
        {Text(R"(1,"RowCount":100001)"), "Count Out Of Range!"},
        {Text(R"(1,"Scale":"abc")"), "Number Text Invalid! Key:Scale, Value:abc"},
        {Text(R"(1,"Dose":"1e999")"), "Number Text Invalid! Key:Dose"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a line logged by an earlier text from satisfying a
        // later check.
        LogCapture log;
        STRUCT_INSTANCE instance;
        // Scale and order get values that differ from what a default record or a text would give,
        // so any write before the refusal shows up.
        instance.Scale = 3;
        uint32_t order = 5;
        EXPECT_FALSE(CJsonToEntityAttribute::UnPackInstanceAttribute(c.text, instance, order)) << c.text;
        EXPECT_EQ(instance.Scale, 3) << c.text;
        // In the later cases a valid "Handle":1 stands before the bad member. It must not reach
        // the record, so the reader has to validate the whole text before it stores anything.
        EXPECT_EQ(instance.Handle, 0u) << c.text;
        EXPECT_EQ(order, 5u) << c.text;
        EXPECT_TRUE(log.Has(c.line)) << c.text;
    }
    STRUCT_POINT2D point;
    uint32_t order = 0;
    // A "Data" that is no object is treated like a missing one and succeeds, while a root that is
    // no object is refused above.
    EXPECT_TRUE(CJsonToEntityAttribute::UnPackPointAttribute(R"({"Data":5})", point, order));
}

// A length text without '.' ("12", "1e306") used to be read as 0 and stored; a polygon could be
// set to fewer points than it needs. Both are refused with the record untouched, the log naming
// the key; the data manager refuses such shapes when they are added.
TEST(EntityAttributeJson, LengthTextsWithoutAPointAndTooFewPointsAreRefused)
{
    struct Case {
        const char* name;
        // The function type lets readers of different record types share one table. The lambdas
        // capture the records by reference and run later in the loop, so the records are declared
        // before the table.
        std::function<bool()> unpack;
        const char* line;
    };
    STRUCT_CIRCLE circle(STRUCT_POINT2D(5, 6), 7, 1);
    // Points in a text are appended to the record's: the panels' records start empty.
    STRUCT_POLYGON_REGION polygon;
    STRUCT_POLYGON_LINE polyline;
    uint32_t order = 9;
    const std::vector<Case> cases = {
        {"whole number", [&] { return CJsonToEntityAttribute::UnPackCircleAttribute(Text(R"(1,"Radius":"12")"), circle, order); },
         "CJsonToEntityAttribute::UnPackCircleAttribute Length Text Invalid! Key:Radius, Value:12"},
        {"exponent without point",
         [&] { return CJsonToEntityAttribute::UnPackCircleAttribute(Text(R"(1,"CenterPointX":"1e306")"), circle, order); },
         "Length Text Invalid! Key:CenterPointX, Value:1e306"},
        {"no number", [&] { return CJsonToEntityAttribute::UnPackCircleAttribute(Text(R"(1,"Radius":"abc.5")"), circle, order); },
         "Length Text Invalid! Key:Radius, Value:abc.5"},
        {"vertex without point",
         [&] {
             // Three points are given so that the count is valid and the refusal can come only
             // from the Y without a '.'.
             return CJsonToEntityAttribute::UnPackPolygonRegionAttribute(
                 Text(R"(1,"PointArray":[{"X":"1.000","Y":"2"},{"X":"3.000"},{"Y":"4.000"}])"), polygon, order);
         },
         "Length Text Invalid! Key:Y, Value:2"},
        {"polygon of two points",
         [&] {
             // Both coordinates are well formed here, which leaves the number of points as the
             // reason for the refusal.
             return CJsonToEntityAttribute::UnPackPolygonRegionAttribute(
                 Text(R"(1,"PointArray":[{"X":"1.000"},{"Y":"2.000"}])"), polygon, order);
         },
         "CJsonToEntityAttribute::UnPackPolygonRegionAttribute Too Few Points! Minimum:3"},
        {"polyline of one point",
         [&] {
             return CJsonToEntityAttribute::UnPackPolygonLineAttribute(Text(R"(1,"PointArray":[{"X":"1.000"}])"),
                                                                       polyline, order);
         },
         "Too Few Points! Minimum:2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(c.unpack());
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }
    // The circle still has its constructor values, and no point of a refused array was left in the
    // polygon or polyline.
    EXPECT_EQ(circle.Radius, 7);
    EXPECT_EQ(circle.CenterPoint.X, 5);
    EXPECT_TRUE(polygon.PointArray.empty());
    EXPECT_TRUE(polyline.PointArray.empty());
    EXPECT_EQ(order, 9u);

    LogCapture log;
    CEntityDataMgr mgr;
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(mgr.CreateCell(cell, name));
    // The manager applies the same minimums as the readers: two points are too few for a polygon
    // and one for a polyline, while a polyline of two is accepted. That makes two log lines.
    EXPECT_FALSE(mgr.AddEntityToCell(cell, std::make_unique<STRUCT_POLYGON_REGION>(
                                               std::vector<STRUCT_POINT2D>{{0, 0}, {1, 1}}, 1)));
    EXPECT_FALSE(mgr.AddEntityToCell(cell, std::make_unique<STRUCT_POLYGON_LINE>(std::vector<STRUCT_POINT2D>{{0, 0}}, 1)));
    EXPECT_TRUE(mgr.AddEntityToCell(cell, std::make_unique<STRUCT_POLYGON_LINE>(
                                              std::vector<STRUCT_POINT2D>{{0, 0}, {1, 1}}, 1)));
    EXPECT_EQ(log.Count("CEntityDataMgr::AddEntityToCell Too Few Points!"), 2u);
}

TEST(EntityAttributeJson, AnAttributeEditMayNotCloseAReferenceCycle)
{
    LogCapture log;
    CEntityDataMgr mgr;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    std::string nameB;
    std::string nameC;
    // The name of the first cell is not needed, so nameB serves as scratch space here. The next
    // call overwrites it with the name that the reference in a will use.
    mgr.CreateCell(a, nameB);
    mgr.CreateCell(b, nameB);
    mgr.CreateCell(c, nameC);
    STRUCT_INSTANCE toB;
    toB.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    toB.InstanceName = nameB;
    // The references now run a to b and b to c. Pointing the one inside b at a would give a to b
    // to a.
    ASSERT_TRUE(mgr.CreateInstance(a, toB));
    STRUCT_INSTANCE inB;
    inB.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    inB.InstanceName = nameC;
    ASSERT_TRUE(mgr.CreateInstance(b, inB));
    std::string text;
    ASSERT_EQ(CEntityAttributeToJson::PackAttribute(&mgr, b, inB.Handle, 1, text), ENTITY_INSTANCE);
    const std::string toC = R"("CellHandle":)" + std::to_string(c);
    ASSERT_NE(text.find(toC), std::string::npos) << text;
    // Only the handle is edited; "InstanceCellName" still names c. The refusal below therefore
    // shows that the manager goes by the handle. The replacement changes text in place, and edited
    // is a copy of the result.
    const std::string edited = text.replace(text.find(toC), toC.size(), R"("CellHandle":)" + std::to_string(a));
    STRUCT_INSTANCE record;
    uint32_t order = 0;
    // The reader has no access to the cells, so it accepts the new target. SetEntityAttribute is
    // where the cycle is found, and a caller must check its result as well.
    ASSERT_TRUE(CJsonToEntityAttribute::UnPackInstanceAttribute(edited, record, order));
    EXPECT_EQ(record.CellHandle, a);
    EXPECT_FALSE(mgr.SetEntityAttribute(b, record, order));
    EXPECT_TRUE(log.Has("CEntityDataMgr::SetEntityAttribute Reference Closes A Cycle!"));
}
