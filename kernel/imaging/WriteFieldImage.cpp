/*
 * Runs the scans of one write-field image from the start request to the finished picture. A start
 * method sets the scan state, empties the line list and sends the request; AddFrameLine collects
 * the lines, FrameComplete reports a full frame, and CheckScanOver composes it and either ends the
 * scan or requests the next frame. A stop, a lost link and the line watch all end in
 * EndScanLocked. These steps run under m_frameMutex, which a start takes after the manager's start
 * gate; the line, drawing, refusal and listener mutexes are held briefly inside it. Offline,
 * SimulateImageScan supplies the lines.
 */
#include "imaging/WriteFieldImage.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "imaging/WriteFieldImageWaveFilter.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImageDraw.h"
#include "imaging/WriteFieldImageMgr.h"
#include "stage/StageControlMgr.h"

#include <DrawSurface.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <cmath>

namespace Travine {

namespace {

// Paired with the scan's sub-command when SendImageScanMsg registers this image's id on the link.
// Both are narrowed to uint16_t there, so neither may need more than 16 bits.
constexpr uint32_t kReplyCmd = 0x6304;
constexpr uint32_t kSubImageScan = 0xA052;
constexpr uint32_t kMainImageScan = 0xC017;
// One stop command serves both kinds of scan, while the start command depends on IsSubField().
constexpr uint32_t kStopImageScan = 0xA053;

}  // namespace

// config and link are dereferenced without a test, so both must be present. marks, images, adjust,
// filter and stage may be null and are tested before a call is made on them.
CWriteFieldImage::CWriteFieldImage(const WriteFieldImageServices& services, uint32_t imageId, int32_t markFieldScanId)
    : m_services(services),
      m_uiImageID(imageId),
      m_WriteFieldImageInfo(services.config, services.adjust, services.marks ? &services.marks->GetMarkFieldInfo() : nullptr)
{
    m_WriteFieldImageInfo.SetMarkFieldScanID(markFieldScanId);
    m_WriteFieldImageDraw = std::make_unique<CWriteFieldImageDraw>();
}

// CWriteFieldImageDraw is a complete type here, which destroying the owned drawing object needs.
CWriteFieldImage::~CWriteFieldImage() = default;

// The surface is only tested for null and not kept. A refused first scan does not make this fail:
// the result tells whether the drawing object is ready, and the refusal is read through
// GetScanRefusal.
bool CWriteFieldImage::InitWriteFieldImage(DrawSurface* surface, bool startScan)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const uint32_t n = m_WriteFieldImageInfo.GetWriteFieldImageInfo().CurrentMarkFieldResolution;
    bool ok = surface != nullptr;
    if (ok) {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        // The limit is tested first, so a resolution above MaxResolution never reaches the drawing
        // object's Init or the cast to int.
        ok = n <= m_services.config->GetBaseSetting()->MaxResolution && m_WriteFieldImageDraw->Init(int(n));
    }
    if (!ok) {
        log->Write(LOG_ERROR, "CWriteFieldImage::InitWriteFieldImage WriteFieldImageDraw Init Failed!");
        return false;
    }
    m_CalculateMarkPosition.Init();
    if (startScan)
        WriteFieldImageSingleFieldScan();  // refused, with its log line, while one runs
    return true;
}

// There are two ways to draw: during a scan the picture CheckScanOver last composed is put out as
// it is, otherwise the image is drawn anew with the overlays. Both return false until the drawing
// object is ready.
bool CWriteFieldImage::DrawWriteFieldImage(DrawSurface* target)
{
    if (m_WriteFieldImageInfo.GetScanState().ScanningFlag) {
        // While scanning the window shows the last composed frame.
        std::lock_guard<std::mutex> lock(m_drawMutex);
        if (!m_WriteFieldImageDraw->IsReady() || !target)
            return false;
        m_WriteFieldImageDraw->DrawCollectionDisplayArray(target, m_WriteFieldImageDraw->ImagePicture());
        return true;
    }
    // The overlays' data are copied before the pictures are locked: the mark list's lock is
    // never taken under the drawing mutex.
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, true);
    std::lock_guard<std::mutex> lock(m_drawMutex);
    if (!m_WriteFieldImageDraw->IsReady())
        return false;
    return m_WriteFieldImageDraw->NoScanDrawWriteFieldImage(target, overlay);
}

QImage CWriteFieldImage::GetImagePicture()
{
    // Taking the snapshot under the drawing lock keeps it from catching a frame that CheckScanOver
    // is still composing. Without a picture the result is a null QImage.
    std::lock_guard<std::mutex> lock(m_drawMutex);
    const DrawSurface* picture = m_WriteFieldImageDraw->ImagePicture();
    return picture ? picture->Snapshot() : QImage();
}

