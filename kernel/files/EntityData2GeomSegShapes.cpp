#include "files/EntityData2GeomSegShapes.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"
#include "files/ConversionUtils.h"
#include "files/EDFConversionHost.h"
#include "files/PlacedShapes.h"
#include "memavail/AvailableMemory.h"
#include "geomseg/PathOutline.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/MemoryReserve.h"
#include "geomseg/db/ProcessHeap.h"
#include "geomseg/db/ZRDBMemory.h"
#include "geomseg/db/ZRDBStepSql.h"
#include "geomseg/db/ZRDBUtils.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <optional>

namespace Travine {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr const char* kCurMsg = "\xE5\xBD\x93\xE5\x89\x8D\xE8\xBF\x9B\xE5\xBA\xA6";  // 当前进度

using CellSnapshot = std::map<uint32_t, std::shared_ptr<const STRUCT_CELL>>;

// A cell with copies of its entities only (no history texts).
std::unique_ptr<STRUCT_CELL> CopyCellContent(const STRUCT_CELL& cell)
{
    auto copy = std::make_unique<STRUCT_CELL>();
    copy->Handle = cell.Handle;
    copy->CellName = cell.CellName;
    copy->LayerID = cell.LayerID;
    copy->EntityList.reserve(cell.EntityList.size());
    for (const auto& entity : cell.EntityList)
        if (auto clone = CloneEntity(entity.get()))
            copy->EntityList.push_back(std::move(clone));
    return copy;
}

// Nanometres to picometres, rounded to nearest (5 um may reach here as 4999.9999999 nm); false
// when the value does not fit a signed 64-bit word.
bool ToPm(double nm, int64_t& out)
{
    const double pm = std::round(nm * 1000.0);
    if (!std::isfinite(pm) || std::fabs(pm) >= 9.2e18)
        return false;
    out = static_cast<int64_t>(pm);
    return true;
}

bool ToPmPoint(const STRUCT_POINT2D& p, ZRPoint64& out)
{
    return ToPm(p.X, out.x) && ToPm(p.Y, out.y);
}

bool ToPmPath(const std::vector<STRUCT_POINT2D>& points, ZRPath64& out)
{
    out.clear();
    out.reserve(points.size() + 1);
    for (const auto& p : points) {
        ZRPoint64 q;
        if (!ToPmPoint(p, q))
            return false;
        out.push_back(q);
    }
    return true;
}

// The corners as x, y pairs of whole nanometres; false (out emptied) when one is not a whole
// number of nanometres within 32 bits.
bool ToNmPairs(const std::vector<STRUCT_POINT2D>& points, std::vector<int32_t>& out)
{
    out.clear();
    out.reserve(2 * points.size());
    for (const auto& p : points) {
        for (const double v : {p.X, p.Y}) {
            if (!(std::fabs(v) <= 2147483647.0) || std::trunc(v) != v) {
                std::vector<int32_t>().swap(out);
                return false;
            }
            out.push_back(static_cast<int32_t>(v));
        }
    }
    return true;
}

// Round ends of wide lines follow their arcs to within 1 nm, as curve outlines do.
constexpr double kOutlineTolerancePm = 1000.0;

}  // namespace

// The area a wide line covers, in picometres (BuildPathOutline): ok false when the line is
// refused, why saying why; no ring when it covers nothing.
struct LineOutline {
    bool ok = false;
    std::string why;
    ZRPaths64 rings;
};

namespace {

// The outline of the line through path (picometres) of that width, type and extensions (nm).
LineOutline OutlineOf(const ZRPath64& path, double width, int32_t type, double beginExtension, double endExtension,
                      bool closed)
{
    LineOutline outline;
    ZRPathStyle style;
    style.pathType = type;
    style.closed = closed;
    style.arcTolerance = kOutlineTolerancePm;
    outline.why = "width or extensions out of range";
    outline.ok = ToPm(std::fabs(width), style.width) && ToPm(beginExtension, style.beginExtension) &&
                 ToPm(endExtension, style.endExtension) && BuildPathOutline(path, style, outline.rings, &outline.why);
    if (outline.ok)
        outline.why.clear();
    return outline;
}

}  // namespace

// The corners of a polygon or polyline of the top cell, packed when the task takes its copy:
// 16 bytes a corner instead of a whole point entity (88), which for a flat layout of 10^6
// rectangles kept 0.45 GB beside the document for the whole step.
struct PackedPath {
    ZRPath64 pm;          // the corners in picometres, with room for the closing one
    // Or, for a polygon region whose corners are all whole nanometres that fit 32 bits (every
    // corner read from a GDSII file), the corners as x, y pairs of nanometres: half of pm's
    // 16 bytes a corner, which for 3 x 10^5 mixed shapes made the copy the step's peak.
    std::vector<int32_t> nm;
    size_t points = 0;    // the entity's number of corners
    bool inRange = false; // every corner fits (ToPmPath)
    // A wide polyline's outline, made when the copy is taken (pm is then released): the
    // outlines of a layer's paths are made on several threads before its shapes are stored on one.
    std::optional<LineOutline> outline;
};

