#pragma once
// CWriteFieldImage: one write-field image - the whole write field or one mark - scanned line by
// line by the pattern generator. It owns its state (CWriteFieldImageInfo) and the lines
// received for the current frame, starts single and continuous scans of the image or of a zoom
// window, sends the scan and stop requests, stops scans and moves the stage to a picked point.
// The manager (CWriteFieldImageMgr) owns it through a shared pointer and feeds it the replies.
//
// ITravineWriteFieldImageUIEvent is how an image talks to its window; calls arrive on the
// thread that caused them (the link's dispatch thread, the user-interface thread or the mark
// scan's), and a window only hands them over to its own thread.
//
// Locks: the state and the line list have a mutex each, never held together, and none of this
// object's locks is held while the link, the stage control, the scan-field adjustment or the
// mark fields are called.

#include "imaging/CalculateMarkPosition.h"
#include "imaging/WriteFieldImageInfo.h"

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class DrawSurface;
}
class QImage;

namespace Travine {

using platform::DrawSurface;

class CMarkFieldMgrImpl;
class CPGNetwork;
class CScanFieldAdjust;
class CStageControlMgr;
class CSystemConfig;
class CWriteFieldImageWaveFilter;

class ITravineWriteFieldImageUIEvent {
public:
    virtual ~ITravineWriteFieldImageUIEvent() = default;
    // A scan of the image was stopped (not sent when a single scan ends by itself).
    virtual void ScanOverEvent() {}
    // The mark-field manager closes the image of a mark.
    virtual void CloseWriteFieldImageEvent() {}
    // The image has something new to show.
    virtual void RefreshWriteFieldImageEvent() {}
    // Flash the mark once.
    virtual void FlashWriteFieldImageEvent(unsigned markID) { (void)markID; }
};

// One received line: kind 1 a line-scan reply, 2 one line of an image scan; the line number the
// pattern generator sent (1 for a line scan); grey values 0 to 255 after the brightness and
// contrast transform.
struct STRUCT_SCAN_LINE {
    uint16_t Kind = 0;
    uint16_t LineIndex = 0;
    std::vector<uint16_t> Values;
};

// What an image uses of the rest of the kernel; every pointer must outlive the image. marks
// may be null (no mark field: mark images cannot be sized).
class CWriteFieldImageMgr;

struct WriteFieldImageServices {
    CSystemConfig* config = nullptr;
    CPGNetwork* link = nullptr;
    CScanFieldAdjust* adjust = nullptr;
    CMarkFieldMgrImpl* marks = nullptr;
    CStageControlMgr* stage = nullptr;
    CWriteFieldImageWaveFilter* filter = nullptr;
    // The images' manager (set by it): the pattern generator scans one image at a time, so a
    // start is refused while another image of the manager scans.
    CWriteFieldImageMgr* images = nullptr;
};

class CDIB;
class CWriteFieldImageDraw;
struct WriteFieldImageOverlay;

class CWriteFieldImage {
public:
    // Event types of EventNotify.
    static constexpr uint16_t EVENT_SCAN_OVER = 1;
    static constexpr uint16_t EVENT_CLOSE = 2;
    static constexpr uint16_t EVENT_REFRESH = 3;
    static constexpr uint16_t EVENT_FLASH = 4;

    CWriteFieldImage(const WriteFieldImageServices& services, uint32_t imageId, int32_t markFieldScanId);
    ~CWriteFieldImage();
    CWriteFieldImage(const CWriteFieldImage&) = delete;
    CWriteFieldImage& operator=(const CWriteFieldImage&) = delete;

    uint32_t GetImageID() const { return m_uiImageID; }
    CWriteFieldImageInfo& GetWriteFieldImageInfo() { return m_WriteFieldImageInfo; }
    // Replaces the window's listener (null removes it).
    void SetWriteFieldImageUIEvent(std::shared_ptr<ITravineWriteFieldImageUIEvent> listener);

    // Prepares the pictures for the window's surface and, with startScan, starts a single scan
    // unless one runs. False, with a log line, when the image cannot be sized or drawn.
    bool InitWriteFieldImage(DrawSurface* surface, bool startScan);
    // Paints the last composed picture onto the window's surface (the frame ends compose it).
    bool DrawWriteFieldImage(DrawSurface* target);
    // A copy of the image picture (empty before the first frame is drawn).
    QImage GetImagePicture();