void CWriteFieldImage::SetWriteFieldImageUIEvent(std::shared_ptr<ITravineWriteFieldImageUIEvent> listener)
{
    // EventNotify works on its own copy of the pointer, so the previous listener can still receive
    // an event that was already under way when it was replaced.
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_pWriteFieldImageUIEvent = std::move(listener);
}

// Loads the field data on demand if it has not been loaded yet. On failure the four outputs keep
// the values the caller gave them.
bool CWriteFieldImage::CalculationFieldImageSize(int32_t& n, int32_t& w, int32_t& left, int32_t& top)
{
    if (!m_WriteFieldImageInfo.GetWriteFieldImageInfo().IsLoadFSCFile && !m_WriteFieldImageInfo.InitWriteFieldImage()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::CalculationFieldImageSize Failed!");
        return false;
    }
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    n = int32_t(info.CurrentMarkFieldResolution);
    w = int32_t(info.CurrentWriteFieldResolution);
    left = info.CurrentScanRange[0];
    top = info.CurrentScanRange[1];
    return true;
}

// Tests in order this image's own scan, a scan of another image and the link; the first hit is
// stored as the reason for the user. Callers hold the start gate and m_frameMutex until the
// scanning flag is set, so that the answer still holds when they act on it.
bool CWriteFieldImage::Refused(const char* message, const char* method)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (m_WriteFieldImageInfo.GetScanState().ScanningFlag) {
        log->WriteText(LOG_ERROR, message);
        SetScanRefusal("该图像正在扫描中");
        return true;
    }
    // Id 0 stands for no other image scanning, which is also the answer without an image manager.
    const uint32_t other = m_services.images ? m_services.images->ScanningImageOtherThan(m_uiImageID) : 0;
    if (other != 0) {
        log->Write(LOG_ERROR, "CWriteFieldImage::%s Another Image Scanning! ImageID:%u, ScanningImageID:%u", method,
                   m_uiImageID, other);
        SetScanRefusal("图像" + std::to_string(other) + "正在扫描中");
        return true;
    }
    if (LinkDown(method)) {
        SetScanRefusal("图形发生器未连接");
        return true;
    }
    // An accepted start clears the reason, so GetScanRefusal does not return that of an earlier
    // attempt.
    SetScanRefusal(std::string());
    return false;
}

void CWriteFieldImage::SetScanRefusal(std::string reason)
{
    // This mutex also guards the mark refusal and the scan failure. It is taken while m_frameMutex
    // is held, so nothing inside it may take another lock.
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    m_strScanRefusal = std::move(reason);
}

std::string CWriteFieldImage::GetScanRefusal()
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    return m_strScanRefusal;
}

void CWriteFieldImage::SetMarkRefusal(std::string reason)
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    m_strMarkRefusal = std::move(reason);
}

std::string CWriteFieldImage::GetMarkRefusal()
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    return m_strMarkRefusal;
}

namespace {

// The steady clock does not jump when the system time is set. The time passed to WatchScan must
// come from the same clock, because it is compared with m_lastLineMs.
int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Gives the larger of the configured limit and four times the line's nominal duration, so slow
// scans are not cut off. With 1000 points, a point delay of 1,000,000 ns, 4 samples and no line
// delay, a line takes 4 s and the limit is at least 16,000 ms; with a delay of 1,000 ns it would
// be 16 ms and the setting normally decides.
int64_t CWriteFieldImage::LineTimeoutMs()
{
    const int64_t setting = m_services.config->GetImagingLimitsSetting()->ScanLineTimeout;
    // The line's own time: every point's delay and samples, then the line's delay (nanoseconds).
    const STRUCT_IMAGE_SCAN_PARAM p = m_WriteFieldImageInfo.GetImageScanParam();
    // Negative delays count as 0 and a sample count of 0 counts as 1, so odd parameters cannot
    // shrink the product below zero or cancel the point time.
    const double lineNs = double(p.Resolution) * std::max(0.0, double(p.PointDelay)) * std::max(1.0, double(p.PointSampleTime)) +
                          std::max(0.0, double(p.LineDelay));
    // The cap of 1e12 ms keeps the conversion to int64_t in range, since converting a larger
    // double than the type holds is undefined.
    return std::max<int64_t>(setting, int64_t(std::min(4.0 * lineNs / 1e6, 1e12)));
}

// Returns true only when this call ended the scan. The first look is made without the frame lock,
// so a healthy scan costs the caller no waiting; the decision is made by the second look under the
// lock.
bool CWriteFieldImage::WatchScan(int64_t nowMs)
{
    if (!m_services.config->GetBaseSetting()->OpenNetworkModel || !m_WriteFieldImageInfo.GetScanState().ScanningFlag)
        return false;
    const int64_t timeout = LineTimeoutMs();
    if (nowMs - m_lastLineMs.load() < timeout)
        return false;
    {
        std::lock_guard<std::mutex> frame(m_frameMutex);
        // A line or a new start may have come while the lock was waited for.
        if (!m_WriteFieldImageInfo.GetScanState().ScanningFlag || nowMs - m_lastLineMs.load() < timeout)
            return false;
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImage::WatchScan No Line For %lld ms! Scan Failed, Stop Sent. ImageID:%u",
                                         (long long)(nowMs - m_lastLineMs.load()), m_uiImageID);
        {
            // The reason is stored before EndScanLocked sends EVENT_SCAN_OVER, so a listener that
            // calls TakeScanFailure from that event finds it.
            std::lock_guard<std::mutex> lock(m_refusalMutex);
            m_strScanFailure = SCAN_FAILED_NO_LINES;
        }
        EndScanLocked(true);
    }
    // m_frameMutex is released by now. It is not recursive, so a start or stop made on this image
    // from within MarkScanFailed would deadlock if it were still held.
    if (m_services.marks)
        m_services.marks->MarkScanFailed(SCAN_FAILED_NO_LINES);
    return true;
}

