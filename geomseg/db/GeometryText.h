#pragma once
// Well-known text of the segmentation library: builders from integer paths, the kind of a
// text, and tolerant parsers for SpatiaLite's ST_AsText output. Numbers are read and written
// without regard to the process locale; read coordinates are truncated toward zero.

#include <string>
#include <vector>

#include "../PathTypes.h"

enum class WktGeometryType : int {
    Point = 0,
    LineString = 1,
    Polygon = 2,
    MultiPoint = 3,
    MultiLineString = 4,
    MultiPolygon = 5,
    GeometryCollection = 6,
    Unknown = 7,
};

std::string MakePolygonWkt(const ZRPath64& path);          // POLYGON((x y, ...)), no closing added
std::string MakeMultiRingPolygonWkt(const ZRPaths64& rings);  // POLYGON((...), (...))
std::string MakeLineStringWkt(const ZRPath64& path);       // LINESTRING(x y, ...)
std::string MakePointWkt(const ZRPath64& path);            // POINT(x y) of the first point (must exist)

// Kind by the first word (case-sensitive; the word ends at a blank or "(").
WktGeometryType GetWktGeometryType(const std::string& text);

ZRPath64 ParseWktPointList(const std::string& text);
ZRPaths64 ParsePolygonWktRings(const std::string& text);
// Polygons (one ring list each) of any text; LINESTRING members are appended to lines.
std::vector<ZRPaths64> ParseWktPolygonsAndLines(const std::string& text, ZRPaths64& lines);
// Two-point segments of a POLYGON, LINESTRING or MULTILINESTRING text.
ZRPaths64 ParseWktSegments(const std::string& text);
// POINT text; (0, 0) when the text lacks parentheses or does not hold two tokens.
// Throws std::invalid_argument for a token that is not a number.
ZRPoint64 ParsePointWkt(const std::string& text);
ZRPath64 ParsePolygonWktOuterRing(const std::string& text);
// LINESTRING text; throws std::invalid_argument for a malformed text.
ZRPath64 ParseLineStringWkt(const std::string& text);

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);
std::string TrimBlanks(const std::string& text);
ZRPaths64 SplitPathIntoSegments(const ZRPath64& path);

// Whether every number of a geometry text lies within [-limit, limit] (and can be read).
bool WktCoordinatesWithin(const std::string& text, double limit);
// Locale-independent text-to-double of the longest numeric prefix after white space.
// Returns false when no number can be read or it is out of range.
bool ReadDoublePrefix(const std::string& text, size_t& pos, double& value);
// Truncation toward zero into 64 bits, saturating outside the range.
int64_t TruncToInt64(double value);
