// Geometry text builders and parsers.
#include <gtest/gtest.h>

#include "db/GeometryText.h"
#include "support/TestSupport.h"

namespace {

// The builders copy the points verbatim: the three-point ring below stays open, because no closing
// point is appended.
TEST(GeometryText, BuildersWriteThePointsAsGiven) {
    ZRPath64 square{{0, 0}, {10, 0}, {10, 10}, {0, 0}};
    EXPECT_EQ(MakePolygonWkt(square), "POLYGON((0 0, 10 0, 10 10, 0 0))");
    EXPECT_EQ(MakePolygonWkt({{0, 0}, {10, 0}, {10, 10}}), "POLYGON((0 0, 10 0, 10 10))");
    EXPECT_EQ(MakeMultiRingPolygonWkt({square, {{2, 2}, {3, 2}, {3, 3}, {2, 2}}}),
              "POLYGON((0 0, 10 0, 10 10, 0 0), (2 2, 3 2, 3 3, 2 2))");
    // An empty ring list keeps the bare parentheses instead of turning into the EMPTY keyword.
    EXPECT_EQ(MakeMultiRingPolygonWkt({}), "POLYGON()");
    EXPECT_EQ(MakeLineStringWkt({{0, 0}, {10, 0}, {10, -10}, {0, 0}}), "LINESTRING(0 0, 10 0, 10 -10, 0 0)");
    // Only the first point of the path is written. INT64_MIN has no positive counterpart, so
    // formatting that negates the value first would overflow here.
    EXPECT_EQ(MakePointWkt({{INT64_MIN, 5}, {1, 1}}), "POINT(-9223372036854775808 5)");
}

// Leading blanks are skipped, then the word must match as a whole: MULTIPOLYGON is not taken for a
// POLYGON. A space or an opening parenthesis may follow the word, but a tab may not, so "POINT\t(1
// 1)" is Unknown.
TEST(GeometryText, KindIsTheCaseSensitiveFirstWord) {
    const std::pair<const char*, WktGeometryType> cases[] = {
        {" \tPOLYGON((0 0, 1 0, 1 1, 0 0))", WktGeometryType::Polygon},
        {"POLYGON EMPTY", WktGeometryType::Polygon},
        {"", WktGeometryType::Unknown},
        {" \r\n ", WktGeometryType::Unknown},
        {"MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))", WktGeometryType::MultiPolygon},
        {"GEOMETRYCOLLECTION(POINT(1 1))", WktGeometryType::GeometryCollection},
        {"polygon((0 0, 1 0, 1 1, 0 0))", WktGeometryType::Unknown},
        {"Point(1 1)", WktGeometryType::Unknown},
        {"POINT\t(1 1)", WktGeometryType::Unknown},
        {"MULTIPOINT((1 1), (2 2))", WktGeometryType::MultiPoint},
        {"LINESTRING(0 0, 1 1)", WktGeometryType::LineString},
        {"MULTILINESTRING((0 0, 1 1))", WktGeometryType::MultiLineString},
    };
    for (auto [text, kind] : cases) EXPECT_EQ(GetWktGeometryType(text), kind) << text;
}

TEST(GeometryText, ParsersReadSpatiaLiteText) {
    ZRPaths64 rings = ParsePolygonWktRings("POLYGON((0 0, 10 0, 10 10, 0 0), (2 2, 3 2, 3 3, 2 2))");
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].size(), 4u);
    EXPECT_EQ(rings[1][1], ZRPoint64(3, 2));

    // Fractions are cut towards zero: 1.9 gives 1 and -1.9 gives -1, where rounding would give 2
    // and -2 and flooring would give -2 for the second.
    EXPECT_EQ(ParseWktPointList("1.9 -1.9, 10 0"), (ZRPath64{{1, -1}, {10, 0}}));
    // Parentheses between two points do not end the list, but one before the first number leaves
    // the list empty.
    EXPECT_EQ(ParseWktPointList("0 0),(5 5").size(), 2u);
    EXPECT_TRUE(ParseWktPointList("(0 0").empty());

    ZRPaths64 segs = ParseWktSegments("LINESTRING(0 0, 5 5, 5 0)");
    // Each segment comes back with its lesser end first, so the second one, drawn from (5, 5) to
    // (5, 0), is returned as (5, 0), (5, 5). The same edge then compares equal whichever way it
    // was drawn.
    EXPECT_EQ(segs, (ZRPaths64{{{0, 0}, {5, 5}}, {{5, 0}, {5, 5}}}));
    EXPECT_TRUE(ParseWktSegments("POINT(1 2)").empty());
    // One segment from the first line and two from the second; nothing joins the end of one line
    // to the start of the next.
    EXPECT_EQ(ParseWktSegments("MULTILINESTRING((0 0, 1 0), (5 5, 6 5, 6 6))").size(), 3u);

    EXPECT_EQ(ParsePointWkt("POINT(1.5 2.5)"), ZRPoint64(1, 2));
    // A second space between the coordinates gives the point (0, 0), not an exception.
    EXPECT_EQ(ParsePointWkt("POINT(1  2)"), ZRPoint64(0, 0));

    ZRPath64 outer = ParsePolygonWktOuterRing("POLYGON((0 0, 10 0, 10 10, 0 0), (2 2, 3 2, 3 3, 2 2))");
    EXPECT_EQ(outer, (ZRPath64{{0, 0}, {10, 0}, {10, 10}, {0, 0}}));
    EXPECT_EQ(ParseLineStringWkt("LINESTRING(0 0, 10.7 -3.2)"), (ZRPath64{{0, 0}, {10, -3}}));

    ZRPaths64 lines;
    // Polygons are returned and lines go to the out parameter; the POINT member ends up in
    // neither.
    std::vector<ZRPaths64> polys = ParseWktPolygonsAndLines(
        "GEOMETRYCOLLECTION(POLYGON((0 0, 10 0, 10 10, 0 0)), LINESTRING(0 0, 5 5), POINT(3 3))", lines);
    ASSERT_EQ(polys.size(), 1u);
    ASSERT_EQ(polys[0].size(), 1u);
    EXPECT_EQ(polys[0][0].size(), 4u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 2u);

    // A lone point has no second end, so it makes no segment.
    EXPECT_TRUE(SplitPathIntoSegments({{1, 1}}).empty());
    EXPECT_EQ(SplitPathIntoSegments({{5, 0}, {0, 0}}), (ZRPaths64{{{0, 0}, {5, 0}}}));
    // Splitting keeps empty pieces: empty text is one empty piece, and "a,,b" gives "a", "" and
    // "b".
    EXPECT_EQ(SplitString("", ",").size(), 1u);
    EXPECT_EQ(SplitString("a,,b", ",").size(), 3u);
    EXPECT_EQ(TrimBlanks("  a b "), "a b");
}