std::string CWriteFieldImage::TakeScanFailure()
{
    // The swap empties the stored reason, so one failure is handed out once; an empty string means
    // there is none.
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    std::string failure;
    failure.swap(m_strScanFailure);
    return failure;
}

bool CWriteFieldImage::LinkDown(const char* method)
{
    // Offline the link never counts as down, which lets simulated scans start without a
    // connection.
    if (!m_services.config->GetBaseSetting()->OpenNetworkModel || m_services.link->IsConnected())
        return false;
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::%s Network Not Connected!", method);
    return true;
}

// Expects the scan state to be already set and m_frameMutex held. If sending fails, it takes back
// what the start did: the scanning state and the pause of the compensation.
bool CWriteFieldImage::SendStartRequest(const char* method)
{
    {
        // A failure of the previous scan that nobody has taken yet must not be read as this
        // scan's.
        std::lock_guard<std::mutex> lock(m_refusalMutex);
        m_strScanFailure.clear();
    }
    if (SendImageScanMsg())
        return true;
    // Without a request no line will come: the image must not look busy for ever, nor keep
    // the beam-position compensation paused.
    m_WriteFieldImageInfo.WriteFieldImageStopScan();
    if (m_services.stage)
        m_services.stage->GetStageControlInfoCache()->SetStageBusyFlag(true);
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::%s Send Failed! ImageID:%u", method, m_uiImageID);
    SetScanRefusal("扫描请求发送失败");
    return false;
}

bool CWriteFieldImage::WriteFieldImageSingleFieldScan()
{
    // The gate comes before the frame lock in every start. Held from the check to the setting of
    // the flag, it keeps two images from both finding the other idle and starting together.
    const auto gate = CWriteFieldImageMgr::LockScanStart(m_services.images);
    std::lock_guard<std::mutex> frame(m_frameMutex);
    if (Refused("CWriteFieldImage::WriteFieldImageSingleFieldScan Scanning!", "WriteFieldImageSingleFieldScan"))
        return false;
    m_WriteFieldImageInfo.WriteFieldImageStartScan(true);
    // WriteFieldImageStartScan gives no result here; whether it took effect shows in the scanning
    // flag.
    if (!m_WriteFieldImageInfo.GetScanState().ScanningFlag) {
        SetScanRefusal("图像尺寸无效");
        return false;  // the image has no size (logged)
    }
    // The list must be empty before the request goes out: AddFrameLine accepts a line only if its
    // index equals the list's size, and offline the new lines are added inside the send itself.
    ClearScanLineList();
    return SendStartRequest("WriteFieldImageSingleFieldScan");
}

bool CWriteFieldImage::WriteFieldImageSingleFieldScan(double x, double y, double width, double height)
{
    const auto gate = CWriteFieldImageMgr::LockScanStart(m_services.images);
    std::lock_guard<std::mutex> frame(m_frameMutex);
    if (Refused("CWriteFieldImage::WriteFieldImageSingleFieldScan Scanning!", "WriteFieldImageSingleFieldScan"))
        return false;
    // The window is checked before the file path and the picture are cleared, so a rejected window
    // leaves both as they were.
    if (!m_WriteFieldImageInfo.ResetWriteFieldScanInfoZoomIn(true, x, y, width, height)) {
        SetScanRefusal("扫描区域无效");
        return false;
    }
    ClearFilePath();
    WriteFieldImageOverlay overlay;
    CopyOverlay(overlay, true);
    {
        std::lock_guard<std::mutex> lock(m_drawMutex);
        m_WriteFieldImageDraw->ClearWriteFieldImage(overlay);
    }
    ClearScanLineList();
    return SendStartRequest("WriteFieldImageSingleFieldScan");
}