namespace {


// Entities of the top cell packed per job of the threads that pack them, and the stack each of
// those threads is started with: packing needs little, and threads of the default stack (8 MiB of
// address space each) had the shape step need more room than a conversion's first jobs.
constexpr size_t kPackJob = 512;
constexpr size_t kPackStack = size_t(512) << 10;

// The top cell's copy: its polygon regions and polylines as entities without corners, whose
// corners go into packed at their place in the copy's list; the other entities copied whole.
// The corners, and the outlines of wide polylines, are made on several threads once the copy
// is taken: the shapes are stored in the order of the copy as before, on the walk's thread.
std::unique_ptr<STRUCT_CELL> PackTopCell(const STRUCT_CELL& cell, std::vector<PackedPath>& packed)
{
    auto copy = std::make_unique<STRUCT_CELL>();
    copy->Handle = cell.Handle;
    copy->CellName = cell.CellName;
    copy->LayerID = cell.LayerID;
    copy->EntityList.reserve(cell.EntityList.size());
    packed.clear();
    packed.reserve(cell.EntityList.size());
    std::vector<const STRUCT_ENTITY*> sources;  // by place in packed: the entity with corners, or null
    sources.reserve(cell.EntityList.size());
    for (const auto& entity : cell.EntityList) {
        if (!entity)
            continue;
        std::unique_ptr<STRUCT_ENTITY> clone;
        const STRUCT_ENTITY* source = nullptr;
        if (entity->EntityType == ENTITY_POLYGON_REGION) {
            const auto& e = static_cast<const STRUCT_POLYGON_REGION&>(*entity);
            auto shell = std::make_unique<STRUCT_POLYGON_REGION>();
            static_cast<STRUCT_ENTITY&>(*shell) = e;
            source = &e;
            clone = std::move(shell);
        } else if (entity->EntityType == ENTITY_POLYGON_LINE) {
            const auto& e = static_cast<const STRUCT_POLYGON_LINE&>(*entity);
            // Every member but the corners.
            auto shell = std::make_unique<STRUCT_POLYGON_LINE>();
            static_cast<STRUCT_ENTITY&>(*shell) = e;
            shell->LineWidth = e.LineWidth;
            shell->LineType = e.LineType;
            shell->IsAbsoluteWidth = e.IsAbsoluteWidth;
            shell->BeginExtension = e.BeginExtension;
            shell->EndExtension = e.EndExtension;
            source = &e;
            clone = std::move(shell);
        } else {
            clone = CloneEntity(entity.get());
        }
        if (!clone)
            continue;
        copy->EntityList.push_back(std::move(clone));
        packed.emplace_back();
        sources.push_back(source);
    }
    const size_t jobs = (sources.size() + kPackJob - 1) / kPackJob;
    ZRDBStepSql::ParallelFor(jobs, ZRGeomSegSettings::AvailableProcessors(), [&](size_t job) {
        const size_t end = std::min(sources.size(), (job + 1) * kPackJob);
        for (size_t k = job * kPackJob; k < end; ++k) {
            const STRUCT_ENTITY* source = sources[k];
            if (!source)
                continue;
            PackedPath& path = packed[k];
            if (source->EntityType == ENTITY_POLYGON_REGION) {
                const auto& e = static_cast<const STRUCT_POLYGON_REGION&>(*source);
                path.points = e.PointArray.size();
                path.inRange = ToNmPairs(e.PointArray, path.nm) || ToPmPath(e.PointArray, path.pm);
                continue;
            }
            const auto& e = static_cast<const STRUCT_POLYGON_LINE&>(*source);
            path.points = e.PointArray.size();
            path.inRange = ToPmPath(e.PointArray, path.pm);
            if (path.inRange && std::fabs(e.LineWidth) > 0.0) {
                path.outline = OutlineOf(path.pm, e.LineWidth, e.LineType, e.BeginExtension, e.EndExtension, false);
                ZRPath64().swap(path.pm);
            }
        }
    }, kPackStack);
    return copy;
}

// Free heap memory the shape step keeps while it releases its copy of the cell.
constexpr size_t kHeapFreeKept = size_t(32) << 20;
// Bytes of pages each layer and field database keeps in memory (ZRDBMemory::SetPagesHeld).
constexpr size_t kDatabasePagesHeld = size_t(16) << 20;

std::string ShapeCountText(uint64_t shapes)
{
    return shapes == UINT64_MAX ? "超过 " + std::to_string(shapes) : std::to_string(shapes);
}

// Why a layer database could not be saved, for the operator: a full disk, or SQLite's code and
// text (the system's error text when SQLite had none).
std::string SaveFailureText(const ZRDBMemory::SaveFailure& why)
{
    if (why.NoRoom())
        return "\xE7\xA3\x81\xE7\x9B\x98\xE7\xA9\xBA\xE9\x97\xB4\xE4\xB8\x8D\xE8\xB6\xB3";  // 磁盘空间不足
    if (why.sqliteCode != 0)
        return "SQLite 错误 " + std::to_string(why.sqliteCode) + "（" + why.text + "）";
    return "系统错误 " + std::to_string(why.systemError) + "（" + why.text + "）";
}

// AddEntity's result for a shape that covers no area and adds nothing.
constexpr int64_t kCoversNothing = -3;
double PositiveAngle(double angle)
{
    return angle < 0.0 ? angle + kTwoPi : angle;
}

}  // namespace

namespace {

// The file system of the folder, or of the nearest folder above it that exists (db/ is made by
// the first save); 0 when none can be read.
dev_t DeviceOf(std::filesystem::path folder)
{
    for (;;) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0)
            return st.st_dev;
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            return 0;
        folder = folder.parent_path();
    }
}

std::string RoomText(const std::string& where, const std::string& cellName, uint64_t shapes, double need, double free)
{
    return "磁盘空间不足（" + where + "）：单元 " + cellName + " 展开后有 " + ShapeCountText(shapes) + " 个图形，至少需要 " +
           platform::GigabytesText(need) + " GB，可用 " + platform::GigabytesText(free) + " GB";
}

}  // namespace

