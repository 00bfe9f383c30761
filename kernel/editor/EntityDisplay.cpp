/*
 * Composes a cell view in an off-screen buffer and then shows or saves that buffer.
 * UpdateDisplayBuffer paints from back to front: synchronous image with its frame and axes, the
 * cell, the grids, the optional write fields and the legend. Its dc argument serves the coordinate
 * transform, while the drawing goes to the new buffer. Both DrawDisplayBuffer overloads need a
 * finished update before them. SetShowSyncImage only prepares the image, which becomes visible
 * with the next update.
 */
#include "editor/EntityDisplay.h"

#include "Common/Log/KernelLog.h"
#include "editor/DrawLegend.h"
#include "editor/EntityDrawFactory.h"
#include "entity/CellInstanceMath.h"
#include "foundation/SystemConfig.h"

#include <cmath>
#include <exception>
#include <new>
#include <vector>

namespace Travine {

using platform::SurfaceBrush;
using platform::SurfacePen;

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Grid indices stay exact and loops stay finite only within this range of index values.
constexpr double kMaxGridIndex = 1e15;

}  // namespace

// ---- synchronous image, frame and axes ----

void CDrawSyncImage::Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                          const CCoordinateTrans* trans, const STRUCT_WORK_AREA_PARAM& workArea) const
{
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr)
        return;
    // Exceptions end this step alone, so the update can still go on to the cell and the grids.
    try {
        // Converts one world point to pixels. A false result makes the callers below drop the
        // whole frame or both axes instead of drawing part of them.
        auto screen = [&](double wx, double wy, QPoint& p) {
            int x, y;
            if (!trans->TransWcToSc(dc, rect, wx, wy, x, y))
                return false;
            p = QPoint(x, y);
            return true;
        };
        if (workArea.IsExist) {
            // The boundaries are scaled by 1000 and then moved by the image origin: a left
            // boundary of -50 with an origin of 200 gives -49800.
            const double l = workArea.BoundariesLeft * 1000.0 + m_dbOriginX;
            const double b = workArea.BoundariesBottom * 1000.0 + m_dbOriginY;
            const double r = workArea.BoundariesRight * 1000.0 + m_dbOriginX;
            const double t = workArea.BoundariesTop * 1000.0 + m_dbOriginY;
            QPoint p1, p2, p3, p4;
            // The corners run bottom-left, top-left, top-right, bottom-right. The picture is
            // placed from p2 to p4, and only if that rectangle has a positive width and height in
            // pixels; the frame is drawn either way.
            if (screen(l, b, p1) && screen(l, t, p2) && screen(r, t, p3) && screen(r, b, p4)) {
                if (m_bShow && !m_SyncBitmap.isNull() && p2.x() < p4.x() && p2.y() < p4.y()) {
                    // Both modes stay set for the rest of this buffer's painting.
                    apBufferGraph->SetSmoothing(true);
                    apBufferGraph->SetHighQualityInterpolation(true);
                    apBufferGraph->DrawImage(m_SyncBitmap, p2.x(), p2.y(), p4.x() - p2.x(), p4.y() - p2.y());
                }
                const SurfacePen grey{0xffc0c0c0, 2.0f, 0};
                apBufferGraph->DrawLine(grey, p1.x(), p1.y(), p2.x(), p2.y());
                apBufferGraph->DrawLine(grey, p2.x(), p2.y(), p3.x(), p3.y());
                apBufferGraph->DrawLine(grey, p3.x(), p3.y(), p4.x(), p4.y());
                apBufferGraph->DrawLine(grey, p4.x(), p4.y(), p1.x(), p1.y());
            }
        }
        if (CSystemConfig::GetInstance()->GetSyncImageAxisSetting()->ShowSyncImageAxis) {
            STRUCT_POINT2D d = m_Direction;
            const double length = std::hypot(d.X, d.Y);
            // A direction of almost no length is left as it is, which avoids a division by zero
            // and lets the axes shrink towards the origin.
            if (length >= 1e-6) {
                d.X /= length;
                d.Y /= length;
            }
            const double xEndX = m_dbOriginX + 500.0 * d.X, xEndY = m_dbOriginY + 500.0 * d.Y;
            // The second axis is the first turned by 90 degrees, (-Y, X). A direction of (3, 4)
            // becomes (0.6, 0.8), so the ends lie at (300, 400) and (-400, 300) from the origin.
            // Both are 500 world units long and therefore grow with the zoom.
            const double yEndX = m_dbOriginX - 500.0 * d.Y, yEndY = m_dbOriginY + 500.0 * d.X;
            QPoint o, xe, ye;
            if (screen(m_dbOriginX, m_dbOriginY, o) && screen(xEndX, xEndY, xe) && screen(yEndX, yEndY, ye)) {
                const SurfacePen red{0xffff0000, 2.0f, 0};
                apBufferGraph->DrawLine(red, o.x(), o.y(), xe.x(), xe.y());
                apBufferGraph->DrawLine(red, o.x(), o.y(), ye.x(), ye.y());
            }
        }
    } catch (...) {
        Log()->Write(LOG_ERROR, "绘制同步图像时发生未知异常");
    }
}

