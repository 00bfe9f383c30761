// The mouse work on a write-field image's pictures: picking, dragging and releasing a mark, the
// crosshair, moving and confirming a mark given by the window, placing the image's own mark,
// the closest mark, the temporary rectangle, crossing tips and flashes. Transient strokes are
// XOR strokes, so drawing one again leaves the picture exactly as it was.

#include "imaging/WriteFieldImageDraw.h"

#include "imaging/WriteFieldImageShapes.h"

#include "Common/Log/KernelLog.h"

#include <DrawSurface.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace Travine {

using namespace drawshapes;
using platform::RasterOp;
using platform::SurfacePen;

namespace {

// True when the picture's pixel (0, 0) is the corner CurrentScanRange[0], [1] and not the field's
// own origin: for the image of a single mark, and for one whose scanned part has another
// resolution than the field. Callers add that corner to get from picture to field and subtract it
// on the way back.
bool Shifted(const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    return info.MarkFieldScanID >= 0 || info.CurrentMarkFieldResolution != info.CurrentWriteFieldResolution;
}

// Selects an XOR pen and restores the previous pen and mode when it goes.
class XorPen {
public:
    // Keeps only the raw surface pointer, so the surface must outlive this object.
    XorPen(DrawSurface* surface, uint32_t colour, float width) : m_surface(surface)
    {
        m_previous = surface->SelectPen({colour, width, 0});
        surface->SetRasterOp(RasterOp::Xor);
    }
    ~XorPen()
    {
        // The mode goes to Copy whatever it was before, so a second XorPen on the same surface
        // inside the life of a first would leave the first drawing plain strokes.
        m_surface->SetRasterOp(RasterOp::Copy);
        m_surface->SelectPen(m_previous);
    }
    // A copy would put the previous pen back twice, the first time while the other object still
    // draws.
    XorPen(const XorPen&) = delete;
    XorPen& operator=(const XorPen&) = delete;

private:
    DrawSurface* m_surface;
    SurfacePen m_previous;
};

// Distance of a mark's real position to a point: the position truncated and taken as unsigned
// 32 bits, so a mark left of or above the field is far from everything.
uint32_t MarkDistance(const MarkFieldItem& mark, QPointF p)
{
    // The step through int64_t keeps the conversion of a negative position defined: -3.7 truncates
    // to -3 and wraps to 4294967293, while -0.5 truncates to 0 and stays near.
    const double a = double(uint32_t(int64_t(std::trunc(mark.RealU))));
    const double b = double(uint32_t(int64_t(std::trunc(mark.RealV))));
    const double d = std::trunc(std::sqrt((a - p.x()) * (a - p.x()) + (b - p.y()) * (b - p.y())));
    // An overflowing or non-finite distance becomes the largest value before the cast, which could
    // not hold it. As d is truncated, distances of 5.2 and 5.9 both count as 5 and tie.
    return d >= 4294967295.0 || !std::isfinite(d) ? UINT32_MAX : uint32_t(d);
}

// Truncates towards zero (-2.7 gives -2) and turns NaN and infinities into 0. The limit of 1e9
// keeps the cast defined and leaves room in an int for the small offsets that the shapes add.
int ToInt(double v)
{
    if (!std::isfinite(v))
        return 0;
    return int(std::clamp(std::trunc(v), -1.0e9, 1.0e9));
}

}  // namespace

// Undoes the zoom: divides by the magnification t, adds the window's corner and stretches by w /
// (w - 1). With w = 1001, a window side of 100 and its corner at 200, picture x = 500 gives t = 10
// and (50 + 200) * 1.001 = 250.25. The shorter side of the window sets one scale for both axes. w
// must be above 1, and the result is not rounded.
QPointF CWriteFieldImageDraw::PictureToField(QPoint point, const STRUCT_WRITE_FIELD_IMAGE_INFO& info) const
{
    const double w = double(info.CurrentWriteFieldResolution);
    const double side = std::min(m_dbZoomWidth, m_dbZoomHeight);
    const double t = (w - 1.0) / side;
    return QPointF((point.x() / t + m_dbZoomX) * w / (w - 1.0), (point.y() / t + m_dbZoomY) * w / (w - 1.0));
}

