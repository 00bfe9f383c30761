/*
 * Holds the geometry and state of one write-field image and turns them into the DAC window that a
 * scan steps through. InitWriteFieldImage sizes the image, from the configured resolution or from
 * one mark, and has to succeed before a scan is started. A start then derives step and DAC range
 * from those sizes, AddScanLineNumber moves on line by line, and IsScanOver compares the count
 * with the resolution. One mutex guards this shared state, and the field size and mark list are
 * fetched before it is taken.
 */
#include "imaging/WriteFieldImageInfo.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "imaging/DIB.h"
#include "imaging/MarkFieldInfo.h"

#include <algorithm>
#include <cmath>

namespace Travine {

namespace {

// A DAC value: below 0 gives 0, above r gives r (a NaN gives 0).
uint32_t ClampDac(double v, uint32_t r)
{
    // The negated test is what catches a NaN: v <= 0.0 would be false for it and let it reach the
    // cast, which is undefined for a NaN.
    if (!(v > 0.0))
        return 0;
    // Compared as doubles before the cast, because converting a double beyond the uint32_t range
    // is undefined.
    if (v >= double(r))
        return r;
    return uint32_t(v);
}

}  // namespace

// config must not be null, since it is read here; marks may be null and then counts as an empty
// list. The delays and the sample time are copied once, while the resolutions are read again at
// each InitWriteFieldImage.
CWriteFieldImageInfo::CWriteFieldImageInfo(CSystemConfig* config, CScanFieldAdjust* adjust, CMarkFieldInfo* marks)
    : m_pConfig(config), m_pAdjust(adjust), m_pMarks(marks)
{
    const BaseConfig* b = config->GetBaseSetting();
    m_scan.PointDelay = b->PointDelay;
    m_scan.PointSampleTime = b->PointSampleTime;
    m_scan.LineDelay = b->LineDelay;
}

float CWriteFieldImageInfo::CurrentFieldSize() const
{
    return m_pAdjust->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize;
}

// A negative MarkFieldScanID makes an image of the whole write field, any other value an image of
// that mark. A refusal for a missing mark, a zero SizeU or a bad size comes before m_info is
// changed.
bool CWriteFieldImageInfo::InitWriteFieldImage()
{
    const float fs = CurrentFieldSize();
    const MarkFieldMap marks = m_pMarks ? m_pMarks->GetMarkInfoArray() : MarkFieldMap{};
    const uint32_t maxResolution = m_pConfig->GetBaseSetting()->MaxResolution;
    CKernelLog* log = CKernelLog::GetInstance();

    std::lock_guard<std::mutex> lock(m_mutex);
    STRUCT_WRITE_FIELD_IMAGE_INFO& i = m_info;
    // True means refused. Both sizes need at least 2 pixels because later steps divide by size -
    // 1, and w must fit a uint32_t because it is cast to one.
    auto sizeRefused = [&](uint32_t n, double w) {
        if (n >= 2 && n <= maxResolution && w >= 2.0 && w <= double(UINT32_MAX))
            return false;
        log->Write(LOG_ERROR,
                   "CWriteFieldImageInfo::InitWriteFieldImage Resolution Refused! MarkFieldScanID:%d, "
                   "CurrentMarkFieldResolution:%u, CurrentWriteFieldResolution:%.0f, MaxResolution:%u",
                   i.MarkFieldScanID, n, w, maxResolution);
        return true;
    };
    if (i.MarkFieldScanID < 0) {
        const uint32_t n = m_pConfig->GetBaseSetting()->Resolution;
        if (sizeRefused(n, n))
            return false;
        i.ScanScale = 100;
        i.FullScanSpan = DacRange();
        i.CurrentMarkFieldResolution = i.CurrentWriteFieldResolution = n;
        i.ScanSize = i.WriteFieldSize = fs;
        i.CurrentScanRange[0] = i.CurrentScanRange[1] = 0;
        // The range is inclusive: n = 1024 gives 0 to 1023.
        i.CurrentScanRange[2] = i.CurrentScanRange[3] = int32_t(n - 1);
    } else {
        auto it = marks.find(uint32_t(i.MarkFieldScanID));
        if (it == marks.end()) {
            log->Write(LOG_ERROR,
                       "CWriteFieldImageInfo::InitWriteFieldImage Not Find Mark! MarkFieldScanID:%d, "
                       "MarkInfoArraySize:%u",
                       i.MarkFieldScanID, unsigned(marks.size()));
            return false;
        }
        const MarkFieldItem& mark = it->second;
        if (mark.SizeU == 0.0f) {
            log->Write(LOG_ERROR, "CWriteFieldImageInfo::InitWriteFieldImage SizeU Is 0!");
            return false;
        }
        const uint32_t n = mark.Resolution;
        // Pixels the whole field would have at the mark's pixel size: 512 pixels over a 10 um mark
        // in a 100 um field give w = 5120. A negative SizeU gives a negative w, which the size
        // check refuses.
        const float w = std::trunc(float(n) * fs / mark.SizeU);
        if (!std::isfinite(w) || sizeRefused(n, w))
            return false;
        m_MarkInfo = mark;
        i.ScanScale = 100;
        i.FullScanSpan = DacRange();
        i.CurrentMarkFieldResolution = n;
        i.CurrentWriteFieldResolution = uint32_t(w);
        i.WriteFieldSize = fs;
        i.ScanSize = mark.SizeU;
        // Must follow the assignment of CurrentWriteFieldResolution, from which the conversion
        // takes its scale.
        MarkArray2ImageMarkArray(fs, marks);
        if (m_ImageMarkInfoArray.size() != marks.size()) {
            log->Write(LOG_ERROR,
                       "CWriteFieldImageInfo::InitWriteFieldImage Error! MarkInfoArraySize:%u, "
                       "ImageMarkInfoArraySize:%u",
                       unsigned(marks.size()), unsigned(m_ImageMarkInfoArray.size()));
            return false;
        }
        const MarkFieldItem& m = m_ImageMarkInfoArray[i.MarkFieldScanID];
        // The window is centred on the ideal position. With n = 512, w = 5120 and a 10 um mark in
        // the middle of a 100 um field, IdealU is 2559.5 and SizeU 511.9, so left is
        // trunc(2303.55) = 2303. Right is counted from left, 2303 + 511 = 2814, so that rounding
        // cannot change the width of n pixels.
        i.CurrentScanRange[0] = int32_t(std::trunc(m.IdealU - double(m.SizeU) / 2.0));
        i.CurrentScanRange[1] = int32_t(std::trunc(m.IdealV - double(m.SizeV) / 2.0));
        i.CurrentScanRange[2] = i.CurrentScanRange[0] + int32_t(n) - 1;
        i.CurrentScanRange[3] = i.CurrentScanRange[1] + int32_t(n) - 1;
    }
    // Emptied so that the resize at the next start fills it with zeros; resize alone would keep
    // the values of the previous image.
    m_CollectionDisplayArray.clear();
    m_state = STRUCT_SCAN_STATE{false, true, false};
    return true;
}

// Converts marks from um round the field centre to virtual-field pixels from the top left corner,
// with V flipped because rows run downwards. With 1001 pixels (k = 1000) and a 100 um field, a
// mark at (10, 10) lands at (600, 400). The caller holds m_mutex.
void CWriteFieldImageInfo::MarkArray2ImageMarkArray(float fieldSize, const MarkFieldMap& marks)
{
    if (fieldSize == 0.0f) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageInfo::MarkArray2ImageMarkArray WriteFieldSize Is 0!");
        return;
    }
    // Only an empty list removes entries; otherwise the loop below overwrites or adds them by mark
    // ID.
    if (marks.empty()) {
        m_ImageMarkInfoArray.clear();
        return;
    }
    const double k = double(m_info.CurrentWriteFieldResolution) - 1.0;
    const double fs = fieldSize;
    for (const auto& [id, mark] : marks) {
        MarkFieldItem m;
        m.ID = mark.ID;
        m.Attribute = mark.Attribute;
        m.Resolution = mark.Resolution;
        m.IdealU = k * mark.IdealU / fs + k / 2.0;
        m.IdealV = k / 2.0 - k * mark.IdealV / fs;
        m.RealU = k * mark.RealU / fs + k / 2.0;
        m.RealV = k / 2.0 - k * mark.RealV / fs;
        m.SizeU = float(k) * mark.SizeU / fieldSize;
        m.SizeV = float(k) * mark.SizeV / fieldSize;
        m_ImageMarkInfoArray[int(mark.ID)] = std::move(m);
    }
}