// Restores the origin and direction only; the bitmap and the show flag keep their values.
void CDrawSyncImage::Reset()
{
    m_dbOriginX = 0.0;
    m_dbOriginY = 0.0;
    m_Direction = STRUCT_POINT2D(1.0, 0.0);
}

// ---- display grids ----

void CDrawGridPoint::Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                          const CCoordinateTrans* trans)
{
    const GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || !grid->ShowGridPoint)
        return;
    const double step = grid->GridPointValue;
    // Written as a negated comparison so that NaN is refused along with zero and negative steps.
    if (!(step > 0.0) || !std::isfinite(step))
        return;
    double x1, y1, x2, y2;
    trans->TransScToWc(dc, rect, rect.left, rect.top, x1, y1);
    trans->TransScToWc(dc, rect, rect.right, rect.bottom, x2, y2);
    // Dots closer than 5 pixels are left out, which also limits how many are collected below. With
    // 1000 pixels showing 100000 units, a step of 400 gives 4 pixels and nothing is drawn; a step
    // of 500 gives 5 and is drawn.
    if ((rect.right - rect.left) * step / std::fabs(x2 - x1) < 5.0)
        return;
    // Truncation goes towards zero, so on the negative side it can land inside the view: -2.5
    // becomes -2. The margin of two steps covers that. The bottom edge y2 supplies the lower row
    // limit because world y grows upwards.
    const double c0 = std::trunc(x1 / step) - 2, c1 = std::trunc(x2 / step) + 2;
    const double r0 = std::trunc(y2 / step) - 2, r1 = std::trunc(y1 / step) + 2;
    if (std::fabs(c0) > kMaxGridIndex || std::fabs(c1) > kMaxGridIndex || std::fabs(r0) > kMaxGridIndex ||
        std::fabs(r1) > kMaxGridIndex)
        return;
    std::vector<QRect> dots;
    dots.reserve(static_cast<size_t>((c1 - c0 + 1) * (r1 - r0 + 1)));
    for (double c = c0; c <= c1; c += 1.0) {
        for (double r = r0; r <= r1; r += 1.0) {
            int x, y;
            if (trans->TransWcToSc(dc, rect, c * step, r * step, x, y))
                dots.emplace_back(x, y, 1, 1);
        }
    }
    apBufferGraph->FillRectangles(SurfaceBrush::Solid(grid->GridPointColor), dots.data(), static_cast<int>(dots.size()));
}