// Field to picture, cut to whole pixels. With w = 1000, a zoom window side of 100 and its corner
// at 200, u = 250 lands on 500. Under zoom the window's corner takes the place of the scan range's
// corner, so only one of the two is ever subtracted.
QPoint CWriteFieldImageDraw::MarkOnPicture(double u, double v, const STRUCT_WRITE_FIELD_IMAGE_INFO& info) const
{
    if (m_bZoom) {
        const double s = double(info.CurrentWriteFieldResolution) / std::min(m_dbZoomWidth, m_dbZoomHeight);
        return QPoint(ToInt((u - m_dbZoomX) * s), ToInt((v - m_dbZoomY) * s));
    }
    if (Shifted(info)) {
        u -= info.CurrentScanRange[0];
        v -= info.CurrentScanRange[1];
    }
    return QPoint(ToInt(u), ToInt(v));
}

// Walks all image marks and keeps the nearest by MarkDistance; point must already be in field
// coordinates. With filtered set, marks outside the scanned part or the zoom window are passed
// over. The return value is 0 when nothing qualifies, but 0 also passes for a mark's ID elsewhere,
// so callers that must tell the two apart read found.
uint32_t CWriteFieldImageDraw::ClosestMark(QPointF point, const WriteFieldImageOverlay& overlay, bool filtered,
                                           bool& found) const
{
    const STRUCT_WRITE_FIELD_IMAGE_INFO& info = overlay.info;
    const bool partial = info.CurrentMarkFieldResolution != info.CurrentWriteFieldResolution;
    const int32_t* range = info.CurrentScanRange;
    uint32_t best = 0, bestDistance = 0;
    found = false;
    for (const auto& [id, mark] : overlay.imageMarks) {
        // The filter looks at the ideal position, limits included, while the distance below uses
        // the real one. A mark dragged out of the scanned part can therefore still be picked as
        // long as its ideal place lies inside.
        if (filtered && partial &&
            (mark.IdealU < range[0] || mark.IdealU > range[2] || mark.IdealV < range[1] || mark.IdealV > range[3]))
            continue;
        if (filtered && m_bZoom) {
            // The zoom test needs the mark's entry in the other list, overlay.marks; a mark
            // without one counts as not visible.
            const auto listed = overlay.marks.find(uint32_t(id));
            if (listed == overlay.marks.end() ||
                !IsMarkInZoomWindow(listed->second, info.CurrentWriteFieldResolution, info.WriteFieldSize))
                continue;
        }
        const uint32_t d = MarkDistance(mark, point);
        // The first candidate is taken whatever its distance, so even a mark at UINT32_MAX is
        // found when it is the only one.
        if (!found || d < bestDistance) {  // equal distances: the lower ID stays
            found = true;
            best = uint32_t(id);
            bestDistance = d;
        }
    }
    return best;
}

// Two lines across the whole picture and the open cross round their meeting point. A second call
// with the same x, y, gap and arm takes it off again, so the remover must pass the values used for
// drawing and not newly computed ones.
void CWriteFieldImageDraw::DrawCrosshair(DrawSurface* surface, int x, int y, int gap, int arm) const
{
    XorPen pen(surface, kCrosshair, 2.0f);
    Stroke(surface, x, 0, x, m_iSize);
    Stroke(surface, 0, y, m_iSize, y);
    DrawOpenCross(surface, x, y, gap, arm);
}

// Draws or, called again, removes the line from m_ptDrag to the captured mark's real position.
// Both calls must see the same two ends, so m_ptDrag may change only between a removal and the
// next drawing.
void CWriteFieldImageDraw::DrawDragLine(DrawSurface* surface, const WriteFieldImageOverlay& overlay)
{
    const auto found = overlay.imageMarks.find(int(m_uiCaptureMarkID));
    if (found == overlay.imageMarks.end()) {
        // Without the mark the far end is unknown. Nothing is drawn, and the cleared flag keeps
        // later calls from trying to remove a line.
        m_bDragLineShown = false;
        return;
    }
    const QPoint real = MarkOnPicture(found->second.RealU, found->second.RealV, overlay.info);
    XorPen pen(surface, kCrosshair, 2.0f);
    Stroke(surface, m_ptDrag.x(), m_ptDrag.y(), real.x(), real.y());
}