bool CWriteFieldImage::WriteFieldImageContinuousFieldScan()
{
    const auto gate = CWriteFieldImageMgr::LockScanStart(m_services.images);
    std::lock_guard<std::mutex> frame(m_frameMutex);
    if (Refused("CWriteFieldImage::WriteFieldImageContinuousFieldScan Scanning!", "WriteFieldImageContinuousFieldScan"))
        return false;
    {
        // CheckScanOver asks the drawing object for a zoom window before each further frame. A
        // window left by an earlier zoomed scan would turn this full-field scan into a zoomed one
        // from its second frame on.
        std::lock_guard<std::mutex> lock(m_drawMutex);
        m_WriteFieldImageDraw->ResetZoom();
    }
    m_WriteFieldImageInfo.WriteFieldImageStartScan(false);
    if (!m_WriteFieldImageInfo.GetScanState().ScanningFlag) {
        SetScanRefusal("图像尺寸无效");
        return false;
    }
    ClearScanLineList();
    return SendStartRequest("WriteFieldImageContinuousFieldScan");
}

bool CWriteFieldImage::WriteFieldImageContinuousFieldScanZoomIn(double x, double y, double width, double height)
{
    const auto gate = CWriteFieldImageMgr::LockScanStart(m_services.images);
    std::lock_guard<std::mutex> frame(m_frameMutex);
    if (Refused("CWriteFieldImage::WriteFieldImageContinuousFieldScanZoomIn IsScanning!",
                "WriteFieldImageContinuousFieldScanZoomIn"))
        return false;
    // The drawing object gets the window only after it has been accepted, so a rejected one does
    // not replace the window stored there.
    if (!m_WriteFieldImageInfo.ResetWriteFieldScanInfoZoomIn(false, x, y, width, height)) {
        SetScanRefusal("扫描区域无效");
        return false;
    }
    {
        // Every frame of the scan covers this window.
        std::lock_guard<std::mutex> lock(m_drawMutex);
        m_WriteFieldImageDraw->SetZoom(x, y, width, height);
    }
    ClearScanLineList();
    return SendStartRequest("WriteFieldImageContinuousFieldScanZoomIn");
}

// Always returns true. With no scan running it still sends the stop, parks the beam and notifies
// the listener.
bool CWriteFieldImage::WriteFieldImageStopScan()
{
    std::lock_guard<std::mutex> frame(m_frameMutex);
    EndScanLocked(true);
    return true;
}

// Does nothing offline or when no scan runs.
void CWriteFieldImage::WriteFieldImageLinkLost()
{
    {
        std::lock_guard<std::mutex> frame(m_frameMutex);
        if (!m_services.config->GetBaseSetting()->OpenNetworkModel || !m_WriteFieldImageInfo.GetScanState().ScanningFlag)
            return;
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::WriteFieldImageLinkLost Scan Ended! ImageID:%u",
                                         m_uiImageID);
        {
            std::lock_guard<std::mutex> lock(m_refusalMutex);
            m_strScanFailure = SCAN_FAILED_LINK_LOST;
        }
        // No stop and no beam parking are sent, since the link that would carry them is gone.
        EndScanLocked(false);
    }
    if (m_services.marks)
        m_services.marks->MarkScanFailed(SCAN_FAILED_LINK_LOST);
}

// Ends the scan before its last frame is complete; the caller holds m_frameMutex. The state is
// read first, because the marks must be told about the unfinished scan on the basis of the flags
// before WriteFieldImageStopScan.
void CWriteFieldImage::EndScanLocked(bool sendStop)
{
    const STRUCT_SCAN_STATE state = m_WriteFieldImageInfo.GetScanState();
    if (!state.ScanOverFlag && m_services.marks) {
        const int32_t mark = m_WriteFieldImageInfo.GetWriteFieldImageInfo().MarkFieldScanID;
        // A negative id means the image belongs to no single mark: -1 gives (true, false, 0) and 3
        // gives (false, false, 3). The middle argument is false here and true in CheckScanOver,
        // where a frame was completed.
        m_services.marks->RefreshMarkScanByWriteFieldImage(mark < 0, false, mark < 0 ? 0u : uint32_t(mark));
    }
    m_WriteFieldImageInfo.WriteFieldImageStopScan();
    if (sendStop) {
        SendStopImageScanMsg();
        if (m_services.adjust)
            m_services.adjust->SendBeamParkPosition(false);
    }
    // The compensation loop paused for the scan resumes, as after a frame that ended by itself.
    if (m_services.stage)
        m_services.stage->GetStageControlInfoCache()->SetStageBusyFlag(true);
    EventNotify(EVENT_SCAN_OVER);
}

