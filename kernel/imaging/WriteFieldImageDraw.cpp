/*
 * Draws a write-field image in two off-screen pictures of N x N pixels: one holds the bare scan
 * lines, the other is composed from it and shown. Init must succeed before anything else can be
 * drawn. A complete frame goes through ComposeImagePicture into the scan picture and from there
 * into the composed one; a repaint rebuilds the composed picture from the scan, a loaded BMP, the
 * legend, the crosses and the mark frames, then copies it to the window. The zoom window and the
 * operator's cross are only stored when set and take effect at the next redraw. No lock is taken
 * here, so the caller holds the pictures' mutex throughout.
 */
#include "imaging/WriteFieldImageDraw.h"

#include "imaging/DIB.h"
#include "imaging/ScanImageMatrix.h"
#include "imaging/WriteFieldImageShapes.h"

#include "Common/Log/KernelLog.h"
#include "editor/DrawLegend.h"

#include <DrawSurface.h>

#include <algorithm>
#include <cmath>

namespace Travine {

using namespace drawshapes;
using platform::SurfaceBrush;
using platform::SurfacePen;
using platform::SurfaceRect;

CWriteFieldImageDraw::CWriteFieldImageDraw() = default;
CWriteFieldImageDraw::~CWriteFieldImageDraw() = default;

// Both surfaces are created before either member is replaced, so a failure leaves the previous
// pictures and size in use. A repeated call with the same size keeps the pictures and their
// contents.
bool CWriteFieldImageDraw::Init(int n)
{
    if (n < 2) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::Init Size Refused! Size:%d", n);
        return false;
    }
    if (m_iSize == n && IsReady())
        return true;
    auto scan = std::make_unique<DrawSurface>(n, n);
    auto image = std::make_unique<DrawSurface>(n, n);
    if (!scan->IsValid() || !image->IsValid()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::Init CreateCompatibleDC Failed! Size:%d", n);
        return false;
    }
    scan->Clear(kBlack);
    image->Clear(kLightGrey);
    m_scan = std::move(scan);
    m_image = std::move(image);
    m_iSize = n;
    return true;
}

// Right and bottom are exclusive: 0, 0, n, n covers a whole picture of n x n pixels.
bool CWriteFieldImageDraw::EraseBackground(DrawSurface* surface, int left, int top, int right, int bottom)
{
    if (!surface) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::EraseBackground DC Is nullptr!");
        return false;
    }
    surface->FillRectangle(SurfaceBrush::Solid(kLightGrey), left, top, right - left, bottom - top);
    return true;
}