    // N, W, left and top of the image in the virtual field, sizing the image first unless its
    // geometry came from a file; false when it cannot be sized.
    bool CalculationFieldImageSize(int32_t& n, int32_t& w, int32_t& left, int32_t& top);

    // Scan starts; each is refused (false, a log line, nothing sent) while the image scans,
    // while another image of the manager scans, while the link is switched on but not
    // connected, and for an image or window that cannot be scanned. A start whose request
    // cannot be queued is undone: false, a log line, the image idle and the stage's busy flag
    // set again. GetScanRefusal then tells the operator why (UTF-8); a start clears it.
    bool WriteFieldImageSingleFieldScan();
    bool WriteFieldImageSingleFieldScan(double x, double y, double width, double height);
    bool WriteFieldImageContinuousFieldScan();
    bool WriteFieldImageContinuousFieldScanZoomIn(double x, double y, double width, double height);
    std::string GetScanRefusal();
    // Ends any scan: the unfinished frame is reported to the mark fields, the stop request is
    // sent, the beam parked and the listener told (ScanOverEvent). The stage's busy flag is set
    // again, so the beam-position compensation resumes. Always true.
    bool WriteFieldImageStopScan();
    // Ends a scan on the pattern generator that has had no line for the line timeout (the
    // settings' ScanLineTimeout, or four times the line's own time when that is longer): the
    // generator is frozen or gone and the scan would stay "scanning" for ever. A log line,
    // the stop sent, the image idle, the mark scan waiting on it ended with the reason, and
    // TakeScanFailure set to "扫描失败：图形发生器无响应". False (nothing done) while the image
    // is idle or offline, or lines come in time. nowMs: the steady clock in milliseconds.
    bool WatchScan(int64_t nowMs);
    // The line timeout of the scan running now, in milliseconds.
    int64_t LineTimeoutMs();
    // Why the last scan ended as failed after it started; empty after that is read (a window
    // shows it once) and at each start.
    std::string TakeScanFailure();
    static constexpr const char* SCAN_FAILED_NO_LINES = "扫描失败：图形发生器无响应";
    static constexpr const char* SCAN_FAILED_LINK_LOST = "扫描失败：与图形发生器的连接断开";
    // Ends a running scan whose link is lost (no reply will come): a log line, the unfinished
    // frame reported to the mark fields, the image idle, the stage's busy flag set again, the
    // listener told (ScanOverEvent), TakeScanFailure set to "扫描失败：与图形发生器的连接断开"
    // and the mark scan waiting on it ended with that reason; nothing is sent. Does nothing
    // while the image is idle.
    void WriteFieldImageLinkLost();

    // Moves the stage so that the picked image pixel comes to the image centre.
    void WriteFieldImageMoveHere(double x, double y);

    void EventNotify(uint16_t type, uint32_t value = 0);

    // Mark from the image (WriteFieldImageMark.cpp). The crossing of the cross-shaped mark in
    // the last frame's greys, in picture pixels: fifteen horizontal and fifteen vertical sample
    // lines, whose points the drawing tips; false unless it lies inside the image.
    bool CalculateCrossingMarkPosition(DrawSurface* surface, MarkPoint& crossing);
    // The crossing, tipped in red on success.
    bool WriteFieldImageCalculateMarkPosition(DrawSurface* surface);
    // A mark image only: its mark moves to the crossing ("MS*") and goes to the mark field.
    bool WriteFieldImageGetMarkFromImage(DrawSurface* surface);
    // Why the last of the two calls above found no mark (UTF-8, for the operator: not a mark
    // image, the mark cut by the image edge, no crossing found); empty after one that did.
    std::string GetMarkRefusal();
    CCalculateMarkPosition& GetCalculateMarkPosition() { return m_CalculateMarkPosition; }