bool CWriteFieldImage::SendImageScanMsg()
{
    const bool sub = m_WriteFieldImageInfo.IsSubField();
    const uint32_t subCmd = sub ? kSubImageScan : kMainImageScan;
    // Registered before the request is sent, so a quick reply already finds the image id in place.
    m_services.link->SetNetworkEventCustomParam({uint16_t(kReplyCmd), uint16_t(subCmd)}, int(m_uiImageID));
    // False pauses the beam-position compensation. It is set back to true when the send fails, in
    // EndScanLocked and after each frame in CheckScanOver; a new way of ending a scan must do the
    // same.
    if (m_services.stage)
        m_services.stage->GetStageControlInfoCache()->SetStageBusyFlag(false);
    const STRUCT_IMAGE_SCAN_PARAM p = m_WriteFieldImageInfo.GetImageScanParam();
    CKernelLog::GetInstance()->Write(LOG_DEBUG,
                                     sub ? "CWriteFieldImage::SendSubFieldImageScanMsg Result[%u,%u,%u,%u]!"
                                         : "CWriteFieldImage::SendMainFieldImageScanMsg Result[%u,%u,%u,%u]!",
                                     p.ScanDACRange[0], p.ScanDACRange[1], p.ScanDACRange[2], p.ScanDACRange[3]);
    // Offline the whole frame is delivered inside this call, with m_frameMutex still held by the
    // caller.
    if (!m_services.config->GetBaseSetting()->OpenNetworkModel) {
        SimulateImageScan(p.Resolution);
        return true;
    }
    // The line watch counts from the request. Without this, the time since the previous scan's
    // last line could exceed the limit at once; WatchScan's second look waits for m_frameMutex and
    // so sees the new value.
    m_lastLineMs = SteadyMs();
    InFrameHeader h;
    h.Cmd = PG_CMD_FIELD;
    h.SubCmd = subCmd;
    // For a sub-field the range, step and resolution are cut to their low 16 bits; for the main
    // field all 32 are kept.
    const uint32_t mask = sub ? 0xFFFFu : 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i)
        h.ParamArray[i] = p.ScanDACRange[i] & mask;
    h.ParamArray[4] = p.Step & mask;
    h.ParamArray[5] = p.Resolution & mask;
    h.ParamArray[6] = uint32_t(p.PointDelay);
    h.ParamArray[7] = p.PointSampleTime;
    h.ParamArray[8] = uint32_t(p.LineDelay);
    return m_services.link->AsynSendData(h);
}

// Plays one frame of n lines from the picture file through the same AddFrameLine and FrameComplete
// as real lines. It runs under m_frameMutex, so the frame-end sink must not call CheckScanOver
// directly on this thread, as that locks the same mutex.
void CWriteFieldImage::SimulateImageScan(uint32_t n)
{
    if (n < 2)
        return;
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    cv::Mat frame;
    try {
        const std::string path = GetAppDirectory() + "/System/scan.bmp";
        const cv::Mat source = IsPathExists(path) ? cv::imread(path, cv::IMREAD_GRAYSCALE) : cv::Mat();
        if (!source.empty()) {
            const double s = info.ScanScale / 100.0;
            const int side = int(n);
            if (info.MarkFieldScanID >= 0 || s >= 1.0) {
                cv::resize(source, frame, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
            } else {
                // A scan scale below 100 percent shows the middle part of the picture enlarged.
                // With n = 1000 and ScanScale 50, s is 0.5, the picture is resized to 2000 and the
                // crop starts at 500, covering pixels 500 to 1499.
                const int big = int(std::trunc(double(n) / s));
                cv::Mat scaled;
                cv::resize(source, scaled, cv::Size(big, big), 0, 0, cv::INTER_LINEAR);
                const int offset = (big - side) / 2;
                // The clone detaches the crop from the enlarged picture, whose memory it would
                // otherwise keep alive.
                frame = scaled(cv::Rect(offset, offset, side, side)).clone();
            }
        }
    } catch (const std::exception& e) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::SimulateImageScan %s", e.what());
        // With an empty frame the loop below keeps the constant 32912 in its samples, so the scan
        // still gets its n lines.
        frame.release();
    }
    // Read once before the loop, so one setting applies to the whole frame even if the user
    // changes it meanwhile.
    STRUCT_BRIGHT_CONTRAST_PARAM bc;
    if (m_services.filter)
        bc = m_services.filter->GetBrightContrastParam();
    // The picture's greys become samples of the converter the settings name ([ScanImage]
    // ADCBit), so the transform to greys gives them back whatever the converter's width.
    const double factor = m_services.config->GetBaseSetting()->GreyScaleFactor;
    // A factor that is zero, negative or not finite falls back to 1, so the division cannot spoil
    // the table.
    const double perGrey = factor > 0.0 && std::isfinite(factor) ? 1.0 / factor : 1.0;
    std::array<uint16_t, 256> sample{};
    // The added half puts the sample in the middle of its grey's step, so rounding cannot tip it
    // into the grey below. With a factor of 0.0625, perGrey is 16 and grey 100 becomes 1608, which
    // times 0.0625 is 100.5. The upper limit keeps the value within uint16_t.
    for (int grey = 0; grey < 256; ++grey)
        sample[size_t(grey)] = uint16_t(std::min(65535.0, std::floor((grey + 0.5) * perGrey)));
    for (uint32_t i = 0; i < n; ++i) {
        STRUCT_SCAN_LINE line{2, uint16_t(i), std::vector<uint16_t>(n, 32912)};
        if (!frame.empty()) {
            const uint8_t* row = frame.ptr<uint8_t>(int(i));
            for (uint32_t j = 0; j < n; ++j)
                line.Values[j] = sample[row[j]];
        }
        if (m_services.filter)
            for (uint16_t& v : line.Values)
                m_services.filter->ApplyBrightContrast(bc.m_sRight, bc.m_sContrast, v);
        // AddFrameLine returns the new line count, or 0 for a dropped line, so the frame is
        // reported once, at its last line.
        if (AddFrameLine(line) == n)
            FrameComplete();
    }
}

