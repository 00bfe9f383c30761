/*
 * Owns the open write-field images by number and feeds them from the pattern generator link. Scan
 * lines arrive through LineScan and WhileScan, are brightness-corrected and added to their image;
 * line times and the sync image pass through two small shared adapters. Frame ends and link losses
 * are only queued by whoever notices them, and a single imaging thread acts on them and also
 * watches running scans. m_mutex guards the image map and the sync number, m_queueMutex the queue
 * and the stop flag. Init starts the thread and the registrations, UnInit undoes them.
 */
#include "imaging/WriteFieldImageMgr.h"

#include "Common/Log/KernelLog.h"
#include "editor/EditorServices.h"
#include "exposure/PGFrame.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "stage/StageControlMgr.h"
#include "imaging/WriteFieldImageWaveFilter.h"

#include <algorithm>

namespace Travine {

// The line-time store as the link sees it; it forwards to the manager until UnInit cuts it off,
// so a call already taken by the link never reaches a manager that is gone.
class CWriteFieldImageMgr::LineTimes : public CScanLineTimeCache {
public:
    explicit LineTimes(CWriteFieldImageMgr* mgr) : m_pMgr(mgr) {}
    void RecordLineTime(int imageId, uint16_t line, int64_t timeMs) override
    {
        // Held across the forwarded call, so Detach cannot return while a call into the manager is
        // still running.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pMgr)
            m_pMgr->RecordLineTime(imageId, line, timeMs);
    }
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pMgr = nullptr;
    }

private:
    std::mutex m_mutex;
    CWriteFieldImageMgr* m_pMgr;
};

// The sync image as the layout view fetches it; cut off by UnInit like the line times.
class CWriteFieldImageMgr::SyncImage : public ISyncImageSource {
public:
    explicit SyncImage(CWriteFieldImageMgr* mgr) : m_pMgr(mgr) {}
    bool GetSyncImage(SyncImageLines& lines) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<STRUCT_SCAN_LINE> held;
        if (!m_pMgr || !m_pMgr->GetSyncImage(held))
            return false;
        // With no lines held, the caller's lines stay as they are and the result is still true;
        // callers can therefore keep showing the previous picture.
        if (!held.empty()) {
            lines.clear();
            for (STRUCT_SCAN_LINE& line : held)
                lines.push_back(std::move(line.Values));
        }
        return true;
    }
    void Detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pMgr = nullptr;
    }

private:
    std::mutex m_mutex;
    CWriteFieldImageMgr* m_pMgr;
};

namespace {

constexpr uint16_t kReplyCmd = 0x6304;
const std::vector<PGNetworkEventKey> kReplyKeys = {{kReplyCmd, 0xA051}, {kReplyCmd, 0xC016}, {kReplyCmd, 0xA052}, {kReplyCmd, 0xC017}};

}  // namespace

// The instance is made on first use, which the language makes thread-safe, and is never deleted.
// The mark fields get their pointer back to the manager here, so marks and images can reach each
// other from the first call on.
CWriteFieldImageMgr* CWriteFieldImageMgr::GetInstance()
{
    static CWriteFieldImageMgr* const instance = [] {
        const std::shared_ptr<CMarkFieldMgrImpl> marks = CMarkFieldMgrImpl::GetInstance();
        WriteFieldImageServices services{CSystemConfig::GetInstance(),       CPGNetwork::GetInstance(),
                                         CScanFieldAdjust::GetInstance(),    marks.get(),
                                         CStageControlMgr::GetInstance(),    CWriteFieldImageWaveFilter::GetInstance()};
        auto* mgr = new CWriteFieldImageMgr(services);
        marks->SetWriteFieldImageMgr(mgr);
        return mgr;
    }();
    return instance;
}

CWriteFieldImageMgr::CWriteFieldImageMgr(const WriteFieldImageServices& services)
    : m_services(services),
      m_lineTimes(std::make_shared<LineTimes>(this)),
      m_syncImage(std::make_shared<SyncImage>(this))
{
    // Every image gets a copy of these services, so the manager must enter itself before the first
    // image is created.
    m_services.images = this;
}

