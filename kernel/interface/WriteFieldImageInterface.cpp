/*
 * Turns calls that carry an image id into calls on the image object, and settings calls into calls
 * on the one CWriteFieldImageWaveFilter. Operations given an id go through Find, which gets the
 * image from CWriteFieldImageMgr and writes the miss line; most then hand their arguments on and
 * return the image's own answer. The shared pointer they hold keeps the image alive until the call
 * ends, even if the manager drops it meanwhile. Single settings are changed by copying the whole
 * record, altering one field and storing the record back; values meant for the hardware need a
 * send after the store.
 */
#include "interface/WriteFieldImageInterface.h"

#include "Common/Log/KernelLog.h"
#include "imaging/MarkFieldInfo.h"
#include "imaging/WriteFieldImageDraw.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/FacadeMiss.h"

#include <algorithm>
#include <cmath>

namespace Travine {
namespace {

// Ends in "::" so that the operation name can follow directly, as in
// "CTravineWriteFieldImageInterface::ZoomIn".
constexpr const char* kClass = "CTravineWriteFieldImageInterface::";

CWriteFieldImageMgr* Images()
{
    return CWriteFieldImageMgr::GetInstance();
}

CWriteFieldImageWaveFilter* Settings()
{
    return CWriteFieldImageWaveFilter::GetInstance();
}

// The image of the id, or null after the operation's miss line.
std::shared_ptr<CWriteFieldImage> Find(int32_t imageId, const char* operation)
{
    // The conversion to unsigned turns a negative id into a large one: -1 is looked up as
    // 4294967295.
    std::shared_ptr<CWriteFieldImage> image = Images()->GetWriteFieldImage(uint32_t(imageId));
    if (!image)
        LogWriteFieldImageMiss((std::string(kClass) + operation).c_str());
    // May be null, so callers must test the result before using it; the log line has been written
    // by then.
    return image;
}

// The image's marks are named by mark number; the rest of the record only travels along.
MarkFieldItem MarkOf(const TaskMark& mark)
{
    // Positions and sizes are divided by 1000.0, so 1500 nm becomes 1.5; a floating-point divisor
    // keeps the fraction even for whole-number input. The sizes are narrowed to float, which holds
    // about seven significant digits, while the positions are not.
    MarkFieldItem item;
    item.ID = uint32_t(mark.markid);
    item.IdealU = mark.markUInNm / 1000.0;
    item.IdealV = mark.markVInNm / 1000.0;
    item.SizeU = float(mark.markWidth / 1000.0);
    item.SizeV = float(mark.markHeight / 1000.0);
    return item;
}

using BrightContrastField = int16_t STRUCT_BRIGHT_CONTRAST_PARAM::*;

// A slider value 0 to 100 into the brightness/contrast record: kind 0 the digital field as -127
// to 127 (stored only), kind 1 the first ADC field, any other kind the second (stored and sent).
void SetSliderValue(const char* operation, int value, int kind, BrightContrastField digital,
                    BrightContrastField adc1, BrightContrastField adc2)
{
    // Tested before anything is read or stored. The range also bounds the int16_t conversions
    // below, whose results stay within -127 to 127 for kind 0 and 0 to 100 for the others.
    if (value < 0 || value > 100) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "%s%s Value Refused! Value:%d", kClass, operation, value);
        return;
    }
    // A copy of the whole record: the fields not chosen by this call go back with the values they
    // had.
    STRUCT_BRIGHT_CONTRAST_PARAM param = Settings()->GetBrightContrastParam();
    if (kind == 0) {
        // 50 is the zero point. Multiplying before dividing keeps the steps: 75 gives 25 * 127 /
        // 50 = 63, while 25 / 50 first would give 0. The division cuts toward zero, so 49 gives
        // -2; the ends 0 and 100 give -127 and 127.
        param.*digital = int16_t((value - 50) * 127 / 50);
        Settings()->SetBrightContrastParam(param);
        return;
    }
    // The member pointer picks the field to write: value 80 with kind 1 goes into adc1, with kind
    // 2 or another number into adc2. The parentheses are needed because .* binds tighter than ?:.
    param.*(kind == 1 ? adc1 : adc2) = int16_t(value);
    Settings()->SetBrightContrastParam(param);
    // The send takes no record, so the new value has to be stored before it.
    Settings()->SendBrightContrastParam();
}

}  // namespace

CTravineWriteFieldImageInterface* CTravineWriteFieldImageInterface::GetInstance()
{
    static CTravineWriteFieldImageInterface instance;
    return &instance;
}