void CWriteFieldImage::StoreFrameGreys(uint32_t n)
{
    // As the picture holds them: lines fill it from the bottom row up in the order they came,
    // inverted when [ScanImage] WhiteBlackSwitch is on.
    const bool invert = m_services.config->GetBaseSetting()->WhiteBlackSwitch;
    // Rows for which no line came stay 0. The size is computed in size_t, because n * n can
    // overflow 32 bits.
    std::vector<int32_t> greys(size_t(n) * n, 0);
    {
        std::lock_guard<std::mutex> lock(m_lineMutex);
        const size_t rows = std::min<size_t>(m_ScanLineList.size(), n);
        for (size_t r = 0; r < rows; ++r) {
            const std::vector<uint16_t>& values = m_ScanLineList[r].Values;
            // With n = 4 the first line goes to row 3 and the fourth to row 0.
            int32_t* row = greys.data() + (n - 1 - r) * size_t(n);
            // Short lines leave the rest of their row at 0 and surplus values are ignored.
            // Inverted, 200 becomes 55; the mask keeps only the low byte.
            for (size_t i = 0; i < std::min<size_t>(values.size(), n); ++i)
                row[i] = (invert ? 255 - values[i] : values[i]) & 0xFF;
        }
    }
    // Handed over after the line lock is released, because the state and the list must not be
    // locked together.
    m_WriteFieldImageInfo.SetCollectionDisplayArray(greys);
}

void CWriteFieldImage::SetFrameEndSink(std::function<void()> sink)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_frameEndSink = std::move(sink);
}

void CWriteFieldImage::FrameComplete()
{
    std::function<void()> sink;
    {
        // The sink is copied and then called without the lock, so it may itself call
        // SetFrameEndSink or cause an event, both of which take this mutex.
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        sink = m_frameEndSink;
    }
    if (sink)
        sink();
    else
        EventNotify(EVENT_REFRESH);
}

