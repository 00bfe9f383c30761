#pragma once
// SpatiaLite's geometry blobs read straight into GEOS geometries, for the worker threads that
// test many pairs with GEOS's prepared predicates instead of one SQL call per pair. The
// geometry built holds the blob's coordinates in their order, rings closed as SpatiaLite closes
// them when it hands a geometry to GEOS, so that a predicate answers as SpatiaLite's would.
// Internal to the segmentation database.

#include <geos_c.h>

#include <string>

// Builds the GEOS geometry of a little-endian two-dimensional blob (points, lines, polygons,
// their multi kinds and collections of them) on the given context; the caller destroys it.
// nullptr for any other blob (three or four dimensions, compressed coordinates, big-endian, not a
// blob at all) and for what GEOS refuses (a ring of fewer than four points): the caller then
// leaves the geometry to SpatiaLite.
GEOSGeometry* GeosFromBlob(GEOSContextHandle_t context, const std::string& blob);

#include <vector>

// Appends the polygons of a POLYGON or MULTIPOLYGON blob (as GeosFromBlob reads them) to
// polygons, which then own them. False, with nothing appended, for any other blob.
bool GeosPolygonsFromBlob(GEOSContextHandle_t context, const std::string& blob, std::vector<GEOSGeometry*>& polygons);