StoreRoomEstimate EstimateStoreRoom(const std::string& cellName, const PlacedShapeCount& placed, size_t pagesHeld,
                                    const std::string& temporaryFolder, const std::string& databaseFolder)
{
    StoreRoomEstimate room;
    const double shapes = static_cast<double>(placed.Shapes);
    const double corners = static_cast<double>(placed.ExtraCorners) * kStoreBytesPerExtraCorner;
    // SQLite's temporary file of a database held in part in memory ends up with nearly every
    // page of it (measured: as large as the saved file), not only those past the bound.
    if (pagesHeld > 0)
        room.TemporaryBytes = shapes * kStoreTemporaryBytesPerShape + corners;
    room.DatabaseBytes = shapes * kStoreDatabaseBytesPerShape + corners;
    room.TemporaryFree = platform::FreeDiskBytes(temporaryFolder);
    room.DatabaseFree = platform::FreeDiskBytes(databaseFolder);
    const dev_t temporaryDevice = DeviceOf(temporaryFolder);
    room.SameDisk = temporaryDevice != 0 && temporaryDevice == DeviceOf(databaseFolder);
    const std::string temporary = "临时文件夹 " + temporaryFolder;
    const std::string database = "图形数据库文件夹 " + databaseFolder;
    if (room.TemporaryBytes > room.TemporaryFree)
        room.Refusal = RoomText(temporary, cellName, placed.Shapes, room.TemporaryBytes, room.TemporaryFree);
    else if (room.DatabaseBytes > room.DatabaseFree)
        room.Refusal = RoomText(database, cellName, placed.Shapes, room.DatabaseBytes, room.DatabaseFree);
    else if (room.SameDisk && room.TemporaryBytes + room.DatabaseBytes > room.DatabaseFree)
        room.Refusal = RoomText(temporary + " 与" + database + "，同一磁盘", cellName, placed.Shapes,
                                room.TemporaryBytes + room.DatabaseBytes, room.DatabaseFree);
    return room;
}

void GeomSegTaskCounts::NoteProblem(const std::string& cell, int32_t layer)
{
    if (m_noted)
        return;
    m_noted = true;
    ProblemCell = cell;
    ProblemLayer = layer;
}

std::string GeomSegTaskCounts::Summary() const
{
    if (!Refusal.empty())
        return Refusal;
    if (Cancelled)
        return "已取消";
    if (OutOfMemory)
        return kOutOfMemoryReason;
    // A database the full folder kept from opening or saving fails for that.
    if (!FullTemporaryFolder.empty())
        return TemporaryFolderFullReason(FullTemporaryFolder);
    if (!DatabaseFailure.empty())
        return DatabaseFailure;
    std::string text;
    if (Dropped() > 0)
        text = std::to_string(Dropped()) + "个图形无法转换";
    if (ShortPolygons + CoverNothing > 0)
        text += (text.empty() ? "" : "，") + std::to_string(ShortPolygons + CoverNothing) + "个图形无面积已跳过";
    if (text.empty())
        return text;
    text += "（单元 " + ProblemCell;
    if (ProblemLayer >= 0)
        text += "，图层 " + std::to_string(ProblemLayer);
    return text + "）";
}

std::mutex& GeomSegShapesGate()
{
    static std::mutex gate;
    return gate;
}

// One level of the walk: the top cell, or one element of a reference being expanded, walked on
// a copy of the referenced cell placed for that element.
struct CEntityData2GeomSegShapes::WalkLevel {
    const STRUCT_INSTANCE* instance = nullptr;  // null for the top cell
    const STRUCT_CELL* referenced = nullptr;
    int32_t column = 0;
    int32_t row = 0;
    std::unique_ptr<STRUCT_CELL> placed;
    const STRUCT_CELL* cell = nullptr;  // placed, or the top cell
    size_t next = 0;                    // the next entity of cell
};

struct CEntityData2GeomSegShapes::TaskContext {
    CellSnapshot cells;
    std::unordered_map<uint32_t, uint32_t> onPath;  // cells being expanded, with their counts
    std::vector<WalkLevel> levels;                  // the walk, outermost first
    GeomSegTaskCounts counts;
    bool refusedDoseLogged = false;
    std::vector<PackedPath> packedTop;   // the top cell's corners, by place in its copy
    const PackedPath* packed = nullptr;  // the entity being added, when it is one of them
    // The top cell's copy (also in cells) and how many of its first entities are released.
    // Nothing walks the top cell but its own level (a reference to it closes a cycle), so an
    // entity whose shapes are stored is not needed again: released as the walk goes on, the
    // copy shrinks while the shape sets grow, instead of staying whole to the end of the step.
    STRUCT_CELL* topCopy = nullptr;
    size_t released = 0;
    size_t releasedSinceTrim = 0;
    // Progress: the shapes the walk places (CountPlacedShapes), those walked, the last percent told.
    uint64_t placedTotal = 0;
    uint64_t placedDone = 0;
    uint64_t lastPercent = 0;
    // Writes short of room before the walk: one more, and the walk stops (every later add would
    // fail the same way).
    uint64_t shortOfRoomBefore = 0;
};

CEntityData2GeomSegShapes* CEntityData2GeomSegShapes::GetInstance()
{
    static CEntityData2GeomSegShapes* instance = [] {
        // The layer databases this converter fills and the field databases the conversion cuts
        // on keep a few pages in memory and the rest in temporary files: the document stays in
        // memory beside them, and a conversion of 3 x 10^5 mixed shapes peaked at 2.4 GB, its
        // layer database 309 MB of it and each job's field database 80 MB.
        ZRDBMemory::SetPagesHeld(kDatabasePagesHeld);
        auto* created = new CEntityData2GeomSegShapes();
        created->Start();
        return created;
    }();
    return instance;
}

bool CEntityData2GeomSegShapes::Start()
{
    return m_worker.Start("CEntityData2GeomSegShapes::Start", [this] { TaskFunc(); });
}

void CEntityData2GeomSegShapes::UnInit()
{
    m_worker.Stop();
    std::lock_guard<std::mutex> queueLock(m_queueMutex);
    m_tasks.clear();
}

bool CEntityData2GeomSegShapes::IsRunning() const
{
    return m_worker.IsRunning();
}

void CEntityData2GeomSegShapes::PostTask(uint32_t entityOperationObjectId, uint32_t cellHandle)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_tasks.emplace_back(entityOperationObjectId, cellHandle);
    }
    m_worker.Wake();
}

