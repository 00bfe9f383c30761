#pragma once
// CEntityData2GeomSegShapes: the worker that turns the shapes of one cell of an open layout into
// segmentation shapes, one shape set per layer, as the first step of the conversion to EDF. The
// sets are tables "Orig_Layer_<id>" of one database, db/Geom<cell>.db, <cell> the converted
// cell's name as BoundedDatabaseName makes it (letters, digits and "_" kept, other bytes "_XX";
// a name too long for a file is cut and ends in a hash of the whole). A database that cannot be
// opened or saved fails the task, its Summary naming the file, the cell and the error. Cell references and arrays
// are expanded: each element is a placed copy of the referenced cell.
//
// Units: entity coordinates are nanometres; the shape sets get picometres (x 1000, truncated),
// radii x 1000, angles in radians with a negative angle turned once by 2 pi, and the dose as
// Dose x 100 x the dose of the nearest enclosing reference (1 at the top), rounded to the
// nearest integer; a dose outside 0 to 65535 is refused for that entity.
//
// A line, a polyline or a rectangle's outline of width above 0 becomes the area it covers:
// polygons outlined by BuildPathOutline (geomseg/PathOutline.h) from its width, its LineType (the
// GDSII path type: 0 flush, 1 round, 2 half-width and 4 own extensions) and its extensions,
// with the line's extra text. A line of width 0 stays a line (AddPolygonLine). A wide line that
// covers no area (one point with flush ends) adds nothing and is counted (CoverNothing); one that
// cannot be outlined (beyond the coordinate range) is refused like a failed add. The first cell
// and layer with such a shape are named in the task's log line and its Summary.
//
// A task works on copies of the cells taken under the data manager's lock and holds the data
// manager by shared ownership, so the document may be edited or closed meanwhile. A task that
// dropped a shape (a failed add, a refused dose, a reference that could not be expanded) logs
// its counts and reports false; polygon regions under 3 points are only counted and logged.
//
// A task counts the shapes its walk places (CountPlacedShapes, through references and arrays)
// before it stores any, and refuses a layout whose sets cannot fit (EstimateStoreRoom): it then
// writes nothing, keeps the last task's sets and fails, its Summary naming the folder and both
// figures ("磁盘空间不足（临时文件夹 <folder>）：单元 TOP 展开后有 N 个图形，至少需要 X GB，可用 Y GB").
// Progress goes by the placed shapes stored ("图形正在入库..." when more than 100 are placed), and
// CancelTask stops a task at its next shape. A task that fails or is cancelled, wherever it
// stopped, empties and closes every set it made before it reports: their temporary files are gone
// when the listener is told. A layer database that cannot be saved names why (disk full, or
// SQLite's code and text).
//
// A task that runs out of memory (geomseg/db/MemoryReserve.h), wherever in its walk or in the
// sets' indexing and saving, stops, empties the sets it filled and reports false; its Summary
// says "内存不足". A task that failed while a write of its layer databases found SQLite's
// temporary folder full (ZRDBMemory::WritesShortOfRoom) says "磁盘空间不足（临时文件夹 <folder>）".
//
// From the converter's first use on, the process's layer databases and the conversion's field
// databases each keep 16 MB of pages in memory and the rest in temporary files
// (ZRDBMemory::SetPagesHeld): the document stays in memory beside them.
//
// Threads: tasks are posted from any thread and run in order on the worker; the listener is
// called once per task on the worker. Queue, listener and map each have their own mutex.

#include "entity/EntityDataMgr.h"
#include "entity/EntityStruct.h"
#include "files/PlacedShapes.h"
#include "files/QueueWorker.h"
#include "geomseg/PathTypes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ZRGeomSegShapes;

