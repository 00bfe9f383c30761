// CWriteFieldImage: finding the mark's crossing in the image and storing the measured mark.
#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImage.h"

namespace Travine {

bool CWriteFieldImage::CalculateCrossingMarkPosition(DrawSurface* surface, MarkPoint& crossing)
{
    (void)surface;
    const std::vector<int32_t> greys = m_WriteFieldImageInfo.GetCollectionDisplayArray();
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    const int64_t m = int64_t(info.CurrentScanRange[2]) - info.CurrentScanRange[0];
    const int64_t n = m + 1;
    if (m <= 0 || n > int64_t(UINT32_MAX))
        return false;
    MarkPoint found;
    if (!m_CalculateMarkPosition.CalculateImageCrossing(uint32_t(n), greys, found))
        return false;
    if (found.x < 0 || found.x >= m || found.y < 0 || found.y >= m)
        return false;
    crossing = found;
    return true;
}

bool CWriteFieldImage::WriteFieldImageCalculateMarkPosition(DrawSurface* surface)
{
    MarkPoint crossing;
    return CalculateCrossingMarkPosition(surface, crossing);
}

bool CWriteFieldImage::WriteFieldImageGetMarkFromImage(DrawSurface* surface)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    if (info.MarkFieldScanID < 0)
        return false;
    MarkPoint crossing;
    if (!CalculateCrossingMarkPosition(surface, crossing)) {
        log->Write(LOG_ERROR, "CWriteFieldImage::WriteFieldImageGetMarkFromImage CalculateCrossingMarkPosition Failed!");
        return false;
    }
    // The image's own mark moves to the crossing, in virtual-field pixels.
    std::map<int, MarkFieldItem> imageMarks;
    m_WriteFieldImageInfo.GetImageMarkInfoArray(imageMarks, false);
    auto it = imageMarks.find(info.MarkFieldScanID);
    if (it == imageMarks.end()) {
        if (!imageMarks.empty())
            log->Write(LOG_ERROR,
                       "CWriteFieldImageDraw::DrawMarkPositionFromImageInternal Not Find Mark! ID:%u, "
                       "ImageMarkInfoArraySize:%u",
                       unsigned(info.MarkFieldScanID), unsigned(imageMarks.size()));
        log->Write(LOG_ERROR, "CWriteFieldImage::WriteFieldImageGetMarkFromImage DrawMarkPositionFromImage Failed!");
        return false;
    }
    MarkFieldItem record = it->second;
    record.RealU = double(info.CurrentScanRange[0]) + crossing.x;
    record.RealV = double(info.CurrentScanRange[1]) + crossing.y;
    record.Attribute = "MS*";
    m_WriteFieldImageInfo.SetImageMarkInfo(record.ID, record);
    SaveOneImageMark2MarkField(record.ID, record);
    return true;
}

void CWriteFieldImage::SaveOneImageMark2MarkField(uint32_t markId, const MarkFieldItem& record)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (!m_services.marks)
        return;
    const double fs = m_services.adjust ? m_services.adjust->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize
                                        : double(m_WriteFieldImageInfo.GetWriteFieldImageInfo().WriteFieldSize);
    const uint32_t w = m_WriteFieldImageInfo.GetWriteFieldImageInfo().CurrentWriteFieldResolution;
    const MarkFieldMap marks = m_services.marks->GetMarkFieldInfo().GetMarkInfoArray();
    if (marks.empty()) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField MarkInfoArray Is Empty!");
        return;
    }
    auto it = marks.find(markId);
    if (it == marks.end() || w == 0) {
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField Not Find Mark! MarkID:%d, MarkInfoArraySize:%u",
                   int(markId), unsigned(marks.size()));
        return;
    }
    MarkFieldItem mark = it->second;
    const double half = double(w / 2);
    mark.Attribute = record.Attribute;
    mark.RealU = (record.RealU - half) * fs / double(w);
    mark.RealV = (half - record.RealV) * fs / double(w);
    if (!m_services.marks->RefreshOneMarkByWriteFieldImage(markId, mark))
        log->Write(LOG_ERROR, "CWriteFieldImage::SaveOneImageMark2MarkField Failed!");
}

}  // namespace Travine
