#pragma once
// CTravineWriteFieldImageInterface: the image panels', the calibration panel's and the
// function-module manager's door to the write-field images and the imaging settings.
// Stateless. Image operations name the image by its id and look it up in CWriteFieldImageMgr;
// an unknown id logs "CTravineWriteFieldImageInterface::<operation> pWriteFieldImage Is
// nullptr!" and answers false (0, or nothing). Settings operations go to
// CWriteFieldImageWaveFilter and fail only where it does.
//
// Device contexts are the panel's DrawSurface; points and rectangles are picture pixels of
// the panel. Paths are UTF-8. Getters taking a record fill the caller's record with a copy and
// return the same pointer (null in, null out).

#include "imaging/TaskMark.h"
#include "imaging/WriteFieldImage.h"
#include "imaging/WriteFieldImageWaveFilter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
struct SurfaceRect;
}

namespace Travine {

using platform::SurfaceRect;

// Where an image lies: its side N in pixels, the write field's W, and the image's left and top
// in the write field (the panel's initial scroll position).
struct WindowInfo {
    int32_t Resolution = 0;
    int32_t FieldResolution = 0;
    int32_t Left = 0;
    int32_t Top = 0;
};

class CTravineWriteFieldImageInterface {
public:
    static CTravineWriteFieldImageInterface* GetInstance();

    // ---- images ----
    // A new image of a mark (-1: the whole write field) for the calibration kind (1 main
    // field, 0 sub field); 1 with its id, else 0.
    int CreateWriteFieldImage(int32_t markFieldScanId, int32_t calibrationKind, int32_t& imageId);
    void DestoryWriteFieldImage(int32_t imageId);
    // Makes the image the one the layout view overlays; true.
    bool ActivateWriteFieldImage(int32_t imageId);
    bool IsAnyWriteFieldImageScaning();
    bool IsWriteFieldImageScaning(int32_t imageId);
    // The id of the image that scans (the pattern generator scans one at a time); 0 when none.
    int32_t GetScanningWriteFieldImageID();
    // Why the image's last scan start was refused (UTF-8, for the operator); empty after a
    // start that went out, or for an unknown image.
    std::string GetScanRefusal(int32_t imageId);
    // Why the image's last scan ended as failed after it started (the pattern generator sent
    // no line for the line timeout); empty once read, so a window shows it once.
    std::string TakeScanFailure(int32_t imageId);
    // Binds the image to the panel's surface; with startScan a single scan starts unless one
    // runs.
    bool InitWriteFieldImage(int32_t imageId, DrawSurface* dc, bool startScan);
    bool GetWindowInfo(int32_t imageId, WindowInfo* info);
    // The image's one receiver (null removes it).
    void SetTravineWriteFieldImageUIEvent(int32_t imageId, std::shared_ptr<ITravineWriteFieldImageUIEvent> receiver);

    bool WriteFieldImageSingleFieldScan(int32_t imageId);
    bool WriteFieldImageSingleFieldScanZoomIn(int32_t imageId, double x, double y, double width, double height);
    bool WriteFieldImageContinuousFieldScan(int32_t imageId);
    bool WriteFieldImageContinuousFieldScanZoomIn(int32_t imageId, double x, double y, double width, double height);
    bool WriteFieldImageStopScan(int32_t imageId);

    // Moves the stage so that the picked pixel comes under the beam.
    void WriteFieldImageMoveHere(int32_t imageId, int x, int y);
    // Whether the image shows a mark of the mark field.
    bool WriteFieldImageMoveHere(int32_t imageId);
    // The scan scale in percent (1 to 100) of the following scans; false for another value.
    bool WriteFieldImageMoveHere(int32_t imageId, int scale);

    // The mark found in the image's last frame (a mark image only) / the mark position computed
    // from it.
    bool WriteFieldImageAutoGetMark(int32_t imageId, DrawSurface* dc);
    bool WriteFieldImageCalculateMarkPosition(int32_t imageId, DrawSurface* dc);
    // Why the last of the two found no mark (UTF-8, for the operator); empty after a success or
    // for an unknown image.
    std::string GetMarkRefusal(int32_t imageId);

