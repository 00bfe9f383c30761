#pragma once
// CWriteFieldImageDraw: the pictures of one write-field image, both N x N whatever the zoom
// (a W from a file never sizes an allocation). The scan picture receives the scanned lines;
// the image picture is what the window shows, composed from the scan picture and, on a full
// repaint, the overlays: the scale legend, the centre cross of a write-field image, the mark
// frames and the crosshair. The pictures show the scan window: a virtual-field position (x, y)
// is drawn at (x - left, y - top) of the current scan range.
//
// Not thread-safe: the owning image serialises every call under its drawing mutex.

#include "imaging/MarkFieldInfo.h"
#include "imaging/WriteFieldImage.h"

#include <QImage>
#include <QPoint>
#include <QPointF>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class DrawSurface;
}

namespace Travine {

using platform::DrawSurface;

// What a full repaint draws over the scan picture, copied from the image's state.
struct WriteFieldImageOverlay {
    STRUCT_WRITE_FIELD_IMAGE_INFO info;
    MarkFieldMap marks;                        // the current mark field's marks, um
    std::map<int, MarkFieldItem> imageMarks;   // the same marks in virtual-field pixels
    std::string bmpPath;                       // the loaded BMP the image shows, if any
};

// What GetBitmap describes.
struct WriteFieldBitmapInfo {
    int Width = 0;
    int Height = 0;
    int BitsPixel = 0;
};

class CDIB;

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
    // Before a windowed single scan: the image picture black, then the centre cross of a
    // write-field image, the mark frames and the crosshair over it. Nothing is copied out.
    bool ClearWriteFieldImage(const WriteFieldImageOverlay& overlay);
    // The held lines into the scan picture from the bottom row up, in the order held: pixel
    // (i, n - 1 - r) of line r is the grey of value i (255 - value when invert). A line with
    // LineIndex 0 first erases the scan picture to light grey.
    // While the mark-matrix recorder records, each drawn pixel also goes to it at virtual-field
    // position (left + i, bottom - r) of the recording origin.
    bool DrawScanLine(const std::vector<STRUCT_SCAN_LINE>& lines, bool invert);
    // Left and bottom of the current scan range, for the recorder.
    void SetRecordOrigin(int left, int bottom)
    {
        m_iRecordLeft = left;
        m_iRecordBottom = bottom;
    }
    // The whole source picture onto the destination's origin.
    void DrawCollectionDisplayArray(DrawSurface* destination, const DrawSurface* source);
    // A frame's end: its lines drawn (ScanDrawWriteFieldImage) onto the image picture, with the
    // frame-end line when frames follow.
    bool ComposeImagePicture(const std::vector<STRUCT_SCAN_LINE>& lines, uint32_t n, bool invert, bool frameEndLine);
    // The full repaint: the image picture rebuilt from the scan picture with the overlays, then
    // copied onto the target.
    bool NoScanDrawWriteFieldImage(DrawSurface* target, const WriteFieldImageOverlay& overlay);
    // A scanning paint: once the list holds exactly n lines they are drawn into the scan
    // picture, which is then copied onto the target; with fewer or more lines nothing is drawn
    // (true all the same). False for a null target.
    bool ScanDrawWriteFieldImage(DrawSurface* target, const std::vector<STRUCT_SCAN_LINE>& lines, uint32_t n,
                                 bool invert);
    // The frame-end mark: a yellow line down column 0 of the image picture, then the image
    // picture onto the target (a null target only skips the copy).
    bool DrawOneColorLineInternal(DrawSurface* target);

    // The image picture rebuilt from the scan picture and a loaded file, without overlays,
    // then copied onto the target. False for a null target.
    bool NoScanDrawWriteFieldImageNoline(DrawSurface* target, const std::string& bmpPath);
    // The loaded bitmap when there is one, else the image picture; false with neither.
    bool GetBitmap(WriteFieldBitmapInfo& out) const;
    // Decodes a loaded BMP into the bitmap that repaints show over the scan picture while the
    // image shows a file (every row, palette images through their colour table). False (no
    // bitmap) for a BMP without pixels.
    bool LoadBitmapFile(const CDIB& dib);
    bool HasLoadedBitmap() const { return !m_loaded.isNull(); }
    // Every row of the image picture into dib as a 32-bit image (fourth byte 0).
    bool CopyImagePictureTo(CDIB& dib) const;