// Picks a mark for a button press: the image's own mark, or else the closest visible one. With
// capture set it also starts a drag, which DrawMouseMove and DrawLButtonUp continue through
// m_uiCaptureMarkID and m_ptDrag. markId is written only on success. With a target the call blocks
// for the length of a slow flash.
bool CWriteFieldImageDraw::DrawLButtonDown(DrawSurface* target, QPoint point, bool capture,
                                           const WriteFieldImageOverlay& overlay, uint32_t& markId)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_image) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawLButtonDownInternal DC Is nullptr!");
        return false;
    }
    if (overlay.marks.empty() || overlay.imageMarks.empty())
        return false;
    // Both lists are keyed by mark ID and have to describe the same marks; different counts mean
    // they are out of step, so no mark is picked.
    if (overlay.marks.size() != overlay.imageMarks.size()) {
        log->Write(LOG_ERROR,
                   "CWriteFieldImageDraw::DrawLButtonDownInternal Size Error! MarkInfoArraySize:%u, ImageMarkInfoArraySize:%u",
                   unsigned(overlay.marks.size()), unsigned(overlay.imageMarks.size()));
        return false;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO& info = overlay.info;
    bool found = false;
    uint32_t id = 0;
    if (info.MarkFieldScanID >= 0) {
        found = overlay.imageMarks.count(info.MarkFieldScanID) != 0;  // a mark image picks its own mark
        id = found ? uint32_t(info.MarkFieldScanID) : 0;
    } else {
        QPointF p(point);
        // The marks are held in field coordinates, so the click is converted first. With the scan
        // range's corner at (300, 400), a click at (10, 20) becomes (310, 420). The zoom is asked
        // first because its conversion already includes the window's corner.
        if (m_bZoom)
            p = PictureToField(point, info);
        else if (Shifted(info))
            p += QPointF(info.CurrentScanRange[0], info.CurrentScanRange[1]);
        id = ClosestMark(p, overlay, true, found);
    }
    if (!found)
        return false;
    const MarkFieldItem& mark = overlay.imageMarks.at(int(id));
    const QPoint at = MarkOnPicture(mark.RealU, mark.RealV, info);
    if (capture) {
        // The drag starts at the press point. DrawMouseMove thus draws no line until the pointer
        // leaves it, and a release without any move puts the mark there.
        m_uiCaptureMarkID = id;
        m_ptDrag = point;
    }
    markId = id;
    if (target) {
        // The flash goes onto the target after the copy and not into m_image, so the stored
        // picture is untouched by it.
        DrawCollectionDisplayArray(target, m_image.get());
        DrawFlash(target, at.x(), at.y(), true);
    }
    return true;
}

// Gap and arm length of the open cross in pixels. n / scanSize is the number of pixels per unit of
// scan size, so the open square is about one unit wide: n = 1024 over 100 gives 5.12, gap 5, and
// arm 102. The arm's divisor changes at 512: 511 gives 102, 512 gives 51. A scan size of zero or
// below, or a huge result, gives gap 0.
std::pair<int, int> CWriteFieldImageDraw::ReticleSize(uint32_t n, float scanSize)
{
    const float half = float(n) / scanSize * 0.5f;
    const int gap = std::isfinite(half) && half >= 0.0f && half < 1.0e6f ? int(std::lround(half)) : 0;
    const int arm = int(n < 512 ? std::trunc(n / 5.0) : std::trunc(n / 10.0));
    return {gap, arm};
}

