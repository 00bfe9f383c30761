#pragma once
// Drawing of cell references (kind 11): by ShowFlag 0 the placed figures and element boxes
// with the name, 1 the figures only, 2 the boxes and the name; other values draw nothing.
// Elements wholly outside the view are skipped; elements smaller than about 1/500 of the view
// show only their box. Within a pass (CInstanceBoxScope: a repaint, a zoom to fit, a pick) all
// the arrays drawn share the pass's budget of elements; outside one, one drawing of an array
// draws at most kMaxDrawnElements elements (those of arrays nested in its elements included).
// The rest of an array is outlined by the box of the whole array, so a huge array, or a layout
// nesting its cells 2^n ways, costs no more than the budget. Within a pass the drawing calls
// are budgeted too (CInstanceBoxScope::kPassDrawCalls): an element's figures are drawn while
// the pass can pay one call per entity of its cell, and its box stands for it after. The
// referenced cell is copied without its history once per instance; each element places copies
// of its entities one at a time (CEntityDrawFactory::DrawPlacedCell), never a copy of the cell.

#include "editor/EntityDrawFactory.h"

#include <cstdint>
#include <string>

namespace Travine {

class CInstanceDraw {
public:
    static constexpr int64_t kMaxDrawnElements = 100000;

    static void Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                     const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                     STRUCT_INSTANCE* instance, int32_t drawState);
    static void DrawBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                        const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                        STRUCT_INSTANCE* instance, int32_t drawState);
    static void DrawBoxAndElememt(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                  const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                  STRUCT_INSTANCE* instance, int32_t drawState);
    static void DrawElememt(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                            const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                            STRUCT_INSTANCE* instance, int32_t drawState);
    // The box of the whole array moved by the matrix, as a rectangle on layer 0 (previews).
    static void DrawByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                             const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                             STRUCT_INSTANCE* instance, const CMatrix3& matrix, int32_t drawState);

    // The label drawn for a name: its first 255 bytes, up to a zero byte, cut back to a whole
    // UTF-8 character, decoded (invalid bytes become U+FFFD).
    static std::u16string LabelText(const std::string& name);
};

// True while the cell is being drawn further up on this thread (its reference would cycle).
bool IsCellOnDrawPath(uint32_t cellHandle);

}  // namespace Travine
