// Mouse editing of marks on a write-field image: the drawing does the geometry on its pictures
// under the image's drawing mutex; a moved or confirmed mark is stored in the image's marks and
// in the mark field (micrometres). The mark list and the state are copied before the pictures
// are locked, so no other lock is taken under the drawing mutex.

#include "imaging/WriteFieldImage.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImageDraw.h"

#include <QPoint>

namespace Travine {

// Each getter locks the image info separately, so the overlay is four consistent copies rather
// than one snapshot: a scan or an edit on another thread can fall between them. Call it before
// taking m_drawMutex.
void CWriteFieldImage::CopyOverlay(WriteFieldImageOverlay& overlay, bool refreshMarks)
{
    overlay.info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    overlay.marks = m_WriteFieldImageInfo.GetMarkList();
    m_WriteFieldImageInfo.GetImageMarkInfoArray(overlay.imageMarks, refreshMarks);
    overlay.bmpPath = m_WriteFieldImageInfo.GetBmpFilePath();
}

bool CWriteFieldImage::WriteFieldImageLButtonDown(DrawSurface* surface, int x, int y, bool capture)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    uint32_t markId = 0;
    bool picked = false;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        picked = m_WriteFieldImageDraw->DrawLButtonDown(surface, QPoint(x, y), capture, overlay, markId);
    }
    // The selection is passed on after the drawing mutex is released, because the mark fields are
    // another subsystem that may take locks of its own.
    if (picked && m_services.marks)
        m_services.marks->SetMarkSelectFlagByWriteFieldImage(markId);
    return picked;
}

// Returns 1 only when a mark was moved and the mark field accepted it. 0 covers both a release
// that moved nothing and a move that could not be stored.
int CWriteFieldImage::WriteFieldImageLButtonUp(DrawSurface* surface, bool release)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    uint32_t markId = 0;
    MarkFieldItem mark;
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        moved = m_WriteFieldImageDraw->DrawLButtonUp(surface, release, overlay, markId, mark);
    }
    if (!moved)
        return 0;
    EventNotify(EVENT_REFRESH);
    return StoreMovedMark(markId, mark) ? 1 : 0;
}

// Of the target only the ID is used; the new position comes from x and y, and the record to store
// is filled in by the drawing.
bool CWriteFieldImage::WriteFieldImageMarkMove(DrawSurface* surface, const MarkFieldItem& target, int x, int y)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    MarkFieldItem mark;
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        moved = m_WriteFieldImageDraw->DrawMarkMove(surface, target.ID, QPoint(x, y), overlay, mark);
    }
    if (!moved)
        return false;
    EventNotify(EVENT_REFRESH);
    return StoreMovedMark(target.ID, mark);
}

// Without coordinates, the drawing confirms the mark and supplies its record; storing then follows
// the same path as a move.
bool CWriteFieldImage::WriteFieldImageMarkMove(DrawSurface* surface, const MarkFieldItem& target)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    MarkFieldItem mark;
    bool confirmed = false;
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        confirmed = m_WriteFieldImageDraw->DrawMarkConfirm(surface, target.ID, overlay, mark);
    }
    if (!confirmed)
        return false;
    EventNotify(EVENT_REFRESH);
    return StoreMovedMark(target.ID, mark);
}

bool CWriteFieldImage::WriteFieldImageMouseMove(DrawSurface* surface, int x, int y, bool drag)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    // Read before the drawing mutex, as GetScanState takes the info mutex.
    const bool scanning = m_WriteFieldImageInfo.GetScanState().ScanningFlag;
    std::lock_guard<std::mutex> lock(m_drawMutex);
    return m_WriteFieldImageDraw->DrawMouseMove(surface, QPoint(x, y), drag, scanning, overlay);
}

uint32_t CWriteFieldImage::FindClosestMark(DrawSurface* surface, int x, int y)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    std::lock_guard<std::mutex> lock(m_drawMutex);
    return m_WriteFieldImageDraw->FindClosestMark(surface, QPoint(x, y), overlay);
}

// Needs no overlay: the rectangle is given in full by the caller, so only the pictures have to be
// protected.
bool CWriteFieldImage::DrawTempMouseRect(DrawSurface* surface, int left, int top, int right, int bottom)
{
    std::lock_guard<std::mutex> lock(m_drawMutex);
    return m_WriteFieldImageDraw->DrawTempMouseRect(surface, left, top, right, bottom);
}

bool CWriteFieldImage::DrawMarkFlash(DrawSurface* surface, uint32_t markId)
{
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    std::lock_guard<std::mutex> lock(m_drawMutex);
    return m_WriteFieldImageDraw->DrawMarkFlash(surface, markId, overlay);
}

// Updates both holders of the mark: the image's own list in pixels, then the mark field in
// micrometres. The result speaks for the mark field alone; by the time it is false the image's
// list has already been handed the new position.
bool CWriteFieldImage::StoreMovedMark(uint32_t markId, const MarkFieldItem& mark)
{
    m_WriteFieldImageInfo.SetImageMarkInfo(markId, mark);
    return SaveOneImageMark2MarkField(markId, mark);
}

// Converts a mark from virtual-field pixels to field micrometres and hands it to the mark fields.
// Fails with a log line when there are no marks, the number is unknown, the image has no size yet
// or the mark fields refuse the record.
bool CWriteFieldImage::SaveOneImageMark2MarkField(uint32_t markId, const MarkFieldItem& imageMark)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const double fs = m_services.adjust ? m_services.adjust->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize : 0.0;
    const double w = m_WriteFieldImageInfo.GetWriteFieldImageInfo().CurrentWriteFieldResolution;
    const MarkFieldMap marks = m_WriteFieldImageInfo.GetMarkList();
    if (marks.empty()) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField MarkInfoArray Is Empty!");
        return false;
    }
    const auto found = marks.find(markId);
    if (found == marks.end()) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField Not Find Mark! MarkID:%d, MarkInfoArraySize:%u",
                   int(markId), unsigned(marks.size()));
        return false;
    }
    // W stays 0 until the image has been sized; this keeps the divisions below from dividing by
    // zero.
    if (!(w > 0.0)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField Failed!");
        return false;
    }
    // W and W/2 here, where the forward conversion uses W - 1 and (W - 1)/2.
    MarkFieldItem mark = found->second;
    // The record starts as the mark field's own entry, so everything except the attribute and the
    // position keeps its stored value.
    mark.Attribute = imageMark.Attribute;
    // With W = 1000 and a 500 um field, a pixel is 0.5 um: pixel (750, 250) gives U = (750 - 500)
    // * 0.5 = 125 and V = (500 - 250) * 0.5 = 125. V subtracts the other way round because pixel
    // rows count downwards while V points up.
    mark.RealU = (imageMark.RealU - w / 2.0) * fs / w;
    mark.RealV = (w / 2.0 - imageMark.RealV) * fs / w;
    if (!m_services.marks || !m_services.marks->RefreshOneMarkByWriteFieldImage(markId, mark)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField Failed!");
        return false;
    }
    return true;
}

}  // namespace Travine
