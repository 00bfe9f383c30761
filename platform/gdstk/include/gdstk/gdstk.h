#pragma once
// A small layout layer shaped like gdstk: a Library of Cells holding Polygons, the rectangle
// helper, the boolean operations (on Clipper 1, with holes linked into their outer polygon),
// GDSII writing and reading through travine_gdsii's record writer and reader. Coordinates are in
// user units (the library's unit, in metres); the file holds them in database units.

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

// One polygon from an outer contour and the holes inside it (turning the other way), each hole
// joined to the contour by a zero-width cut as boolean joins them; coordinates are taken on the
// grid of 1/scaling of a unit. The result carries outer's tag.
Polygon link_holes(const Polygon& outer, const std::vector<Polygon>& holes, double scaling);

// How a GDSII path ends: flush at its end points (0), round (1), extended by half its width (2),
// or extended by the lengths a file gives (4).
enum struct EndType { Flush = 0, Round = 1, HalfWidth = 2, Extended = 4 };

// A GDSII PATH as the file gives it: its spine, its width (0 for a line; a negative file width,
// which the format leaves unscaled by references, is kept as its absolute value with
// absolute_width set), its end type and, for Extended, the lengths its ends reach past the end
// points. Nothing is outlined here.
struct FlexPath {
    std::vector<Vec2> point_array;
    Tag tag;
    double width = 0;
    bool absolute_width = false;
    EndType end_type = EndType::Flush;
    Vec2 end_extensions;  // x at the first point, y at the last
};

// The places of an array (a GDSII AREF): columns x rows copies, copy (i, j) moved by
// i * v1 + j * v2 from the reference's origin. None: the one place at the origin.
enum struct RepetitionType { None, Regular };
struct Repetition {
    RepetitionType type = RepetitionType::None;
    uint64_t columns = 0;
    uint64_t rows = 0;
    Vec2 v1, v2;
    // Copies the repetition makes: 1 for None, columns x rows for Regular (0 when one is 0).
    uint64_t get_count() const { return type == RepetitionType::None ? 1 : columns * rows; }
};

struct Cell;

// A placement of another cell (a GDSII SREF, or an AREF with its repetition). cell is null when
// the file holds no cell of that name; name keeps it.
struct Reference {
    Cell* cell = nullptr;
    std::string name;
    Vec2 origin;
    double rotation = 0;  // radians, counter-clockwise
    double magnification = 1;
    bool x_reflection = false;  // about the x axis, before the rotation
    Repetition repetition;
};

// Layer in the low 32 bits, datatype in the high 32 bits of a packed tag.
inline uint64_t pack_tag(Tag tag) { return uint64_t(tag.layer) | (uint64_t(tag.type) << 32); }
inline uint32_t get_layer(uint64_t tag) { return uint32_t(tag & 0xffffffffu); }
inline uint32_t get_type(uint64_t tag) { return uint32_t(tag >> 32); }

struct Cell {
    std::string name;
    std::vector<Polygon> polygon_array;
    std::vector<FlexPath> path_array;        // written by write_gds: not at all
    std::vector<Reference> reference_array;  // written by write_gds: not at all
};

struct Library {
    std::string name;
    double unit = 1e-6;       // user unit, metres
    double precision = 1e-9;  // database unit, metres
    std::vector<Cell> cell_array;
    // What read_gds left out of the file: TEXT elements. Zero for a library made in memory.
    uint64_t texts_skipped = 0;

    // Writes every cell's polygons as boundaries. A polygon with more than max_points points
    // (0: the format's own limit of 8190) is cut into pieces that fit before writing. The
    // time stamp is that of the moment of writing. OutputFileOpenError when the file cannot be
    // created or written (nothing is left behind); InvalidFile when a coordinate does not fit
    // the file's 32-bit integers. failure, when given, receives why the disk refused the file
    // ("磁盘空间不足"), or nothing when it did not.
    ErrorCode write_gds(const std::string& filename, uint64_t max_points = 0, std::string* failure = nullptr) const;

    // Empties the library (cells, their polygons and references, and the counts).
    void free_all();
};

// Reads a GDSII file. Coordinates come out as file integers x database unit / unit (unit in
// metres); an element's points may run over several XY records, taken in order. BOUNDARY and BOX elements become polygons (DATATYPE or BOXTYPE as the datatype, no
// closing repeat); PATH elements paths (PATHTYPE, WIDTH, BGNEXTN, ENDEXTN; path type 4 without
// an extension record extends that end by 0); TEXT and NODE are skipped; SREF gives a reference
// at its point, AREF one with its repetition (COLROW columns and rows, the steps from the
// second and third point; a COLROW below 1 gives a repetition of no copies), resolved by name
// after the whole file is read. tags: only polygons and paths with one of these tags are kept
// (null: all). tolerance is accepted for the caller's sake (no curves are
// made). On any fault of the file (cannot be opened, not GDSII, truncated, a record shorter
// than its header, XY not whole pairs, an element before UNITS, a structure name given twice, a
// library record of the wrong length, a coordinate beyond 2^31 - 1 nm as the main program holds them)
// the result is an empty library,
// *error is set and *message, when given, says what was wrong. References point into the
// returned library's cell array: move the library, do not copy it.
Library read_gds(const std::string& path, double unit, double tolerance, const std::vector<Tag>* tags,
                 ErrorCode* error, std::string* message = nullptr);

}  // namespace gdstk