    // ---- mouse editing of marks (points in picture pixels of the window) ----
    // Picks a mark (capture: starts dragging it); the mark field selects it.
    bool WriteFieldImageLButtonDown(DrawSurface* surface, int x, int y, bool capture);
    // Ends a drag: the moved mark is stored in the image and in the mark field. 1 on success.
    int WriteFieldImageLButtonUp(DrawSurface* surface, bool release);
    // The mark moved to a point, or confirmed where it is; stored as a release is.
    bool WriteFieldImageMarkMove(DrawSurface* surface, const MarkFieldItem& target, int x, int y);
    bool WriteFieldImageMarkMove(DrawSurface* surface, const MarkFieldItem& target);
    bool WriteFieldImageMouseMove(DrawSurface* surface, int x, int y, bool drag);
    uint32_t FindClosestMark(DrawSurface* surface, int x, int y);
    bool DrawTempMouseRect(DrawSurface* surface, int left, int top, int right, int bottom);
    bool DrawMarkFlash(DrawSurface* surface, uint32_t markId);
    // The image mark (virtual-field pixels) into the mark field (micrometres): Attribute and
    // real position, RealU = (x - W/2) FS / W, RealV = (W/2 - y) FS / W.
    bool SaveOneImageMark2MarkField(uint32_t markId, const MarkFieldItem& imageMark);
    // The drawing, for the mouse and mark operations of the image's window and its tests; the
    // pictures' mutex must be held (LockDrawing).
    CWriteFieldImageDraw& GetDrawing() { return *m_WriteFieldImageDraw; }
    std::unique_lock<std::mutex> LockDrawing() { return std::unique_lock<std::mutex>(m_drawMutex); }

    // ---- field-image files: an FSC text file and the BMP beside it ----
    // The FSC file and its BMP (the picture, or a copy of the loaded BMP): both new, or (on
    // failure, with a log line naming the reason) both as they were. The FSC names the BMP's
    // fingerprint ("BitMapCheck="), and a kill at any point leaves a pair that loads whole,
    // old or new (see FieldImageFile.cpp). *reason (when given): why a write failed, for the
    // user ("磁盘空间不足"; empty for a path or picture refused before writing).
    bool SaveWriteFieldFile(const std::string& path, std::string* reason = nullptr);
    // The FSC file's geometry, then the pictures sized to it, then its BMP; both are read and
    // checked first (the BMP against the FSC's fingerprint, when it names one), so a refused
    // pair leaves the geometry, the picture and the file path as they were.
    bool LoadWriteFieldFile(DrawSurface* surface, const std::string& path);
    // Tests: called at the steps of every save of a pair (0 before the pending BMP is written,
    // 1 before the FSC, 2 before the BMP's rename, 3 at the end); empty: none.
    static void SetSaveStepHook(std::function<void(int)> hook);
    bool SaveFSCFile(const std::string& path);
    // Refused: a file that is not a sound FSC (N = right - left + 1 from 2 to MaxResolution, a
    // square scope inside 0 .. W - 1, a finite scan size not below 0) or larger than 1 MiB.
    bool LoadFSCFile(const std::string& path);
    bool SaveFSCBmpFile(const std::string& bmpPath);
    // The FSC file's text for path, and the BMP's bytes for bmpPath: a copy of the loaded BMP or
    // the picture; inPlace is true when the loaded BMP is bmpPath itself (nothing to write).
    std::string FSCText(const std::string& path);
    bool FSCBmpBytes(const std::string& bmpPath, std::string& bytes, bool& inPlace);
    // Refused unless the BMP is N x N of the loaded geometry.
    bool LoadFSCBmpFile(const std::string& bmpPath);
    // An FSC file's geometry and the fingerprint of its BMP (empty when it names none).
    struct FscGeometry {
        int64_t w = 0;
        int64_t range[4] = {0, 0, 0, 0};
        float size = 0.0f;
        std::string check;
    };
    // The BMP path beside an FSC path: the file name's extension replaced by ".bmp". False for
    // a file name without extension or one whose extension already is ".bmp" (any case).
    static bool ReplaceFilePath(const std::string& path, std::string& bmpPath);
    void ClearFilePath();

    // Where the end of a frame (its Nth line stored) is handed; without one the image only
    // tells its listener. The manager queues it for its imaging thread.
    void SetFrameEndSink(std::function<void()> sink);
    void FrameComplete();
    // The end-of-frame work of the imaging thread: counts the frame's lines into the state and,
    // when the frame is done, reports it to the mark fields and either starts the next frame
    // (continuous) or ends the scan (stop request, beam parked, the mark scan goes on); the
    // stage's busy flag is set again. Serialised with WriteFieldImageStopScan; a frame of a scan
    // stopped meanwhile is dropped. Then tells the listener (RefreshWriteFieldImageEvent).
    void CheckScanOver();