// ---- images ----

int CTravineWriteFieldImageInterface::CreateWriteFieldImage(int32_t markFieldScanId, int32_t calibrationKind,
                                                            int32_t& imageId)
{
    // A separate unsigned variable receives the id, and imageId is written only after success, so
    // a failed call leaves the caller's variable as it was. Any calibrationKind other than 0
    // counts as 1.
    uint32_t id = 0;
    if (!Images()->CreateWriteFieldImage(markFieldScanId, calibrationKind != 0, id))
        return 0;
    imageId = int32_t(id);
    return 1;
}

void CTravineWriteFieldImageInterface::DestoryWriteFieldImage(int32_t imageId)
{
    // The lookup serves as a test and for the miss line. Its temporary pointer is gone before the
    // body runs, so this call holds no share in the image while the manager destroys it.
    if (Find(imageId, "DestoryWriteFieldImage"))
        Images()->DestoryWriteFieldImage(uint32_t(imageId));
}

bool CTravineWriteFieldImageInterface::ActivateWriteFieldImage(int32_t imageId)
{
    if (!Find(imageId, "ActivateWriteFieldImage"))
        return false;
    // Reached only for an id that was just found, so an unknown id never becomes the synchronised
    // one.
    Images()->SetSyncImageID(imageId);
    return true;
}

bool CTravineWriteFieldImageInterface::IsAnyWriteFieldImageScaning()
{
    return Images()->IsAnyWriteFieldImageScaning();
}

bool CTravineWriteFieldImageInterface::IsWriteFieldImageScaning(int32_t imageId)
{
    const auto image = Find(imageId, "IsWriteFieldImageScaning");
    // The && stops at a null image, so an unknown id answers false without touching the image. The
    // operations below that return image && ... rely on the same rule.
    return image && image->GetWriteFieldImageInfo().GetScanState().ScanningFlag;
}

int32_t CTravineWriteFieldImageInterface::GetScanningWriteFieldImageID()
{
    // 0 is the answer for "none" and not the id of an image, so excluding it leaves every scanning
    // image to be found.
    return int32_t(Images()->ScanningImageOtherThan(0));
}

std::string CTravineWriteFieldImageInterface::TakeScanFailure(int32_t imageId)
{
    const auto image = Find(imageId, "TakeScanFailure");
    // An unknown id gives the same empty text as a scan without a failure; only the miss line
    // tells them apart.
    return image ? image->TakeScanFailure() : std::string();
}

std::string CTravineWriteFieldImageInterface::GetScanRefusal(int32_t imageId)
{
    const auto image = Find(imageId, "GetScanRefusal");
    return image ? image->GetScanRefusal() : std::string();
}

bool CTravineWriteFieldImageInterface::InitWriteFieldImage(int32_t imageId, DrawSurface* dc, bool startScan)
{
    const auto image = Find(imageId, "InitWriteFieldImage");
    return image && image->InitWriteFieldImage(dc, startScan);
}

bool CTravineWriteFieldImageInterface::GetWindowInfo(int32_t imageId, WindowInfo* info)
{
    const auto image = Find(imageId, "GetWindowInfo");
    // The lookup stands before the test of info, so an unknown id is logged even when info is
    // null.
    if (!image || !info)
        return false;
    // Filled here and copied out only on success, so a failed calculation cannot leave the
    // caller's record half written.
    WindowInfo sized;
    if (!image->CalculationFieldImageSize(sized.Resolution, sized.FieldResolution, sized.Left, sized.Top))
        return false;
    *info = sized;
    return true;
}

void CTravineWriteFieldImageInterface::SetTravineWriteFieldImageUIEvent(
    int32_t imageId, std::shared_ptr<ITravineWriteFieldImageUIEvent> receiver)
{
    // The receiver came in by value and is moved on to the image. For an unknown id this
    // function's share is simply released on return.
    if (const auto image = Find(imageId, "SetTravineWriteFieldImageUIEvent"))
        image->SetWriteFieldImageUIEvent(std::move(receiver));
}

bool CTravineWriteFieldImageInterface::WriteFieldImageSingleFieldScan(int32_t imageId)
{
    const auto image = Find(imageId, "WriteFieldImageSingleFieldScan");
    return image && image->WriteFieldImageSingleFieldScan();
}

