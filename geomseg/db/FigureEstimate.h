#pragma once
// How many figures (exposure records) a conversion of one main field will make, estimated before
// it runs from the shapes it will cut, and the memory and disk those figures take. Every length
// is in the caller's integer unit, the unit of the shapes and of ZRGeomSegConvertOptions
// (picometres in Travine, the tool's PM).
//
// The count follows the steps that make the figures: a shape is clipped to the main field and cut
// along the sub-field grid (CreateTableSubFieldShapes), and each piece is cut at every height one
// of its corners stands at (TrapezoidCut), so a piece gives one figure per strip between its
// distinct heights; a sub field the shape covers whole gives one; a circle or ring inside one sub
// field stays one circle record; a line gives one per sub field it crosses. With reverse tone every
// sub field over the pieces' extent gives what the shapes leave of it (ReverseSubFieldShapes): one
// figure where they leave it empty, none where they cover it, about one and a half times the
// shapes' own where their outlines pass. Only the sub fields a shape's outline and inside really
// meet are counted, never its box. Shapes that overlap are counted apart (the merge of overlapping
// shapes makes fewer figures): dense overlaps are estimated from above.
//
// Checked against the figures the cut makes by the geomseg figure-estimate tests; plain data,
// no database, no threads: one estimate per main field, fed from one thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "../PathTypes.h"
#include "../ZRGeomSegConvertOptions.h"

class ZRDBLib;
class ZRShapeInterface;

// One source shape as the cut reads it.
struct FigureShape {
    std::vector<ZRPaths64> polygons;  // each: outer ring first, then its holes; closed or not
    ZRPaths64 lines;                  // lines of width 0, each a list of vertices
    ZRPath64 points;
    // A circle or ring (polygons hold its outline): one circle record when its outline lies
    // inside one sub field, else cut as its outline.
    bool circle = false;
    // The box of everything above (minX, minY, maxX, maxY); empty when the shape holds nothing.
    bool Bounds(int64_t box[4]) const;
};

class FigureEstimate {
public:
    // Measured by the segtool cut bench (estimate) on cuts of 10^4 to 3 x 10^5 figures of hole
    // arrays, reverse tone, paths, frames and rectangles: 2.3 to 2.5 kB of peak memory above the
    // start per figure for the larger cuts (up to 3.6 kB for the smallest, where the start-up
    // weighs), 270 to 300 B of database file.
    static constexpr double kMemoryPerFigure = 2500, kDiskPerFigure = 300;  // bytes

    // One conversion: its main field (mainFieldOriginX/Y and the main field's size), the sub-field
    // grid from that origin, and reverse tone, as the converter reads them. A sub-field size below
    // 1 is taken as 1.
    explicit FigureEstimate(const ZRGeomSegConvertOptions& options);

    // One shape; its parts outside the main field make nothing.
    void Add(const FigureShape& shape);
    // A shape of the library's shape classes, by the outline the cut takes of it.
    void Add(const ZRShapeInterface& shape);

    // The figures of every shape added (with reverse tone, what the shapes leave of the sub
    // fields over their extent instead).
    double Figures() const;
    // Bytes the cut's figures take while it runs, and in the database file.
    double Memory() const { return Figures() * kMemoryPerFigure; }
    double Disk() const { return Figures() * kDiskPerFigure; }
    // Whether any part of the shape lies inside the main field.
    bool Meets(const FigureShape& shape) const;

private:
    struct Ring {
        const ZRPath64* points;
        bool hole;
    };
    void AddRings(const std::vector<Ring>& rings, bool circle);
    void AddLine(const ZRPath64& line);
    void Extend(int64_t minX, int64_t minY, int64_t maxX, int64_t maxY);

    int64_t m_originX, m_originY, m_subW, m_subH;
    int64_t m_cellX0, m_cellX1, m_cellY0, m_cellY1;  // the main field's sub fields, inclusive
    int64_t m_fieldX0, m_fieldY0, m_fieldX1, m_fieldY1;
    bool m_reverse;
    double m_figures = 0;
    // Reverse tone: the pieces' extent, the sub fields the shapes cover whole and, per sub field
    // an outline passes, its number and the figures of what the shape leaves there.
    bool m_hasExtent = false;
    int64_t m_extent[4] = {0, 0, 0, 0};
    double m_covered = 0;
    double m_reverseExtra = 0;  // of shapes counted from their outline's length
    mutable std::vector<std::pair<uint64_t, double>> m_outlineCells;
    // One shape's outline events and crossings, kept for the next shape's.
    struct Event {
        uint64_t cell;
        int64_t y;
        bool passes;
    };
    std::vector<Event> m_events;
    std::vector<std::pair<int64_t, double>> m_middles, m_lines;
};

// Reads every shape of the set's layer table (lib's table) as the cut reads it, in row order;
// each returns false to stop. False when the table cannot be read to its end (logged).
bool ForEachFigureShape(ZRDBLib& lib, const std::function<bool(const FigureShape&)>& each);