CWriteFieldImageMgr::~CWriteFieldImageMgr()
{
    // The thread goes first because it works on this object's members. The adapters are cut off
    // next: others may still hold shared pointers to them, and each Detach waits for a call in
    // progress.
    StopImagingThread();
    m_lineTimes->Detach();
    m_syncImage->Detach();
    if (m_services.link)
        m_services.link->UnregisterNetworkEvent(this);
}

// May be called again after UnInit. The adapters are published before the thread starts, and the
// link has to be present because it is used without a test.
bool CWriteFieldImageMgr::Init()
{
    m_services.link->RegisterNetworkEvent(this, kReplyKeys);
    m_services.link->GetNetworkEventCache().WatchLinkLost(this);
    CScanLineTimeCache::SetInstance(m_lineTimes);
    SetSyncImageSource(m_syncImage);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Assigning to a std::thread that is still joinable would end the program, so a second
        // Init keeps the running thread. The stop flag is cleared for a restart after UnInit.
        if (!m_thread.joinable()) {
            m_bStopThread = false;
            m_thread = std::thread([this] { ImagingThread(); });
        }
    }
    if (m_services.filter)
        m_services.filter->SendBrightContrastParam();
    return true;
}

// The sources of new work are taken away before the thread is stopped. m_mutex is taken only after
// the join, since the imaging thread needs it in All() and could not finish otherwise.
void CWriteFieldImageMgr::UnInit()
{
    m_services.link->UnregisterNetworkEvent(this);
    // Another store may have been installed in the meantime; only our own is removed.
    if (CScanLineTimeCache::GetInstance() == m_lineTimes)
        CScanLineTimeCache::SetInstance(nullptr);
    SetSyncImageSource(nullptr);
    StopImagingThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_mapWriteFieldImage.empty())
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageMgr::UnInit WriteFieldImageMap Is Not Empty!");
    m_mapWriteFieldImage.clear();
}

bool CWriteFieldImageMgr::CreateWriteFieldImage(int32_t markFieldScanId, bool mainField, uint32_t& imageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t id = ++m_uiWriteFieldImageID;
    auto image = std::make_shared<CWriteFieldImage>(m_services, id, markFieldScanId);
    image->GetWriteFieldImageInfo().SetIsSubField(!mainField);
    // The image keeps this callback, so a shared pointer to itself in it would be a cycle that
    // never frees the image. The weak pointer also lets a queued frame end outlive its image
    // harmlessly.
    image->SetFrameEndSink([this, weak = std::weak_ptr<CWriteFieldImage>(image), id] { QueueFrameEnd(weak, id); });
    m_mapWriteFieldImage[id] = image;
    imageId = id;
    // The most recently created write-field image becomes the sync image; mark images leave the
    // choice alone.
    if (markFieldScanId == -1)
        m_iSyncImageID = int32_t(id);
    return true;
}

void CWriteFieldImageMgr::DestoryWriteFieldImage(uint32_t imageId)
{
    std::shared_ptr<CWriteFieldImage> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapWriteFieldImage.find(imageId);
    if (it == m_mapWriteFieldImage.end()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageMgr::DestoryWriteFieldImage Not Find WriteFieldImage! "
                                         "WriteFieldImageID:%u",
                                         imageId);
        return;
    }
    dropped = std::move(it->second);
    m_mapWriteFieldImage.erase(it);
}

std::shared_ptr<CWriteFieldImage> CWriteFieldImageMgr::Find(uint32_t imageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapWriteFieldImage.find(imageId);
    return it == m_mapWriteFieldImage.end() ? nullptr : it->second;
}