// Evaluates the collected lines and does nothing more until a frame is complete. The frame lock is
// held throughout, so a stop or a new start waits until the frame is stored and, in a continuous
// scan, the next request is out.
void CWriteFieldImage::CheckScanOver()
{
    {
        std::unique_lock<std::mutex> frame(m_frameMutex);
        if (!m_WriteFieldImageInfo.GetScanState().ScanningFlag) {
            // Lines of no running scan (a scan stopped after they came in): only shown.
            frame.unlock();
            EventNotify(EVENT_REFRESH);
            return;
        }
        const size_t lines = GetScanLineCount();
        const uint32_t n = m_WriteFieldImageInfo.GetWriteFieldImageInfo().CurrentMarkFieldResolution;
        // Advances the state only by the lines not yet counted: with 300 counted and 512 in the
        // list it makes 212 calls, and a repeated call with the same list makes none.
        for (size_t i = m_WriteFieldImageInfo.GetImageScanParam().CurrentScanLineNumber; i < std::min<size_t>(lines, n); ++i)
            m_WriteFieldImageInfo.AddScanLineNumber();
        // done means the current frame is complete; finished means no further frame follows, as
        // after a single scan.
        const auto [finished, done] = m_WriteFieldImageInfo.IsScanOver();
        if (!done)
            return;
        StoreFrameGreys(n);
        ClearFilePath();  // the picture shows the scan from now on
        {
            // The lines are copied before the drawing mutex is taken, so the line lock is not held
            // while the picture is composed.
            std::vector<STRUCT_SCAN_LINE> frameLines;
            GetScanLineList(frameLines);
            const STRUCT_WRITE_FIELD_IMAGE_INFO range = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
            std::lock_guard<std::mutex> lock(m_drawMutex);
            if (m_WriteFieldImageDraw->Size() != int(n))
                m_WriteFieldImageDraw->Init(int(n));
            m_WriteFieldImageDraw->SetRecordOrigin(range.CurrentScanRange[0], range.CurrentScanRange[3]);
            m_WriteFieldImageDraw->ComposeImagePicture(frameLines, n, m_services.config->GetBaseSetting()->WhiteBlackSwitch,
                                                       !finished);
        }
        const int32_t mark = m_WriteFieldImageInfo.GetWriteFieldImageInfo().MarkFieldScanID;
        if (m_services.marks)
            m_services.marks->RefreshMarkScanByWriteFieldImage(mark < 0, true, mark < 0 ? 0u : uint32_t(mark));
        CKernelLog* log = CKernelLog::GetInstance();
        if (!finished) {
            m_WriteFieldImageInfo.ResetWriteFieldScanInfo();
            ClearScanLineList();
            log->Write(LOG_INFO, "CWriteFieldImage::CheckScanOver!");
            bool zoom = false;
            std::array<double, 4> window{};
            {
                std::lock_guard<std::mutex> lock(m_drawMutex);
                zoom = m_WriteFieldImageDraw->IsZoom();
                window = m_WriteFieldImageDraw->GetZoom();
            }
            // A zoomed scan repeats its stored window. If there is none, or it is no longer
            // accepted, the scan goes on with the full field.
            if (!zoom || !m_WriteFieldImageInfo.ResetWriteFieldScanInfoZoomIn(false, window[0], window[1], window[2], window[3]))
                m_WriteFieldImageInfo.WriteFieldImageStartScan(false);
        } else {
            SendStopImageScanMsg();
            if (m_services.adjust)
                m_services.adjust->SendBeamParkPosition(false);
            log->Write(LOG_INFO, "CWriteFieldImage::CheckScanOver!");
        }
        // In a continuous scan this lets the compensation run only until SendImageScanMsg below
        // pauses it again.
        if (m_services.stage)
            m_services.stage->GetStageControlInfoCache()->SetStageBusyFlag(true);
        if (!finished) {
            EventNotify(EVENT_REFRESH);
            // Offline this stores the next frame at once.
            if (!SendImageScanMsg()) {
                log->Write(LOG_ERROR, "CWriteFieldImage::CheckScanOver Send Failed! ImageID:%u", m_uiImageID);
                // The request could not be sent, so no stop is tried either; only the local state
                // is ended.
                EndScanLocked(false);
            }
            return;
        }
    }
    // The frame lock is released here, so MarkScanOver can lead to a new scan of this image
    // without a deadlock.
    EventNotify(EVENT_REFRESH);
    if (m_services.marks)
        m_services.marks->MarkScanOver();
}

void CWriteFieldImage::SendStopImageScanMsg()
{
    if (!m_services.config->GetBaseSetting()->OpenNetworkModel)
        return;
    InFrameHeader h;
    h.Cmd = PG_CMD_FIELD;
    h.SubCmd = kStopImageScan;
    // The result is ignored: the scan ends locally whether or not the stop could be sent.
    m_services.link->AsynSendData(h);
}

void CWriteFieldImage::WriteFieldImageMoveHere(double x, double y)
{
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = m_WriteFieldImageInfo.GetWriteFieldImageInfo();
    const double n = info.CurrentMarkFieldResolution;
    if (info.CurrentMarkFieldResolution == 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImage::WriteFieldImageMoveHere CurrentMarkFieldResolution Is 0!");
        return;
    }
    // The offset is measured from the centre, so the centre pixel gives no move; y grows downwards
    // and v upwards, hence the reversed sign. With n = 1000, c is 499.5; for ScanSize 500000, x =
    // 749.5 and y = 249.5 both moves are 250 * 500000 / 1000 / 1000 = 125.
    const double c = (n - 1.0) / 2.0;
    const double s = info.ScanSize;
    const double du = (x - c) * s / n / 1000.0;
    const double dv = (c - y) * s / n / 1000.0;
    if (m_services.stage)
        m_services.stage->StageControlMoveDeltaUV(du, dv);
}

