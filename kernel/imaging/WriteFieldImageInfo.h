#pragma once
// CWriteFieldImageInfo: geometry and scan state of one write-field image - its size in pixels
// and micrometres, where it lies in the write field, the DAC window and step of the next scan,
// how far the current frame has come, the image's marks in pixels and the grey values of a
// loaded picture.
//
// Coordinates:
//  - field: micrometres, origin at the write-field centre, U right, V up (mark records);
//  - virtual field: the whole write field as W x W pixels (W = CurrentWriteFieldResolution),
//    (0, 0) top left, y down; the image is the window CurrentScanRange of it, N x N pixels
//    (N = CurrentMarkFieldResolution);
//  - DAC: 0 to R (65535 for a sub-field image, 1048575 for a main-field image), the field
//    centre at R / 2, DAC X along U, DAC Y along V.
//
// Every operation takes the object's mutex for its whole body. The field size and the mark
// list are read before it is taken, so it is never held while another subsystem's lock is.

#include "imaging/MarkFieldInfo.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Travine {

class CDIB;
class CScanFieldAdjust;
class CSystemConfig;

constexpr uint32_t SUB_FIELD_DAC_RANGE = 0xFFFF;
constexpr uint32_t MAIN_FIELD_DAC_RANGE = 0xFFFFF;

struct STRUCT_WRITE_FIELD_IMAGE_INFO {
    bool IsLoadFSCFile = false;  // the geometry came from a field-image file and stays
    int32_t MarkFieldScanID = -1;  // -1: the write-field image; else the mark it shows
    float ScanSize = 0.0f;         // um
    uint32_t CurrentMarkFieldResolution = 256;  // N
    uint32_t CurrentWriteFieldResolution = 0;   // W
    int32_t CurrentScanRange[4] = {0, 0, 0, 0};  // left, top, right, bottom in the virtual field
    uint8_t ScanScale = 100;       // percent: 100 the whole field, smaller zooms in
    float WriteFieldSize = 0.0f;   // um
    uint32_t FullScanSpan = 0;     // DAC span of the last scan at scale 100
};

struct STRUCT_IMAGE_SCAN_PARAM {
    uint32_t CurrentScanLineNumber = 0;
    uint32_t ScanDACRange[4] = {0, 0, 0, 0};  // X start, Y start, X end, Y end
    uint32_t Step = 0;                        // DAC step between points and lines
    uint32_t Resolution = 0;                  // points per line and lines
    int32_t PointDelay = 0;
    uint16_t PointSampleTime = 0;
    int32_t LineDelay = 0;
};

struct STRUCT_SCAN_STATE {
    bool ContinuousScanFlag = false;
    bool ScanOverFlag = false;
    bool ScanningFlag = false;
};

class CWriteFieldImageInfo {
public:
    // The settings give the scan delays (copied now) and the resolutions; the adjustment the
    // current field size; the mark fields the marks. All must outlive the object.
    CWriteFieldImageInfo(CSystemConfig* config, CScanFieldAdjust* adjust, CMarkFieldInfo* marks);
    CWriteFieldImageInfo(const CWriteFieldImageInfo&) = delete;
    CWriteFieldImageInfo& operator=(const CWriteFieldImageInfo&) = delete;

    // Sizes the image from the settings (write-field image) or from its mark. False, with a
    // log line, for a missing mark, a mark size of 0, or N or W below 2 or N above
    // [ScanImage] MaxResolution (nothing changes then).
    bool InitWriteFieldImage();
    void ResetWriteFieldScanInfo();
    // Starts a frame (single or continuous); N x N grey values from here on.
    void WriteFieldImageStartScan(bool single);
    // Starts a frame of a window of the current image (image pixels, origin top left). False,
    // with a log line, for a side at or below 0 or a value that is not finite, or an image
    // without size.
    bool ResetWriteFieldScanInfoZoomIn(bool single, double x, double y, double width, double height);
    // (finished, done): done when the frame's N lines are drawn; finished when that ends the
    // scan (a single scan).
    std::pair<bool, bool> IsScanOver();
    void AddScanLineNumber();
    void WriteFieldImageStopScan();

    bool SetImageMarkInfo(uint32_t id, const MarkFieldItem& mark);
    void GetImageMarkInfoArray(std::map<int, MarkFieldItem>& out, bool refresh);
    // A copy of the current mark field's marks (um), by mark number; empty without a mark field.
    std::map<uint32_t, MarkFieldItem> GetMarkList();
    std::vector<int32_t> GetCollectionDisplayArray();
    // The grey values of a loaded 16-, 24- or 32-bit BMP (the first byte of each pixel, a
    // 16-bit one divided by 8), rows from the top. False (the array unchanged) for another bit
    // count or a BMP without pixels.
    bool UpdateCollectionDisplayArray(const CDIB& dib);
    // The BMP file the image shows (empty for a scanned image).
    void SetBmpFilePath(const std::string& path);
    std::string GetBmpFilePath();
    void SetCollectionDisplayArray(const std::vector<int32_t>& values);
    STRUCT_WRITE_FIELD_IMAGE_INFO GetWriteFieldImageInfo();
    void SetWriteFieldImageInfo(const STRUCT_WRITE_FIELD_IMAGE_INFO& info);
    STRUCT_IMAGE_SCAN_PARAM GetImageScanParam();
    STRUCT_SCAN_STATE GetScanState();
    void SetMarkFieldScanID(int32_t id);
    // False (nothing changes) for 0 or above 100.
    bool SetScanScale(uint8_t percent);
    void SetIsSubField(bool sub);
    bool IsSubField();
    MarkFieldItem GetMarkInfo();

private:
    // The following run with m_mutex held.
    void MarkArray2ImageMarkArray(float fieldSize, const MarkFieldMap& marks);
    void ResetWriteFieldScanInfoLocked();
    uint32_t DacRange() const { return m_iIsSubField ? SUB_FIELD_DAC_RANGE : MAIN_FIELD_DAC_RANGE; }

    float CurrentFieldSize() const;

    CSystemConfig* m_pConfig;
    CScanFieldAdjust* m_pAdjust;
    CMarkFieldInfo* m_pMarks;

    std::mutex m_mutex;
    STRUCT_WRITE_FIELD_IMAGE_INFO m_info;
    STRUCT_SCAN_STATE m_state;
    STRUCT_IMAGE_SCAN_PARAM m_scan;
    std::map<int, MarkFieldItem> m_ImageMarkInfoArray;
    std::vector<int32_t> m_CollectionDisplayArray;
    MarkFieldItem m_MarkInfo;
    int32_t m_iIsSubField = 1;
    std::string BmpFilePath;
};

}  // namespace Travine