// Moves the crosshair and, during a drag, the rubber line inside m_image, each by removing the old
// strokes and drawing new ones, then copies the whole picture to the target. The two are
// independent: either may stay put while the other moves.
bool CWriteFieldImageDraw::DrawMouseMove(DrawSurface* target, QPoint point, bool drag, bool scanning,
                                         const WriteFieldImageOverlay& overlay)
{
    if (!m_image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMouseMoveInternal DC Is nullptr!");
        return false;
    }
    const auto [gap, arm] = ReticleSize(overlay.info.CurrentMarkFieldResolution, overlay.info.ScanSize);
    // During a scan the crosshair stays as it is. An unmoved pointer is skipped too, unless no
    // crosshair is shown yet.
    if (!scanning && (!m_bCrossShown || point != QPoint(m_iCrossX, m_iCrossY))) {
        if (m_bCrossShown)
            DrawCrosshair(m_image.get(), m_iCrossX, m_iCrossY, m_iCrossGap, m_iCrossArm);
        DrawCrosshair(m_image.get(), point.x(), point.y(), gap, arm);
        SetCross(point.x(), point.y(), gap, arm);
    }
    // The mark is looked up first, so that DrawDragLine below finds both ends of its line.
    if (drag && overlay.imageMarks.count(int(m_uiCaptureMarkID)) && point != m_ptDrag) {
        if (m_bDragLineShown)
            DrawDragLine(m_image.get(), overlay);
        // Only now, with the old line removed, may the end point move: DrawDragLine reads
        // m_ptDrag, and changing it earlier would make the removal draw a second line instead.
        m_ptDrag = point;
        m_bDragLineShown = true;
        DrawDragLine(m_image.get(), overlay);
    }
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Ends a drag. The lists in overlay are not changed: the moved mark comes back through mark and
// its ID through markId, for the caller to store. Without release nothing is touched.
bool CWriteFieldImageDraw::DrawLButtonUp(DrawSurface* target, bool release, const WriteFieldImageOverlay& overlay,
                                         uint32_t& markId, MarkFieldItem& mark)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_image) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawLButtonUpInternal DC Is nullptr!");
        return false;
    }
    if (!release || overlay.imageMarks.empty())
        return false;
    const auto found = overlay.imageMarks.find(int(m_uiCaptureMarkID));
    if (found == overlay.imageMarks.end()) {
        log->Write(LOG_ERROR,
                   "CWriteFieldImageDraw::DrawLButtonUpInternal Not Find Mark! CaptureMarkID:%u, ImageMarkInfoArraySize:%u",
                   m_uiCaptureMarkID, unsigned(overlay.imageMarks.size()));
        return false;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO& info = overlay.info;
    // The rubber line goes; the repaint that follows the release shows the moved mark.
    if (m_bDragLineShown)
        DrawDragLine(m_image.get(), overlay);
    m_bDragLineShown = false;
    MarkFieldItem moved = found->second;
    // No release point is passed in; the mark lands on the last point that DrawMouseMove or the
    // press recorded.
    QPointF at(m_ptDrag);
    if (m_bZoom)
        at = PictureToField(m_ptDrag, info);
    else if (Shifted(info))
        at += QPointF(info.CurrentScanRange[0], info.CurrentScanRange[1]);
    moved.RealU = at.x();
    moved.RealV = at.y();
    // The star is added here: "ME" and "ME*" end as "ME*", every other attribute, "MN" included,
    // as "MS*". DrawMarkMove and DrawMarkPositionFromImage set "MS*" without this distinction.
    moved.Attribute = moved.Attribute == "ME" || moved.Attribute == "ME*" ? "ME*" : "MS*";
    moved.Selected = 0;
    markId = m_uiCaptureMarkID;
    mark = moved;
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Gives back a copy of the mark moved to point; neither the overlay nor the strokes in m_image
// change. The scan range's corner is added without asking for a zoom, so point has to be in
// unzoomed pixels counted from that corner.
bool CWriteFieldImageDraw::DrawMarkMove(DrawSurface* target, uint32_t markId, QPoint point,
                                        const WriteFieldImageOverlay& overlay, MarkFieldItem& mark)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_image) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawLButtonUpInternal DC Is nullptr!");
        return false;
    }
    if (overlay.imageMarks.empty())
        return false;
    const auto found = overlay.imageMarks.find(int(markId));
    if (found == overlay.imageMarks.end()) {
        log->Write(LOG_ERROR,
                   "CWriteFieldImageDraw::DrawLButtonUpInternal Not Find Mark! CaptureMarkID:%u, ImageMarkInfoArraySize:%u",
                   m_uiCaptureMarkID, unsigned(overlay.imageMarks.size()));
        return false;
    }
    mark = found->second;
    mark.RealU = overlay.info.CurrentScanRange[0] + point.x();
    mark.RealV = overlay.info.CurrentScanRange[1] + point.y();
    mark.Attribute = "MS*";
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Accepts a mark where it is: the position is copied unchanged and only the attribute may alter. A
// missing picture merely skips the painting here, whereas the other mark operations fail on it.
bool CWriteFieldImageDraw::DrawMarkConfirm(DrawSurface* target, uint32_t markId, const WriteFieldImageOverlay& overlay,
                                           MarkFieldItem& mark)
{
    if (overlay.imageMarks.empty())
        return false;
    const auto found = overlay.imageMarks.find(int(markId));
    if (found == overlay.imageMarks.end()) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CWriteFieldImageDraw::DrawLButtonUpInternal Not Find Mark! CaptureMarkID:%u, ImageMarkInfoArraySize:%u",
            m_uiCaptureMarkID, unsigned(overlay.imageMarks.size()));
        return false;
    }
    mark = found->second;
    // Marks with any other attribute, such as "ME" or an already starred one, come back as they
    // are, still with true and without a repaint.
    if (mark.Attribute == "MN" || mark.Attribute == "MS") {
        mark.Attribute = "MS*";
        if (target && m_image)
            DrawCollectionDisplayArray(target, m_image.get());
    }
    return true;
}

