#pragma once
// A small layout layer shaped like gdstk: a Library of Cells holding Polygons, the rectangle
// helper, the boolean operations (on Clipper 1, with holes linked into their outer polygon) and
// GDSII writing through the kernel's record writer. Coordinates are in user units (the
// library's unit, in metres); the file holds them in database units (the precision).

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace gdstk {

struct Vec2 {
    double x = 0;
    double y = 0;
    bool operator==(const Vec2&) const = default;
};

struct Tag {
    uint32_t layer = 0;
    uint32_t type = 0;  // datatype
    bool operator==(const Tag&) const = default;
};

// A closed polygon: the last point joins the first (it is not repeated).
struct Polygon {
    std::vector<Vec2> point_array;
    Tag tag;

    double area() const;  // signed: positive counter-clockwise
};

Polygon rectangle(Vec2 corner1, Vec2 corner2, Tag tag = {});

enum struct Operation { Or, And, Xor, Not };

enum struct ErrorCode { NoError, InputFileOpenError, OutputFileOpenError, InvalidFile };

// The polygons of polys1 <operation> polys2 (non-zero fill), computed on integer coordinates of
// 1/scaling of a unit. Each resulting outer contour comes with its holes linked into it by
// zero-width cuts, as one polygon; result polygons carry no tag (the caller sets it).
ErrorCode boolean(const std::vector<Polygon>& polys1, const std::vector<Polygon>& polys2, Operation operation,
                  double scaling, std::vector<Polygon>& result);

struct Cell {
    std::string name;
    std::vector<Polygon> polygon_array;
};

struct Library {
    std::string name;
    double unit = 1e-6;       // user unit, metres
    double precision = 1e-9;  // database unit, metres
    std::vector<Cell> cell_array;

    // Writes every cell's polygons as boundaries. A polygon with more than max_points points
    // (0: the format's own limit of 8190) is cut into pieces that fit before writing. The
    // time stamp is that of the moment of writing. OutputFileOpenError when the file cannot be
    // created or written (nothing is left behind); InvalidFile when a coordinate does not fit
    // the file's 32-bit integers.
    ErrorCode write_gds(const std::string& filename, uint64_t max_points = 0) const;
};

}  // namespace gdstk
