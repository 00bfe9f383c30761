#pragma once
// The painters: one entity (or a whole cell) to drawing calls on a surface, in world
// nanometres converted through the view's transform, with the pen and fill of the entity's
// layer.
//
// Every painter takes the drawing context in the same order: the window surface `dc` (only
// tested for null and handed to the transform), the client rectangle, the surface drawn on
// (`apBufferGraph`), the view's transform and the document's layer table. Draw states:
// 0 normal, 1 preview (green layer pen, nothing filled), 2 picked (red pen of doubled width,
// forced for an entity whose IsPick is set). Surface failures land in the surface's last status
// and never stop a painter. Painters keep no state; they read the layer table under its lock
// and the settings record without one.

#include "editor/CoordinateTrans.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityDataMgr.h"
#include "entity/GeomPrimitives.h"
#include "entity/LayerTable.h"

#include <cstdint>

namespace Travine {

enum DrawStateCode : int32_t {
    DRAW_STATE_NORMAL = 0,
    DRAW_STATE_PREVIEW = 1,
    DRAW_STATE_PICKED = 2,
};

// Cells of this many entities or more are drawn as their box; one pass (a repaint) makes at most
// this many drawing calls (CInstanceBoxScope).
constexpr size_t kCellBoxDrawThreshold = 50000;
static_assert(kCellBoxDrawThreshold == static_cast<size_t>(CInstanceBoxScope::kPassDrawCalls));

class CEntityDrawFactory {
public:
    // Picks the painter by EntityType (1 to 11); logs a null entity or surface and unknown kinds.
    static void DrawEntity(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                           const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                           STRUCT_ENTITY* apEntity, int32_t drawState);
    // Transforms the entity in place by the matrix, then paints it (references: the box of the
    // whole array). Callers pass copies.
    static void DrawEntityByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                   const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                   STRUCT_ENTITY* apEntity, const CMatrix3& matrix, int32_t drawState);
    // A cell whose ShowFlag is not 1 shows its filled box; one of 50000 entities or more its
    // unfilled box; otherwise every entity in list order. A cell already being drawn further up
    // (a reference cycle) is not drawn again (logged).
    static void DrawCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                         const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                         STRUCT_CELL* cell, int32_t drawState);
    // DrawCell of the stored cell where it is stored, without a copy of it: its shapes are painted
    // under the data manager's shared lock, its references (small records) are copied there and
    // drawn after it, so their cells are read in turn; a cell shown as its box is measured by the
    // data manager. False (logged) when there is no such cell.
    static bool DrawStoredCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                               const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                               uint32_t cellHandle, int32_t drawState);
    // The box CCellMath::GetBox gives for a copy of the stored cell, and its number of entities,
    // measured where it is stored: its shapes under the data manager's shared lock, its
    // references (copied there) after it. False (logged by the data manager) for no such cell.
    static bool MeasureStoredCell(CEntityDataMgr* dataMgr, uint32_t cellHandle, EntityBox& box, size_t& count);
    // DrawCell of the cell as a reference places it for element (column, row), without a copy
    // of the cell: each entity is copied, placed (CInstanceMath::PlaceEntity) and painted in
    // turn. placedBox is the box of the placed element, shown when the cell shows as its box.
    static void DrawPlacedCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                               const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                               const STRUCT_CELL& cell, const STRUCT_INSTANCE& instance, int32_t column, int32_t row,
                               const EntityBox& placedBox, int32_t drawState);
    // Whether DrawCell shows the cell (ShowFlag, entityCount entities) as its box alone.
    static bool DrawsCellAsBox(const STRUCT_CELL& cell, size_t entityCount);
    // What DrawCell shows for such a cell, its box measured beforehand: a rectangle on the
    // cell's layer, filled unless ShowFlag is 1.
    static void DrawCellBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                            const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_CELL& cell,
                            const EntityBox& box, int32_t drawState);

    static void DrawPoint(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                          const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_POINT2D* point,
                          int32_t drawState);
    static void DrawLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                         const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_LINE* line,
                         int32_t drawState);
    static void DrawRectangle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                              const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_RECTANGLE* rectangle,
                              int32_t drawState);
    static void DrawPolygonLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                const CCoordinateTrans* trans, const CLayerTable* layers,
                                const STRUCT_POLYGON_LINE* polyline, int32_t drawState);
    static void DrawPolygonRegion(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                  const CCoordinateTrans* trans, const CLayerTable* layers,
                                  const STRUCT_POLYGON_REGION* polygon, int32_t drawState);
    static void DrawEllipse(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                            const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_ELLIPSE* ellipse,
                            int32_t drawState);
    static void DrawCircle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                           const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_CIRCLE* circle,
                           int32_t drawState);
    static void DrawTorus(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                          const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_TORUS* torus,
                          int32_t drawState);
    static void DrawArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                        const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_ARC* arc,
                        int32_t drawState);
    // A ring sector: the area between its two arcs, filled and outlined like a ring.
    static void DrawTorusArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                             const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_TORUS_ARC* arc,
                             int32_t drawState);
};

}  // namespace Travine