void CDrawGridLine::Draw(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                         const CCoordinateTrans* trans)
{
    const GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr || !grid->ShowGridLine)
        return;
    // Both steps have to be usable; a bad value for one axis suppresses the lines of the other as
    // well.
    const double sx = grid->GridLineValueX, sy = grid->GridLineValueY;
    if (!(sx > 0.0) || !(sy > 0.0) || !std::isfinite(sx) || !std::isfinite(sy))
        return;
    // The width and height are divisors below.
    if (rect.right - rect.left <= 0 || rect.bottom - rect.top <= 0)
        return;
    double x1, y1, x2, y2;
    trans->TransScToWc(dc, rect, rect.left, rect.top, x1, y1);
    trans->TransScToWc(dc, rect, rect.right, rect.bottom, x2, y2);
    // The loops advance by this many grid steps. It is the number of world units per pixel, cut to
    // a whole number and at least 1, so lines are thinned out when zoomed far out: 2000 units
    // across 800 pixels give 2.5, and every second line is drawn.
    const double kx = std::trunc(std::max(1.0, std::fabs(x2 - x1) / (rect.right - rect.left)));
    const double ky = std::trunc(std::max(1.0, std::fabs(y2 - y1) / (rect.bottom - rect.top)));
    const double t0 = std::trunc(x1 / sx) - 2, t1 = std::trunc(x2 / sx) + 2;
    const double v0 = std::trunc(y2 / sy) - 2, v1 = std::trunc(y1 / sy) + 2;
    if (std::fabs(t0) > kMaxGridIndex || std::fabs(t1) > kMaxGridIndex || std::fabs(v0) > kMaxGridIndex ||
        std::fabs(v1) > kMaxGridIndex || !std::isfinite(kx) || !std::isfinite(ky))
        return;
    auto line = [&](const SurfacePen& pen, double ax, double ay, double bx, double by) {
        int sx1, sy1, sx2, sy2;
        if (trans->TransWcToSc(dc, rect, ax, ay, sx1, sy1) && trans->TransWcToSc(dc, rect, bx, by, sx2, sy2))
            apBufferGraph->DrawLine(pen, sx1, sy1, sx2, sy2);
    };
    const SurfacePen vertical{grid->GridLineColor, 0.0f, 2};
    // The end index is excluded, yet the margin still carries the loop past the edge: with x2 / sx
    // at 7.9 and a stride of 1, t1 is 9 and the last line is number 8.
    for (double t = t0; t < t1; t += kx)
        line(vertical, t * sx, y2, t * sx, y1);
    const SurfacePen horizontal{grid->GridLineColor, 0.0f, 3};
    for (double v = v0; v < v1; v += ky)
        line(horizontal, x1, v * sy, x2, v * sy);
}

// ---- display ----

CEntityDisplay::CEntityDisplay(uint32_t entityOperationObjectId, CCoordinateTrans* trans, CWorkAreaInfo* workAreas,
                               CLayerTable* layers, CEntityDataMgr* dataMgr)
    : m_uiEntityOperationObjectID(entityOperationObjectId),
      m_pCoordinateTrans(trans),
      m_pWorkAreaInfo(workAreas),
      m_pLayerTable(layers),
      m_pDataMgr(dataMgr)
{
}

CEntityDisplay::~CEntityDisplay() = default;

