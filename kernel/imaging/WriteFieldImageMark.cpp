// CWriteFieldImage: finding the mark's crossing in the image and storing the measured mark.
#include "Common/Log/KernelLog.h"
#include "imaging/WriteFieldImage.h"
#include "imaging/WriteFieldImageDraw.h"

#include <QPoint>

namespace Travine {

// Searches a copy of the grey values, so neither the info mutex nor the drawing mutex is held
// during the calculation. The parameter crossing is written only on success; every failure leaves
// it alone and sets a refusal text.
bool CWriteFieldImage::CalculateCrossingMarkPosition(DrawSurface* surface, MarkPoint& crossing)
{
    const std::vector<int32_t> greys = m_WriteFieldImageInfo.GetCollectionDisplayArray();
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    // The range bounds are inclusive, so the side in pixels is the difference plus one: a range
    // from 0 to 255 gives m = 255 and n = 256.
    const int64_t m = int64_t(info.CurrentScanRange[2]) - info.CurrentScanRange[0];
    const int64_t n = m + 1;
    if (m <= 0 || n > int64_t(UINT32_MAX)) {
        SetMarkRefusal("图像尺寸无效");
        return false;
    }
    MarkPoint found;
    std::vector<MarkPoint> verticalArm, horizontalArm;
    const bool ok = m_CalculateMarkPosition.CalculateImageCrossing(uint32_t(n), greys, found, &verticalArm, &horizontalArm);
    {
        // Drawn before ok is tested, so arm points collected for an image that is then refused are
        // shown too.
        std::lock_guard<std::mutex> lock(m_drawMutex);
        for (const MarkPoint& p : verticalArm)
            m_WriteFieldImageDraw->DrawCrossingTips(surface, QPoint(p.x, p.y), 0);
        for (const MarkPoint& p : horizontalArm)
            m_WriteFieldImageDraw->DrawCrossingTips(surface, QPoint(p.x, p.y), 2);
    }
    if (!ok || found.x < 0 || found.x >= m || found.y < 0 || found.y >= m) {
        // The calculation can succeed with a crossing outside the accepted range; the refusal is
        // None then and the general "not found" text is used.
        const CCalculateMarkPosition::Refusal refusal = m_CalculateMarkPosition.GetRefusal();
        SetMarkRefusal(refusal == CCalculateMarkPosition::Refusal::None
                           ? "图像中未找到标记"
                           : CCalculateMarkPosition::RefusalText(refusal));
        return false;
    }
    SetMarkRefusal(std::string());
    crossing = found;
    return true;
}

bool CWriteFieldImage::WriteFieldImageCalculateMarkPosition(DrawSurface* surface)
{
    MarkPoint crossing;
    if (!CalculateCrossingMarkPosition(surface, crossing))
        return false;
    // Taken only now because CalculateCrossingMarkPosition locks the same non-recursive mutex
    // itself; holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(m_drawMutex);
    m_WriteFieldImageDraw->DrawCrossingTips(surface, QPoint(crossing.x, crossing.y), 1);
    return true;
}

bool CWriteFieldImage::WriteFieldImageGetMarkFromImage(DrawSurface* surface)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // A negative id is the write-field image, which stands for no single mark.
    if (m_WriteFieldImageInfo.GetWriteFieldImageInfo().MarkFieldScanID < 0) {
        SetMarkRefusal("该图像不是标记图像");
        return false;
    }
    MarkPoint crossing;
    if (!CalculateCrossingMarkPosition(surface, crossing)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::WriteFieldImageGetMarkFromImage CalculateCrossingMarkPosition Failed! %s",
                   CCalculateMarkPosition::RefusalText(m_CalculateMarkPosition.GetRefusal()));
        return false;
    }
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, false);
    uint32_t markId = 0;
    MarkFieldItem record;
    bool placed = false;
    {
        // The drawing turns the crossing into a mark number and record; neither is used unless it
        // reports success, and storing waits until the mutex is released.
        std::lock_guard<std::mutex> lock(m_drawMutex);
        placed = m_WriteFieldImageDraw->DrawMarkPositionFromImage(surface, QPoint(crossing.x, crossing.y), overlay, markId,
                                                                 record);
    }
    if (!placed) {
        log->Write(LOG_ERROR, "CWriteFieldImage::WriteFieldImageGetMarkFromImage DrawMarkPositionFromImage Failed!");
        SetMarkRefusal("标记位置无法写入标记场");
        return false;
    }
    StoreMovedMark(markId, record);
    return true;
}

}  // namespace Travine