    bool DrawWriteFieldImage(int32_t imageId, DrawSurface* dc, const SurfaceRect& rect);
    bool DrawMarkFlash(int32_t imageId, DrawSurface* dc, uint32_t markId);

    // ---- mouse ----
    // Left button down at a point; a picked mark becomes the mark field's selected one. With
    // capture set the mark is dragged by the following moves.
    bool WriteFieldImageLButtonDown(int32_t imageId, DrawSurface* dc, int x, int y, bool capture);
    // The temporary rectangle (XOR: drawing it again removes it).
    bool WriteFieldImageLButtonDown(int32_t imageId, DrawSurface* dc, int left, int top, int right, int bottom);
    // Ends a drag; a moved mark is stored in the image and the mark field.
    bool WriteFieldImageLButtonUp(int32_t imageId, DrawSurface* dc, bool release);
    bool WriteFieldImageMouseMove(int32_t imageId, DrawSurface* dc, int x, int y, bool drag);
    // The mark (its markid) moved to a point / confirmed where it is; stored as a release is.
    bool WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, const TaskMark& mark, int x, int y);
    bool WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, const TaskMark& mark);
    // The number of the mark closest to the point (0 when there is none); a following release
    // moves it.
    int WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, int x, int y);

    // The zoom window (image pixels) for drawing and the following continuous frames; false
    // for a side that is not finite and above 0.
    bool ZoomIn(int32_t imageId, double x, double y, double width, double height);
    // The whole image again.
    bool ZoomIn(int32_t imageId);

    // ---- field-image files ----
    // The FSC file and the BMP beside it into the image, drawn on the surface.
    bool LoadWriteFieldFile(int32_t imageId, DrawSurface* dc, const std::string& path);
    // Forgets the loaded file names; true.
    bool LoadWriteFieldFile(int32_t imageId);
    // *reason (when given): why the save failed, for the user ("磁盘空间不足"; empty when unknown).
    bool SaveWriteFieldFile(int32_t imageId, const std::string& path, std::string* reason = nullptr);

    // ---- settings ----
    STRUCT_SCAN_SPEED_PARAM* GetScanSpeedParam(STRUCT_SCAN_SPEED_PARAM* out);
    // Stores the record and applies its chosen speed to new images.
    bool SetScanSpeedParam(const STRUCT_SCAN_SPEED_PARAM& param);
    // Level 1 to 9 becomes the chosen speed (SpeedLevel level - 1); another level is refused
    // with a log line.
    void SetScanSpeedLevel(int level);
    // Writes the speed table into the exposure database; 1 when written, else 0.
    int SaveScanSpeedParam();

    STRUCT_DYNAMIC_FOCUS_PARAM* GetDynamicFocusParam(STRUCT_DYNAMIC_FOCUS_PARAM* out);
    bool SetDynamicFocusValue(uint32_t focus);
    bool SetDynamicStigmatorParam(uint32_t x, uint32_t y);
    bool SendDynamicFocusParam();

    STRUCT_NOISE_FILTER_PARAM GetNoiseFilterParam();
    void ApplyNoiseFilterParam(const STRUCT_NOISE_FILTER_PARAM& param);

    STRUCT_BRIGHT_CONTRAST_PARAM* GetBrightContrastParam(STRUCT_BRIGHT_CONTRAST_PARAM* out);
    void SetBrightContrastParam(const STRUCT_BRIGHT_CONTRAST_PARAM& param);
    void SendBrightContrastParam();
    // A slider value 0 to 100 for a channel: kind 0 the digital value ((value - 50) * 127 / 50,
    // stored, not sent), kind 1 ADC channel 1, any other kind ADC channel 2 (stored and sent).
    // A value outside 0 to 100 is refused with a log line: nothing stored or sent.
    void SetBrightness(int value, int kind);
    void SetContrast(int value, int kind);
};

}  // namespace Travine