void CWriteFieldImageInfo::ResetWriteFieldScanInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ResetWriteFieldScanInfoLocked();
}

// Computes step and DAC range for the next frame and rewinds the line counter. The caller holds
// m_mutex, which is not recursive, so methods that already hold it call this one instead of
// ResetWriteFieldScanInfo.
void CWriteFieldImageInfo::ResetWriteFieldScanInfoLocked()
{
    STRUCT_WRITE_FIELD_IMAGE_INFO& i = m_info;
    const uint32_t r = DacRange();
    const uint32_t n = i.CurrentMarkFieldResolution;
    m_scan.CurrentScanLineNumber = 0;
    m_scan.Resolution = n;
    if (n < 2 || i.ScanScale == 0)
        return;  // never sized (InitWriteFieldImage refuses such images)
    const double half = double(r) / 2.0;
    if (i.MarkFieldScanID < 0) {
        const uint32_t z = i.ScanScale;
        // At scale 50 an image of n = 1000 shows half of a virtual field of w = 2000. Then g =
        // 999.5 and h = 499.5, so the range is 500 to 1499, again 1000 pixels.
        const uint32_t w = n * 100 / z;
        i.CurrentWriteFieldResolution = w;
        const float g = float(w - 1) / 2.0f, h = float(n - 1) / 2.0f;
        i.CurrentScanRange[0] = i.CurrentScanRange[1] = int32_t(std::trunc(g - h));
        i.CurrentScanRange[2] = i.CurrentScanRange[3] = int32_t(std::trunc(g + h));
        // The step is a whole number of DAC units, so truncation shrinks the window, and d keeps
        // it centred. If r were 65535, scale 50 and n = 1000 would give 32.8, so step 32, d =
        // 15984 and a range of 16784 to 48752.
        m_scan.Step = uint32_t(std::trunc(double(z) * double(r) * 0.01 / double(n - 1)));
        const double d = double(m_scan.Step) * 0.5 * double(n - 1);
        m_scan.ScanDACRange[0] = m_scan.ScanDACRange[1] = ClampDac(std::round(half - d), r);
        m_scan.ScanDACRange[2] = m_scan.ScanDACRange[3] = ClampDac(std::round(half + d), r);
        const uint32_t span = m_scan.ScanDACRange[2] - m_scan.ScanDACRange[0];
        // The span reached at full scale becomes the reference for smaller scales; until then it
        // is the whole DAC range set by InitWriteFieldImage.
        if (z == 100) {
            i.FullScanSpan = span;
            i.ScanSize = i.WriteFieldSize;
        } else {
            // Scale and size are rewritten to what the truncated step really covers. Continuing
            // the example, the span is 31968 against 64935 at full scale, so a is 0.492 and the
            // scale becomes 49. The floor of 0.01 keeps the scale at 1 or more, as it is a divisor
            // at the next reset.
            const double a = std::max(0.01, i.FullScanSpan ? double(span) / double(i.FullScanSpan) : 1.0);
            i.ScanScale = uint8_t(std::min(100.0, std::trunc(a * 100.0)));
            i.ScanSize = float(double(i.WriteFieldSize) * a);
        }
    } else {
        const double fs = i.WriteFieldSize;
        if (fs > 0.0) {
            // Maps um round the field centre to DAC units: 25 um in a 100 um field lies three
            // quarters along the range. V is not flipped here, unlike in the image marks.
            // CurrentScanRange stays as InitWriteFieldImage set it.
            const double cx = m_MarkInfo.IdealU / (fs / 2.0) * half + half;
            const double cy = m_MarkInfo.IdealV / (fs / 2.0) * half + half;
            const float step = (m_MarkInfo.SizeU / i.WriteFieldSize) * float(r) / float(n - 1);
            // A NaN or negative step becomes 0 and a huge one is capped at r, so the cast is
            // always defined. SizeU alone sets the step for both axes.
            m_scan.Step = step > 0.0f ? uint32_t(std::min(double(step), double(r))) : 0;
            const double d = double(m_scan.Step) * 0.5 * double(n - 1);
            m_scan.ScanDACRange[0] = ClampDac(std::round(cx - d), r);
            m_scan.ScanDACRange[2] = ClampDac(std::round(cx + d), r);
            m_scan.ScanDACRange[1] = ClampDac(std::round(cy - d), r);
            m_scan.ScanDACRange[3] = ClampDac(std::round(cy + d), r);
        }
    }
    CKernelLog::GetInstance()->Write(
        LOG_INFO,
        "CWriteFieldImageInfo::ResetWriteFieldScanInfo CurrentWriteFieldResolution:%u, CurrentMarkFieldResolution:%u "
        "CurrentScanRange[%d,%d,%d,%d], Result[%u,%u,%u,%u], Step:%u, Resolution:%u!",
        i.CurrentWriteFieldResolution, n, i.CurrentScanRange[0], i.CurrentScanRange[1], i.CurrentScanRange[2],
        i.CurrentScanRange[3], m_scan.ScanDACRange[0], m_scan.ScanDACRange[1], m_scan.ScanDACRange[2],
        m_scan.ScanDACRange[3], m_scan.Step, m_scan.Resolution);
}

