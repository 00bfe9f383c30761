#include "editor/DrawField.h"

#include "Common/Log/KernelLog.h"
#include "editor/CellCopy.h"
#include "entity/CellInstanceMath.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Travine {

using platform::SurfacePen;

namespace {

std::mutex g_sourceMutex;
std::shared_ptr<IWriteFieldSizeSource> g_source;

}  // namespace

void SetWriteFieldSizeSource(std::shared_ptr<IWriteFieldSizeSource> source)
{
    std::lock_guard lock(g_sourceMutex);
    g_source = std::move(source);
}

double GetCurrentWriteFieldSize()
{
    std::shared_ptr<IWriteFieldSizeSource> source;
    {
        std::lock_guard lock(g_sourceMutex);
        source = g_source;
    }
    return source ? source->GetWriteFieldSize() : 100.0;
}

void CDrawField::Draw(DrawSurface* dc, const SurfaceRect& rect, uint32_t cellHandle, DrawSurface* apBufferGraph,
                      const CCoordinateTrans* trans, CEntityDataMgr* dataMgr)
{
    if (dc == nullptr || apBufferGraph == nullptr || trans == nullptr)
        return;
    // The stored CellBox is never kept up to date; the extents are measured instead (a cell of
    // shapes where it is stored, without a copy).
    EntityBox box;
    size_t count = 0;
    if (!dataMgr || !dataMgr->MeasureShapeCell(cellHandle, box, count)) {
        std::unique_ptr<STRUCT_CELL> cell = CopyCellWithoutHistory(dataMgr, cellHandle);
        if (!cell) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CDrawField::Draw Not Find Cell! CellHandle:%u", cellHandle);
            return;
        }
        box = CCellMath::GetBox(dataMgr, *cell);
    }
    const double g = GetCurrentWriteFieldSize() * 1000.0;  // micrometres to nanometres

    auto line = [&](const SurfacePen& pen, double x1, double y1, double x2, double y2) {
        int sx1, sy1, sx2, sy2;
        if (trans->TransWcToSc(dc, rect, x1, y1, sx1, sy1) && trans->TransWcToSc(dc, rect, x2, y2, sx2, sy2))
            apBufferGraph->DrawLine(pen, static_cast<float>(sx1), static_cast<float>(sy1), static_cast<float>(sx2),
                                    static_cast<float>(sy2));
    };

    if (g > 0.0 && std::isfinite(g) && g / trans->GetScale() >= kMinLineSpacing) {
        double viewLeft, viewTop, viewRight, viewBottom;
        trans->TransScToWc(dc, rect, rect.left, rect.top, viewLeft, viewTop);
        trans->TransScToWc(dc, rect, rect.right, rect.bottom, viewRight, viewBottom);
        const SurfacePen division{0xff000000, 1.0f, 1};
        // Line i lies at trunc(min) + i g for i from 1 to trunc(extent / g); only the ones
        // inside the window are drawn, so a small field on a large cell costs no more than
        // the lines that show.
        auto range = [&](double minV, double maxV, double viewLow, double viewHigh, int64_t& first, int64_t& last) {
            const double origin = std::trunc(minV);
            const double count = std::trunc((maxV - minV) / g);
            // Clamped in floating point first: a far-off view must not overflow the cast.
            first = static_cast<int64_t>(std::clamp(std::ceil((viewLow - origin) / g), 1.0, count + 1.0));
            last = static_cast<int64_t>(std::clamp(std::floor((viewHigh - origin) / g), 0.0, count));
        };
        const bool finiteBox = std::isfinite(box.MinX) && std::isfinite(box.MaxX) && std::isfinite(box.MinY) &&
                               std::isfinite(box.MaxY) && std::fabs(box.MaxX - box.MinX) / g < 9e15 &&
                               std::fabs(box.MaxY - box.MinY) / g < 9e15;
        if (finiteBox) {
            int64_t first, last;
            range(box.MinX, box.MaxX, std::max(viewLeft, box.MinX) - g, std::min(viewRight, box.MaxX) + g, first, last);
            for (int64_t i = first; i <= last; ++i) {
                const double x = std::trunc(box.MinX) + static_cast<double>(i) * g;
                line(division, x, box.MinY, x, box.MaxY);
            }
            range(box.MinY, box.MaxY, std::max(viewBottom, box.MinY) - g, std::min(viewTop, box.MaxY) + g, first, last);
            for (int64_t i = first; i <= last; ++i) {
                const double y = std::trunc(box.MinY) + static_cast<double>(i) * g;
                line(division, box.MinX, y, box.MaxX, y);
            }
        }
    }
    const SurfacePen frame{0xff0000ff, 1.0f, 0};
    line(frame, box.MinX, box.MinY, box.MaxX, box.MinY);
    line(frame, box.MinX, box.MinY, box.MinX, box.MaxY);
    line(frame, box.MaxX, box.MaxY, box.MinX, box.MaxY);
    line(frame, box.MaxX, box.MaxY, box.MaxX, box.MinY);
}

}  // namespace Travine
