/*
 * Checks how raw exposure words become shapes with a place, a dose and a duration. A FieldGeometry
 * turns DAC codes into microns within a field and then into mosaic positions; the decoders use it
 * through the model to fill field, mosaic and global coordinates from packed records. The timing
 * words are decoded separately and, together with the shapes and a speed, give the time a packet
 * takes. The tests work on values in memory and build their geometry or model afresh, so they
 * share no state and can run in any order.
 */
#include "ExposureModel.h"
#include "FieldGeometry.h"
#include "TrvTestClient.h"

#include <gtest/gtest.h>

using namespace mockrig;
using mockrig::test::makeRecord;

namespace {

// 500 x 500 mosaic, 1000 main field, 100 sub-field, start DAC positions.
ExposureModel startModel()
{
    ExposureModel model;
    model.setTileSize(100, 100);
    model.setGrid(5, 5);
    return model;
}

}  // namespace

TEST(FieldGeometryMapping, StartPositionsMapToTheDocumentedMosaicPoints)
{
    // A new geometry already holds the start codes. Code 471859 of 1048575 on a 1000 micron field
    // is 450.000238, and the main field, centred on the 500 micron mosaic, starts at (500 - 1000)
    // / 2 = -250, which puts the sub-field origin at 200.000238.
    FieldGeometry g;
    EXPECT_EQ(g.mainDacX, 471859u);
    EXPECT_NEAR(g.dacPositionMicrons(FieldKind::Main).x(), 450.000238, 1e-6);
    EXPECT_NEAR(g.subFieldOrigin({0, 0}).x(), 200.000238, 1e-6);
    EXPECT_NEAR(g.beamPosition(FieldKind::Sub, {0, 0}).y(), 250.001001, 1e-6);
    EXPECT_EQ(g.fieldToMosaic(FieldKind::Sub, {0, 0}, {0, 0}), g.subFieldOrigin({0, 0}));
    // The argument is in millimetres and acts the opposite way: 0.1 moves the origin back by 100
    // microns.
    EXPECT_NEAR(g.subFieldOrigin({0.1, 0}).x(), 100.000238, 1e-6);
    EXPECT_NEAR(g.fieldToMosaic(FieldKind::Main, {0, 0}, {0, 0}).x(), -250, 1e-9);

    // A full-scale code stays inside the field.
    EXPECT_LT(g.dacCodeToMicrons(FieldKind::Sub, 65535, DacAxis::X), 100.0);
    EXPECT_GT(g.dacCodeToMicrons(FieldKind::Sub, 65535, DacAxis::X), 99.9999);

    // Changing the sub-field size afterwards must leave the main DAC codes alone, and a code above
    // full scale is clamped instead of wrapping round.
    g.setMainDac(1000, 2000);
    g.setSubFieldSize(50, 50);
    EXPECT_EQ(g.mainDacX, 1000u);
    EXPECT_EQ(g.mainDacY, 2000u);
    g.setMainDac(0xFFFFFFFF, 0);
    EXPECT_EQ(g.mainDacX, kMainDacFullScale);
}