void CWriteFieldImageInfo::WriteFieldImageStartScan(bool single)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_info.CurrentWriteFieldResolution == 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageInfo::WriteFieldImageStartScan CurrentWriteFieldResolution Is 0!");
        return;
    }
    // The grey values of the previous frame stay until they are replaced; the resize below only
    // zeroes elements it adds.
    m_state = STRUCT_SCAN_STATE{!single, false, true};
    ResetWriteFieldScanInfoLocked();
    // N x N grey values: the picture's own size, which the mark search indexes with row N.
    const size_t n = m_info.CurrentMarkFieldResolution;
    m_CollectionDisplayArray.resize(n * n, 0);
}

// Starts a scan of a window given in picture pixels. m_info is only read, so scale, size and scan
// range go on describing the image before the zoom. The step comes from width for both axes;
// height only helps to place the first line.
bool CWriteFieldImageInfo::ResetWriteFieldScanInfoZoomIn(bool single, double x, double y, double width, double height)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The finite checks are needed besides the sign checks, because a NaN passes width <= 0.0
    // unnoticed.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) || width <= 0.0 ||
        height <= 0.0) {
        log->Write(LOG_ERROR,
                   "CWriteFieldImageInfo::ResetWriteFieldScanInfoZoomIn Window Refused! x:%f, y:%f, width:%f, height:%f",
                   x, y, width, height);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const STRUCT_WRITE_FIELD_IMAGE_INFO& i = m_info;
    const uint32_t w = i.CurrentWriteFieldResolution;
    const uint32_t n = i.CurrentMarkFieldResolution;
    if (w < 2 || n < 2) {
        log->Write(LOG_ERROR, "CWriteFieldImageInfo::WriteFieldImageStartScan CurrentWriteFieldResolution Is 0!");
        return false;
    }
    const uint32_t r = DacRange();
    m_state = STRUCT_SCAN_STATE{!single, false, true};
    m_scan.CurrentScanLineNumber = 0;
    m_scan.Resolution = n;
    // Integer division gives whole DAC units per pixel: if r were 65535, w = 1000 would give 65. A
    // window 100 pixels wide then spans 6500 units, and with n = 1000 the step is 6500 / 999 = 6.
    const double m = double(r / (w - 1));
    m_scan.Step = ClampDac(std::trunc(m * width), r) / (n - 1);
    const uint32_t xs = ClampDac(std::trunc((x - 1.0) * m), r);
    // Picture rows run down while the DAC value rises with each line, so the scan starts at the
    // window's lower edge. With n = 1000, y = 300, height = 100 and m = 65 this is 598 * 65 =
    // 38870. A window reaching past the edge is clamped to 0.
    const uint32_t ys = ClampDac(std::trunc((double(n - 1) - y - height - 1.0) * m), r);
    m_scan.ScanDACRange[0] = xs;
    m_scan.ScanDACRange[1] = ys;
    m_scan.ScanDACRange[2] = ClampDac(double(n - 1) * double(m_scan.Step) + double(xs), r);
    m_scan.ScanDACRange[3] = ClampDac(double(n - 1) * double(m_scan.Step) + double(ys), r);
    log->Write(LOG_INFO,
               "CWriteFieldImageInfo::ResetWriteFieldScanInfoZoomIn CurrentWriteFieldResolution:%u, "
               "CurrentMarkFieldResolution:%u CurrentScanRange[%d,%d,%d,%d], Result[%u,%u,%u,%u], Step:%u, "
               "Resolution:%u!",
               w, n, i.CurrentScanRange[0], i.CurrentScanRange[1], i.CurrentScanRange[2], i.CurrentScanRange[3],
               m_scan.ScanDACRange[0], m_scan.ScanDACRange[1], m_scan.ScanDACRange[2], m_scan.ScanDACRange[3],
               m_scan.Step, m_scan.Resolution);
    m_CollectionDisplayArray.resize(size_t(n) * n, 0);
    return true;
}