// Blackens only the composed picture and puts the overlays back on it. The scan picture and a
// loaded bitmap are kept, so the next NoScanDrawWriteFieldImage shows them again.
bool CWriteFieldImageDraw::ClearWriteFieldImage(const WriteFieldImageOverlay& overlay)
{
    if (!m_image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage DC Is nullptr!");
        return false;
    }
    m_image->Clear(kBlack);
    CKernelLog::GetInstance()->Write(LOG_INFO, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage %s", overlay.bmpPath.c_str());
    if (overlay.info.MarkFieldScanID < 0)
        DrawDoubleCrossing(m_image.get(), overlay.info);
    DrawMarkFieldFrame(m_image.get(), overlay.marks, overlay.imageMarks, overlay.info);
    RedrawOldCross(m_image.get(), overlay.info);
    return true;
}

// Paints the lines into the scan picture from the bottom up: with n = 512 the first line lands at
// y = 511 and the last at y = 0. The row comes from the position in the list, not from LineIndex.
// Lines beyond n and values beyond n are cut off.
bool CWriteFieldImageDraw::DrawScanLine(const std::vector<STRUCT_SCAN_LINE>& lines, bool invert)
{
    if (!m_scan) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawScanLine m_hScanDC Is nullptr!");
        return false;
    }
    const int n = m_iSize;
    const int rows = std::min<int>(int(lines.size()), n);
    CScanImageMatrix* matrix = CScanImageMatrix::GetInstance();
    const bool record = matrix->IsRecording();
    std::vector<uint8_t> greys;
    for (int r = 0; r < rows; ++r) {
        if (lines[size_t(r)].LineIndex == 0)
            EraseBackground(m_scan.get(), 0, 0, n, n);  // a frame's first line: what it leaves out is grey
        const std::vector<uint16_t>& values = lines[size_t(r)].Values;
        const int count = std::min<int>(int(values.size()), n);
        for (int i = 0; i < count; ++i) {
            // Inverting turns grey 30 into 225. The mask keeps a value above 255 from spilling
            // into the neighbouring colour channels.
            const uint32_t g = uint32_t(invert ? 255 - values[size_t(i)] : values[size_t(i)]) & 0xFFu;
            m_scan->SetPixel(i, n - r - 1, 0xFF000000u | (g << 16) | (g << 8) | g);
        }
        // The recording matrix gets the same greys as the picture, its rows also counted upwards,
        // from m_iRecordBottom, so both have the same orientation.
        if (record) {
            greys.resize(size_t(count));
            for (int i = 0; i < count; ++i)
                greys[size_t(i)] = uint8_t(invert ? 255 - values[size_t(i)] : values[size_t(i)]);
            matrix->SetLinePixels(m_iRecordLeft, m_iRecordBottom - r, greys.data(), count);
        }
    }
    return true;
}

// Copies the source at its own size to the top left corner, without scaling.
void CWriteFieldImageDraw::DrawCollectionDisplayArray(DrawSurface* destination, const DrawSurface* source)
{
    if (!destination) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCollectionDisplayArray DstDC Is nullptr!");
        return;
    }
    if (!source) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCollectionDisplayArray SrcDC Is nullptr!");
        return;
    }
    const QImage& picture = source->Image();
    destination->DrawImage(picture, 0, 0, picture.width(), picture.height());
}

// The new frame replaces the composed picture without overlays; those return with the next
// NoScanDrawWriteFieldImage, which starts again from the scan picture and so also removes the
// frame-end line.
bool CWriteFieldImageDraw::ComposeImagePicture(const std::vector<STRUCT_SCAN_LINE>& lines, uint32_t n, bool invert,
                                               bool frameEndLine)
{
    if (!ScanDrawWriteFieldImage(m_image.get(), lines, n, invert))
        return false;
    m_loaded = QImage();  // a scan replaces a loaded file
    return !frameEndLine || DrawOneColorLineInternal(nullptr);
}