TEST(ExposureDecoding, EveryFigureKindFromItsRecord)
{
    const ExposureModel model = startModel();
    // The first word is the figure code and the dose follows the last geometry word. Codes cover
    // the 100 micron sub-field, so 6554 is about 10 microns, 13107 about 20 and 19661 about 30.
    // The doses 11 to 18 differ, so a dose read from a wrong position shows.
    const QByteArray payload = makeRecord({0xA018, 65535, 0, 11}) +
                               makeRecord({0xA011, 0, 0, 32768, 65535, 0, 12}) +
                               makeRecord({0xA014, 6554, 6554, 13107, 19661, 13}) +
                               makeRecord({0xA015, 0, 0, 65535, 6554, 58982, 65535, 14}) +
                               makeRecord({0xA016, 0, 0, 65535, 6554, 65535, 58982, 15}) +
                               makeRecord({0xA012, 32768, 32768, 6554, 13107, 16}) +
                               makeRecord({0xA012, 32768, 32768, 6554, 0, 17}) +   // a circle as sent
                               makeRecord({0xA013, 32768, 32768, 6554, 13107, 18});
    const QList<ExposureShape> shapes = decodeExposureBlocks(model, 8, payload, {0, 0});
    ASSERT_EQ(shapes.size(), 8);

    EXPECT_EQ(shapes[0].kind, Dot);
    EXPECT_LT(shapes[0].fieldPoints[0].x(), 100.0);
    EXPECT_GT(shapes[0].fieldPoints[0].x(), 99.999);
    EXPECT_EQ(shapes[0].dose, 11);

    EXPECT_EQ(shapes[1].kind, Line);
    ASSERT_EQ(shapes[1].fieldPoints.size(), 2);
    EXPECT_EQ(shapes[1].mosaicPoints[0], model.geometry.subFieldOrigin({0, 0}));
    // Mosaic coordinates are in microns and global ones in millimetres, hence the factor 1000.
    EXPECT_EQ(shapes[1].globalPoints[0], shapes[1].mosaicPoints[0] / 1000.0);
    EXPECT_EQ(shapes[1].dose, 12);

    EXPECT_EQ(shapes[2].kind, Rectangle);
    // Rectangles are described by their rects alone; the point list is for dots, lines, trapezoids
    // and curves.
    EXPECT_TRUE(shapes[2].fieldPoints.isEmpty());
    EXPECT_NEAR(shapes[2].fieldRect.x(), 10.0, 5e-3);
    EXPECT_NEAR(shapes[2].fieldRect.width(), 20.0, 5e-3);
    EXPECT_NEAR(shapes[2].fieldRect.height(), 30.0, 5e-3);
    EXPECT_NEAR(shapes[2].mosaicRect.width(), 20.0, 5e-3);
    EXPECT_NEAR(shapes[2].globalRect.width(), 0.020, 1e-6);

    EXPECT_EQ(shapes[3].kind, XTrapezoid);
    ASSERT_EQ(shapes[3].fieldPoints.size(), 4);
    EXPECT_NEAR(shapes[3].fieldPoints[2].x(), 10.0, 5e-3);  // w4
    EXPECT_NEAR(shapes[3].fieldPoints[2].y(), 100.0, 5e-3); // w6
    EXPECT_EQ(shapes[3].dose, 14);

    EXPECT_EQ(shapes[4].kind, YTrapezoid);
    EXPECT_NEAR(shapes[4].fieldPoints[1].y(), 100.0, 5e-3); // (w1, w3)
    EXPECT_NEAR(shapes[4].fieldPoints[2].y(), 10.0, 5e-3);  // (w5, w4)

    EXPECT_EQ(shapes[5].kind, Ellipse);
    // The record gives radii and the rect spans diameters: 6554 and 13107 become 20 by 40 microns.
    EXPECT_NEAR(shapes[5].fieldRect.width(), 20.0, 5e-3);
    EXPECT_NEAR(shapes[5].fieldRect.height(), 40.0, 5e-3);
    EXPECT_EQ(shapes[6].kind, Ellipse);
    // A second radius of 0 means a circle, so the first one is used for both axes.
    EXPECT_NEAR(shapes[6].fieldRect.width(), 20.0, 5e-3);
    EXPECT_NEAR(shapes[6].fieldRect.height(), 20.0, 5e-3);
    EXPECT_EQ(shapes[6].dose, 17);

    EXPECT_EQ(shapes[7].kind, CircleArc);
    // The outer rect comes from the larger radius and the inner one from the smaller: 2 * 20 and 2
    // * 10 microns.
    EXPECT_NEAR(shapes[7].fieldRect.width(), 40.0, 5e-3);
    EXPECT_NEAR(shapes[7].innerFieldRect.width(), 20.0, 5e-3);
    EXPECT_TRUE(shapes[7].innerMosaicRect.isValid());
}

TEST(ExposureDecoding, UndrawableRecordsAreDroppedButCounted)
{
    const ExposureModel model = startModel();
    // Only the last of these records can be drawn. The others must be skipped one by one without
    // losing the position of those after them, and they still count as records.
    const QByteArray payload = makeRecord({0xA014, 100, 100, 0, 500}) +  // zero width
                               makeRecord({0xA017, 1, 2, 3}) +            // polygon line
                               makeRecord({0x1234, 1, 2}) +               // unknown code
                               makeRecord({0xA013, 100, 100, 0, 0}) +     // arc without radii
                               makeRecord({0xA018, 10, 20, 1});
    const QList<ExposureShape> shapes = decodeExposureBlocks(model, 5, payload, {0, 0});
    ASSERT_EQ(shapes.size(), 1);
    EXPECT_EQ(shapes[0].kind, Dot);
    EXPECT_EQ(blockRecordCount(5, payload), 5);

    // The count is the smaller of P0 and the whole records received.
    EXPECT_EQ(blockRecordCount(60001, payload), 5);
    EXPECT_EQ(blockRecordCount(3, payload), 3);
    // A count with the top bit set yields no records, just as the -1 below yields no shapes.
    EXPECT_EQ(blockRecordCount(0x80000000u, payload), 0);
    // A record takes 40 bytes, so 39 hold no whole one.
    EXPECT_EQ(blockRecordCount(5, payload.left(39)), 0);
    EXPECT_TRUE(decodeExposureBlocks(model, -1, payload, {0, 0}).isEmpty());
    EXPECT_TRUE(decodeExposureBlocks(model, 5, payload.left(39), {0, 0}).isEmpty());
    EXPECT_EQ(decodeExposureBlocks(model, 1, payload.right(40) + payload.right(40), {0, 0}).size(), 1);
}

