#pragma once
// What the segmentation tool's viewer draws from: a paint source (one layer table, or a whole
// project of layers), the identity of a shape across layers, and the tool's progress receiver.

#include <cstdint>
#include <set>

#include "ZRShapes.h"
#include "db/ZRDBLib.h"

// A shape across the layers of a project: ordered by layer (as a signed byte), then id.
struct ShapeKey {
    int8_t layer = 0;
    int64_t id = 0;
    friend bool operator<(const ShapeKey& a, const ShapeKey& b) {
        return a.layer != b.layer ? a.layer < b.layer : a.id < b.id;
    }
    friend bool operator==(const ShapeKey& a, const ShapeKey& b) { return a.layer == b.layer && a.id == b.id; }
};

// Progress of the tool's background work, 0 to 100.
class ProgressCallbackPercents {
public:
    virtual void OnProgress(double percent) = 0;
    virtual ~ProgressCallbackPercents() = default;
};

class ZRGeomSegPaintApdaptInterface {
public:
    virtual ~ZRGeomSegPaintApdaptInterface() = default;
    virtual std::set<ShapeKey> GetIntersectShapes(const WorldRect& rect) = 0;
    virtual std::set<ShapeKey> GetContainShapes(const WorldRect& rect) = 0;
    // A new shape read from the database, owned by the caller; null when there is none.
    virtual ZRShapeInterface* GetShapeById(const ShapeKey& key) = 0;
    virtual void BuildPaintIndex() = 0;
    virtual void SetViewRegion(const WorldRect& rect) = 0;
    // Shapes to paint (owned by the source; ZRInvalid at the end).
    virtual ZRShapeInterface* FirstPaintShape() = 0;
    virtual ZRShapeInterface* NextPaintShape() = 0;
    virtual int64_t GetShapeCount() = 0;
    virtual int64_t GetShapeCountInRegion(const WorldRect& rect) = 0;
    virtual void GetBoundingBox(WorldRect& out) = 0;
    // 0 when usable; 5 when the database could not be opened.
    virtual int GetState() = 0;
    virtual void SetShapeDose(const ShapeKey& key, double dose) = 0;
};