// The layers are painted from back to front, so the order decides what stays visible: a loaded
// bitmap covers the scan, and the legend, crosses and marks lie on top of both. The results of the
// single layers are ignored, so a legend that cannot be drawn, for instance with a scan size of 0,
// does not hold up the picture.
bool CWriteFieldImageDraw::NoScanDrawWriteFieldImage(DrawSurface* target, const WriteFieldImageOverlay& overlay)
{
    if (!target || !m_image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage DC Is nullptr!");
        return false;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO& info = overlay.info;
    EraseBackground(m_image.get(), 0, 0, m_iSize, m_iSize);
    DrawCollectionDisplayArray(m_image.get(), m_scan.get());
    DrawLoadedBitmap(overlay.bmpPath);
    DrawCoordinateSystemLegend(m_image.get(), info);
    if (info.MarkFieldScanID < 0)
        DrawDoubleCrossing(m_image.get(), info);
    DrawMarkFieldFrame(m_image.get(), overlay.marks, overlay.imageMarks, info);
    RedrawOldCross(m_image.get(), info);
    if (m_bDragLineShown)
        DrawDragLine(m_image.get(), overlay);  // a drag goes on over the new picture
    // The window gets the finished picture in one copy, so the half-composed layers are not seen.
    DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// True does not mean that something was drawn: an incomplete frame also returns true and leaves
// both pictures as they were.
bool CWriteFieldImageDraw::ScanDrawWriteFieldImage(DrawSurface* target, const std::vector<STRUCT_SCAN_LINE>& lines,
                                                   uint32_t n, bool invert)
{
    if (!target) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::ScanDrawWriteFieldImage DC Is nullptr!");
        return false;
    }
    if (lines.size() != n)
        return true;  // a frame is drawn once all its lines are held
    if (!DrawScanLine(lines, invert))
        return false;
    DrawCollectionDisplayArray(target, m_scan.get());
    return true;
}

// Marks the end of a frame with a one-pixel line down the left edge of the composed picture. The
// target is optional; without it nothing is copied on.
bool CWriteFieldImageDraw::DrawOneColorLineInternal(DrawSurface* target)
{
    if (!m_image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawOneColorLineInternal DC Is nullptr!");
        return false;
    }
    const SurfacePen previous = m_image->SelectPen({kFrameEnd, 1.0f, 0});
    Stroke(m_image.get(), 0, 0, 0, m_iSize - 1);
    m_image->SelectPen(previous);
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Draws the centre cross as a pair of lines in each direction, because an even-sized picture has
// its centre between two pixels. For a range of 0 to 511 the centre is 255.5, the pair lies at 255
// and 256, and the arms run from 245 to 266. Only the differences of the range are used, so the
// cross is centred in the picture wherever the window lies in the field.
bool CWriteFieldImageDraw::DrawDoubleCrossing(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    if (!surface) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawDoubleCrossing DC Is nullptr!");
        return false;
    }
    const int32_t* range = info.CurrentScanRange;
    const float cx = float(range[2] - range[0]) * 0.5f;
    const float cy = float(range[3] - range[1]) * 0.5f;
    const int x0 = int(cx - 10.0f - 0.5f), xl = int(cx - 0.5f), xr = int(cx + 0.5f), x1 = int(cx + 10.0f + 0.5f);
    const int y0 = int(cy - 10.0f - 0.5f), yt = int(cy - 0.5f), yb = int(cy + 0.5f), y1 = int(cy + 10.0f + 0.5f);
    const SurfacePen previous = surface->SelectPen({kCentreCross, 1.0f, 0});
    Stroke(surface, x0, yt, xl, yt);
    Stroke(surface, xr, yt, x1, yt);
    Stroke(surface, x0, yb, xl, yb);
    Stroke(surface, xr, yb, x1, yb);
    Stroke(surface, xl, y0, xl, yt);
    Stroke(surface, xl, yb, xl, y1);
    Stroke(surface, xr, y0, xr, yt);
    Stroke(surface, xr, yb, xr, y1);
    surface->SelectPen(previous);
    return true;
}

// Converts virtual-field pixels into picture pixels. In a zoom the window's smaller side is
// stretched to W: with W = 1024 and a window of 256 x 300 at (100, 200) the factor is 4, and the
// point (150, 210) becomes (200, 40). Zoomed results are truncated, the others rounded. Zoomed may
// be true only while a zoom is set, since ResetZoom leaves the divisor at 0.
QPoint CWriteFieldImageDraw::ToPicture(double x, double y, const STRUCT_WRITE_FIELD_IMAGE_INFO& info, bool zoomed) const
{
    const double w = double(info.CurrentWriteFieldResolution);
    if (zoomed) {
        const double s = w / std::min(m_dbZoomWidth, m_dbZoomHeight);
        return QPoint(int((x - m_dbZoomX) * s), int((y - m_dbZoomY) * s));
    }
    // Mark images, and images whose two resolutions differ, have their origin at the corner of the
    // scan range, so that corner is subtracted; otherwise field and picture coordinates are the
    // same.
    const bool shifted = info.MarkFieldScanID >= 0 || info.CurrentMarkFieldResolution != info.CurrentWriteFieldResolution;
    if (shifted) {
        x -= info.CurrentScanRange[0];
        y -= info.CurrentScanRange[1];
    }
    return QPoint(int(std::lround(x)), int(std::lround(y)));
}

// Tests the ideal position in field units, whose origin is the field centre and whose V axis
// points up, while the zoom window is in pixels from the top left. With w = 1000, a field of 100
// and a 100 x 100 window at (600, 200), x0 is 10, y0 is 30 and e is 10, so U from 10 to 20 and V
// from 20 to 30 are accepted, edges included.
bool CWriteFieldImageDraw::IsMarkInZoomWindow(const MarkFieldItem& mark, uint32_t w, double fieldSize) const
{
    if (w == 0)
        return false;
    // The window's origin is cut to whole pixels, and a negative one counts as 0.
    const double zx = double(uint32_t(std::max(0.0, std::trunc(m_dbZoomX))));
    const double zy = double(uint32_t(std::max(0.0, std::trunc(m_dbZoomY))));
    const double m = double(w) * 0.5;
    const double x0 = (zx - m) / w * fieldSize;
    const double y0 = (m - zy) / w * fieldSize;
    const double e = std::min(fieldSize * m_dbZoomHeight / w, fieldSize * m_dbZoomWidth / w);
    return x0 <= mark.IdealU && mark.IdealU <= x0 + e && y0 - e <= mark.IdealV && mark.IdealV <= y0;
}

// The mark field's map decides which marks are drawn and in which colour; the image's own marks
// give the positions and sizes in pixels. A mark image shows just its own mark, a zoom just the
// marks inside its window.
bool CWriteFieldImageDraw::DrawMarkFieldFrame(DrawSurface* surface, const MarkFieldMap& marks,
                                              const std::map<int, MarkFieldItem>& imageMarks,
                                              const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!surface) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMarkFieldFrame DC Is nullptr!");
        return false;
    }
    const bool markImage = info.MarkFieldScanID >= 0;
    const SurfacePen previous = surface->SelectPen({kBlack, 1.0f, 0});
    bool ok = true;
    for (const auto& [id, mark] : marks) {
        if (m_bZoom && !IsMarkInZoomWindow(mark, info.CurrentWriteFieldResolution, info.WriteFieldSize))
            continue;
        if (markImage && int64_t(id) != int64_t(info.MarkFieldScanID))
            continue;
        // A mark without a counterpart in the image ends the loop: marks drawn so far stay, later
        // ones are left out and the result is false, but the pen is still put back.
        const auto found = imageMarks.find(int(id));
        if (found == imageMarks.end()) {
            log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMarkFieldFrame Not Find Mark! MarkID:%u", id);
            ok = false;
            break;
        }
        const MarkFieldItem& image = found->second;
        int w = 0, h = 0;
        if (m_bZoom) {
            // The same factor as in ToPicture, so box and position stay in proportion: at a factor
            // of 4 a mark 20 pixels wide gets a box 80 wide.
            const double s = double(info.CurrentWriteFieldResolution) / std::min(m_dbZoomWidth, m_dbZoomHeight);
            w = int(image.SizeU * s), h = int(image.SizeV * s);
        } else {
            w = int(std::lround(image.SizeU)), h = int(std::lround(image.SizeV));
        }
        // The box sits at the real position and the small marker at the ideal one; the line
        // between them shows the mark's offset.
        const QPoint real = ToPicture(image.RealU, image.RealV, info, m_bZoom);
        const QPoint ideal = ToPicture(image.IdealU, image.IdealV, info, m_bZoom);
        surface->SelectPen({MarkFrameColour(mark.Attribute), 1.0f, 0});
        DrawMarkBox(surface, real.x(), real.y(), w, h);
        DrawIdealMarker(surface, ideal.x(), ideal.y());
        Stroke(surface, real.x(), real.y(), ideal.x(), ideal.y());
    }
    surface->SelectPen(previous);
    return ok;
}

