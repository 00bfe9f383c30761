#include "files/ImportWorkers.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellReferenceCycle.h"
#include "entity/EntityHandleCounter.h"
#include "foundation/DataBuffer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <exception>
#include <optional>
#include <utility>

namespace Travine {

namespace {

CKernelLog* Log() { return CKernelLog::GetInstance(); }

constexpr int kPieceBufferFirstAlloc = 320 * 1024;
constexpr int kPieceBufferDoublingLimit = 4 * 1024 * 1024;
constexpr uint64_t kIdlePieceBuffers = 64;

}  // namespace

// ---- CReadFlowControl ----

bool CReadFlowControl::ReadableLocked()
{
    if (m_bReadable && m_ullReadLen < m_uiMaxLen)
        return true;
    if (m_bReadable) {
        m_bReadable = false;
        ++m_uiPauseCount;
    }
    // Everything queued so far is parsed: no later AddDealLen would reopen reading.
    if (m_ullDealLen >= m_ullReadLen) {
        m_bReadable = true;
        m_ullReadLen = 0;
        m_ullDealLen = 0;
        return true;
    }
    return false;
}

bool CReadFlowControl::IsReadable()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_bAborted && ReadableLocked();
}

bool CReadFlowControl::WaitReadable()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [&] { return m_bAborted || ReadableLocked(); });
    return !m_bAborted;
}

void CReadFlowControl::AddReadLen(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ullReadLen += count;
}

void CReadFlowControl::AddDealLen(uint32_t count)
{
    bool reopened = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ullDealLen += count;
        if (!m_bReadable && m_ullDealLen >= m_ullReadLen) {
            m_bReadable = true;
            m_ullReadLen = 0;
            m_ullDealLen = 0;
            reopened = true;
        }
    }
    if (reopened)
        m_cond.notify_all();
}

void CReadFlowControl::Abort()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bAborted = true;
    }
    m_cond.notify_all();
}

void CReadFlowControl::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReadable = true;
    m_bAborted = false;
    m_ullReadLen = 0;
    m_ullDealLen = 0;
}

void CReadFlowControl::SetMaxLen(uint32_t maxLen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uiMaxLen = maxLen == 0 ? 1 : maxLen;
}

uint32_t CReadFlowControl::GetPauseCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiPauseCount;
}

// ---- CImportLayerMap ----

int CImportLayerMap::GetLayerIDByName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, added] = m_names.try_emplace(name, static_cast<int>(m_names.size() % 64));
    return it->second;
}

int16_t CImportLayerMap::GetLayerIDByNumber(int16_t number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, added] = m_numbers.try_emplace(number, static_cast<int16_t>(m_numbers.size() % 64));
    return it->second;
}

// ---- CImportCache ----

void CImportCache::EnterLocked(uint32_t sequence, std::unique_ptr<STRUCT_ENTITY> entity, int32_t rawLayer,
                               double unit)
{
    if (sequence == 0)
        return;
    if (m_slots.size() < sequence)
        m_slots.resize(std::max<size_t>(sequence, m_slots.size() * 2));
    Slot& slot = m_slots[sequence - 1];
    slot.entity = std::move(entity);
    slot.rawLayer = rawLayer;
    slot.unit = unit;
    if (!slot.entered) {
        slot.entered = true;
        ++m_uiEntered;
    }
}

void CImportCache::AddEntity(uint32_t sequence, std::unique_ptr<STRUCT_ENTITY> entity, int32_t rawLayer, double unit)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EnterLocked(sequence, std::move(entity), rawLayer, unit);
    }
    m_cond.notify_all();
}

void CImportCache::AddEntities(uint32_t firstSequence, std::vector<ImportResult>& results)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < results.size(); ++i)
            EnterLocked(firstSequence + static_cast<uint32_t>(i), std::move(results[i].entity), results[i].rawLayer,
                        results[i].unit);
    }
    m_cond.notify_all();
}

uint32_t CImportCache::GetEntityCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiEntered;
}

void CImportCache::WaitEntityCount(uint32_t count) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [&] { return m_uiEntered >= count; });
}

void CImportCache::SetParseFailed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bParseFailed = true;
}

bool CImportCache::IsParseFailed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bParseFailed;
}