// Moves the image's own mark (MarkFieldScanID) to point, counted from the scan range's corner, and
// redraws its box inside m_image. The moved mark is returned for the caller to store; the overlay
// keeps the old position.
bool CWriteFieldImageDraw::DrawMarkPositionFromImage(DrawSurface* target, QPoint point,
                                                     const WriteFieldImageOverlay& overlay, uint32_t& markId,
                                                     MarkFieldItem& mark)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_image) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMarkPositionFromImageInternal DC Is nullptr!");
        return false;
    }
    if (overlay.imageMarks.empty())
        return false;
    const STRUCT_WRITE_FIELD_IMAGE_INFO& info = overlay.info;
    const auto found = overlay.imageMarks.find(info.MarkFieldScanID);
    if (found == overlay.imageMarks.end()) {
        log->Write(LOG_ERROR,
                   "CWriteFieldImageDraw::DrawMarkPositionFromImageInternal Not Find Mark! ID:%u, ImageMarkInfoArraySize:%u",
                   unsigned(info.MarkFieldScanID), unsigned(overlay.imageMarks.size()));
        return false;
    }
    const MarkFieldItem& old = found->second;
    mark = old;
    mark.RealU = info.CurrentScanRange[0] + point.x();
    mark.RealV = info.CurrentScanRange[1] + point.y();
    mark.Attribute = "MS*";
    {
        // The old box and stroke removed (XOR), the mark drawn at its new place.
        XorPen pen(m_image.get(), kMovedMarker, 1.0f);
        const int w = ToInt(old.SizeU), h = ToInt(old.SizeV);
        const QPoint ideal = MarkOnPicture(old.IdealU, old.IdealV, info);
        const QPoint before = MarkOnPicture(old.RealU, old.RealV, info);
        const QPoint after = MarkOnPicture(mark.RealU, mark.RealV, info);
        // XOR removes this box and stroke only where the picture already holds them in the same
        // colour, size and place; otherwise they would appear instead.
        DrawMarkBox(m_image.get(), before.x(), before.y(), w, h);
        Stroke(m_image.get(), before.x(), before.y(), ideal.x(), ideal.y());
        DrawMarkBox(m_image.get(), after.x(), after.y(), w, h);
        Stroke(m_image.get(), after.x(), after.y(), ideal.x(), ideal.y());
    }
    markId = uint32_t(info.MarkFieldScanID);
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// The closest of all marks, including those outside the scanned part or the zoom window, unlike
// the pick in DrawLButtonDown. Nothing is drawn although a target is required. A return of 0 can
// mean a failure as well as mark 0.
uint32_t CWriteFieldImageDraw::FindClosestMark(DrawSurface* target, QPoint point, const WriteFieldImageOverlay& overlay)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!target) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::FindClosestMark DC Is nullptr!");
        return 0;
    }
    if (overlay.marks.empty() || overlay.imageMarks.empty())
        return 0;
    if (overlay.marks.size() != overlay.imageMarks.size()) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::FindClosestMark Size Error! MarkInfoArraySize:%u, ImageMarkInfoArraySize:%u",
                   unsigned(overlay.marks.size()), unsigned(overlay.imageMarks.size()));
        return 0;
    }
    QPointF p(point);
    if (m_bZoom)
        p = PictureToField(point, overlay.info);
    else if (Shifted(overlay.info))
        p += QPointF(overlay.info.CurrentScanRange[0], overlay.info.CurrentScanRange[1]);
    bool found = false;
    const uint32_t id = ClosestMark(p, overlay, false, found);
    // The result becomes the captured mark, which later drag and release calls act on; m_ptDrag
    // keeps its old value. The failures above leave the captured mark alone.
    m_uiCaptureMarkID = id;
    return id;
}