void CEntityData2GeomSegShapes::SetListener(GeomSegResultListener listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void CEntityData2GeomSegShapes::SetEntityDataResolver(EntityDataResolver resolver)
{
    std::lock_guard<std::mutex> lock(m_resolverMutex);
    m_resolver = std::move(resolver);
}

bool CEntityData2GeomSegShapes::SetEntityDataResolverIfNone(EntityDataResolver resolver)
{
    std::lock_guard<std::mutex> lock(m_resolverMutex);
    if (m_resolver)
        return false;
    m_resolver = std::move(resolver);
    return true;
}

bool CEntityData2GeomSegShapes::TakeFinished()
{
    return m_bAddEnable.exchange(false);
}

void CEntityData2GeomSegShapes::CancelTask()
{
    // Only a running task takes the cancel; the next task starts without it.
    if (!m_bAddEnable.load())
        return;
    m_bCancelled = true;
    m_bAddEnable = false;
}

GeomSegShapesMap CEntityData2GeomSegShapes::GetGeomSegShapesMap() const
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    return m_shapesMap;
}

GeomSegTaskCounts CEntityData2GeomSegShapes::GetLastTaskCounts() const
{
    std::lock_guard<std::mutex> lock(m_countsMutex);
    return m_lastCounts;
}

std::string CEntityData2GeomSegShapes::LineParamToJson(int32_t lineType, double lineWidth, double beginExtension,
                                                       double endExtension)
{
    auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("LineWidth");
    w.Double(finite(lineWidth));
    w.Key("LineEndType");
    w.Int(lineType == 2 ? 2 : 0);
    w.Key("LineJointType");
    w.Int(lineType == 2 ? 0 : 2);
    w.Key("LineType");
    w.Int(lineType);
    if (lineType == 4) {
        w.Key("BgnExtn");
        w.Double(finite(beginExtension));
        w.Key("EndExtn");
        w.Double(finite(endExtension));
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void CEntityData2GeomSegShapes::TaskFunc()
{
    CKernelLog::GetInstance()->Write(LOG_INFO, "CEntityData2GeomSegShapes::TaskFunc Start!");
    while (!m_worker.IsStopRequested()) {
        m_worker.WaitForWake();
        // Every task posted so far runs before the next wait: one wake may stand for many posts.
        while (!m_worker.IsStopRequested()) {
            std::pair<uint32_t, uint32_t> task;
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                if (m_tasks.empty())
                    break;
                task = m_tasks.front();
                m_tasks.pop_front();
            }
            GeomSegTaskCounts counts;
            std::optional<MemoryReserve::Task> running(std::in_place);
            MemoryReserve::Arm();
            bool ok = false;
            const uint64_t shortOfRoomBefore = ZRDBMemory::WritesShortOfRoom();
            try {
                ok = RunTask(task.first, task.second, counts);
            } catch (const std::exception& e) {
                if (!MemoryReserve::IsOutOfMemory(e))
                    throw;
                counts.OutOfMemory = true;
            }
            if (counts.OutOfMemory || MemoryReserve::Short()) {
                CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityData2GeomSegShapes::TaskFunc Out Of Memory! CellHandle:%u",
                                                 task.second);
                counts.OutOfMemory = true;
                ok = false;
                MemoryReserve::GiveAllBack();
                DropShapeSets();
            } else if (!ok && ZRDBMemory::WritesShortOfRoom() > shortOfRoomBefore) {
                counts.FullTemporaryFolder = ZRDBMemory::TemporaryFolder();
                CKernelLog::GetInstance()->Write(LOG_ERROR,
                                                 "CEntityData2GeomSegShapes::TaskFunc Temporary Folder Full! CellHandle:%u, "
                                                 "Folder:%s",
                                                 task.second, counts.FullTemporaryFolder.c_str());
            }
            // What a failed or cancelled store took goes back before it is told.
            if (m_bStoring && !ok)
                ReleaseFailedSets();
            else if (m_bStoring)
                m_formerSets.clear();
            m_bStoring = false;
            MemoryReserve::Arm();
            running.reset();
            {
                std::lock_guard<std::mutex> lock(m_countsMutex);
                m_lastCounts = counts;
            }
            Report(ok);
        }
    }
}

void CEntityData2GeomSegShapes::Report(bool success)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    if (m_listener)
        m_listener(success);
}

