/*
 * Converts between window pixels and world coordinates from one shared state, a view centre and a
 * scale, and remembers earlier views. Fitting, panning, zooming and setting the view each work out
 * the new values first and store them only when they are usable, so a refused call leaves the view
 * whole. The history is separate: view changes here do not record themselves, so the caller saves
 * a view after making it, and going back returns to the one saved before.
 */
#include "editor/CoordinateTrans.h"

#include "Common/Log/KernelLog.h"

#include <algorithm>
#include <cmath>

namespace Travine {
namespace {

bool IsUsableScale(double scale)
{
    // The finiteness test rejects infinity and NaN, the comparison rejects zero and negative
    // scales. The pixel mapping divides by the scale, so nothing else may reach it.
    return std::isfinite(scale) && scale > 0.0;
}

}  // namespace

bool CCoordinateTrans::TransScToWc(const DrawSurface* dc, const SurfaceRect& rect, int x, int y, double& wx,
                                   double& wy) const
{
    if (dc == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateTrans::TransScToWc HDC == nullptr!");
        return false;
    }
    // The centre pixel is truncated the way integer window arithmetic truncates it.
    const int cx = static_cast<int>((static_cast<double>(rect.left) + rect.right) * 0.5);
    const int cy = static_cast<int>((static_cast<double>(rect.top) + rect.bottom) * 0.5);
    wx = (static_cast<double>(x) - cx) * m_dbScale + m_dbCenterX;
    // The subtraction is turned round because pixels grow downward and world y grows upward. With
    // centre 0, scale 100 and cy 300, pixel row 290 gives (300 - 290) * 100 = 1000.
    wy = (static_cast<double>(cy) - y) * m_dbScale + m_dbCenterY;
    return true;
}

bool CCoordinateTrans::TransWcToSc(const DrawSurface* dc, const SurfaceRect& rect, double wx, double wy, int& x,
                                   int& y) const
{
    if (dc == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateTrans::TransWcToSc HDC == nullptr!");
        return false;
    }
    // NaN would pass both limit comparisons in Clamp and reach the cast to int, which is undefined
    // for it.
    if (!std::isfinite(wx) || !std::isfinite(wy))
        return false;
    const PixelMap map = GetPixelMap(rect);
    x = map.X(wx);
    y = map.Y(wy);
    return true;
}

CCoordinateTrans::PixelMap CCoordinateTrans::GetPixelMap(const SurfaceRect& rect) const
{
    // The centre pixel is truncated the way integer window arithmetic truncates it.
    return {static_cast<int>((static_cast<double>(rect.left) + rect.right) * 0.5),
            static_cast<int>((static_cast<double>(rect.top) + rect.bottom) * 0.5), m_dbCenterX, m_dbCenterY, m_dbScale};
}

bool CCoordinateTrans::UpdateParamByWnd(const DrawSurface* dc, SurfaceRect& rect, double x1, double y1, double x2,
                                        double y2)
{
    if (dc == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateTrans::UpdateParamByWnd HDC == nullptr!");
        return false;
    }
    const double width = static_cast<double>(rect.right) - rect.left;
    const double height = static_cast<double>(rect.bottom) - rect.top;
    if (!(width > 0.0) || !(height > 0.0))
        return false;
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
        return false;
    // The larger of the two ratios lets both sides fit. A world rectangle of 8000 by 3000 in a
    // window of 800 by 600 gives 10 and 5, so the scale becomes 10. Coincident corners give 0,
    // which is refused below.
    const double scale = std::max(std::fabs(x1 - x2) / width, std::fabs(y1 - y2) / height);
    const double centerX = (x1 + x2) / 2.0;
    const double centerY = (y1 + y2) / 2.0;
    if (!IsUsableScale(scale) || !std::isfinite(centerX) || !std::isfinite(centerY))
        return false;
    m_dbCenterX = centerX;
    m_dbCenterY = centerY;
    m_dbScale = scale;
    return true;
}

void CCoordinateTrans::Pan(double dx, double dy)
{
    // Both sums are tested before either is stored, so the centre never moves on one axis only.
    if (!std::isfinite(m_dbCenterX + dx) || !std::isfinite(m_dbCenterY + dy))
        return;
    m_dbCenterX += dx;
    m_dbCenterY += dy;
}

void CCoordinateTrans::MoveBy(double fromX, double fromY, double toX, double toY)
{
    Pan(fromX - toX, fromY - toY);
}

bool CCoordinateTrans::Zoom(uint16_t type, double factor)
{
    // Written as a negated range so that a NaN factor is ignored too.
    if (!(factor > 1e-6 && factor < 1.0))
        return true;
    double scale = m_dbScale;
    if (type == 1)
        scale = m_dbScale / factor;
    else if (type == 2)
        scale = m_dbScale * factor;
    else
        return true;
    if (!IsUsableScale(scale))
        return false;
    m_dbScale = scale;
    return true;
}

bool CCoordinateTrans::SetView(double centerX, double centerY, double scale)
{
    if (!IsUsableScale(scale) || !std::isfinite(centerX) || !std::isfinite(centerY))
        return false;
    m_dbCenterX = centerX;
    m_dbCenterY = centerY;
    m_dbScale = scale;
    return true;
}

void CCoordinateTrans::SaveViewHistory()
{
    // The length is tested before the push, so with a limit of 8 the list grows to nine entries:
    // the newest view and eight to go back to.
    if (m_listHistory.size() > m_usMaxHistory)
        m_listHistory.pop_back();
    m_listHistory.push_front({m_dbCenterX, m_dbCenterY, m_dbScale});
}

void CCoordinateTrans::GoBack()
{
    if (m_listHistory.size() <= 1)
        return;
    // The front entry stands for the view now shown, so it is dropped and the next one restored.
    // The last entry stays, as the size test above needs two.
    m_listHistory.pop_front();
    const STRUCT_VIEW_STATE& front = m_listHistory.front();
    m_dbCenterX = front.CenterX;
    m_dbCenterY = front.CenterY;
    m_dbScale = front.Scale;
}

void CCoordinateTrans::Reset()
{
    m_dbCenterX = 0.0;
    m_dbCenterY = 0.0;
    m_dbScale = 100.0;
    m_usMaxHistory = 8;
    m_listHistory.clear();
}

}  // namespace Travine