// Works on the target itself, so the caller removes the rectangle by calling again with the same
// corners.
bool CWriteFieldImageDraw::DrawTempMouseRect(DrawSurface* target, int left, int top, int right, int bottom)
{
    if (!target) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawTempMouseRect DC Is nullptr!");
        return false;
    }
    XorPen pen(target, kTempRect, 1.0f);
    // Going round in one path draws each corner once, because each line leaves its end to the
    // next; a corner drawn twice would cancel. With left equal to right the ways down and up
    // cancel, except for their two ends.
    target->MoveTo(left, top);
    target->LineTo(right, top);
    target->LineTo(right, bottom);
    target->LineTo(left, bottom);
    target->LineTo(left, top);
    return true;
}

// Puts a small cross into m_image with a plain pen, so unlike the XOR strokes it stays, and a
// second call does not remove it. Each arm covers 20 pixels, from -10 to +9, as the end point is
// left out. Colour 0 is yellow, 1 red and any other value blue.
bool CWriteFieldImageDraw::DrawCrossingTips(DrawSurface* target, QPoint point, int colour)
{
    CKernelLog* log = CKernelLog::GetInstance();
    log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCrossingTipsInternal aiColor=%d", colour);
    if (!m_image) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawCrossingTipsInternal DC Is nullptr!");
        return false;
    }
    const uint32_t pen = colour == 0 ? kTipYellow : colour == 1 ? kTipRed : kTipBlue;
    const SurfacePen previous = m_image->SelectPen({pen, 1.0f, 0});
    Stroke(m_image.get(), point.x() - 10, point.y(), point.x() + 10, point.y());
    Stroke(m_image.get(), point.x(), point.y() - 10, point.x(), point.y() + 10);
    m_image->SelectPen(previous);
    if (target)
        DrawCollectionDisplayArray(target, m_image.get());
    return true;
}

// Draws nested squares, waits and draws them again to cancel them. The calling thread sleeps
// meanwhile, and the surface must not be repainted in between, or the second pass would leave
// squares behind. A slow flash waits once more afterwards, so that flashes in a row stay apart.
void CWriteFieldImageDraw::DrawFlash(DrawSurface* surface, int x, int y, bool slow)
{
    if (!surface) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawFlash DC Is nullptr!");
        return;
    }
    XorPen pen(surface, kFlash, 1.0f);
    auto squares = [&] {
        // Four squares, from 5 to 11 pixels wide. The uneven ends make every corner belong to just
        // one stroke: the upper ones to the sides, the lower ones to the bottom line. A corner
        // drawn by two strokes would be missing from the square.
        for (int k = 2; k <= 5; ++k) {
            Stroke(surface, x - k + 1, y - k, x + k, y - k);
            Stroke(surface, x - k, y + k, x + k + 1, y + k);
            Stroke(surface, x - k, y - k, x - k, y + k);
            Stroke(surface, x + k, y - k, x + k, y + k);
        }
    };
    squares();
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? m_iFlashSlowMs : m_iFlashFastMs));
    squares();
    if (slow)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_iFlashSlowMs));
}

// One fast flash straight onto the target, at the mark's real position; m_image is not needed. The
// call returns when the flash is over.
bool CWriteFieldImageDraw::DrawMarkFlash(DrawSurface* target, uint32_t markId, const WriteFieldImageOverlay& overlay)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!target) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMarkFlash DC Is nullptr!");
        return false;
    }
    if (overlay.imageMarks.empty())
        return false;
    const auto found = overlay.imageMarks.find(int(markId));
    if (found == overlay.imageMarks.end()) {
        log->Write(LOG_ERROR, "CWriteFieldImageDraw::DrawMarkFlash Not Find Mark! MarkID:%u, ImageMarkInfoArraySize:%u",
                   markId, unsigned(overlay.imageMarks.size()));
        return false;
    }
    const QPoint at = MarkOnPicture(found->second.RealU, found->second.RealV, overlay.info);
    DrawFlash(target, at.x(), at.y(), false);
    return true;
}

}  // namespace Travine