TEST(GeometryText, MalformedTextGivesNothingOrADefinedError) {
    const char* texts[] = {"polygon((0 0, 1 0, 1 1, 0 0))", "POLYGON\t((0 0,\t1 0, 1 1, 0 0))",
                           "POLYGON(0 0, 1 0, 1 1, 0 0", "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
                           "POLYGON((a b, c d))", "", "(", ")", "((", "))", "POLYGON(()", ", (, ,"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        ZRPaths64 lines;
        EXPECT_NO_THROW(ParsePolygonWktRings(t));
        EXPECT_NO_THROW(ParsePolygonWktOuterRing(t));
        EXPECT_NO_THROW(ParseWktSegments(t));
        EXPECT_NO_THROW(ParseWktPolygonsAndLines(t, lines));
        EXPECT_NO_THROW(ParseWktPointList(t));
        // These two may reject text with invalid_argument, which is accepted here; an exception of
        // another type escapes the handler and fails the test.
        try {
            ParsePointWkt(t);
            ParseLineStringWkt(t);
        } catch (const std::invalid_argument&) {
        }
    }
    // The single-polygon parsers return nothing for a MULTIPOLYGON and do not fall back to its
    // first member.
    EXPECT_TRUE(ParsePolygonWktRings("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))").empty());
    EXPECT_TRUE(ParsePolygonWktOuterRing("MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))").empty());
    EXPECT_THROW(ParseLineStringWkt("LINESTRING(0 0, x 1)"), std::invalid_argument);
    EXPECT_THROW(ParsePointWkt("POINT(x 1)"), std::invalid_argument);
}

TEST(GeometryText, NumbersIgnoreTheProcessLocale) {
    travine::test::LocaleGuard locale("de_DE.UTF-8");
    // Without the locale the checks below would run under the default one and prove nothing, so
    // its absence fails the test.
    ASSERT_TRUE(locale.ok()) << "de_DE.UTF-8 is not installed";
    EXPECT_EQ(ParsePointWkt("POINT(1234.75 -2.5)"), ZRPoint64(1234, -2));
    EXPECT_EQ(ParsePolygonWktOuterRing("POLYGON((0.5 1.5, 10.9 0, 10 10, 0.5 1.5))")[1], ZRPoint64(10, 0));
    // An exponent is read as part of the number: 1e3 is 1000.
    EXPECT_EQ(ParseWktPointList("1e3 2.75"), (ZRPath64{{1000, 2}}));
    // German digit grouping would turn 1000000 into 1.000.000, which is no longer a WKT number.
    EXPECT_EQ(MakePolygonWkt({{1000000, -2000000}}), "POLYGON((1000000 -2000000))");
}

}  // namespace