namespace Travine {

// The corners of one of the top cell's polygons as a task packs them (EntityData2GeomSegShapes.cpp).
struct PackedPath;
// The area a wide line covers, as rings to store, or why the line is refused.
struct LineOutline;

// The room storing a cell for conversion takes, per placed shape, in SQLite's temporary folder
// (the sets' database once it outgrows the pages it keeps in memory) and in db/ (the saved layer
// database, written whole beside the one it replaces), and per corner of a polygon beyond a
// rectangle's four. Measured (files_store_room_bench) on one-rectangle arrays of 10^5 to
// 4 x 10^6 shapes: 202 to 210 B a shape in each; 17 to 22 B a corner more for 8 to 64 corners
// (17 B for 20 and 64 corners, which are what weighs).
inline constexpr double kStoreTemporaryBytesPerShape = 215.0;
inline constexpr double kStoreDatabaseBytesPerShape = 220.0;
inline constexpr double kStoreBytesPerExtraCorner = 18.0;

// What storing a cell for conversion needs in the folders it writes and what they have free.
struct StoreRoomEstimate {
    double TemporaryBytes = 0.0;  // 0 when the sets stay wholly in memory (pagesHeld 0)
    double DatabaseBytes = 0.0;
    double TemporaryFree = 0.0;   // platform::FreeDiskBytes of each folder
    double DatabaseFree = 0.0;
    bool SameDisk = false;        // both folders on one file system: the needs add up
    // Why the cell cannot be stored ("磁盘空间不足（临时文件夹 <folder>）：单元 TOP 展开后有 N 个图形，
    // 至少需要 X GB，可用 Y GB", the database folder "图形数据库文件夹 <folder>"), empty when it fits.
    std::string Refusal;
};

// The estimate for the shapes cellName places, stored with pagesHeld bytes of pages per database
// in memory (ZRDBMemory::PagesHeld; 0: all in memory), against the free room of each folder.
StoreRoomEstimate EstimateStoreRoom(const std::string& cellName, const PlacedShapeCount& placed,
                                    size_t pagesHeld, const std::string& temporaryFolder,
                                    const std::string& databaseFolder);

// Layer id to the layer's shape set; the sets are shared with the EDF temp-info cache.
using GeomSegShapesMap = std::map<uint32_t, std::shared_ptr<ZRGeomSegShapes>>;

// Finds an open document's entity data by its EntityOperationObjectID; null when none is open.
using EntityDataResolver = std::function<std::shared_ptr<CEntityDataMgr>(uint32_t entityOperationObjectId)>;

// Receives the result of each task (true: every shape was stored).
using GeomSegResultListener = std::function<void(bool success)>;

// What one task did, for its log line and for callers that want to know.
struct GeomSegTaskCounts {
    uint64_t Added = 0;          // shapes stored
    uint64_t FailedAdds = 0;     // adds the shape set refused, and values that cannot be stored
    uint64_t RefusedDoses = 0;   // entities whose dose falls outside 0 to 65535
    uint64_t CutReferences = 0;  // references not expanded (cycle, missing cell)
    uint64_t ShortPolygons = 0;  // polygon regions under 3 points, skipped
    uint64_t CoverNothing = 0;   // wide lines that cover no area, skipped
    bool OutOfMemory = false;    // the task ran out of memory (it failed; the sets are emptied)
    bool Cancelled = false;      // the operator cancelled the task (CancelTask)
    // The temporary folder a database write of the failed task found full (empty: none did).
    std::string FullTemporaryFolder;
    // Why the task stored nothing: its shapes, counted first, cannot fit the temporary folder.
    std::string Refusal;
    // The layer database that could not be opened or saved: its file, the cell and the error.
    std::string DatabaseFailure;
    // The first shape dropped, skipped or refused: its cell and layer (empty, -1 when none).
    std::string ProblemCell;
    int32_t ProblemLayer = -1;
    uint64_t Dropped() const { return FailedAdds + RefusedDoses + CutReferences; }
    void NoteProblem(const std::string& cell, int32_t layer);
    // For the operator: what was dropped or skipped and where (UTF-8), empty when nothing was.
    std::string Summary() const;

private:
    bool m_noted = false;
};

// Held by an entity-to-shape task and by an EDF conversion task for their whole run: a task
// that refills the shape sets must never run while a conversion reads them.
std::mutex& GeomSegShapesGate();

class CEntityData2GeomSegShapes {
public:
    // The process-wide converter, created and started on first use.
    static CEntityData2GeomSegShapes* GetInstance();

    // Starts the worker when it is not running (after UnInit); true when it runs.
    bool Start();
    // Stops the worker after the task it is carrying out, joins it and drops the queued tasks.
    void UnInit();
    bool IsRunning() const;

    // Queues the cell of the document and wakes the worker.
    void PostTask(uint32_t entityOperationObjectId, uint32_t cellHandle);
    void SetListener(GeomSegResultListener listener);
    void SetEntityDataResolver(EntityDataResolver resolver);
    // Installs the resolver only when none is set; true when it did.
    bool SetEntityDataResolverIfNone(EntityDataResolver resolver);
    // Makes a task in progress stop at its next entity (it then fails); returns the former state.
    bool TakeFinished();
    // The operator's cancel: the running task stops at its next shape, drops what it stored and
    // reports false, its Summary "已取消"; nothing when no task runs. Any thread.
    void CancelTask();
    // A copy of the map (the references, not the sets); safe during a task.
    GeomSegShapesMap GetGeomSegShapesMap() const;
    GeomSegTaskCounts GetLastTaskCounts() const;