std::shared_ptr<CWriteFieldImage> CWriteFieldImageMgr::GetWriteFieldImage(uint32_t imageId)
{
    std::shared_ptr<CWriteFieldImage> image = Find(imageId);
    if (!image)
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageMgr::GetWriteFieldImage Not Find WriteFieldImage! "
                                         "WriteFieldImageID:%u",
                                         imageId);
    return image;
}

// Compares the mark each image shows; -1 finds a write-field image. With several matches the first
// in the map is returned. The info mutex is taken inside m_mutex here, so code holding an info
// mutex must not call into the map.
std::shared_ptr<CWriteFieldImage> CWriteFieldImageMgr::FindByMark(int32_t markFieldScanId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [id, image] : m_mapWriteFieldImage)
        if (image->GetWriteFieldImageInfo().GetWriteFieldImageInfo().MarkFieldScanID == markFieldScanId)
            return image;
    return nullptr;
}

// A snapshot of shared pointers: callers can loop and call into the images without m_mutex, and an
// image dropped meanwhile stays alive until the loop is done with it.
std::vector<std::shared_ptr<CWriteFieldImage>> CWriteFieldImageMgr::All()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<CWriteFieldImage>> all;
    for (const auto& [id, image] : m_mapWriteFieldImage)
        all.push_back(image);
    return all;
}

bool CWriteFieldImageMgr::GetSyncImage(std::vector<STRUCT_SCAN_LINE>& lines)
{
    // GetSyncImageID and GetWriteFieldImage each lock m_mutex for themselves, so it must not be
    // held here. An image destroyed between the two calls shows up as a failed lookup.
    const int32_t sync = GetSyncImageID();
    if (sync == -1) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CWriteFieldImageMgr::GetSyncImage Failed m_iSyncImageID:%u",
                                         unsigned(sync));
        return false;
    }
    std::shared_ptr<CWriteFieldImage> image = GetWriteFieldImage(uint32_t(sync));
    if (!image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageMgr::GetSyncImage Not Find WriteFieldImage! WriteFieldImageID:%u",
                                         unsigned(sync));
        return false;
    }
    image->GetScanLineList(lines);
    return true;
}

void CWriteFieldImageMgr::SetSyncImageID(int32_t imageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iSyncImageID = imageId;
}

int32_t CWriteFieldImageMgr::GetSyncImageID()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iSyncImageID;
}

bool CWriteFieldImageMgr::IsAnyWriteFieldImageScaning()
{
    return ScanningImageOtherThan(0) != 0;
}

// 0 serves twice, as "exclude no image" in the argument and as "none is scanning" in the result,
// so no image may have the number 0. The answer describes the moment of the call; hold the lock
// from LockScanStart to make a check and a start one step.
uint32_t CWriteFieldImageMgr::ScanningImageOtherThan(uint32_t imageId)
{
    for (const auto& image : All())
        if (image->GetImageID() != imageId && image->GetWriteFieldImageInfo().GetScanState().ScanningFlag)
            return image->GetImageID();
    return 0;
}

// The returned lock is kept by the caller for as long as the start takes. Without a manager it is
// empty and owns no mutex.
std::unique_lock<std::mutex> CWriteFieldImageMgr::LockScanStart(CWriteFieldImageMgr* manager)
{
    return manager ? std::unique_lock<std::mutex>(manager->m_startMutex) : std::unique_lock<std::mutex>();
}

void CWriteFieldImageMgr::RefreshAllWriteFieldImage()
{
    for (const auto& image : All())
        image->EventNotify(CWriteFieldImage::EVENT_REFRESH);
}

bool CWriteFieldImageMgr::CloseWriteFieldImage(int32_t markFieldScanId)
{
    std::shared_ptr<CWriteFieldImage> image = FindByMark(markFieldScanId);
    if (!image)
        return false;
    image->EventNotify(CWriteFieldImage::EVENT_CLOSE);
    return true;
}

bool CWriteFieldImageMgr::WriteFieldImageStopScan(int32_t markFieldScanId)
{
    std::shared_ptr<CWriteFieldImage> image = FindByMark(markFieldScanId);
    if (!image)
        return false;
    image->WriteFieldImageStopScan();
    return true;
}

