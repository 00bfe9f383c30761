#pragma once
// Import of a GDSII file into layer databases: every cell holding polygons becomes the database
// "<stem><cell>", every layer its table Orig_Layer_<layer>, every polygon a shape row (point,
// polyline or closed polygon, dose 1) in picometres. Each cell is imported once, by its own task,
// in its own coordinates; references only count progress. No task waits on another: Run waits
// for all of them, so the pool cannot run out of workers.

#include <atomic>
#include <condition_variable>

#include "ImportJob.h"
#include "gdstk/gdstk.h"

struct CellTransform {
    double magnification = 1;
    double rotation = 0;  // radians, counter-clockwise
    bool xReflection = false;
    double originX = 0, originY = 0;  // millimetres
};
gdstk::Vec2 TransformPoint(const CellTransform& t, gdstk::Vec2 p);
// A millimetre value in picometres, rounded to nearest; false when it is not finite or falls
// outside the 64-bit range (out is then left alone).
bool ToPicometres(double mm, int64_t& out);

class GdsImportJob : public ImportJob {
public:
    // Reads the file (millimetres); a read fault is kept in the result and Run writes nothing.
    explicit GdsImportJob(std::filesystem::path path, size_t workers = 0);
    ~GdsImportJob() override;
    void Run() override;

    // Polygons of one task at most (a run of one cell's polygons).
    static constexpr size_t kPolygonsPerTask = 64;

    // Writes one polygon of points in millimetres; false when the add failed or a point lies
    // beyond the picometre range (counted).
    bool WritePolygon(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points);

private:
    void CellTask(const gdstk::Cell& cell);
    void Queue(std::function<void()> task);
    void TaskDone();

    gdstk::Library m_library;
    size_t m_cellCount = 0;
    std::atomic<size_t> m_cellsDone{0};
    std::mutex m_waitMutex;
    std::condition_variable m_waitDone;
    size_t m_outstanding = 0;
};
