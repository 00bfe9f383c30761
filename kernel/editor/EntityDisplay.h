#pragma once
// The back buffer of a cell view and everything painted into it, in this order: background,
// synchronous image with the work-area frame and the axes, the cell, the dot and line grids,
// the field grid (when switched on) and the scale legend. Windows are surfaces their owners pass
// in; the buffer is copied onto them or saved as PNG.
//
// The cell is painted where it is stored, under the data manager's shared lock (its references'
// cells in turn, each under the lock), never from a copy of the whole cell: a repaint needs
// memory for the buffer and what one figure takes to paint, whatever the layout's size. A
// repaint that still runs out of memory keeps what it drew and writes kShortOfMemoryNotice over
// it. Used on the user-interface thread; no lock of its own.

#include "editor/CoordinateTrans.h"
#include "editor/DrawField.h"
#include "editor/EditorServices.h"
#include "entity/EntityDataMgr.h"
#include "entity/GeomPrimitives.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"

#include <QImage>

#include <memory>
#include <string>

namespace Travine {

// The synchronous write-field image over the work area, the work-area frame and the axes.
class CDrawSyncImage {
public:
    void Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph, const CCoordinateTrans* trans,
              const STRUCT_WORK_AREA_PARAM& workArea) const;
    void Reset();

    double m_dbOriginX = 0.0;
    double m_dbOriginY = 0.0;
    STRUCT_POINT2D m_Direction{1.0, 0.0};
    bool m_bShow = false;
    QImage m_SyncBitmap;  // opaque; null when there is none
};

// Dots every GridPointValue nanometres, left out when closer than 5 pixels.
class CDrawGridPoint {
public:
    static void Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph, const CCoordinateTrans* trans);
};

// Dotted vertical and dash-dot horizontal lines, thinned to about one per grid step in pixels
// when zoomed out.
class CDrawGridLine {
public:
    static void Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph, const CCoordinateTrans* trans);
};

class CEntityDisplay {
public:
    // Largest synchronous image accepted, in lines (the bitmap is lines x lines pixels).
    static constexpr size_t kMaxSyncImageLines = 16384;

    // None of the pointers is owned; they must outlive the display.
    CEntityDisplay(uint32_t entityOperationObjectId, CCoordinateTrans* trans, CWorkAreaInfo* workAreas,
                   CLayerTable* layers, CEntityDataMgr* dataMgr);
    ~CEntityDisplay();
    CEntityDisplay(const CEntityDisplay&) = delete;
    CEntityDisplay& operator=(const CEntityDisplay&) = delete;

    void SetCellHandle(uint32_t cellHandle) { m_uiCellHandle = cellHandle; }
    uint32_t GetCellHandle() const { return m_uiCellHandle; }
    uint32_t GetEntityOperationObjectID() const { return m_uiEntityOperationObjectID; }
    void SetShowField(bool show) { m_bShowField = show; }
    bool IsShowField() const { return m_bShowField; }

    // What a repaint short of memory writes over what it drew.
    static constexpr const char16_t* kShortOfMemoryNotice = u"内存不足，图形未完全显示";

    // Rebuilds the buffer (right x bottom pixels). Refusals are logged and keep the old buffer.
    void UpdateDisplayBuffer(DrawSurface* dc, const SurfaceRect& rect);
    // Whether the last rebuild ran out of memory (its buffer shows what it could draw).
    bool LastUpdateShortOfMemory() const { return m_bLastShortOfMemory; }
    // Copies the buffer onto the window surface at (left, top).
    void DrawDisplayBuffer(DrawSurface* dc, const SurfaceRect& rect);
    // Writes the buffer as PNG (temporary file, then renamed). False (logged) when there is
    // nothing to write or the write fails.
    bool DrawDisplayBuffer(const std::string& utf8Path);
    // Showing fetches a fresh synchronous image (a failed fetch keeps the old one); hiding keeps it.
    void SetShowSyncImage(bool show);
    void Reset();
    void ReleaseDisplayResources();

    // The buffer, or null before the first update.
    const DrawSurface* GetBuffer() const { return m_pBufferBitmap.get(); }
    const QImage& GetSyncBitmap() const { return m_SyncImage.m_SyncBitmap; }
    bool IsShowSyncImage() const { return m_SyncImage.m_bShow; }
    CCoordinateTrans* GetCoordinateTrans() const { return m_pCoordinateTrans; }
    CLayerTable* GetLayerTable() const { return m_pLayerTable; }
    CEntityDataMgr* GetDataMgr() const { return m_pDataMgr; }

private:
    std::unique_ptr<DrawSurface> m_pBufferBitmap;
    uint32_t m_uiEntityOperationObjectID = 0;
    CCoordinateTrans* m_pCoordinateTrans = nullptr;
    CWorkAreaInfo* m_pWorkAreaInfo = nullptr;
    CLayerTable* m_pLayerTable = nullptr;
    CEntityDataMgr* m_pDataMgr = nullptr;
    CDrawSyncImage m_SyncImage;
    uint32_t m_uiCellHandle = 0;
    bool m_bShowField = false;
    bool m_bLastShortOfMemory = false;
};

}  // namespace Travine