    // The line list of the current frame.
    size_t AddScanLine(const STRUCT_SCAN_LINE& line);
    // One line of an image scan (the generator's reply, or the offline stand-in's): taken only
    // while a scan runs and only as the frame's next line (its index the number of lines held),
    // so a frame holds the lines 0, 1, 2, ... of its own request, whatever a stopped or timed-out
    // scan still sends. A line 0 starts the frame again (a newer request's first line: the lines
    // held were another request's). Any other line is dropped and counted; the count goes to the
    // log when the frame takes its next line or the list is cleared (the first drop of a run at
    // once). The number of lines held after it, 0 when it was dropped.
    size_t AddFrameLine(const STRUCT_SCAN_LINE& line);
    void ClearScanLineList();
    size_t GetScanLineCount();
    // Replaces out by a copy of the lines; an empty list leaves out as it is.
    void GetScanLineList(std::vector<STRUCT_SCAN_LINE>& out);

    // Arrival time (milliseconds since 1970) of each line of the current scan, at most N lines
    // (the first N line numbers that arrive); dropped with the image.
    void RecordLineTime(uint16_t line, int64_t timeMs);
    std::map<uint16_t, int64_t> GetLineTimes();

    // The request of the current scan window (0x6201 / 0xA052 sub field, 0xC017 main field);
    // false when the link is switched on and the frame cannot be queued. The stop request
    // (0x6201 / 0xA053), only while the link is switched on.
    bool SendImageScanMsg();
    void SendStopImageScanMsg();

    // Stands in for the pattern generator while the link is switched off: the frame of n lines
    // from <program folder>/System/scan.bmp (grey, resized to the image and its zoom), each
    // grey g as the sample (g + 0.5) / GreyScaleFactor of the converter the settings name (at
    // most 65535), or a flat 32912 before the transform when the file does not load; the whole
    // frame is stored before the call returns.
    void SimulateImageScan(uint32_t n);

private:
    // Whether a start must be refused (with m_frameMutex held): the image scans (the message
    // is logged), another image scans, or the link is down; the reason is kept.
    bool Refused(const char* message, const char* method);
    // True, with a log line, while the link is switched on but not connected.
    bool LinkDown(const char* method);
    void SetScanRefusal(std::string reason);
    void SetMarkRefusal(std::string reason);
    // Sends the request of a scan just started; when it cannot be queued the start is undone
    // (a log line, the image idle, the stage's busy flag set again) and the result is false.
    bool SendStartRequest(const char* method);
    // Ends the running scan with m_frameMutex held; see WriteFieldImageStopScan. sendStop:
    // the stop request and the beam park go out (not when the link is lost).
    void EndScanLocked(bool sendStop);
    // The state, the mark list and the image marks, copied before the pictures are locked.
    void CopyOverlay(WriteFieldImageOverlay& overlay, bool refreshMarks);
    bool StoreMovedMark(uint32_t markId, const MarkFieldItem& mark);
    // The grey values of the completed frame, N x N, into the state's CollectionDisplayArray.
    void StoreFrameGreys(uint32_t n);
    // The checks of LoadFSCFile without changing the image, and the geometry's taking over.
    bool ParseFSCFile(const std::string& path, FscGeometry& geometry);
    void ApplyFSCGeometry(const std::string& path, const FscGeometry& geometry);
    // A read BMP into the grey values and the picture.
    bool LoadDib(const CDIB& dib);

    WriteFieldImageServices m_services;
    uint32_t m_uiImageID;
    CWriteFieldImageInfo m_WriteFieldImageInfo;
    CCalculateMarkPosition m_CalculateMarkPosition;

    // One start, stop or frame end at a time. A frame end clears the scanning flag before it
    // composes the picture and sends the stop and the beam park; a scan started meanwhile
    // waits for it, or that stop would reach the generator after the new request.
    std::mutex m_frameMutex;
    std::mutex m_drawMutex;   // the pictures
    std::mutex m_refusalMutex;
    std::string m_strScanRefusal;
    std::string m_strMarkRefusal;
    std::string m_strScanFailure;
    // When the running scan last heard of a line (or sent its request), steady milliseconds.
    std::atomic<int64_t> m_lastLineMs{0};
    std::unique_ptr<CWriteFieldImageDraw> m_WriteFieldImageDraw;
    std::mutex m_listenerMutex;
    std::function<void()> m_frameEndSink;
    std::shared_ptr<ITravineWriteFieldImageUIEvent> m_pWriteFieldImageUIEvent;

    // With m_lineMutex held: the drops counted since the last report, to the log.
    void LogDroppedLinesLocked();

    std::mutex m_lineMutex;
    std::vector<STRUCT_SCAN_LINE> m_ScanLineList;
    uint32_t m_uiDroppedLines = 0;  // lines of no running scan or another request, not yet logged
    std::map<uint16_t, int64_t> m_lineTimes;
};

}  // namespace Travine
