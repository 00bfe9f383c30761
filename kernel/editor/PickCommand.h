#pragma once
// The pick command; see Command.h.

#include "editor/CommandBase.h"

namespace Travine {

// Pick (code 102): a click picks the entity under the cursor, a drag the entities inside the
// box; Shift adds to the selection. Hit and box tests run on a copy of the cell without
// history; the IsPick marks of the cell are set and cleared in one data-manager call.
class CPick : public CCommand {
public:
    CPick(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

    bool GetSelectionByBox(const EntityBox& box, CSelection* selection, CEntityDisplay* display, bool replace);
    bool GetSelectionByPoint(const STRUCT_POINT2D& point, CSelection* selection, CCoordinateTrans* trans,
                             CEntityDisplay* display, bool replace);

protected:
    // The cell copy a pick works on, after a replacing pick took the old selection into
    // `cleared`; null (logged when the cell is missing) when there is nothing to pick from.
    std::unique_ptr<STRUCT_CELL> BeginPick(const char* name, CSelection* selection, CEntityDisplay* display,
                                           bool replace, std::vector<uint32_t>& cleared) const;

    STRUCT_POINT2D m_PressPoint{0, 0};
    STRUCT_POINT2D m_CurrentPoint{0, 0};
};

}  // namespace Travine