bool CEntityData2GeomSegShapes::RunTask(uint32_t objectId, uint32_t cellHandle, GeomSegTaskCounts& counts)
{
    CKernelLog* log = CKernelLog::GetInstance();
    EntityDataResolver resolver;
    {
        std::lock_guard<std::mutex> lock(m_resolverMutex);
        resolver = m_resolver;
    }
    std::shared_ptr<CEntityDataMgr> dataMgr = resolver ? resolver(objectId) : nullptr;
    if (!dataMgr) {
        log->Write(LOG_ERROR, "CEntityOperationMgr::doSave pEntityOperation == nullptr! EntityOperationObjectID:%u",
                   objectId);
        return false;
    }

    std::lock_guard<std::mutex> gate(GeomSegShapesGate());
    m_bCancelled = false;
    TaskContext ctx;
    CellPlacementMap placements;
    dataMgr->ForEachCell([&ctx, &placements, cellHandle](const STRUCT_CELL& cell) {
        placements[cell.Handle] = SummariseCell(cell);
        if (cell.Handle != cellHandle) {
            ctx.cells[cell.Handle] = std::shared_ptr<const STRUCT_CELL>(CopyCellContent(cell));
            return;
        }
        std::shared_ptr<STRUCT_CELL> top = PackTopCell(cell, ctx.packedTop);
        ctx.topCopy = top.get();
        ctx.cells[cell.Handle] = std::move(top);
    });
    auto top = ctx.cells.find(cellHandle);
    if (cellHandle == 0 || top == ctx.cells.end()) {
        log->Write(LOG_ERROR, "CEntityOperationMgr::doSave Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    const STRUCT_CELL& cell = *top->second;
    if (cell.EntityList.empty()) {
        log->Write(LOG_ERROR, "CEntityOperationMgr::doSave EntityList Is Empty! CellHandle:%u", cellHandle);
        return false;
    }
    // Counted before anything is stored: the sets of the last step stay while a layout that
    // cannot fit is refused, instead of filling the disk for hours before it fails.
    const PlacedShapeCount count = CountPlacedShapes(placements, cellHandle);
    const std::string folder = ZRDBMemory::TemporaryFolder();
    const std::string databaseFolder = std::filesystem::path(MakeProgramPath("db", "x")).parent_path().string();
    const StoreRoomEstimate room =
        EstimateStoreRoom(cell.CellName, count, ZRDBMemory::PagesHeld(), folder, databaseFolder);
    if (!room.Refusal.empty()) {
        log->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Too Many Shapes! CellHandle:",
                        cellHandle, ", Shapes:", count.Shapes, ", TemporaryBytes:", room.TemporaryBytes,
                        ", TemporaryFree:", room.TemporaryFree, ", Folder:", folder, ", DatabaseBytes:",
                        room.DatabaseBytes, ", DatabaseFree:", room.DatabaseFree, ", DatabaseFolder:", databaseFolder);
        counts.Refusal = room.Refusal;
        return false;
    }

    DropShapeSets();
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        m_strDatabase = BoundedDatabaseName("Geom" + cell.CellName);
        m_strTopCell = cell.CellName;
        m_strDatabaseFailure.clear();
    }
    m_bStoring = true;
    ctx.placedTotal = count.Shapes;
    ctx.shortOfRoomBefore = ZRDBMemory::WritesShortOfRoom();
    m_bAddEnable = true;

    if (count.Shapes > 100) {
        EDFHostExportMsg("\xE5\x9B\xBE\xE5\xBD\xA2\xE6\xAD\xA3\xE5\x9C\xA8\xE5\x85\xA5\xE5\xBA\x93...",  // 图形正在入库...
                         "\xE6\x95\xB4\xE4\xBD\x93\xE8\xBF\x9B\xE5\xBA\xA6", "ALL", true, 0, -1, 0);   // 整体进度
        EDFHostExportMsg("", kCurMsg, "CUR", false, 0, 0, static_cast<int32_t>(std::min<uint64_t>(count.Shapes, INT32_MAX)));
    }

    const uint32_t topHandle = cell.Handle;
    ++ctx.onPath[topHandle];
    const bool converted = CellTransEDFLayerTempInfo(ctx, cell);
    counts = ctx.counts;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        counts.DatabaseFailure = m_strDatabaseFailure;
    }
    // The copies are done with: what they held goes back to the system before the sets are
    // indexed and saved, the step's largest moment.
    ctx.levels.clear();
    ctx.cells.clear();
    ctx.topCopy = nullptr;
    std::vector<PackedPath>().swap(ctx.packedTop);
    ProcessHeap::TrimFree(kHeapFreeKept);
    // A walk that failed or was cancelled is not indexed: its sets are dropped (TaskFunc).
    if (!converted || m_bCancelled) {
        counts.Cancelled = m_bCancelled;
        log->Write(LOG_ERROR,
                   m_bCancelled ? "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Cancelled! CellHandle:%u"
                                : "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo CellTransEDFLayerTempInfo Failed! "
                                  "CellHandle:%u",
                   topHandle);
        return false;
    }
    bool indexed = true;
    for (auto& [layerId, shapes] : GetGeomSegShapesMap()) {
        if (m_bCancelled)
            break;
        if (shapes->EndBulkAdd() != 0) {
            log->Write(LOG_ERROR, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Index Failed! LayerID:%u", layerId);
            indexed = false;
        }
    }

    bool saved = indexed;
    for (auto& [layerId, shapes] : GetGeomSegShapesMap()) {
        if (m_bCancelled || !saved)
            break;
        if (!shapes->ReloadMemoryDb()) {
            const ZRDBMemory::SaveFailure why = ZRDBMemory::LastSaveFailure();
            log->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Save Failed! File:db/",
                            shapes->GetName(), ".db, CellName:", cell.CellName, ", LayerID:", layerId,
                            ", SQLiteCode:", why.sqliteCode, ", Errno:", why.systemError, ", Error:", why.text);
            if (counts.DatabaseFailure.empty())
                counts.DatabaseFailure = "图形数据库 db/" + shapes->GetName() + ".db 保存失败（单元 " + cell.CellName +
                                         "，图层 " + std::to_string(layerId) + "）：" + SaveFailureText(why);
            saved = false;
        }
    }
    if (m_bCancelled) {
        counts.Cancelled = true;
        log->Write(LOG_ERROR, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Cancelled! CellHandle:%u", topHandle);
        return false;
    }
    // What indexing and saving took and freed is not kept for the conversion that follows.
    ProcessHeap::TrimFree(kHeapFreeKept);
    if (counts.ShortPolygons > 0 || counts.CoverNothing > 0)
        log->WriteItems(LOG_WARN, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Shapes Without Area Skipped! "
                                  "PolygonRegionsUnder3Points:", counts.ShortPolygons, ", WideLinesWithoutArea:",
                        counts.CoverNothing, ", CellHandle:", topHandle, ", FirstCellName:", counts.ProblemCell,
                        ", FirstLayerID:", counts.ProblemLayer);
    if (counts.Dropped() > 0) {
        log->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Shapes Dropped! CellHandle:",
                        topHandle, ", Added:", counts.Added, ", FailedAdds:", counts.FailedAdds,
                        ", RefusedDoses:", counts.RefusedDoses, ", CutReferences:", counts.CutReferences,
                        ", FirstCellName:", counts.ProblemCell, ", FirstLayerID:", counts.ProblemLayer);
        return false;
    }
    return saved;
}

void CEntityData2GeomSegShapes::DropShapeSets()
{
    // Out of memory too, the sets are emptied to the end.
    MemoryReserve::CleanUp cleaning;
    GeomSegShapesMap former;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        former.swap(m_shapesMap);
    }
    for (auto& [layerId, shapes] : former) {
        shapes->ResetTables();
        m_formerSets.push_back(shapes);
    }
}