// The first result is true when a single scan has finished, the second whenever a frame is
// complete. The test is for equality, so it has to be made after each line. The counter is not
// rewound here: a continuous scan needs a reset before its next frame.
std::pair<bool, bool> CWriteFieldImageInfo::IsScanOver()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "CWriteFieldImageInfo::IsScanOver CurrentScanLineNumber:%u, "
                                     "CurrentMarkFieldResolution:%u!",
                                     m_scan.CurrentScanLineNumber, m_info.CurrentMarkFieldResolution);
    if (m_scan.CurrentScanLineNumber != m_info.CurrentMarkFieldResolution)
        return {false, false};
    m_state.ScanningFlag = m_state.ContinuousScanFlag;
    m_state.ScanOverFlag = true;
    return {!m_state.ContinuousScanFlag, true};
}

void CWriteFieldImageInfo::AddScanLineNumber()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entry 1 thus holds the position of the next line, not the fixed start of the window, until a
    // reset computes it anew.
    m_scan.ScanDACRange[1] += m_scan.Step;
    m_scan.CurrentScanLineNumber += 1;
}

// The reset puts the line position back to the start and also replaces a zoom window's DAC range
// with that of the whole image. The grey values are kept.
void CWriteFieldImageInfo::WriteFieldImageStopScan()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = STRUCT_SCAN_STATE{false, true, false};
    ResetWriteFieldScanInfoLocked();
}

