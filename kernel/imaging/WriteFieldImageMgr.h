#pragma once
// CWriteFieldImageMgr: every write-field image of the running kernel. It hands out image ids
// (from 1, never reused within a run), creates, looks up and destroys images, remembers the
// sync image that the layout view overlays, and is the pattern generator's listener for
// line-scan and image-scan replies, which it hands to the image whose id the reply carries
// (the link's custom parameter of the reply key, set by the image before each request). On
// behalf of the mark fields it closes, refreshes, flashes and stops images by mark. It also
// records when each image line arrived (CScanLineTimeCache) and hands the sync image to the
// layout view (ISyncImageSource).
//
// Images are held by shared pointers: a reply being stored keeps its image alive while the
// user-interface thread destroys it. The manager's mutex guards the id counter, the sync id and
// the map; no image is called with it held.

#include "exposure/PGNetworkEvent.h"
#include "exposure/ScanLineTimeCache.h"
#include "imaging/WriteFieldImage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Travine {

class CWriteFieldImageMgr : public IPGNetworkEvent {
public:
    // The process-wide manager over the process-wide settings, link, adjustment, mark fields,
    // stage control and imaging settings; created on first use, never destroyed.
    static CWriteFieldImageMgr* GetInstance();

    // A manager over the given services (all must outlive it).
    explicit CWriteFieldImageMgr(const WriteFieldImageServices& services);
    ~CWriteFieldImageMgr() override;
    CWriteFieldImageMgr(const CWriteFieldImageMgr&) = delete;
    CWriteFieldImageMgr& operator=(const CWriteFieldImageMgr&) = delete;

    // Registers for the four scan-reply keys, watches for a lost link, registers as the
    // line-time store, starts the imaging thread, then sends the stored brightness and
    // contrast. Always true.
    bool Init();
    // Unregisters, joins the imaging thread and drops every image.
    void UnInit();

    // Offline continuous scans make at most one frame per this many milliseconds.
    static constexpr int OFFLINE_FRAME_INTERVAL_MS = 100;
    // How often the imaging thread looks for scans whose lines stopped (WatchScan).
    static constexpr int WATCH_INTERVAL_MS = 200;

    // A new image for a mark (-1: the whole write field) of a main (true) or sub field; a
    // write-field image becomes the sync image.
    bool CreateWriteFieldImage(int32_t markFieldScanId, bool mainField, uint32_t& imageId);
    void DestoryWriteFieldImage(uint32_t imageId);
    // The image, or null with a log line.
    std::shared_ptr<CWriteFieldImage> GetWriteFieldImage(uint32_t imageId);
    // A copy of the sync image's lines; false when there is none (the list stays).
    bool GetSyncImage(std::vector<STRUCT_SCAN_LINE>& lines);
    void SetSyncImageID(int32_t imageId);
    int32_t GetSyncImageID();
    bool IsAnyWriteFieldImageScaning();
    // The id of an image that scans (the lowest), other than the one named; 0 when none.
    uint32_t ScanningImageOtherThan(uint32_t imageId = 0);
    // Held by an image while it decides on and makes a scan start, so two images never both
    // start (an empty lock without a manager). The lock is taken before the image's own.
    static std::unique_lock<std::mutex> LockScanStart(CWriteFieldImageMgr* manager);
    void RefreshAllWriteFieldImage();
    // By mark: the image with the lowest id that shows it.
    bool CloseWriteFieldImage(int32_t markFieldScanId);
    bool WriteFieldImageStopScan(int32_t markFieldScanId);
    // count flash events for the mark, to the image with the lowest id; false without images.
    bool FlashWriteFieldImage(uint32_t markId, uint32_t count);

    // Replies (the link's dispatch thread). A line is stored after the brightness and contrast
    // transform (B and K read once per reply). An image-scan reply is dropped once the image
    // holds its N lines; of a longer reply the first N values are kept. The image takes a line
    // only as the next of its running scan's frame (CWriteFieldImage::AddFrameLine).
    void LineScan(int imageId, const std::vector<uint16_t>& samples) override;
    void WhileScan(int imageId, uint16_t line, const std::vector<uint16_t>& samples) override;
    // A lost link (watched since Init): every scanning image ends its scan on the imaging thread
    // (CWriteFieldImage::WriteFieldImageLinkLost), as no further line will come.
    void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result) override;

    void RecordLineTime(int imageId, uint16_t line, int64_t timeMs);

private:
    class LineTimes;
    class SyncImage;
    struct FrameEnd {
        std::weak_ptr<CWriteFieldImage> image;
        std::chrono::steady_clock::time_point due;
        bool linkLost = false;  // end the image's scan instead of checking its frame
    };

    // Never waits: the caller may be the link's dispatch thread or the imaging thread itself.
    void QueueFrameEnd(const std::weak_ptr<CWriteFieldImage>& image, uint32_t imageId);
    void ImagingThread();
    void StopImagingThread();

    std::shared_ptr<CWriteFieldImage> Find(uint32_t imageId);
    std::shared_ptr<CWriteFieldImage> FindByMark(int32_t markFieldScanId);
    std::vector<std::shared_ptr<CWriteFieldImage>> All();
    std::vector<uint16_t> Transformed(const std::vector<uint16_t>& samples, size_t count);

    WriteFieldImageServices m_services;
    std::shared_ptr<LineTimes> m_lineTimes;
    std::shared_ptr<SyncImage> m_syncImage;

    std::mutex m_mutex;
    uint32_t m_uiWriteFieldImageID = 0;
    int32_t m_iSyncImageID = -1;
    std::map<uint32_t, std::shared_ptr<CWriteFieldImage>> m_mapWriteFieldImage;

    std::mutex m_startMutex;  // see LockScanStart

    std::mutex m_queueMutex;
    std::condition_variable m_queueWake;
    std::deque<FrameEnd> m_frameEnds;
    std::map<uint32_t, std::chrono::steady_clock::time_point> m_lastOfflineFrame;
    bool m_bStopThread = false;
    std::thread m_thread;
};

}  // namespace Travine
