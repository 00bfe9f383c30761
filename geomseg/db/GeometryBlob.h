#pragma once
// SpatiaLite's own geometry blobs (little-endian, SRID 3857) written straight from integer
// paths, so that the cutting steps store their pieces without building and parsing text.

#include <string>
#include <string_view>
#include <vector>

#include "../PathTypes.h"

std::string PolygonBlob(const ZRPath64& ring);
// PolygonBlob(ring) appended to `to`: a cut's pieces go into one buffer without a string each.
void AppendPolygonBlob(std::string& to, const ZRPath64& ring);
// A polygon of an outer ring and its holes; every ring is closed if it is not.
std::string PolygonBlob(const ZRPaths64& rings);
std::string LineBlob(const ZRPath64& line);
std::string PointBlob(const ZRPoint64& point);

// The polygons (outer ring, then holes) of a well-known binary POLYGON, MULTIPOLYGON or a
// collection of them, coordinates truncated toward zero. False when the binary holds a point
// or a line, coordinates beyond two dimensions or beyond the 64-bit range, or cannot be read.
bool ReadWkbPolygons(const std::string& wkb, std::vector<ZRPaths64>& polygons);
// The bounding box (minX, minY, maxX, maxY) of one of SpatiaLite's geometry blobs, as its header
// holds it. False when the blob is not one of SpatiaLite's geometries.
bool ReadBlobBox(std::string_view blob, double box[4]);
// The bounding box (minX, minY, maxX, maxY) of one of SpatiaLite's geometry blobs and, when the
// blob is a plain two-dimensional POLYGON, its rings (coordinates truncated toward zero; empty
// for any other kind). False when the blob is not one of SpatiaLite's geometries.
bool ReadBlobBoxAndPolygon(const std::string& blob, double box[4], ZRPaths64& rings);
// The rings of one of SpatiaLite's geometry blobs holding a plain two-dimensional POLYGON
// (coordinates truncated toward zero; none for an empty polygon). False for any other kind and
// for a polygon that cannot be read whole.
bool ReadBlobPolygon(const std::string& blob, ZRPaths64& rings);
// The outer ring and bounding box (minX, minY, maxX, maxY) of one of SpatiaLite's geometry blobs
// holding a plain two-dimensional POLYGON whose coordinates are all whole numbers of at most 15
// digits, with every hole inside the outer ring's box: what SpatiaLite's text of the polygon and
// of its envelope's corners give, read back, for such a polygon. False for any other blob.
bool ReadBlobWholePolygon(std::string_view blob, ZRPath64& outer, int64_t box[4]);
// An SQL condition that holds when the column holds one of SpatiaLite's geometry blobs of a plain
// two-dimensional POLYGON, told by the blob's class bytes without parsing it.
std::string PlainPolygonBlobSql(const std::string& column);