bool CWriteFieldImageMgr::FlashWriteFieldImage(uint32_t markId, uint32_t count)
{
    // Only the lookup runs under m_mutex; the events are sent after it is released. A count of 0
    // sends none and still returns true.
    std::shared_ptr<CWriteFieldImage> first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mapWriteFieldImage.empty())
            return false;
        first = m_mapWriteFieldImage.begin()->second;
    }
    for (uint32_t i = 0; i < count; ++i)
        first->EventNotify(CWriteFieldImage::EVENT_FLASH, markId);
    return true;
}

// Cuts a line to at most count samples and never pads it: 300 samples with a count of 256 give
// 256, 200 stay 200.
std::vector<uint16_t> CWriteFieldImageMgr::Transformed(const std::vector<uint16_t>& samples, size_t count)
{
    std::vector<uint16_t> values(samples.begin(), samples.begin() + std::min(count, samples.size()));
    if (!m_services.filter)
        return values;
    // Read once per line, so all samples of a line are changed with the same settings even if
    // these are adjusted meanwhile.
    const STRUCT_BRIGHT_CONTRAST_PARAM p = m_services.filter->GetBrightContrastParam();
    for (uint16_t& v : values)
        m_services.filter->ApplyBrightContrast(p.m_sRight, p.m_sContrast, v);
    return values;
}

void CWriteFieldImageMgr::LineScan(int imageId, const std::vector<uint16_t>& samples)
{
    std::shared_ptr<CWriteFieldImage> image = GetWriteFieldImage(uint32_t(imageId));
    if (!image) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CWriteFieldImageMgr::LineScan Not Find WriteFieldImage! WriteFieldImageID:%u",
                                         unsigned(imageId));
        return;
    }
    image->AddScanLine(STRUCT_SCAN_LINE{1, 1, Transformed(samples, samples.size())});
    image->EventNotify(CWriteFieldImage::EVENT_REFRESH);
}

// Adds one line to a frame of N lines. Lines beyond N are dropped with a log line, points beyond N
// are cut off, and a short line is kept with a warning.
void CWriteFieldImageMgr::WhileScan(int imageId, uint16_t line, const std::vector<uint16_t>& samples)
{
    CKernelLog* log = CKernelLog::GetInstance();
    std::shared_ptr<CWriteFieldImage> image = Find(uint32_t(imageId));
    if (!image) {
        log->Write(LOG_ERROR, "CWriteFieldImageMgr::WhileScan Not Find WriteFieldImage! WriteFieldImageID:%u",
                   unsigned(imageId));
        return;
    }
    const uint32_t n = image->GetWriteFieldImageInfo().GetWriteFieldImageInfo().CurrentMarkFieldResolution;
    const size_t stored = image->GetScanLineCount();
    if (stored >= n) {
        log->Write(LOG_ERROR, "CWriteFieldImageMgr::WhileScan scanCount(%d) > iResolution(%d)! WriteFieldImageID:%u",
                   int(stored), int(n), unsigned(imageId));
        return;
    }
    if (samples.size() < n)
        log->Write(LOG_WARN, "CWriteFieldImageMgr::WhileScan pointOfLine(%d) < iResolution(%d)! WriteFieldImageID:%u",
                   int(samples.size()), int(n), unsigned(imageId));
    // The count returned by AddFrameLine decides: with N = 256, the call that brings it to 256
    // reports the frame complete, and later lines are turned away by the test above.
    if (image->AddFrameLine(STRUCT_SCAN_LINE{2, line, Transformed(samples, n)}) == n)
        image->FrameComplete();
}