// The legend spans a tenth of the scan size for the whole field and a fifth for a mark or a
// partial window. A ScanSize of 0.5 gives 50 or 100. The range is inclusive, hence the + 1: W =
// 1024 matches rows 0 to 1023.
double CWriteFieldImageDraw::CalculateLegendLength(const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    const bool wholeField = info.MarkFieldScanID < 0 &&
                            int64_t(info.CurrentWriteFieldResolution) ==
                                int64_t(info.CurrentScanRange[3]) - info.CurrentScanRange[1] + 1;
    return double(info.ScanSize) * 1000.0 / (wholeField ? 10.0 : 5.0);
}

bool CWriteFieldImageDraw::DrawCoordinateSystemLegend(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!surface) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCoordinateSystemLegend DC Is nullptr!");
        return false;
    }
    // The negated comparison also refuses NaN, which a plain test for <= 0 would let through.
    if (!(info.ScanSize > 0.0f) || !std::isfinite(info.ScanSize)) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCoordinateSystemLegend CurrentWindowsSize Is 0!");
        return false;
    }
    const SurfaceRect rect{info.CurrentScanRange[0], info.CurrentScanRange[1], info.CurrentScanRange[2],
                           info.CurrentScanRange[3]};
    // The cap keeps the value within uint32_t, since converting a larger float would be undefined.
    const uint32_t edge = uint32_t(std::min(info.ScanSize * 1000.0f, 4.0e9f));
    const double length = CalculateLegendLength(info);
    if (!CDrawLegend::DrawWriteFieldImageLegend(surface, rect, edge,
                                                [length](DrawSurface*, const SurfaceRect&, uint32_t) { return length; })) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCoordinateSystemLegend DrawWriteFieldImageLegend Failed!");
        return false;
    }
    return true;
}

