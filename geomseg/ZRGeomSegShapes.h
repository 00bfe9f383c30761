#pragma once
// A layer's shape set: the shapes stored as rows of one table of one layer database. Adds
// validate their arguments, build shape objects and store them; reads walk the table page by
// page. Coordinates are integers in the caller's unit; radii doubles; angles radians.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GeomSegCommon.h"
#include "ZRGeomSegPaint.h"
#include "ZRGeomSegConvertOptions.h"
#include "ZRShapes.h"
#include "db/ZRDBLib.h"

// One indexed shape of the paint index (or a plain rectangle when shape is null): left and
// lower edge, width and height.
struct QuadEntry {
    double x = 0, y = 0, w = 0, h = 0;
    ZRShapeInterface* shape = nullptr;  // not owned by the tree
};

// Paint index: a region quadtree of shape boxes. A node holds the entries that fit none of its
// quarters; a node of depth 0 to 7 splits when it holds 9 entries. The tree never deletes shapes.
class ShapeQuadTree {
public:
    ShapeQuadTree(int depth, const QuadEntry& bounds);
    void Insert(const QuadEntry& entry);
    // Entries meeting rect (touching counts): a node's own entries, then children 0 to 3.
    std::vector<QuadEntry> Query(const QuadEntry& rect) const;
    void Query(const QuadEntry& rect, std::vector<QuadEntry>& out) const;
    void Clear();
    // 0..3 when the entry lies strictly inside that quarter, else -1.
    int QuarterOf(const QuadEntry& entry) const;
    void Split();

    int Depth() const { return m_depth; }
    const QuadEntry& Bounds() const { return m_bounds; }
    const std::vector<QuadEntry>& Entries() const { return m_entries; }
    bool HasChildren() const { return static_cast<bool>(m_children[0]); }
    const ShapeQuadTree* Child(int q) const { return m_children[q].get(); }

private:
    static bool Meets(const QuadEntry& a, const QuadEntry& b);
    int m_depth;
    QuadEntry m_bounds;
    std::vector<QuadEntry> m_entries;
    std::unique_ptr<ShapeQuadTree> m_children[4];
};

class ZRGeomSegShapes : public ZRGeomSegPaintApdaptInterface {
public:
    // Builds the layer database on "db/<dbName>.db" beside the program; lastError 5 when that
    // fails (no other operation may be used then).
    ZRGeomSegShapes(const std::string& dbName, const std::string& tbName);
    // The same, for a layer of a project: the layer goes into the keys of the region queries.
    ZRGeomSegShapes(const std::string& dbName, const std::string& tbName, int8_t layer);
    // A table of a private database (ZRDBMemory::Unbound), which must outlive the set; dbName
    // names it in log lines.
    ZRGeomSegShapes(ZRDBMemory& unbound, const std::string& dbName, const std::string& tbName);
    // Its own database object on the same table, the same view region and, when the other has
    // a paint index, one of its own with fresh copies of the shapes. State 5 when that fails.
    ZRGeomSegShapes(const ZRGeomSegShapes& other);
    ~ZRGeomSegShapes() override;
    ZRGeomSegShapes& operator=(const ZRGeomSegShapes&) = delete;

    int32_t ResetTables();
    int32_t ResetTablesOf(const std::string& name);
    // Lets go of the layer database without saving it (its file keeps what was saved last; its
    // temporary file goes with the last holder of the database): every operation fails from
    // then on (state 5). For a set whose content is no longer wanted.
    void CloseDatabase();
    // Writes the shared in-memory database to its file; false on failure (old file kept).
    bool SaveMemoryDb();
    bool ReloadMemoryDb() { return SaveMemoryDb(); }
    // The library opens no transaction; kept for callers that ask.
    void CommitPending();
    // Many adds in a row, without the table's triggers until EndBulkAdd (ZRDBLib::BeginBulkAdd);
    // SaveMemoryDb ends it too. 0 or a code.
    int32_t BeginBulkAdd() { return m_db ? m_db->BeginBulkAdd() : ZRErrDatabase; }
    int32_t EndBulkAdd() { return m_db ? m_db->EndBulkAdd() : ZRErrDatabase; }
    void SetOptions(const ZRGeomSegConvertOptions& options);
    std::string GetName() const { return dbName; }
    std::string GetTbName() const;

