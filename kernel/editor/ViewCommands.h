#pragma once
// The view commands (pan, dynamic zoom, window, zoom in and out, zoom all); see Command.h.

#include "editor/CommandBase.h"

namespace Travine {

// View commands, codes 302 to 306, and zoom all (307). They change the view only, save it in
// the history when a change is complete and rebuild the display. A step that would make the
// scale unusable is refused: the view stays and nothing is saved.
class CViewCommand : public CCommand {
public:
    using CCommand::CCommand;
    // The reset shared with the pick command: step 0, texts emptied, nothing drawn.
    void Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display) override;

    using CCommand::Rebuild;

protected:
    STRUCT_POINT2D m_PressPoint{0, 0};
    STRUCT_POINT2D m_CurrentPoint{0, 0};
};

// Pan (302) and dynamic zoom (304): press, drag, release.
class CDisplayPan : public CViewCommand {
public:
    CDisplayPan(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    // One drag step to the point; false when it was refused.
    virtual bool Step(DrawSurface* dc, const SurfaceRect& rect, const STRUCT_POINT2D& point, CCoordinateTrans* trans);
};

class CDisplayDynamic : public CDisplayPan {
public:
    CDisplayDynamic(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;

protected:
    bool Step(DrawSurface* dc, const SurfaceRect& rect, const STRUCT_POINT2D& point, CCoordinateTrans* trans) override;
};

class CDisplayWindow : public CViewCommand {
public:
    CDisplayWindow(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;
    bool RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CEntityDisplay* display) override;
    bool MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                   CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

private:
    const char* PromptOf(int step) const;
};

// Zoom in (305, type 2) and zoom out (306, type 1) by 0.854 per click.
class CDisplayZoomIn : public CViewCommand {
public:
    CDisplayZoomIn(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
    bool LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                     CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display) override;

protected:
    uint16_t m_usZoomType = 2;
    double m_dbFactor = 0.854;
};

class CDisplayZoomOut : public CDisplayZoomIn {
public:
    CDisplayZoomOut(CLayerTable* layers, CEntityDataMgr* dataMgr);
    std::unique_ptr<CCommand> Clone() const override;
};

class CDisplayZoomAll {
public:
    // Each side of the box is widened by this share of its width (height) before it is fitted.
    static constexpr double kZoomAllMargin = 0.05;

    // Fits the extents of the display's cell (measured where it is stored), widened by the
    // margin on every side, into the window. False for no surface, a missing cell (logged), an
    // empty cell or extents without width or height.
    static bool ZoomAll(DrawSurface* dc, const SurfaceRect& rect, CCoordinateTrans* trans, CEntityDisplay* display,
                        CEntityDataMgr* dataMgr);
};

}  // namespace Travine