void CEntityData2GeomSegShapes::ReleaseFailedSets()
{
    MemoryReserve::CleanUp cleaning;
    GeomSegShapesMap failed;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        failed.swap(m_shapesMap);
    }
    // The emptied sets of the last task may share a database with this task's (one cell stored
    // twice): while any of them is open, so is the temporary file the failed task filled.
    for (auto& [layerId, shapes] : failed)
        shapes->CloseDatabase();
    for (auto& shapes : m_formerSets)
        shapes->CloseDatabase();
    m_formerSets.clear();
    ProcessHeap::TrimFree(kHeapFreeKept);
}

bool CEntityData2GeomSegShapes::CellTransEDFLayerTempInfo(TaskContext& ctx, const STRUCT_CELL& top)
{
    // Without recursion: each element of a reference is walked on a level of its own, so a
    // hierarchy of any depth converts on the worker's stack.
    ctx.levels.clear();
    ctx.levels.emplace_back();
    ctx.levels.back().cell = &top;
    for (;;) {
        if (ctx.levels.size() == 1)
            ReleaseWalkedTopEntities(ctx, ctx.levels.back().next);
        WalkLevel& level = ctx.levels.back();
        const STRUCT_CELL& cell = *level.cell;
        const bool walked = level.next >= cell.EntityList.size();
        bool failed = false;
        if (!walked) {
            // Out of memory, of room or cancelled: the whole walk stops here, however deep.
            const char* stop = nullptr;
            if (MemoryReserve::Short()) {
                ctx.counts.OutOfMemory = true;
                stop = "Out Of Memory";
            } else if (ZRDBMemory::WritesShortOfRoom() > ctx.shortOfRoomBefore) {
                stop = "Out Of Room";
            } else if (!m_bAddEnable) {
                stop = "Add Disabled";
            }
            if (stop) {
                CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityData2GeomSegShapes::CellTransEDFLayerTempInfo %s! CellHandle:%u",
                                                 stop, top.Handle);
                return false;
            }
            if (!cell.EntityList[level.next]) {
                CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityData2GeomSegShapes::CellTransEDFLayerTempInfo pEntity Is Null");
                failed = true;
            }
        }
        if (walked || failed) {
            // The top cell's walk is the result; an element's only ends that element.
            if (ctx.levels.size() == 1)
                return !failed;
            NextElement(ctx);
            continue;
        }
        // The top cell's polygons and polylines carry their corners packed beside the copy.
        ctx.packed = ctx.levels.size() == 1 && level.next < ctx.packedTop.size() ? &ctx.packedTop[level.next] : nullptr;
        const STRUCT_ENTITY& entity = *cell.EntityList[level.next++];
        if (entity.EntityType == ENTITY_INSTANCE) {
            // Its elements are walked first; the cell holding it counts it once they are.
            if (InstanceTransEDFLayerTempInfo(ctx, static_cast<const STRUCT_INSTANCE&>(entity)))
                continue;
        } else {
            const bool inInstance = level.instance != nullptr;
            const double doseFactor = inInstance ? level.instance->Dose : 1.0;
            // One rounding of the real product: truncating first turned 1.15 into 114.
            const double dose = std::round(entity.Dose * 100.0 * (inInstance ? doseFactor : 1.0));
            if (!(dose >= 0.0 && dose <= 65535.0)) {
                ++ctx.counts.RefusedDoses;
                ctx.counts.NoteProblem(cell.CellName, entity.LayerID);
                if (!ctx.refusedDoseLogged) {
                    ctx.refusedDoseLogged = true;
                    CKernelLog::GetInstance()->WriteItems(
                        LOG_ERROR, "CEntityData2GeomSegShapes::CellTransEDFLayerTempInfo Dose Out Of Range! CellName:",
                        cell.CellName, ", Handle:", entity.Handle, ", Dose:", entity.Dose, ", Factor:", doseFactor);
                }
            } else {
                AddEntity(ctx, cell.CellName, entity, dose);
            }
        }
        if (entity.EntityType != ENTITY_INSTANCE)
            ShapeDone(ctx, entity);
    }
}

void CEntityData2GeomSegShapes::ReleaseWalkedTopEntities(TaskContext& ctx, size_t walked)
{
    if (!ctx.topCopy)
        return;
    walked = std::min(walked, ctx.topCopy->EntityList.size());
    for (; ctx.released < walked; ++ctx.released, ++ctx.releasedSinceTrim) {
        ctx.topCopy->EntityList[ctx.released].reset();
        if (ctx.released < ctx.packedTop.size()) {
            ZRPath64().swap(ctx.packedTop[ctx.released].pm);
            std::vector<int32_t>().swap(ctx.packedTop[ctx.released].nm);
            ctx.packedTop[ctx.released].outline.reset();
        }
    }
    // The allocator keeps what was released until asked: a layout of 10^6 rectangles released
    // some 120 MB over the walk.
    constexpr size_t kTrimEvery = size_t(1) << 16;
    if (ctx.releasedSinceTrim >= kTrimEvery) {
        ctx.releasedSinceTrim = 0;
        ProcessHeap::TrimFree(kHeapFreeKept);
    }
}

void CEntityData2GeomSegShapes::ShapeDone(TaskContext& ctx, const STRUCT_ENTITY& entity)
{
    if (entity.EntityType < ENTITY_POINT || entity.EntityType > ENTITY_TORUS_ARC)
        return;
    ++ctx.placedDone;
    // By the placed shapes CountPlacedShapes counted: one big array shows its progress as a cell
    // of many shapes does.
    if (ctx.placedTotal <= 100)
        return;
    const uint64_t percent =
        std::min<uint64_t>(100, static_cast<uint64_t>(static_cast<unsigned __int128>(ctx.placedDone) * 100 / ctx.placedTotal));
    if (percent <= ctx.lastPercent)
        return;
    ctx.lastPercent = percent;
    EDFHostExportMsg("", kCurMsg, "CUR", false, static_cast<int32_t>(percent),
                     static_cast<int32_t>(std::min<uint64_t>(ctx.placedDone, INT32_MAX)),
                     static_cast<int32_t>(std::min<uint64_t>(ctx.placedTotal, INT32_MAX)));
}