// Stores the cross in picture pixels, so a change of zoom neither moves nor scales it.
void CWriteFieldImageDraw::SetCross(int x, int y, int gap, int arm)
{
    m_bCrossShown = true;
    m_iCrossX = x, m_iCrossY = y, m_iCrossGap = gap, m_iCrossArm = arm;
}

bool CWriteFieldImageDraw::RedrawOldCross(DrawSurface* surface, const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    if (!surface) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::RedrawOldCross DC Is nullptr!");
        return false;
    }
    if (!m_bCrossShown)
        return true;
    DrawCrosshair(surface, m_iCrossX, m_iCrossY, m_iCrossGap, m_iCrossArm);
    return true;
}

// The window is in virtual-field pixels. Width and height must both be above 0, because the
// smaller one becomes the divisor of the zoom factor.
void CWriteFieldImageDraw::SetZoom(double x, double y, double width, double height)
{
    m_bZoom = true;
    m_dbZoomX = x, m_dbZoomY = y, m_dbZoomWidth = width, m_dbZoomHeight = height;
}

void CWriteFieldImageDraw::ResetZoom()
{
    m_bZoom = false;
    m_dbZoomX = m_dbZoomY = m_dbZoomWidth = m_dbZoomHeight = 0.0;
}

// ---- the drawing's bitmaps ----

