#pragma once
// CWriteFieldImageDraw: the pictures of one write-field image, both N x N whatever the zoom
// (a W from a file never sizes an allocation). The scan picture receives the scanned lines;
// the image picture is what the window shows, composed from the scan picture. Overlays (marks,
// legend, cross) are not drawn here yet.
//
// Not thread-safe: the owning image serialises every call under its drawing mutex.

#include "imaging/WriteFieldImage.h"

#include <array>
#include <memory>
#include <vector>

namespace platform {
class DrawSurface;
}

namespace Travine {

using platform::DrawSurface;

class CWriteFieldImageDraw {
public:
    CWriteFieldImageDraw();
    ~CWriteFieldImageDraw();

    // Both pictures n x n: the scan picture black, the image picture light grey. False for n
    // below 2 or a surface that cannot be made.
    bool Init(int n);
    bool IsReady() const { return m_scan && m_image; }
    int Size() const { return m_iSize; }

    // Light grey over the rectangle (left, top) to (right, bottom).
    bool EraseBackground(DrawSurface* surface, int left, int top, int right, int bottom);
    // The image picture black, all of it.
    void ClearWriteFieldImage();
    // The held lines into the scan picture from the bottom row up, in the order held: pixel
    // (i, n - 1 - r) of line r is the grey of value i (255 - value when invert).
    bool DrawScanLine(const std::vector<STRUCT_SCAN_LINE>& lines, bool invert);
    // The whole source picture onto the destination's origin.
    void DrawCollectionDisplayArray(DrawSurface* destination, const DrawSurface* source);
    // The image picture from the scan picture.
    void ComposeImagePicture();
    // The image picture onto a window's surface.
    bool NoScanDrawWriteFieldImage(DrawSurface* target);

    void SetZoom(double x, double y, double width, double height);
    void ResetZoom();
    bool IsZoom() const { return m_bZoom; }
    // The zoom window (x, y, width, height in image pixels).
    std::array<double, 4> GetZoom() const { return {m_dbZoomX, m_dbZoomY, m_dbZoomWidth, m_dbZoomHeight}; }

    const DrawSurface* ScanPicture() const { return m_scan.get(); }
    const DrawSurface* ImagePicture() const { return m_image.get(); }

private:
    std::unique_ptr<DrawSurface> m_scan;
    std::unique_ptr<DrawSurface> m_image;
    int m_iSize = 0;
    bool m_bZoom = false;
    double m_dbZoomX = 0.0, m_dbZoomY = 0.0, m_dbZoomWidth = 0.0, m_dbZoomHeight = 0.0;
};

}  // namespace Travine