// Replaces an existing entry and never adds one. The mark is expected in virtual-field pixels,
// like the rest of the array, and a later conversion from the mark list overwrites it.
bool CWriteFieldImageInfo::SetImageMarkInfo(uint32_t id, const MarkFieldItem& mark)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ImageMarkInfoArray.empty())
        return false;
    auto it = m_ImageMarkInfoArray.find(int(id));
    if (it == m_ImageMarkInfoArray.end()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageInfo::SetImageMarkInfo Not Find Mark! ID:%u, "
                                         "ImageMarkInfoArraySize:%u",
                                         id, unsigned(m_ImageMarkInfoArray.size()));
        return false;
    }
    it->second = mark;
    return true;
}

// Without refresh the stored positions come back, including those put in by SetImageMarkInfo; with
// it they are first recomputed from the mark list.
void CWriteFieldImageInfo::GetImageMarkInfoArray(std::map<int, MarkFieldItem>& out, bool refresh)
{
    const float fs = CurrentFieldSize();
    const MarkFieldMap marks = m_pMarks ? m_pMarks->GetMarkInfoArray() : MarkFieldMap{};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (refresh)
        MarkArray2ImageMarkArray(fs, marks);
    out = m_ImageMarkInfoArray;
}

std::map<uint32_t, MarkFieldItem> CWriteFieldImageInfo::GetMarkList()
{
    return m_pMarks ? m_pMarks->GetMarkInfoArray() : std::map<uint32_t, MarkFieldItem>{};
}