    // ---- mouse operations (WriteFieldImageMouse.cpp); points in picture pixels ----
    // Picks the mark nearest the point (a mark image: its own mark) and flashes it; with
    // capture it becomes the dragged mark. False when no mark was picked or the mark list and
    // the image marks differ in size.
    bool DrawLButtonDown(DrawSurface* target, QPoint point, bool capture, const WriteFieldImageOverlay& overlay,
                         uint32_t& markId);
    // The crosshair follows the point (XOR; left where it is while scanning) and, with drag,
    // the rubber line runs from the point to the dragged mark.
    bool DrawMouseMove(DrawSurface* target, QPoint point, bool drag, bool scanning,
                       const WriteFieldImageOverlay& overlay);
    // The reticle of an N-pixel image of scanSize um: gap half a micrometre in pixels, arm a
    // fifth of N below 512 pixels, else a tenth.
    static std::pair<int, int> ReticleSize(uint32_t n, float scanSize);
    // Ends a drag: the rubber line is removed and the dragged mark's record is returned with
    // its real position at the last drag point (virtual-field pixels), Attribute "ME*" for
    // "ME" and "ME*", else "MS*", and Selected cleared.
    bool DrawLButtonUp(DrawSurface* target, bool release, const WriteFieldImageOverlay& overlay, uint32_t& markId,
                       MarkFieldItem& mark);
    // The mark markId moved to the point of the window ("MS*"); nothing drawn.
    bool DrawMarkMove(DrawSurface* target, uint32_t markId, QPoint point, const WriteFieldImageOverlay& overlay,
                      MarkFieldItem& mark);
    // The mark markId confirmed where it is: "MN" and "MS" become "MS*".
    bool DrawMarkConfirm(DrawSurface* target, uint32_t markId, const WriteFieldImageOverlay& overlay,
                         MarkFieldItem& mark);
    // The image's own mark placed at the point (image pixels), "MS*".
    bool DrawMarkPositionFromImage(DrawSurface* target, QPoint point, const WriteFieldImageOverlay& overlay,
                                   uint32_t& markId, MarkFieldItem& mark);
    // The mark nearest the point, which becomes the captured mark; 0 without one.
    uint32_t FindClosestMark(DrawSurface* target, QPoint point, const WriteFieldImageOverlay& overlay);
    // A grey XOR rectangle on the target: drawing it again removes it.
    bool DrawTempMouseRect(DrawSurface* target, int left, int top, int right, int bottom);
    // A crossing tip on the image picture: colour code 0 yellow, 1 red, others blue.
    bool DrawCrossingTips(DrawSurface* target, QPoint point, int colour);
    // Four white XOR squares round (x, y), shown for a moment and removed again.
    void DrawFlash(DrawSurface* surface, int x, int y, bool slow);
    bool DrawMarkFlash(DrawSurface* target, uint32_t markId, const WriteFieldImageOverlay& overlay);
    // How long a flash shows (milliseconds, slow and fast); tests shorten them.
    void SetFlashWaits(int slowMs, int fastMs)
    {
        m_iFlashSlowMs = slowMs;
        m_iFlashFastMs = fastMs;
    }
    uint32_t GetCaptureMarkID() const { return m_uiCaptureMarkID; }

    // ---- overlays, each on the given surface ----
    // The double-lined centre cross of a write-field image, arms 10 pixels.
    bool DrawDoubleCrossing(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    // Per mark in ascending ID: a box with a centre cross at the real position, a marker at the
    // ideal one and a stroke between them, coloured by the mark's Attribute. False (marks drawn
    // so far stay) when a mark of the list has no image mark.
    bool DrawMarkFieldFrame(DrawSurface* surface, const MarkFieldMap& marks,
                            const std::map<int, MarkFieldItem>& imageMarks, const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    // The scale legend; false (nothing drawn) for a scan size of 0.
    bool DrawCoordinateSystemLegend(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    // The crosshair at its last position (XOR), when one has been placed.
    bool RedrawOldCross(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    // Places the crosshair: position, half width of the open centre and arm length.
    void SetCross(int x, int y, int gap, int arm);
    // The legend's length in nanometres: a tenth of the scan size for a write-field image that
    // shows the whole field, a fifth otherwise.
    static double CalculateLegendLength(const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    // Whether a mark (um) lies in the zoom window of a field W pixels and fieldSize um wide.
    bool IsMarkInZoomWindow(const MarkFieldItem& mark, uint32_t w, double fieldSize) const;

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
    QImage m_loaded;  // a BMP file the image shows
    int m_iSize = 0;
    void DrawLoadedBitmap(const std::string& bmpPath);
    QPoint ToPicture(double x, double y, const STRUCT_WRITE_FIELD_IMAGE_INFO& info, bool zoomed) const;

    int m_iRecordLeft = 0, m_iRecordBottom = 0;

    // Mouse state.
    QPoint m_ptDrag;
    uint32_t m_uiCaptureMarkID = 0;
    bool m_bDragLineShown = false;
    int m_iFlashSlowMs = 60, m_iFlashFastMs = 50;
    // Virtual-field point of a picture point; the mark's picture position (truncated).
    QPointF PictureToField(QPoint point, const STRUCT_WRITE_FIELD_IMAGE_INFO& info) const;
    QPoint MarkOnPicture(double u, double v, const STRUCT_WRITE_FIELD_IMAGE_INFO& info) const;
    uint32_t ClosestMark(QPointF point, const WriteFieldImageOverlay& overlay, bool filtered, bool& found) const;
    void DrawCrosshair(DrawSurface* surface, int x, int y, int gap, int arm) const;
    void DrawDragLine(DrawSurface* surface, const WriteFieldImageOverlay& overlay);
    bool m_bZoom = false;
    bool m_bCrossShown = false;
    int m_iCrossX = 0, m_iCrossY = 0, m_iCrossGap = 0, m_iCrossArm = 0;
    double m_dbZoomX = 0.0, m_dbZoomY = 0.0, m_dbZoomWidth = 0.0, m_dbZoomHeight = 0.0;
};

}  // namespace Travine