bool CWriteFieldImageDraw::NoScanDrawWriteFieldImageNoline(DrawSurface* target, const std::string& bmpPath)
{
    if (!target || !m_image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage DC Is nullptr!");
        return false;
    }
    EraseBackground(m_image.get(), 0, 0, m_iSize, m_iSize);
    CKernelLog::GetInstance()->Write(LOG_INFO, "CWriteFieldImageDraw::NoScanDrawWriteFieldImageNoline %s", bmpPath.c_str());
    DrawCollectionDisplayArray(m_image.get(), m_scan.get());
    DrawLoadedBitmap(bmpPath);
    // The target may be the composed picture itself, which then already holds the result and must
    // not be copied onto itself.
    if (target != m_image.get())
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Needs both the path and the decoded bitmap: with an empty path the bitmap stays in memory but is
// not drawn.
void CWriteFieldImageDraw::DrawLoadedBitmap(const std::string& bmpPath)
{
    if (bmpPath.empty() || m_loaded.isNull() || !m_image)
        return;
    CKernelLog::GetInstance()->Write(LOG_INFO, "CWriteFieldImageDraw::NoScanDrawWriteFieldImage before draw %s",
                                     bmpPath.c_str());
    m_image->DrawImage(m_loaded, 0, 0, m_loaded.width(), m_loaded.height());
}

// A loaded file takes precedence over the composed picture, matching what was opened; false only
// when neither exists.
bool CWriteFieldImageDraw::GetBitmap(WriteFieldBitmapInfo& out) const
{
    const QImage* bitmap = !m_loaded.isNull() ? &m_loaded : (m_image ? &m_image->Image() : nullptr);
    if (!bitmap) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::GetBitmap m_hBitmap Is nullptr!");
        return false;
    }
    out.Width = bitmap->width();
    out.Height = bitmap->height();
    out.BitsPixel = bitmap->depth();
    return true;
}

// Decodes the DIB into an opaque 32-bit image. The work is done in a local bitmap, so a refused
// file leaves the one loaded before.
bool CWriteFieldImageDraw::LoadBitmapFile(const CDIB& dib)
{
    const int32_t width = dib.Width();
    const int32_t height = dib.Height();
    const uint16_t bits = dib.BitCount();
    if (!dib.Row(0) || width <= 0 || height <= 0)
        return false;
    QImage bitmap(width, height, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return false;
    const auto& palette = dib.Palette().Entries;
    for (int32_t y = 0; y < height; ++y) {
        // Row 0 of the DIB is the bottom line of the picture, so the rows are read in reverse.
        const uint8_t* row = dib.Row(height - 1 - y);
        auto* out = reinterpret_cast<uint32_t*>(bitmap.scanLine(y));
        for (int32_t x = 0; x < width; ++x) {
            uint32_t r = 0, g = 0, b = 0;
            if (bits <= 8) {
                const size_t bit = size_t(x) * bits;
                // Pixels are packed from the high bits down: with 4 bits and x = 3 the bit offset
                // is 12, so the index is the low half of byte 1. An index beyond the palette stays
                // black.
                const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index < palette.size())
                    r = palette[index].Red, g = palette[index].Green, b = palette[index].Blue;
            } else if (bits == 16) {
                const uint32_t v = uint32_t(row[2 * x]) | uint32_t(row[2 * x + 1]) << 8;  // 5-5-5
                // Five bits shifted by three reach at most 248, so full white comes out slightly
                // darker than 255.
                r = (v >> 10 & 31) << 3, g = (v >> 5 & 31) << 3, b = (v & 31) << 3;
            } else {
                // Covers 24 and 32 bits with a stride of 3 or 4 bytes; the bytes come blue first
                // and a fourth one is ignored.
                const uint8_t* p = row + size_t(x) * (bits / 8);
                b = p[0], g = p[1], r = p[2];
            }
            out[x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    m_loaded = std::move(bitmap);
    return true;
}

// Writes the composed picture, overlays included, as a 32-bit DIB, with the rows reversed again to
// its bottom-up order.
bool CWriteFieldImageDraw::CopyImagePictureTo(CDIB& dib) const
{
    if (!m_image)
        return false;
    const QImage& picture = m_image->Image();
    if (!dib.NewFile(picture.width(), picture.height(), 32))
        return false;
    const int height = picture.height();
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(picture.constScanLine(y));
        uint8_t* out = dib.Row(height - 1 - y);
        for (int x = 0; x < picture.width(); ++x) {
            const uint32_t argb = in[x];  // alpha 255: premultiplied equals plain
            out[4 * x] = uint8_t(argb);
            out[4 * x + 1] = uint8_t(argb >> 8);
            out[4 * x + 2] = uint8_t(argb >> 16);
            out[4 * x + 3] = 0;
        }
    }
    return true;
}

}  // namespace Travine