bool CImportCache::MergeEntity(CImportLayerMap& layers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CEntityHandleCounter* handles = CEntityHandleCounter::GetInstance();
    std::unordered_map<std::string, STRUCT_CELL*> byName;
    std::vector<STRUCT_INSTANCE*> instances;
    STRUCT_CELL* current = nullptr;
    // Most files use few layers: remember the last mapping instead of locking the map per shape.
    int32_t lastRaw = ImportResult::kNoLayer;
    int32_t lastId = 0;
    for (Slot& slot : m_slots) {
        if (!slot.entity)
            continue;
        STRUCT_ENTITY* entity = slot.entity.get();
        if (entity->EntityType == ENTITY_CELL) {
            current = AdoptCellLocked(slot, byName);
            continue;
        }
        if (!current) {
            if (entity->EntityType == ENTITY_INSTANCE)
                Log()->Write(LOG_ERROR, "%s::MergeEntity(Instance) Cell Is nullptr!", m_pName);
            else
                Log()->Write(LOG_ERROR, "%s::MergeEntity Cell Is nullptr!", m_pName);
            return false;
        }
        entity->Handle = handles->NextHandle();
        if (slot.rawLayer != ImportResult::kNoLayer) {
            if (slot.rawLayer != lastRaw) {
                lastRaw = slot.rawLayer;
                lastId = layers.GetLayerIDByNumber(static_cast<int16_t>(slot.rawLayer));
            }
            entity->LayerID = lastId;
        }
        if (entity->EntityType == ENTITY_INSTANCE)
            instances.push_back(static_cast<STRUCT_INSTANCE*>(entity));
        current->EntityList.push_back(std::move(slot.entity));
    }
    return ResolveLocked(byName, instances);
}

STRUCT_CELL* CImportCache::AdoptCellLocked(Slot& slot, std::unordered_map<std::string, STRUCT_CELL*>& byName)
{
    auto* cell = static_cast<STRUCT_CELL*>(slot.entity.release());
    m_cells.emplace_back(cell);
    cell->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    if (cell->CellName.empty())
        Log()->Write(LOG_ERROR, "%s::MergeEntity CellName Is Empty! Handle:%u", m_pName, cell->Handle);
    else
        byName[cell->CellName] = cell;
    return cell;
}

bool CImportCache::ResolveLocked(const std::unordered_map<std::string, STRUCT_CELL*>& byName,
                                 const std::vector<STRUCT_INSTANCE*>& instances)
{
    for (STRUCT_INSTANCE* instance : instances) {
        auto it = byName.find(instance->InstanceName);
        if (it == byName.end()) {
            Log()->Write(LOG_ERROR, "%s::MergeEntity Not Find Instance Cell! Instance Cell Name:%s", m_pName,
                         instance->InstanceName.c_str());
            return false;
        }
        instance->CellHandle = it->second->Handle;
        ++it->second->InstanceCount;
        instance->InstanceName = "instance" + instance->InstanceName;
    }
    return CheckCyclesLocked();
}

bool CImportCache::CheckCyclesLocked()
{
    const std::optional<CellReference> cycle = FindReferenceCycle(m_cells);
    if (!cycle)
        return true;
    Log()->Write(LOG_ERROR, "%s::MergeEntity Reference Cycle! Cell Name:%s, Instance Cell Name:%s", m_pName,
                 cycle->Holder->CellName.c_str(), cycle->Target->CellName.c_str());
    return false;
}

void CImportCache::GetCellList(std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    cells.clear();
    cells.swap(m_cells);
}

void CImportCache::Clear()
{
    std::vector<Slot> slots;
    std::vector<std::unique_ptr<STRUCT_CELL>> cellList;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        slots.swap(m_slots);
        cellList.swap(m_cells);
        m_uiEntered = 0;
    }
    // Destroyed outside the lock.
}

// ---- reading ----