// The checks up to the size test return before the old buffer is dropped, so a refused update
// leaves the previous picture available. If creating the new bitmap fails, no buffer remains and
// DrawDisplayBuffer logs an error until an update succeeds.
void CEntityDisplay::UpdateDisplayBuffer(DrawSurface* dc, const SurfaceRect& rect)
{
    if (dc == nullptr) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer HDC == nullptr!");
        return;
    }
    if (m_uiCellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer CellHandle Is 0!");
        return;
    }
    // The empty callback turns the read into a plain test that the cell exists.
    if (m_pDataMgr == nullptr || !m_pDataMgr->ReadCell(m_uiCellHandle, [](const STRUCT_CELL&) {})) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer Not Find Cell! CellHandle:%u", m_uiCellHandle);
        return;
    }
    // The buffer spans from 0 to right and bottom, so positions within the rectangle can be used
    // as buffer pixels without an offset.
    if (rect.right <= 0 || rect.bottom <= 0 || rect.right > platform::kMaxBitmapSide ||
        rect.bottom > platform::kMaxBitmapSide) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer Client Rect Error! Right:%d, Bottom:%d", rect.right,
                     rect.bottom);
        return;
    }
    // Freed before the new bitmap is allocated, so that two full-size buffers never exist at once
    // here.
    m_pBufferBitmap.reset();
    auto buffer = std::make_unique<DrawSurface>(rect.right, rect.bottom);
    if (!buffer->IsValid()) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer Create Bitmap Failed! Right:%d, Bottom:%d",
                     rect.right, rect.bottom);
        return;
    }
    DrawSurface* graph = buffer.get();
    graph->Clear(CSystemConfig::GetInstance()->GetDisplaySetting()->BackgroundColor);
    // A repaint that runs out of memory keeps what it drew, says so in the window and leaves
    // every document as it was: nothing it draws from is changed by drawing.
    bool shortOfMemory = false;
    try {
        // Every reference's box is asked for again at each level below it.
        const CInstanceBoxScope boxes;
        const STRUCT_WORK_AREA_PARAM workArea =
            m_pWorkAreaInfo ? m_pWorkAreaInfo->GetWorkAreaParam(m_uiCellHandle) : STRUCT_WORK_AREA_PARAM{};
        m_SyncImage.Draw(dc, rect, graph, m_pCoordinateTrans, workArea);
        // The cell is drawn where it is stored: a copy of it took as much memory again as the
        // layout on every repaint. A cell of shapes drawn as its box alone is only measured.
        // The box is measured only for a cell drawn as its box (a walk over every corner).
        bool asBox = false;
        // A first answer from the number of stored entities, enough to decide whether measuring is
        // worthwhile.
        m_pDataMgr->ReadCell(m_uiCellHandle, [&](const STRUCT_CELL& c) {
            asBox = CEntityDrawFactory::DrawsCellAsBox(c, c.EntityList.size());
        });
        EntityBox box;
        size_t count = 0;
        std::unique_ptr<STRUCT_CELL> head = asBox ? m_pDataMgr->MeasureShapeCell(m_uiCellHandle, box, count) : nullptr;
        // The question is put again with the measured head and count. No head, or a different
        // answer, falls back to drawing the stored cell in full.
        if (head && CEntityDrawFactory::DrawsCellAsBox(*head, count))
            CEntityDrawFactory::DrawCellBox(dc, rect, graph, m_pCoordinateTrans, m_pLayerTable, *head, box,
                                            DRAW_STATE_NORMAL);
        else
            CEntityDrawFactory::DrawStoredCell(dc, rect, graph, m_pCoordinateTrans, m_pLayerTable, m_pDataMgr,
                                               m_uiCellHandle, DRAW_STATE_NORMAL);
        CDrawGridPoint::Draw(dc, rect, graph, m_pCoordinateTrans);
        CDrawGridLine::Draw(dc, rect, graph, m_pCoordinateTrans);
        if (m_bShowField)
            CDrawField::Draw(dc, rect, m_uiCellHandle, graph, m_pCoordinateTrans, m_pDataMgr);
        // Drawn last so that neither the cell nor the grids cover it. A failure is logged and the
        // rest of the picture is kept.
        if (!CDrawLegend::DrawEntityOperationLegend(dc, rect, graph, m_pCoordinateTrans))
            Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer DrawEntityOperationLegend Failed!");
    } catch (const std::bad_alloc&) {
        // Only noted here. The notice is drawn after the handler, when the objects of the try
        // block have already given back their memory.
        shortOfMemory = true;
    }
    if (shortOfMemory) {
        // Drawing may have been interrupted with a world transform still set, which would shift or
        // scale the notice.
        graph->ResetWorldTransform();
        Log()->Write(LOG_ERROR, "CEntityDisplay::UpdateDisplayBuffer Out Of Memory! CellHandle:%u", m_uiCellHandle);
        // The notice can run out of memory too; it is then given up, while the log entry and the
        // flag still record the shortage.
        try {
            graph->DrawString(kShortOfMemoryNotice, "Microsoft YaHei UI", 10.0f, SurfaceBrush::Solid(0xffff0000),
                              rect.left + 10, rect.top + 10);
        } catch (const std::bad_alloc&) {
        }
        m_bLastShortOfMemory = true;
    } else {
        m_bLastShortOfMemory = false;
    }
    // Reached after a memory shortage as well, so the partial picture is shown. An exception other
    // than bad_alloc leaves the function before this point, and no buffer is kept.
    m_pBufferBitmap = std::move(buffer);
}