// Ignores everything but the link-loss notice, and queues an entry due at once for each image that
// is scanning.
void CWriteFieldImageMgr::CommonResponse(uint16_t cmd, uint16_t subCmd, int, int)
{
    if (cmd != PG_LINK_LOST_CMD || subCmd != PG_LINK_LOST_SUBCMD)
        return;
    // The dispatch thread holds the link's listener table: the scans end on the imaging thread.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<CWriteFieldImage>> scanning;
    // Collected before m_queueMutex is taken, so the map and info mutexes are not locked inside
    // it.
    for (const auto& image : All())
        if (image->GetWriteFieldImageInfo().GetScanState().ScanningFlag)
            scanning.push_back(image);
    if (scanning.empty())
        return;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (const auto& image : scanning)
        m_frameEnds.push_back(FrameEnd{image, now, true});
    m_queueWake.notify_all();
}

void CWriteFieldImageMgr::RecordLineTime(int imageId, uint16_t line, int64_t timeMs)
{
    if (std::shared_ptr<CWriteFieldImage> image = Find(uint32_t(imageId)))
        image->RecordLineTime(line, timeMs);
}

// The image's frame-end callback. Only queues: CheckScanOver runs later on the imaging thread, not
// inside the call that completed the frame.
void CWriteFieldImageMgr::QueueFrameEnd(const std::weak_ptr<CWriteFieldImage>& image, uint32_t imageId)
{
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_services.config->GetBaseSetting()->OpenNetworkModel) {
        // Offline frames are made at once by the restart itself; space them out here.
        auto& last = m_lastOfflineFrame[imageId];
        // Each frame is due at least one interval after the one before it. With an interval of 100
        // ms and the last frame due at 1000, one arriving at 1020 is due at 1100, while one
        // arriving at 1300 is due immediately.
        now = std::max(now, last + std::chrono::milliseconds(OFFLINE_FRAME_INTERVAL_MS));
        last = now;
    }
    m_frameEnds.push_back(FrameEnd{image, now});
    m_queueWake.notify_all();
}

// Each pass does one thing and starts over: the watch when its interval has passed, a wait, or the
// front queue entry. The watch is tested first, so a steady flow of frames cannot hold it up, and
// starting over covers spurious wake-ups and a stop request.
void CWriteFieldImageMgr::ImagingThread()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    auto watched = std::chrono::steady_clock::now();
    while (!m_bStopThread) {
        // Every scan on the pattern generator is watched for lines that do not come.
        const auto now = std::chrono::steady_clock::now();
        if (now - watched >= std::chrono::milliseconds(WATCH_INTERVAL_MS)) {
            watched = now;
            // The images are called without the queue mutex, so frame ends can still be queued
            // during the watch, even from within such a call.
            lock.unlock();
            const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
            for (const auto& image : All())
                image->WatchScan(nowMs);
            lock.lock();
            continue;
        }
        const auto nextWatch = watched + std::chrono::milliseconds(WATCH_INTERVAL_MS);
        if (m_frameEnds.empty()) {
            m_queueWake.wait_until(lock, nextWatch);
            continue;
        }
        const auto due = m_frameEnds.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // Sleeps until the front entry is due but no later than the next watch; a new entry or
            // a stop request wakes it earlier.
            m_queueWake.wait_until(lock, std::min(due, nextWatch));
            continue;
        }
        FrameEnd next = std::move(m_frameEnds.front());
        m_frameEnds.pop_front();
        lock.unlock();
        // An entry whose image has been destroyed is skipped; otherwise this pointer keeps the
        // image alive during the call.
        if (std::shared_ptr<CWriteFieldImage> image = next.image.lock()) {
            if (next.linkLost)
                image->WriteFieldImageLinkLost();
            else
                image->CheckScanOver();
        }
        lock.lock();
    }
}

// Drops pending entries, then waits for the one being worked on to finish. Calling it twice does
// no harm, but it must not be called from the imaging thread, which cannot join itself.
void CWriteFieldImageMgr::StopImagingThread()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bStopThread = true;
        m_frameEnds.clear();
        m_queueWake.notify_all();
    }
    // Joined outside the block above because the thread has to lock m_queueMutex again before it
    // can see the stop flag.
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace Travine