// The listener is called without the listener lock, but some callers hold m_frameMutex, such as
// EndScanLocked and CheckScanOver between frames. A listener must therefore not start or stop a
// scan directly from such an event. value is used only by EVENT_FLASH.
void CWriteFieldImage::EventNotify(uint16_t type, uint32_t value)
{
    std::shared_ptr<ITravineWriteFieldImageUIEvent> listener;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        listener = m_pWriteFieldImageUIEvent;
    }
    if (!listener) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImage::EventNotify m_pWriteFieldImageUIEvent Is nullptr! Type:%u",
                                         unsigned(type));
        return;
    }
    switch (type) {
    case EVENT_SCAN_OVER:
        listener->ScanOverEvent();
        break;
    case EVENT_CLOSE:
        listener->CloseWriteFieldImageEvent();
        break;
    case EVENT_REFRESH:
        listener->RefreshWriteFieldImageEvent();
        break;
    case EVENT_FLASH:
        listener->FlashWriteFieldImageEvent(value);
        break;
    default:
        break;
    }
}

// Appends without looking at the line's index or the scan state, unlike AddFrameLine.
size_t CWriteFieldImage::AddScanLine(const STRUCT_SCAN_LINE& line)
{
    m_lastLineMs = SteadyMs();
    std::lock_guard<std::mutex> lock(m_lineMutex);
    m_ScanLineList.push_back(line);
    return m_ScanLineList.size();
}

size_t CWriteFieldImage::AddFrameLine(const STRUCT_SCAN_LINE& line)
{
    // Read before the list is locked: the state and the list are never locked together.
    const bool scanning = m_WriteFieldImageInfo.GetScanState().ScanningFlag;
    std::lock_guard<std::mutex> lock(m_lineMutex);
    if (scanning && line.LineIndex == 0 && !m_ScanLineList.empty()) {
        m_uiDroppedLines += uint32_t(m_ScanLineList.size());
        m_ScanLineList.clear();
    }
    if (!scanning || line.LineIndex != m_ScanLineList.size()) {
        // Only the first drop of a run is logged in detail; the others are counted and reported as
        // a sum by LogDroppedLinesLocked.
        if (m_uiDroppedLines++ == 0)
            CKernelLog::GetInstance()->Write(LOG_WARN,
                                             "CWriteFieldImage::AddFrameLine Line %u Dropped! Scanning:%d, Expected:%u, ImageID:%u",
                                             unsigned(line.LineIndex), int(scanning), unsigned(m_ScanLineList.size()),
                                             m_uiImageID);
        return 0;
    }
    LogDroppedLinesLocked();
    // Only accepted lines reset the watch, so a stream of unusable lines still runs into the
    // timeout.
    m_lastLineMs = SteadyMs();
    m_ScanLineList.push_back(line);
    return m_ScanLineList.size();
}

// The caller holds m_lineMutex. Resetting the count makes the first drop of the next run appear in
// the log again.
void CWriteFieldImage::LogDroppedLinesLocked()
{
    if (m_uiDroppedLines == 0)
        return;
    CKernelLog::GetInstance()->Write(LOG_WARN,
                                     "CWriteFieldImage::AddFrameLine Dropped %u Lines Of No Running Scan Or Another Request! ImageID:%u",
                                     m_uiDroppedLines, m_uiImageID);
    m_uiDroppedLines = 0;
}

void CWriteFieldImage::ClearScanLineList()
{
    std::lock_guard<std::mutex> lock(m_lineMutex);
    LogDroppedLinesLocked();
    m_ScanLineList.clear();
    m_lineTimes.clear();
}

size_t CWriteFieldImage::GetScanLineCount()
{
    std::lock_guard<std::mutex> lock(m_lineMutex);
    return m_ScanLineList.size();
}

// With an empty list, out is left unchanged, so the caller should pass an empty vector.
void CWriteFieldImage::GetScanLineList(std::vector<STRUCT_SCAN_LINE>& out)
{
    std::lock_guard<std::mutex> lock(m_lineMutex);
    if (!m_ScanLineList.empty())
        out = m_ScanLineList;
}

void CWriteFieldImage::RecordLineTime(uint16_t line, int64_t timeMs)
{
    const uint32_t n = m_WriteFieldImageInfo.GetWriteFieldImageInfo().CurrentMarkFieldResolution;
    std::lock_guard<std::mutex> lock(m_lineMutex);
    // Holds at most n different line numbers. With n = 512 a new 513th number is ignored, while a
    // repeated one still overwrites its time.
    if (m_lineTimes.size() < n || m_lineTimes.count(line))
        m_lineTimes[line] = timeMs;
}

std::map<uint16_t, int64_t> CWriteFieldImage::GetLineTimes()
{
    std::lock_guard<std::mutex> lock(m_lineMutex);
    return m_lineTimes;
}

}  // namespace Travine