bool CEntityData2GeomSegShapes::InstanceTransEDFLayerTempInfo(TaskContext& ctx, const STRUCT_INSTANCE& instance)
{
    CKernelLog* log = CKernelLog::GetInstance();
    auto found = ctx.cells.find(instance.CellHandle);
    if (instance.CellHandle == 0 || found == ctx.cells.end()) {
        log->Write(LOG_ERROR, "CEntityData2GeomSegShapes::InstanceTransEDFLayerTempInfo Not Find Cell! CellHandle:%u",
                   instance.CellHandle);
        ++ctx.counts.CutReferences;
        ctx.counts.NoteProblem(ctx.levels.back().cell->CellName, -1);
        return false;
    }
    const STRUCT_CELL& referenced = *found->second;
    // A file may hold a cycle the editor would have refused (A in A, A in B in A).
    if (ctx.onPath.count(instance.CellHandle) > 0) {
        log->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::InstanceTransEDFLayerTempInfo Reference Cycle! CellName:",
                        referenced.CellName, ", CellHandle:", instance.CellHandle);
        ++ctx.counts.CutReferences;
        ctx.counts.NoteProblem(ctx.levels.back().cell->CellName, -1);
        return false;
    }
    if (instance.ColumnCount <= 0 || instance.RowCount <= 0)
        return false;
    ++ctx.onPath[instance.CellHandle];
    WalkLevel level;
    level.instance = &instance;
    level.referenced = &referenced;
    PlaceElement(level);
    ctx.levels.push_back(std::move(level));
    return true;
}

void CEntityData2GeomSegShapes::PlaceElement(WalkLevel& level)
{
    level.placed = CopyCellContent(*level.referenced);
    CInstanceMath::PlaceCell(*level.instance, level.column, level.row, *level.placed);
    level.cell = level.placed.get();
    level.next = 0;
}

void CEntityData2GeomSegShapes::NextElement(TaskContext& ctx)
{
    WalkLevel& level = ctx.levels.back();
    const STRUCT_INSTANCE& instance = *level.instance;
    // Stopped, the walk leaves the rest of the column (its rows) and goes on with the next one.
    if (!m_bAddEnable || ++level.row >= instance.RowCount) {
        level.row = 0;
        ++level.column;
    }
    if (level.column < instance.ColumnCount) {
        PlaceElement(level);
        return;
    }
    if (auto on = ctx.onPath.find(instance.CellHandle); on != ctx.onPath.end() && --on->second == 0)
        ctx.onPath.erase(on);
    ctx.levels.pop_back();
}

void CEntityData2GeomSegShapes::AddEntity(TaskContext& ctx, const std::string& cellName, const STRUCT_ENTITY& entity,
                                          double dose)
{
    auto shapes = GetLayerShapes(cellName, static_cast<uint32_t>(entity.LayerID));
    if (!shapes) {
        ++ctx.counts.FailedAdds;
        ctx.counts.NoteProblem(cellName, entity.LayerID);
        return;
    }
    const char* what = nullptr;
    int64_t rc = -1;
    ZRPoint64 centre;
    ZRPath64 path;
    switch (entity.EntityType) {
    case ENTITY_POINT: {
        const auto& e = static_cast<const STRUCT_POINT2D&>(entity);
        what = "GeomSegShapes addPoint Failed: ";
        if (ToPmPoint(e, centre))
            rc = shapes->AddPoint(centre, dose, "");
        break;
    }
    case ENTITY_LINE: {
        const auto& e = static_cast<const STRUCT_LINE&>(entity);
        what = "GeomSegShapes addPolygonLine Failed: ";
        if (ToPmPath({e.StartPoint, e.EndPoint}, path))
            rc = AddLine(ctx, *shapes, cellName, entity, path, {e.LineWidth, e.LineType, 0.0, 0.0, false}, dose);
        break;
    }
    case ENTITY_RECTANGLE: {
        const auto& e = static_cast<const STRUCT_RECTANGLE&>(entity);
        std::vector<STRUCT_POINT2D> corners;
        CRectangleMath::GetPoints(e, corners);
        if (!ToPmPath(corners, path))
            break;
        if (e.IsFill) {
            what = "GeomSegShapes addPolygon Failed: ";
            path.push_back(path.front());
            rc = shapes->AddPolygon(path, dose, "");
        } else {
            what = "GeomSegShapes addPolygonLine Failed: ";
            rc = AddLine(ctx, *shapes, cellName, entity, path, {e.LineWidth, e.LineType, 0.0, 0.0, true}, dose);
        }
        break;
    }
    case ENTITY_POLYGON_LINE: {
        const auto& e = static_cast<const STRUCT_POLYGON_LINE&>(entity);
        what = "GeomSegShapes addPolygonLine Failed: ";
        if (ctx.packed ? ctx.packed->inRange : ToPmPath(e.PointArray, path))
            rc = AddLine(ctx, *shapes, cellName, entity, ctx.packed ? ctx.packed->pm : path,
                         {e.LineWidth, e.LineType, e.BeginExtension, e.EndExtension, false}, dose,
                         ctx.packed && ctx.packed->outline ? &*ctx.packed->outline : nullptr);
        break;
    }
    case ENTITY_POLYGON_REGION: {
        const auto& e = static_cast<const STRUCT_POLYGON_REGION&>(entity);
        const size_t points = ctx.packed ? ctx.packed->points : e.PointArray.size();
        if (points < 3) {
            std::cout << "GeomSegShapes addPolygon TYPE_POLYGONREGION Failed: points size:" << points << '\n';
            ++ctx.counts.ShortPolygons;
            ctx.counts.NoteProblem(cellName, entity.LayerID);
            return;
        }
        what = "GeomSegShapes addPolygon Failed: ";
        if (ctx.packed ? ctx.packed->inRange : ToPmPath(e.PointArray, path)) {
            if (ctx.packed && !ctx.packed->nm.empty()) {
                const std::vector<int32_t>& nm = ctx.packed->nm;
                path.clear();
                path.reserve(nm.size() / 2 + 1);
                for (size_t k = 0; k + 1 < nm.size(); k += 2)
                    path.emplace_back(int64_t(nm[k]) * 1000, int64_t(nm[k + 1]) * 1000);
            } else if (ctx.packed) {
                path = std::move(ctx.packedTop[size_t(ctx.packed - ctx.packedTop.data())].pm);  // used once
            }
            path.push_back(path.front());
            rc = shapes->AddPolygon(path, dose, "");
        }
        break;
    }
    case ENTITY_ELLIPSE: {
        const auto& e = static_cast<const STRUCT_ELLIPSE&>(entity);
        what = "GeomSegShapes addEllipse Failed: ";
        if (ToPmPoint(e.CenterPoint, centre))
            rc = shapes->AddEllipse(centre, e.Radius1 * 1000.0, e.Radius2 * 1000.0, PositiveAngle(e.Angle), dose, "");
        break;
    }
    case ENTITY_CIRCLE: {
        const auto& e = static_cast<const STRUCT_CIRCLE&>(entity);
        what = "GeomSegShapes addCircle Failed: ";
        if (ToPmPoint(e.CenterPoint, centre))
            rc = shapes->AddCircle(centre, e.Radius * 1000.0, dose, "");
        break;
    }
    case ENTITY_TORUS: {
        const auto& e = static_cast<const STRUCT_TORUS&>(entity);
        what = "GeomSegShapes addRing Failed: ";
        if (ToPmPoint(e.CenterPoint, centre))
            rc = shapes->AddRing(centre, e.InsideRadius * 1000.0, e.OutsideRadius * 1000.0, dose, "");
        break;
    }
    case ENTITY_ARC: {
        const auto& e = static_cast<const STRUCT_ARC&>(entity);
        what = "GeomSegShapes addSector Failed: ";
        if (ToPmPoint(e.CenterPoint, centre))
            rc = shapes->AddSector(centre, e.Radius * 1000.0, PositiveAngle(e.StartAngle), PositiveAngle(e.EndAngle),
                                   dose, "");
        break;
    }
    case ENTITY_TORUS_ARC: {
        const auto& e = static_cast<const STRUCT_TORUS_ARC&>(entity);
        what = "GeomSegShapes addSector Failed: ";
        if (ToPmPoint(e.CenterPoint, centre))
            rc = shapes->AddRingArc(centre, e.InsideRadius * 1000.0, e.OutsideRadius * 1000.0,
                                    PositiveAngle(e.StartAngle), PositiveAngle(e.EndAngle), dose, "");
        break;
    }
    default:
        return;  // not a shape
    }
    if (rc == kCoversNothing)
        return;
    if (rc >= 0) {
        ++ctx.counts.Added;
        return;
    }
    ++ctx.counts.FailedAdds;
    ctx.counts.NoteProblem(cellName, entity.LayerID);
    std::cout << (what ? what : "GeomSegShapes add Failed: ") << rc << '\n';
}