    // Adds return the new row id, or -2 on any failure (logged).
    int64_t AddPoint(const ZRPoint64& point, double dose, const std::string& extra);
    int64_t AddPolygonLine(const ZRPath64& vertices, double dose, const std::string& extra);
    // A closed vertex list (last equals first, at least 3 vertices).
    int64_t AddPolygon(const ZRPath64& vertices, double dose, const std::string& extra);
    int64_t AddCircle(const ZRPoint64& center, double radius, double dose, const std::string& extra);
    int64_t AddEllipse(const ZRPoint64& center, double radius1, double radius2, double angle, double dose,
                       const std::string& extra);
    int64_t AddRing(const ZRPoint64& center, double insideRadius, double outsideRadius, double dose,
                    const std::string& extra);
    int64_t AddRingArc(const ZRPoint64& center, double radius1, double radius2, double angle1, double angle2,
                       double dose, const std::string& extra);
    int64_t AddSector(const ZRPoint64& center, double radius, double angle1, double angle2, double dose,
                      const std::string& extra);
    // Stores one shape by its type; 0 or the insert's code. Other types store nothing, 0.
    int32_t AddShape(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t AddShape(ZRShapeInterface* shape) {
        uint64_t id = 0;
        return AddShape(shape, id);
    }

    ZRShapeInterface* FirstShape();
    ZRShapeInterface* NextShape();
    ZRShapeInterface* FirstShapeInSubField(uint64_t xNum, uint64_t yNum);
    ZRShapeInterface* NextShapeInSubField(uint64_t xNum, uint64_t yNum);
    int64_t CountShapesInSubField(uint64_t xNum, uint64_t yNum);
    void ListSubFields(ZRSubFieldMap& out);
    ZRSubFieldMap ListSubFields();
    void GetExtent(ZRExtent& out);

    void SetSelected(bool value) { m_bSelect.store(value); }
    bool IsSelected() const { return m_bSelect.load(); }
    ZRDBLib* GetDBLib() { return m_db.get(); }
    // ---- Paint source (the segmentation tool's viewer) ----
    void SetProgressCallback(ProgressCallbackPercents* progress) { m_progress = progress; }
    int8_t GetLayer() const { return m_layer; }
    std::set<ShapeKey> GetIntersectShapes(const WorldRect& rect) override;
    std::set<ShapeKey> GetContainShapes(const WorldRect& rect) override;
    ZRShapeInterface* GetShapeById(const ShapeKey& key) override;
    // Indexes copies of every shape over the table's extent; progress 0, rising, then 100.
    void BuildPaintIndex() override;
    void SetViewRegion(const WorldRect& rect) override;
    ZRShapeInterface* FirstPaintShape() override;
    ZRShapeInterface* NextPaintShape() override;
    // Shapes meeting the view region; the whole table before any SetViewRegion.
    int64_t GetShapeCount() override;
    int64_t GetShapeCountInRegion(const WorldRect& rect) override;
    void GetBoundingBox(WorldRect& out) override { GetExtent(out); }
    int GetState() override { return m_db ? 0 : ZRErrDatabase; }
    void SetShapeDose(const ShapeKey& key, double dose) override;
    void ReleasePaintIndex();
    const ShapeQuadTree* PaintIndex() const { return m_paintRoot.get(); }

    std::string dbName;
    ZRGeomSegErr lastError = 0;
    std::atomic<bool> m_bSelect{false};

private:
    ZRShapeInterface* Walked(ZRShapeInterface* shape);
    std::unique_ptr<ZRDBLib> m_db;
    std::unique_ptr<ShapeQuadTree> m_paintRoot;
    std::vector<QuadEntry> m_paintList;
    size_t m_paintCursor = 0;
    ProgressCallbackPercents* m_progress = nullptr;
    int8_t m_layer = 0;
    WorldRect m_viewRegion;
    bool m_viewRegionSet = false;
};
