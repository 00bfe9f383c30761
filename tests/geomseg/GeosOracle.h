#pragma once
// GEOS as an independent oracle for the geometry tests.
#include <string>
#include <vector>

namespace geos_oracle {
// Area of a WKT geometry; -1 when GEOS cannot read it.
double Area(const std::string& wkt);
bool IsValid(const std::string& wkt);
bool IsSimple(const std::string& wkt);
// Hausdorff distance between two geometries, their segments split into pieces of at most
// densify times their length; -1 when GEOS cannot read one of them.
double Hausdorff(const std::string& a, const std::string& b, double densify);
// Union of many geometries at once (GEOMETRYCOLLECTION EMPTY for none).
std::string UnionAll(const std::vector<std::string>& wkts);
// Length of a geometry (a polygon's boundary length).
double Length(const std::string& wkt);
// Area of the symmetric difference of two geometries.
double SymDifferenceArea(const std::string& a, const std::string& b);
// The area within halfWidth of a geometry (a line string: a wide line), mitred corners (limit 2),
// ends 1 round, 2 flat, 3 square (GEOS's end cap styles).
std::string Buffer(const std::string& wkt, double halfWidth, int endCap);
// WKT of a op b: "intersection", "union", "difference".
std::string Op(const std::string& a, const std::string& b, const std::string& op);
}  // namespace geos_oracle
