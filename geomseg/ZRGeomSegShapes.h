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
#include "ZRGeomSegConvertOptions.h"
#include "ZRShapes.h"
#include "db/ZRDBLib.h"

// Paint index: a quadtree of shape boxes. The main program never fills it.
class ShapeQuadTree {
public:
    struct Entry {
        double x, y, width, height;
        ZRShapeInterface* shape;  // owned through the entry, released by the shape set
    };
    ShapeQuadTree(double x, double y, double w, double h) : m_x(x), m_y(y), m_w(w), m_h(h) {}
    ~ShapeQuadTree() { Clear(); }
    void Insert(const Entry& entry, int depth = 0);
    std::vector<Entry> Query(double x, double y, double w, double h) const;
    void Clear();

private:
    static bool Meets(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh);
    double m_x, m_y, m_w, m_h;
    std::vector<Entry> m_entries;
    std::unique_ptr<ShapeQuadTree> m_children[4];
};

class ZRGeomSegShapes {
public:
    // Builds the layer database on "db/<dbName>.db" beside the program; lastError 5 when that
    // fails (no other operation may be used then).
    ZRGeomSegShapes(const std::string& dbName, const std::string& tbName);
    virtual ~ZRGeomSegShapes();
    ZRGeomSegShapes(const ZRGeomSegShapes&) = delete;
    ZRGeomSegShapes& operator=(const ZRGeomSegShapes&) = delete;

    int32_t ResetTables();
    int32_t ResetTablesOf(const std::string& name);
    // Writes the shared in-memory database to its file; false on failure (old file kept).
    bool SaveMemoryDb();
    bool ReloadMemoryDb() { return SaveMemoryDb(); }
    // The library opens no transaction; kept for callers that ask.
    void CommitPending();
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
    // Paint index: builds the tree from the shapes of the table (for viewers).
    void BuildPaintIndex();
    void ReleasePaintIndex();

    std::string dbName;
    ZRGeomSegErr lastError = 0;
    std::atomic<bool> m_bSelect{false};

private:
    ZRShapeInterface* Walked(ZRShapeInterface* shape);
    std::unique_ptr<ZRDBLib> m_db;
    std::unique_ptr<ShapeQuadTree> m_paintRoot;
    std::vector<ShapeQuadTree::Entry> m_paintList;
};
