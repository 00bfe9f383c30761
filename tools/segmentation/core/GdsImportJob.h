#pragma once
// Import of a GDSII file into layer databases. Every cell that holds shapes, itself or through
// the cells it places, becomes the database "<stem><cell>"; every layer its table
// Orig_Layer_<layer>; every polygon, and every polygon of every cell the cell places (SREFs, and
// AREFs at each place of their array), one shape row (point, polyline or closed polygon, dose 1;
// a polyline only for a polygon without area, a point for one whose points coincide) in
// picometres, flattened into the cell's own coordinates. A path with a width is the area it
// covers (its ends by its path type, as Travine's conversion outlines it); a path of width 0 a
// polyline. So the database of a layout's top cell holds the whole chip, and the database of
// each cell below it that cell with everything under it. A reference to a cell the file does not
// hold, or references that lead back to a cell that places them, refuse the file in the main
// program's words (ImportJob::ReferenceRefusal): nothing is written. An array of no places is
// counted and left out.
// Before anything is written the import estimates the memory and db-folder disk the flattened
// shapes need (ImportJob::SpaceRefusal) and refuses a file that does not fit, with the figures.
//
// Run walks each project's placements itself, without recursion, and hands runs of at most
// kPolygonsPerTask shapes to the pool; it waits while many runs are queued, so the memory it holds
// does not grow with the size of the flattened layout. No task waits on another.

#include <atomic>
#include <condition_variable>

#include "ImportJob.h"
#include "gdstk/gdstk.h"

// Where a cell's point goes in the project: x' = a x + b y + tx, y' = c x + d y + ty, in
// millimetres. The identity by default.
struct Placement {
    double a = 1, b = 0, c = 0, d = 1;
    double tx = 0, ty = 0;

    gdstk::Vec2 Apply(gdstk::Vec2 p) const { return {a * p.x + b * p.y + tx, c * p.x + d * p.y + ty}; }
    // This placement after inner: the point goes through inner first.
    Placement After(const Placement& inner) const;
};

// The placement of copy (column, row) of a reference within the cell that holds it: mirrored
// about the x axis when asked, magnified, turned (exactly, for multiples of 90 degrees), moved to
// the origin plus column x v1 + row x v2 of its repetition.
Placement ReferencePlacement(const gdstk::Reference& reference, uint64_t column = 0, uint64_t row = 0);

// A millimetre value in picometres, rounded to nearest; false when it is not finite or falls
// outside the 64-bit range (out is then left alone).
bool ToPicometres(double mm, int64_t& out);

class GdsImportJob : public ImportJob {
public:
    // Reads the file (millimetres); a read fault is kept in the result and Run writes nothing.
    explicit GdsImportJob(std::filesystem::path path, size_t workers = 0);
    ~GdsImportJob() override;
    void Run() override;

    // Shapes of one task at most.
    static constexpr size_t kPolygonsPerTask = 64;

    // Writes one polygon of points in millimetres: a point when its points coincide, a line (the
    // segment it covers) when they lie on one line, either as placed or as the cell holds them
    // (unplaced, when given), else a closed polygon however small. False when the add failed or
    // a point lies beyond the picometre range (counted).
    bool WritePolygon(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points,
                      const std::vector<gdstk::Vec2>* unplaced = nullptr);
    // Writes a line of width 0 through the points (a point when they coincide in picometres).
    bool WriteLine(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points);
    // Writes a path placed at points (millimetres) in the project: the area it covers, its
    // width and extensions magnified by scale (its width not when absolute), as the polygons
    // BuildPathOutline gives; a path of width 0 as a line. The rows written; 0 when it failed.
    uint64_t WritePath(ZRGeomSegShapes& shapes, const gdstk::FlexPath& path, const std::vector<gdstk::Vec2>& points,
                       double scale);

private:
    // A run of one placed cell's shapes: polygons first, then paths, by index.
    struct Piece {
        const gdstk::Cell* cell = nullptr;
        Placement placement;
        size_t first = 0, last = 0;
    };
    // What Run learns of each cell before it writes (indexed like the library's cell array).
    struct CellFacts {
        uint64_t own = 0;   // shapes the cell itself holds
        uint64_t flat = 0;  // with every placed copy below it; UINT64_MAX when beyond
        size_t component = 0;
    };

    // The points in picometres; false, counted as out of range, when one does not fit.
    bool ToPath(const std::vector<gdstk::Vec2>& points, ZRPath64& path);
    size_t IndexOf(const gdstk::Cell* cell) const;
    // Whether the reference places copies of a cell (it is not missing, cyclic or empty).
    bool Placeable(size_t holder, const gdstk::Reference& reference) const;
    // Groups the cells into strongly connected components (their indices in m_facts) in an order
    // where every component comes after all components it reaches.
    std::vector<std::vector<size_t>> Components() const;
    void CountFlattened(const std::vector<std::vector<size_t>>& components);
    void ImportProject(const gdstk::Cell& root);
    void WritePieces(const std::string& project, const std::vector<Piece>& pieces);
    // Queues a task writing shapes of the project.
    void Queue(const std::string& project, std::function<void()> task);
    void TaskDone(const std::string& project);
    // Finishes the databases of the projects whose shapes are all queued and written (every
    // queued project when all is true, once the tasks have ended), in the order they were
    // queued.
    void FinishWritten(bool all);

    gdstk::Library m_library;
    std::vector<CellFacts> m_facts;
    double m_totalShapes = 0;
    std::atomic<uint64_t> m_shapesDone{0};
    std::mutex m_waitMutex;
    std::condition_variable m_waitDone;
    size_t m_outstanding = 0;
    std::map<std::string, size_t> m_projectTasks;  // tasks queued and not ended, by project
    std::vector<std::string> m_queuedProjects;     // projects whose every task is queued
};
