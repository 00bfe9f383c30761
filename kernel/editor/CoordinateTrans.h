#pragma once
// Maps between the pixels of a cell view's window (x right, y down) and world nanometres
// (x right, y up), and keeps a short history of views for going back. Used on the user-interface
// thread only; no lock.
//
// The surface passed to the conversions plays the window's device context: a null surface
// refuses the call (logged), any other one converts with the identity between device and
// logical pixels.
//
// The scale (nanometres per pixel) is always finite and positive: fits and zooms that would
// make it zero, infinite or NaN, and fits into an empty window, leave the view as it was.

#include "DrawSurface.h"

#include <cstdint>
#include <list>

namespace Travine {

using platform::DrawSurface;
using platform::SurfaceRect;

struct STRUCT_VIEW_STATE {
    double CenterX = 0.0;
    double CenterY = 0.0;
    double Scale = 100.0;
};

class CCoordinateTrans {
public:
    // Pixel coordinates handed out are clamped to +-2^30.
    static constexpr double kPixelLimit = 1073741824.0;

    CCoordinateTrans() { Reset(); }

    // World point of a window pixel. False (logged, outputs untouched) for a null surface.
    bool TransScToWc(const DrawSurface* dc, const SurfaceRect& rect, int x, int y, double& wx, double& wy) const;
    // Window pixel of a world point, truncated toward zero. False (outputs untouched) for a
    // null surface (logged) or a non-finite world point.
    bool TransWcToSc(const DrawSurface* dc, const SurfaceRect& rect, double wx, double wy, int& x, int& y) const;
    // What TransWcToSc does for one window, to map many finite points in a row (a figure's
    // corners) without a call for each.
    struct PixelMap {
        int cx, cy;  // the window's centre pixel
        double centerX, centerY, scale;
        int X(double wx) const { return Clamp(cx + (wx - centerX) / scale); }
        int Y(double wy) const { return Clamp(cy - (wy - centerY) / scale); }
        static int Clamp(double value)
        {
            if (value > kPixelLimit)
                value = kPixelLimit;
            else if (value < -kPixelLimit)
                value = -kPixelLimit;
            return static_cast<int>(value);  // toward zero
        }
    };
    PixelMap GetPixelMap(const SurfaceRect& rect) const;
    // Fits the world rectangle with corners (x1, y1) and (x2, y2) into the window, without margin.
    // False when the view was left as it was (null surface, empty window, coincident corners).
    bool UpdateParamByWnd(const DrawSurface* dc, SurfaceRect& rect, double x1, double y1, double x2, double y2);
    void Pan(double dx, double dy);
    // Moves the centre by (from - to): afterwards the world point `from` shows where `to` did.
    void MoveBy(double fromX, double fromY, double toX, double toY);
    // Type 1 zooms out (scale / factor), type 2 in (scale * factor), for 1e-6 < factor < 1; other
    // types and factors change nothing. False only when the new scale would not be finite and
    // positive (then nothing changes either).
    bool Zoom(uint16_t type, double factor);
    double GetScale() const { return m_dbScale; }
    double GetCenterX() const { return m_dbCenterX; }
    double GetCenterY() const { return m_dbCenterY; }
    // Sets centre and scale at once; refused (false) when the scale is not finite and positive or
    // the centre not finite.
    bool SetView(double centerX, double centerY, double scale);

    void SaveViewHistory();
    bool CanGoBack() const { return m_listHistory.size() > 1; }
    void GoBack();
    size_t GetHistoryCount() const { return m_listHistory.size(); }
    const std::list<STRUCT_VIEW_STATE>& GetHistory() const { return m_listHistory; }
    void Reset();

private:
    double m_dbCenterX = 0.0;
    double m_dbCenterY = 0.0;
    double m_dbScale = 100.0;
    uint16_t m_usMaxHistory = 8;
    std::list<STRUCT_VIEW_STATE> m_listHistory;  // newest first
};

}  // namespace Travine