void CEntityDisplay::DrawDisplayBuffer(DrawSurface* dc, const SurfaceRect& rect)
{
    if (dc == nullptr) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer HDC == nullptr!");
        return;
    }
    if (m_uiCellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer CellHandle Is 0!");
        return;
    }
    if (!m_pBufferBitmap) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer m_pBufferBitmap == nullptr!");
        return;
    }
    // The last two arguments are a width and a height. They equal the buffer's own size when the
    // rectangle is the one given to the update, so the pixels are copied unscaled.
    dc->DrawImage(m_pBufferBitmap->Image(), rect.left, rect.top, rect.right, rect.bottom);
}

bool CEntityDisplay::DrawDisplayBuffer(const std::string& utf8Path)
{
    if (m_uiCellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer CellHandle Is 0!");
        return false;
    }
    if (!m_pBufferBitmap) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer m_pBufferBitmap == nullptr!");
        return false;
    }
    // Written as PNG whatever extension the path has.
    if (!m_pBufferBitmap->Save(utf8Path, "image/png")) {
        Log()->Write(LOG_ERROR, "CEntityDisplay::DrawDisplayBuffer Save Failed! Status:%u, Path:%s",
                     m_pBufferBitmap->LastStatus(), utf8Path.c_str());
        return false;
    }
    return true;
}

// Lines are fetched only when switching on. If the fetch fails or there are too many lines, the
// earlier bitmap stays and the flag is still set, so that older image is what the next update
// shows.
void CEntityDisplay::SetShowSyncImage(bool show)
{
    if (show) {
        SyncImageLines lines;
        if (!FetchSyncImage(lines)) {
            Log()->Write(LOG_ERROR, "CEntityDisplay::SetShowSyncImage Failed to get sync image data!");
        } else if (lines.size() > kMaxSyncImageLines) {
            Log()->Write(LOG_ERROR, "CEntityDisplay::SetShowSyncImage Sync Image Too Large! Lines:%zu", lines.size());
        } else {
            // The bitmap is square with its side taken from the number of lines; samples beyond
            // that side are cut off.
            const int n = static_cast<int>(lines.size());
            QImage image = DrawSurface::CreateBitmap(n, n);
            if (!image.isNull()) {
                const bool invert = CSystemConfig::GetInstance()->GetBaseSetting()->WhiteBlackSwitch;
                for (int k = 0; k < n; ++k) {
                    auto* row = reinterpret_cast<QRgb*>(image.scanLine(n - 1 - k));
                    const auto& samples = lines[static_cast<size_t>(k)];
                    // The sample count is limited before it is narrowed to int, so a huge line
                    // cannot turn negative.
                    const int count = std::min<int>(n, static_cast<int>(std::min<size_t>(samples.size(), INT32_MAX)));
                    for (int i = 0; i < count; ++i) {
                        // Only the low byte becomes the grey level: a sample of 300 gives 44, or
                        // 211 when inverted.
                        int v = samples[static_cast<size_t>(i)] & 0xff;
                        if (invert)
                            v = 255 - v;
                        row[i] = qRgb(v, v, v);
                    }
                }
                image = DrawSurface::FlattenOver(image, 0xff000000);
            }
            // A bitmap that could not be created is stored as a null image, which Draw skips while
            // still drawing the frame.
            m_SyncImage.m_SyncBitmap = image;
        }
    }
    m_SyncImage.m_bShow = show;
}

// The view needs a new update before it can be shown or saved again. The cell handle, the
// synchronous bitmap and its show flag are kept.
void CEntityDisplay::Reset()
{
    m_pBufferBitmap.reset();
    m_SyncImage.Reset();
    m_bShowField = false;
}

// Gives up the two large images but no settings. An update rebuilds the buffer but does not fetch
// the synchronous image; that comes back only through SetShowSyncImage(true).
void CEntityDisplay::ReleaseDisplayResources()
{
    m_pBufferBitmap.reset();
    m_SyncImage.m_SyncBitmap = QImage();
}

}  // namespace Travine
