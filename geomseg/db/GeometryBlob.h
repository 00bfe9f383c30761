#pragma once
// SpatiaLite's own geometry blobs (little-endian, SRID 3857) written straight from integer
// paths, so that the cutting steps store their pieces without building and parsing text.

#include <string>

#include "../PathTypes.h"

std::string PolygonBlob(const ZRPath64& ring);
// A polygon of an outer ring and its holes; every ring is closed if it is not.
std::string PolygonBlob(const ZRPaths64& rings);
std::string LineBlob(const ZRPath64& line);
std::string PointBlob(const ZRPoint64& point);