bool CTravineWriteFieldImageInterface::WriteFieldImageSingleFieldScanZoomIn(int32_t imageId, double x, double y,
                                                                            double width, double height)
{
    const auto image = Find(imageId, "WriteFieldImageSingleFieldScanZoomIn");
    // The windowed single scan is an overload taking four numbers, whereas the continuous one has
    // a method name of its own ending in ZoomIn.
    return image && image->WriteFieldImageSingleFieldScan(x, y, width, height);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageContinuousFieldScan(int32_t imageId)
{
    const auto image = Find(imageId, "WriteFieldImageContinuousFieldScan");
    return image && image->WriteFieldImageContinuousFieldScan();
}

bool CTravineWriteFieldImageInterface::WriteFieldImageContinuousFieldScanZoomIn(int32_t imageId, double x, double y,
                                                                                double width, double height)
{
    const auto image = Find(imageId, "WriteFieldImageContinuousFieldScanZoomIn");
    return image && image->WriteFieldImageContinuousFieldScanZoomIn(x, y, width, height);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageStopScan(int32_t imageId)
{
    const auto image = Find(imageId, "WriteFieldImageStopScan");
    return image && image->WriteFieldImageStopScan();
}

void CTravineWriteFieldImageInterface::WriteFieldImageMoveHere(int32_t imageId, int x, int y)
{
    if (const auto image = Find(imageId, "WriteFieldImageMoveHere"))
        image->WriteFieldImageMoveHere(x, y);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageMoveHere(int32_t imageId)
{
    const auto image = Find(imageId, "WriteFieldImageMoveHere");
    // Starts no move; it only reads MarkFieldScanID. A number of 0 or above answers true, -1 (the
    // whole write field) false.
    return image && image->GetWriteFieldImageInfo().GetWriteFieldImageInfo().MarkFieldScanID >= 0;
}

bool CTravineWriteFieldImageInterface::WriteFieldImageMoveHere(int32_t imageId, int scale)
{
    // Sets the scale and moves nothing. A bare cast would turn 300 into 44 and -156 into 100, both
    // valid percentages; the clamp makes them 255 and 0, which lie outside 1 to 100.
    const auto image = Find(imageId, "WriteFieldImageMoveHere");
    // Values past a byte stay refused rather than wrapping into the accepted range.
    return image && image->GetWriteFieldImageInfo().SetScanScale(uint8_t(std::clamp(scale, 0, 255)));
}

bool CTravineWriteFieldImageInterface::WriteFieldImageAutoGetMark(int32_t imageId, DrawSurface* dc)
{
    const auto image = Find(imageId, "WriteFieldImageAutoGetMark");
    return image && image->WriteFieldImageGetMarkFromImage(dc);
}

std::string CTravineWriteFieldImageInterface::GetMarkRefusal(int32_t imageId)
{
    const auto image = Find(imageId, "GetMarkRefusal");
    return image ? image->GetMarkRefusal() : std::string();
}

bool CTravineWriteFieldImageInterface::WriteFieldImageCalculateMarkPosition(int32_t imageId, DrawSurface* dc)
{
    const auto image = Find(imageId, "WriteFieldImageCalculateMarkPosition");
    return image && image->WriteFieldImageCalculateMarkPosition(dc);
}

bool CTravineWriteFieldImageInterface::DrawWriteFieldImage(int32_t imageId, DrawSurface* dc, const SurfaceRect&)
{
    const auto image = Find(imageId, "DrawWriteFieldImage");
    return image && image->DrawWriteFieldImage(dc);
}

bool CTravineWriteFieldImageInterface::DrawMarkFlash(int32_t imageId, DrawSurface* dc, uint32_t markId)
{
    const auto image = Find(imageId, "DrawMarkFlash");
    return image && image->DrawMarkFlash(dc, markId);
}

// ---- mouse ----

bool CTravineWriteFieldImageInterface::WriteFieldImageLButtonDown(int32_t imageId, DrawSurface* dc, int x, int y,
                                                                  bool capture)
{
    const auto image = Find(imageId, "WriteFieldImageLButtonDown");
    return image && image->WriteFieldImageLButtonDown(dc, x, y, capture);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageLButtonDown(int32_t imageId, DrawSurface* dc, int left, int top,
                                                                  int right, int bottom)
{
    const auto image = Find(imageId, "WriteFieldImageLButtonDown");
    // Handles no button press: it draws the rectangle between two corners. To remove it, the
    // caller must pass the same four numbers again; other numbers would leave the old outline and
    // add a second one.
    return image && image->DrawTempMouseRect(dc, left, top, right, bottom);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageLButtonUp(int32_t imageId, DrawSurface* dc, bool release)
{
    const auto image = Find(imageId, "WriteFieldImageLButtonUp");
    // The image answers with a number here, and only exactly 1 counts as success; any other value
    // becomes false.
    return image && image->WriteFieldImageLButtonUp(dc, release) == 1;
}

bool CTravineWriteFieldImageInterface::WriteFieldImageMouseMove(int32_t imageId, DrawSurface* dc, int x, int y,
                                                                bool drag)
{
    const auto image = Find(imageId, "WriteFieldImageMouseMove");
    return image && image->WriteFieldImageMouseMove(dc, x, y, drag);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, const TaskMark& mark,
                                                               int x, int y)
{
    const auto image = Find(imageId, "WriteFieldImageMarkMove");
    // The image gets a record built from the task mark, valid for this call, so the caller's
    // TaskMark is never changed by the move.
    return image && image->WriteFieldImageMarkMove(dc, MarkOf(mark), x, y);
}

bool CTravineWriteFieldImageInterface::WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, const TaskMark& mark)
{
    const auto image = Find(imageId, "WriteFieldImageMarkMove");
    return image && image->WriteFieldImageMarkMove(dc, MarkOf(mark));
}

int CTravineWriteFieldImageInterface::WriteFieldImageMarkMove(int32_t imageId, DrawSurface* dc, int x, int y)
{
    const auto image = Find(imageId, "WriteFieldImageMarkMove");
    // 0 stands for an unknown image as well as for no mark, so callers must not treat it as a mark
    // number.
    return image ? int(image->FindClosestMark(dc, x, y)) : 0;
}

bool CTravineWriteFieldImageInterface::ZoomIn(int32_t imageId, double x, double y, double width, double height)
{
    const auto image = Find(imageId, "ZoomIn");
    if (!image)
        return false;
    // The pictures divide by the window's sides.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) || width <= 0.0 ||
        height <= 0.0) {
        // The isfinite tests are needed beside the comparisons: NaN compares false with
        // everything, so width <= 0.0 alone would let it through. A width of 0 or -5 is caught by
        // the comparison.
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CTravineWriteFieldImageInterface::ZoomIn Window Refused! x:%f, y:%f, "
                                         "width:%f, height:%f",
                                         x, y, width, height);
        return false;
    }
    // Named, so that the lock lasts until the return and covers SetZoom; an unnamed result would
    // be released at the end of its own statement. Being declared after image, it is also released
    // before the image's shared pointer is.
    const auto lock = image->LockDrawing();
    image->GetDrawing().SetZoom(x, y, width, height);
    return true;
}

bool CTravineWriteFieldImageInterface::ZoomIn(int32_t imageId)
{
    const auto image = Find(imageId, "ZoomIn");
    if (!image)
        return false;
    // The same lock as in the overload with a window, since both change the zoom of the same
    // drawing object.
    const auto lock = image->LockDrawing();
    image->GetDrawing().ResetZoom();
    return true;
}

// ---- field-image files ----

bool CTravineWriteFieldImageInterface::LoadWriteFieldFile(int32_t imageId, DrawSurface* dc, const std::string& path)
{
    const auto image = Find(imageId, "LoadWriteFieldFile");
    return image && image->LoadWriteFieldFile(dc, path);
}

bool CTravineWriteFieldImageInterface::LoadWriteFieldFile(int32_t imageId)
{
    const auto image = Find(imageId, "LoadWriteFieldFile");
    if (!image)
        return false;
    // Loads and draws nothing; only the file path is cleared.
    image->ClearFilePath();
    return true;
}

bool CTravineWriteFieldImageInterface::SaveWriteFieldFile(int32_t imageId, const std::string& path, std::string* reason)
{
    // Cleared before the lookup, so that an unknown id does not leave the reason of an earlier
    // save in the caller's string.
    if (reason)
        reason->clear();
    const auto image = Find(imageId, "SaveWriteFieldFile");
    return image && image->SaveWriteFieldFile(path, reason);
}

// ---- settings ----

STRUCT_SCAN_SPEED_PARAM* CTravineWriteFieldImageInterface::GetScanSpeedParam(STRUCT_SCAN_SPEED_PARAM* out)
{
    // The assignment copies, so changes the caller makes to the record reach the settings only
    // through SetScanSpeedParam.
    if (out)
        *out = Settings()->GetScanSpeedParam();
    return out;
}

bool CTravineWriteFieldImageInterface::SetScanSpeedParam(const STRUCT_SCAN_SPEED_PARAM& param)
{
    return Settings()->SetScanSpeedParam(param);
}

void CTravineWriteFieldImageInterface::SetScanSpeedLevel(int level)
{
    if (level < 1 || level > 9) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CTravineWriteFieldImageInterface::SetScanSpeedLevel Level Refused! Level:%d", level);
        return;
    }
    // The whole record is fetched so that storing it back changes the chosen level and leaves its
    // other fields as they were.
    STRUCT_SCAN_SPEED_PARAM param = Settings()->GetScanSpeedParam();
    // Level 1 is stored as 0 and level 9 as 8. The range test above matters here: level 0 would
    // give -1, which a uint8_t holds as 255.
    param.SpeedLevel = uint8_t(level - 1);
    Settings()->SetScanSpeedParam(param);
}

int CTravineWriteFieldImageInterface::SaveScanSpeedParam()
{
    return Settings()->SaveScanSpeedParam() ? 1 : 0;
}

STRUCT_DYNAMIC_FOCUS_PARAM* CTravineWriteFieldImageInterface::GetDynamicFocusParam(STRUCT_DYNAMIC_FOCUS_PARAM* out)
{
    if (out)
        *out = Settings()->GetDynamicFocusParam();
    return out;
}

bool CTravineWriteFieldImageInterface::SetDynamicFocusValue(uint32_t focus)
{
    return Settings()->SetDynamicFocusValue(focus);
}

bool CTravineWriteFieldImageInterface::SetDynamicStigmatorParam(uint32_t x, uint32_t y)
{
    return Settings()->SetDynamicStigmatorParam(x, y);
}

bool CTravineWriteFieldImageInterface::SendDynamicFocusParam()
{
    // The answer is fixed: true says that the send was called, not that the values arrived.
    Settings()->SendDynamicFocusParam();
    return true;
}

STRUCT_NOISE_FILTER_PARAM CTravineWriteFieldImageInterface::GetNoiseFilterParam()
{
    // Returned by value, unlike the pointer getters around it, so there is no null case to handle.
    return Settings()->GetNoiseFilterParam();
}

void CTravineWriteFieldImageInterface::ApplyNoiseFilterParam(const STRUCT_NOISE_FILTER_PARAM& param)
{
    Settings()->ApplyNoiseFilterParam(param);
}

STRUCT_BRIGHT_CONTRAST_PARAM* CTravineWriteFieldImageInterface::GetBrightContrastParam(
    STRUCT_BRIGHT_CONTRAST_PARAM* out)
{
    if (out)
        *out = Settings()->GetBrightContrastParam();
    return out;
}

void CTravineWriteFieldImageInterface::SetBrightContrastParam(const STRUCT_BRIGHT_CONTRAST_PARAM& param)
{
    // Only the store is called here. A caller who wants the values sent must call
    // SendBrightContrastParam afterwards, and can so change several fields before one send.
    Settings()->SetBrightContrastParam(param);
}

void CTravineWriteFieldImageInterface::SendBrightContrastParam()
{
    Settings()->SendBrightContrastParam();
}

void CTravineWriteFieldImageInterface::SetBrightness(int value, int kind)
{
    // For brightness the digital field is m_sRight: value 100 with kind 0 stores 127 there. With
    // kind 1 the same 100 goes unscaled into m_sBrightADC1 and is sent.
    SetSliderValue("SetBrightness", value, kind, &STRUCT_BRIGHT_CONTRAST_PARAM::m_sRight,
                   &STRUCT_BRIGHT_CONTRAST_PARAM::m_sBrightADC1, &STRUCT_BRIGHT_CONTRAST_PARAM::m_sBrightADC2);
}

void CTravineWriteFieldImageInterface::SetContrast(int value, int kind)
{
    // The two ADC contrast values live in the m_sZoom fields: value 30 with kind 2 stores 30 in
    // m_sZoomADC2 and sends it, while kind 0 stores (30 - 50) * 127 / 50 = -50 in m_sContrast. The
    // order of the three pointers must match SetSliderValue's digital, adc1, adc2; all have the
    // same type, so the compiler would not notice a swap.
    SetSliderValue("SetContrast", value, kind, &STRUCT_BRIGHT_CONTRAST_PARAM::m_sContrast,
                   &STRUCT_BRIGHT_CONTRAST_PARAM::m_sZoomADC1, &STRUCT_BRIGHT_CONTRAST_PARAM::m_sZoomADC2);
}

}  // namespace Travine