int64_t CEntityData2GeomSegShapes::AddLine(TaskContext& ctx, ZRGeomSegShapes& shapes, const std::string& cellName,
                                           const STRUCT_ENTITY& entity, const ZRPath64& path, const LineShape& line,
                                           double dose, const LineOutline* made)
{
    const std::string extra = LineParamToJson(line.Type, line.Width, line.BeginExtension, line.EndExtension);
    // Width 0 (or a width that is no number): the line itself, exposed in a single pass.
    if (!(std::fabs(line.Width) > 0.0))
        return shapes.AddPolygonLine(path, dose, extra);
    std::optional<LineOutline> own;
    if (!made)
        made = &own.emplace(OutlineOf(path, line.Width, line.Type, line.BeginExtension, line.EndExtension, line.Closed));
    if (!made->ok) {
        CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::AddLine Line Refused! CellName:",
                                              cellName, ", LayerID:", entity.LayerID, ", Handle:", entity.Handle,
                                              ", Width:", line.Width, ", ", made->why);
        ctx.counts.NoteProblem(cellName, entity.LayerID);
        return -2;
    }
    const ZRPaths64& rings = made->rings;
    if (rings.empty()) {
        ++ctx.counts.CoverNothing;
        ctx.counts.NoteProblem(cellName, entity.LayerID);
        return kCoversNothing;
    }
    int64_t rc = 0;
    for (const ZRPath64& ring : rings) {
        rc = shapes.AddPolygon(ring, dose, extra);
        if (rc < 0)
            return rc;
    }
    return rc;
}

std::shared_ptr<ZRGeomSegShapes> CEntityData2GeomSegShapes::GetLayerShapes(const std::string& cellName, uint32_t layerId)
{
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = m_shapesMap.find(layerId);
        if (it != m_shapesMap.end())
            return it->second;
    }
    std::string database;
    std::string top;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        database = m_strDatabase;
        top = m_strTopCell;
    }
    auto shapes = std::make_shared<ZRGeomSegShapes>(database, "Orig_Layer_" + std::to_string(layerId));
    // The task adds every shape before anything reads the set: the adds go without the table's
    // triggers, and the task ends them (EndBulkAdd) before the set is saved or read.
    int32_t error = shapes->lastError;
    if (error == 0)
        error = shapes->ResetTables();
    if (error == 0)
        error = shapes->BeginBulkAdd();
    if (error != 0) {
        CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CEntityData2GeomSegShapes::GetLayerShapes Open Failed! File:db/",
                                              database, ".db, CellName:", top, ", ShapeCellName:", cellName,
                                              ", LayerID:", layerId, ", Error:", error);
        std::lock_guard<std::mutex> lock(m_mapMutex);
        if (m_strDatabaseFailure.empty())
            m_strDatabaseFailure = "图形数据库 db/" + database + ".db 无法打开（单元 " + top + "，图层 " +
                                   std::to_string(layerId) + "，错误 " + std::to_string(error) + "）";
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mapMutex);
    m_shapesMap[layerId] = shapes;
    return shapes;
}

}  // namespace Travine