std::vector<int32_t> CWriteFieldImageInfo::GetCollectionDisplayArray()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_CollectionDisplayArray;
}

void CWriteFieldImageInfo::SetCollectionDisplayArray(const std::vector<int32_t>& values)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_CollectionDisplayArray = values;
}

STRUCT_WRITE_FIELD_IMAGE_INFO CWriteFieldImageInfo::GetWriteFieldImageInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

void CWriteFieldImageInfo::SetWriteFieldImageInfo(const STRUCT_WRITE_FIELD_IMAGE_INFO& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
}

STRUCT_IMAGE_SCAN_PARAM CWriteFieldImageInfo::GetImageScanParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scan;
}

STRUCT_SCAN_STATE CWriteFieldImageInfo::GetScanState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// Only stores the ID. InitWriteFieldImage should follow, because a reset picks its branch by this
// ID while the sizes still belong to the previous image.
void CWriteFieldImageInfo::SetMarkFieldScanID(int32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.MarkFieldScanID = id;
}

// Takes effect at the next reset and only for a whole-field image. Set it after
// InitWriteFieldImage, which returns the scale to 100.
bool CWriteFieldImageInfo::SetScanScale(uint8_t percent)
{
    if (percent == 0 || percent > 100) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageInfo::SetScanScale Scale Refused! ScanScale:%u",
                                         unsigned(percent));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.ScanScale = percent;
    return true;
}

void CWriteFieldImageInfo::SetIsSubField(bool sub)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iIsSubField = sub ? 1 : 0;
}

bool CWriteFieldImageInfo::IsSubField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iIsSubField != 0;
}

// The mark, in um, that the last successful sizing of a mark image used; a whole-field image
// leaves it unchanged.
MarkFieldItem CWriteFieldImageInfo::GetMarkInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_MarkInfo;
}

// Replaces the grey values with the first byte of each pixel, so colour is not weighed. The array
// takes the file's width and height until the next start resizes it. On failure the old values
// stay.
bool CWriteFieldImageInfo::UpdateCollectionDisplayArray(const CDIB& dib)
{
    if (dib.ImageSize() == 0 || dib.Row(0) == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageInfo::UpdateCollectionDisplayArray BMPHeader Or DIBits Is nullptr!");
        return false;
    }
    size_t bytes = 0;
    switch (dib.BitCount()) {
    case 16: bytes = 2; break;
    case 24: bytes = 3; break;
    case 32: bytes = 4; break;
    default:
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageInfo::UpdateCollectionDisplayArray Failed!");
        return false;
    }
    const int32_t width = dib.Width();
    const int32_t height = dib.Height();
    std::vector<int32_t> values(size_t(width) * size_t(height));
    for (int32_t r = 0; r < height; ++r) {
        // Rows are taken in reverse: with a height of 512, value row 0 comes from Row(511).
        const uint8_t* row = dib.Row(height - r - 1);
        for (int32_t c = 0; c < width; ++c) {
            const int32_t first = row[size_t(c) * bytes];
            values[size_t(r) * size_t(width) + size_t(c)] = bytes == 2 ? first / 8 : first;
        }
    }
    // The values are built without the lock, so other threads wait only for the move.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_CollectionDisplayArray = std::move(values);
    return true;
}

void CWriteFieldImageInfo::SetBmpFilePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BmpFilePath = path;
}

std::string CWriteFieldImageInfo::GetBmpFilePath()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return BmpFilePath;
}

}  // namespace Travine