    // {"LineWidth":w,"LineEndType":e,"LineJointType":j,"LineType":t}: LineType 2 gives 2 and 0,
    // others 0 and 2; LineType 4 adds "BgnExtn" and "EndExtn". Lengths in nanometres.
    static std::string LineParamToJson(int32_t lineType, double lineWidth, double beginExtension = 0.0,
                                       double endExtension = 0.0);

    CEntityData2GeomSegShapes(const CEntityData2GeomSegShapes&) = delete;
    CEntityData2GeomSegShapes& operator=(const CEntityData2GeomSegShapes&) = delete;

private:
    CEntityData2GeomSegShapes() = default;
    ~CEntityData2GeomSegShapes() = default;

    struct TaskContext;

    void TaskFunc();
    bool RunTask(uint32_t entityOperationObjectId, uint32_t cellHandle, GeomSegTaskCounts& counts);
    void Report(bool success);
    struct WalkLevel;
    // Walks the top cell and, through references, every cell placed under it, adding the shapes.
    bool CellTransEDFLayerTempInfo(TaskContext& ctx, const STRUCT_CELL& top);
    // Starts the walk of the reference's first element; false when it has none to walk (no cell,
    // a cycle: both counted as cut; no columns or rows).
    bool InstanceTransEDFLayerTempInfo(TaskContext& ctx, const STRUCT_INSTANCE& instance);
    void PlaceElement(WalkLevel& level);
    // After an element of the innermost reference: its next element, or back to its holder.
    void NextElement(TaskContext& ctx);
    // Releases the top cell copy's entities before walked: they are stored.
    static void ReleaseWalkedTopEntities(TaskContext& ctx, size_t walked);
    // Counts a shape walked for the progress, told at most once per whole percent.
    static void ShapeDone(TaskContext& ctx, const STRUCT_ENTITY& entity);
    void AddEntity(TaskContext& ctx, const std::string& cellName, const STRUCT_ENTITY& entity, double dose);
    // A line's width (nm, its magnitude counts), type, extensions (nm) and whether it is closed.
    struct LineShape {
        double Width = 0.0;
        int32_t Type = 0;
        double BeginExtension = 0.0;
        double EndExtension = 0.0;
        bool Closed = false;
    };
    // The line (width 0) or the area it covers (its outline made already when given); a row id,
    // -2 (refused, logged) or kCoversNothing.
    int64_t AddLine(TaskContext& ctx, ZRGeomSegShapes& shapes, const std::string& cellName, const STRUCT_ENTITY& entity,
                    const ZRPath64& path, const LineShape& line, double dose, const LineOutline* made = nullptr);
    // Takes every shape set out of the map and empties it (the EDF cache may still hold it);
    // they are closed too if the task that follows fails (ReleaseFailedSets).
    void DropShapeSets();
    // After a task that failed once it began storing: closes its sets and those it emptied when
    // it began, so that no temporary file of theirs stays open.
    void ReleaseFailedSets();
    std::shared_ptr<ZRGeomSegShapes> GetLayerShapes(const std::string& cellName, uint32_t layerId);

    mutable std::mutex m_mapMutex;
    GeomSegShapesMap m_shapesMap;
    // Under m_mapMutex: the running task's database name and cell, and the first failure to open
    // one of its sets (GeomSegTaskCounts::DatabaseFailure).
    std::string m_strDatabase;
    std::string m_strTopCell;
    std::string m_strDatabaseFailure;
    std::atomic<bool> m_bAddEnable{false};
    std::atomic<bool> m_bCancelled{false};  // CancelTask reached the running task
    // On the worker: the running task has begun storing, and the sets the last task left.
    bool m_bStoring = false;
    std::vector<std::shared_ptr<ZRGeomSegShapes>> m_formerSets;

    CQueueWorker m_worker;

    mutable std::mutex m_queueMutex;
    std::deque<std::pair<uint32_t, uint32_t>> m_tasks;

    mutable std::mutex m_listenerMutex;  // delivery and replacement of the listener
    GeomSegResultListener m_listener;
    mutable std::mutex m_resolverMutex;
    EntityDataResolver m_resolver;
    mutable std::mutex m_countsMutex;
    GeomSegTaskCounts m_lastCounts;
};

}  // namespace Travine