int64_t ReadInChunks(const std::string& path, const char* where, CReadFlowControl& flow, uint32_t readBytes,
                     CDataBuffer& pending, const std::function<bool(CDataBuffer&)>& deal,
                     const std::function<bool()>& done)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log()->Write(LOG_ERROR, "%s Open File Failed! FilePath:%s", where, path.c_str());
        return -1;
    }
    std::vector<uint8_t> chunk(readBytes);
    int64_t total = 0;
    while (!done()) {
        if (!flow.WaitReadable()) {
            Log()->Write(LOG_ERROR, "%s Workers Stopped! FilePath:%s", where, path.c_str());
            total = -1;
            break;
        }
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Log()->Write(LOG_ERROR, "%s Read Failed! FilePath:%s, errno:%d", where, path.c_str(), errno);
            total = -1;
            break;
        }
        if (n == 0)
            break;
        total += n;
        if (!pending.Append(chunk.data(), static_cast<uint32_t>(n))) {
            Log()->Write(LOG_ERROR, "%s Append Failed! FilePath:%s", where, path.c_str());
            total = -1;
            break;
        }
        if (!deal(pending)) {
            total = -1;
            break;
        }
    }
    ::close(fd);
    return total;
}

// ---- CImportWorkerSet ----

CImportWorkerSet::CImportWorkerSet(const char* owner, CImportCache& cache, CReadFlowControl& flow, ParseFn parse)
    : m_pOwner(owner), m_cache(cache), m_flow(flow), m_parse(std::move(parse))
{
}

CImportWorkerSet::~CImportWorkerSet() { UnInit(); }

bool CImportWorkerSet::Init()
{
    if (m_bStarted)
        return true;
    m_pool.SetBufferSize(kPieceBufferFirstAlloc, kPieceBufferDoublingLimit);
    m_pool.SetMaxCount(kIdlePieceBuffers);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bStop = false;
    }
    m_flow.Reset();
    m_bStarted = true;
    try {
        for (int i = 0; i < kWorkerCount; ++i)
            m_threads.emplace_back([this] { TaskFunc(); });
    } catch (const std::exception& e) {
        Log()->Write(LOG_ERROR, "%s::Init Start Thread Failed! %s", m_pOwner, e.what());
        UnInit();
        return false;
    }
    return true;
}

void CImportWorkerSet::UnInit()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bStop = true;
    }
    m_queueCond.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
    std::deque<ImportPiece> left;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        left.swap(m_queue);
    }
    for (ImportPiece& piece : left)
        m_pool.Put(piece.buffer);
    m_pool.Clear();
    if (m_bStarted)
        m_flow.Abort();
    m_bStarted = false;
}

CDataBuffer* CImportWorkerSet::GetBuffer() { return m_pool.Get(CDataBuffer::KIND_BYTE); }

void CImportWorkerSet::PutBuffer(CDataBuffer* buffer) { m_pool.Put(buffer); }

void CImportWorkerSet::Queue(const ImportPiece& piece)
{
    m_flow.AddReadLen(piece.buffer ? piece.buffer->GetSize() : 0);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(piece);
    }
    m_queueCond.notify_one();
}

void CImportWorkerSet::TaskFunc()
{
    Log()->Write(LOG_INFO, "%s::TaskFunc Start! ThreadID:%lu", m_pOwner, static_cast<unsigned long>(pthread_self()));
    std::vector<ImportResult> results;
    for (;;) {
        ImportPiece piece;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCond.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
            if (m_bStop)
                break;
            piece = m_queue.front();
            m_queue.pop_front();
        }
        results.clear();
        bool ok = false;
        try {
            ok = m_parse(piece, results);
        } catch (const std::exception& e) {
            Log()->Write(LOG_ERROR, "%s::TaskFunc Parse Failed! Sequence:%u, %s", m_pOwner, piece.firstSequence,
                         e.what());
            ok = false;
        } catch (...) {
            Log()->Write(LOG_ERROR, "%s::TaskFunc Parse Failed! Sequence:%u", m_pOwner, piece.firstSequence);
            ok = false;
        }
        // Every number of the piece comes back, so the completion wait ends.
        results.resize(piece.count);
        if (!ok)
            m_cache.SetParseFailed();
        m_cache.AddEntities(piece.firstSequence, results);
        const uint32_t size = piece.buffer ? piece.buffer->GetSize() : 0;
        m_pool.Put(piece.buffer);
        m_flow.AddDealLen(size);
    }
    Log()->Write(LOG_INFO, "%s::TaskFunc End! ThreadID:%lu", m_pOwner, static_cast<unsigned long>(pthread_self()));
}

}  // namespace Travine