TEST(ExposureDecoding, ArbitraryCurvePointsAreFourWordsEach)
{
    const ExposureModel model = startModel();
    // Points (x + 0x7FFF, y + 0x7FFF, t low, t high); a trailing partial point is ignored.
    QByteArray payload = makeRecord({0x7FFF, 0x7FFF, 0x0000, 0x0001, 0xFFFF, 0x0000, 0x1170, 0x0001, 0x1234});
    // Keeps nine words of two bytes: two points of four words and one word left over. In the
    // second point 0xFFFF - 0x7FFF = 32768 is half a field right of the centre, giving 100, and y
    // 0 lies half a field below it, giving 0.
    payload.truncate(2 * 9);
    const ExposureShape shape = decodeArbtra(model, payload, {0, 0});
    EXPECT_EQ(shape.kind, Arbtra);
    ASSERT_EQ(shape.fieldPoints.size(), 2);
    EXPECT_NEAR(shape.fieldPoints[0].x(), 50.0, 5e-3);  // the curve's origin is the field centre
    EXPECT_NEAR(shape.fieldPoints[1].x(), 100.0, 5e-3);
    EXPECT_NEAR(shape.fieldPoints[1].y(), 0.0, 1e-9);
    EXPECT_EQ(shape.dose, 0);
    EXPECT_TRUE(decodeArbtra(model, QByteArray(6, '\0'), {0, 0}).fieldPoints.isEmpty());
}

TEST(ExposureTimingRules, DecodingAndPacketDuration)
{
    // Words left at zero check the lower limits: the area time of 5 and the dot time of 0 are both
    // raised to 10 ns.
    std::array<std::uint32_t, 20> words{};
    words[0] = 5;
    words[1] = 3000000;
    words[3] = 0x10000;  // low 16 bits 0 -> at least 1
    words[4] = 0x12345;
    const ExposureTiming t = decodeExposureTiming(words);
    EXPECT_EQ(t.areaTimeNs, 10u);
    EXPECT_EQ(t.lineTimeNs, 3000000u);
    EXPECT_EQ(t.dotTimeNs, 10u);
    EXPECT_EQ(t.parameterWords[0], 1);
    EXPECT_EQ(t.parameterWords[1], 0x2345);

    ExposureShape dot;
    ExposureShape line;
    line.kind = Line;
    const QList<ExposureShape> twenty(20, dot);
    const ExposureTiming start;
    // A dot takes 1 ms at the start timing, so twenty take 20 ms; at speed 4 that would be 5 ms,
    // and the minimum of 8 ms applies, as it does for an empty packet.
    EXPECT_EQ(exposureDurationMs(twenty, start, 1), 20);
    EXPECT_EQ(exposureDurationMs(twenty, start, 4), 8);
    EXPECT_EQ(exposureDurationMs({}, start, 1), 8);
    EXPECT_EQ(exposureDurationMs(twenty, start, 0), 2000);  // speed raised to 0.01
    // Ten lines at 3000000 ns each make 30 ms, well above the minimum.
    EXPECT_EQ(exposureDurationMs(QList<ExposureShape>(10, line), t, 1), 30);
    ExposureTiming slowDot;
    slowDot.dotTimeNs = 2500000;
    EXPECT_EQ(exposureDurationMs({dot}, slowDot, 1), 8);
    // With the minimum removed the 2.5 ms dot shows its own time, rounded to 3 whole milliseconds.
    slowDot.minimumDurationMs = 0;
    EXPECT_EQ(exposureDurationMs({dot}, slowDot, 1), 3);
    EXPECT_EQ(exposureShapeKindName(9), "Unknown");
    EXPECT_EQ(exposureShapeKindName(CircleArc), "CircleArc");
}
