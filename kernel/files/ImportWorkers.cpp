/*
 * Turns pieces of an import file into cells and says beforehand whether memory suffices. A reader
 * queues pieces, worker threads parse them, and the cache files each entity under its sequence
 * number, so the merge can walk the slots in file order however the threads ran. Byte totals in
 * the flow control hold the reader back until the workers catch up, and stopping the workers
 * aborts its waits. The merge needs the numbers given out to have come back first, as entities or
 * as empty slots. The last part estimates memory from a scan of the file alone.
 */
#include "files/ImportWorkers.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellReferenceCycle.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "files/ConversionUtils.h"
#include "foundation/DataBuffer.h"
#include "gdsii/BinaryFileReader.h"
#include "memavail/AvailableMemory.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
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
    // m_ullReadLen is the total since the last reopening, not what is still waiting. The limit is
    // therefore reached even when the workers keep up; the test further down then reopens at once,
    // but a pause is still counted.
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
    // The predicate itself may close or reopen reading, so it has to run under the lock, as wait
    // does on each wake-up.
    m_cond.wait(lock, [&] { return m_bAborted || ReadableLocked(); });
    return !m_bAborted;
}

void CReadFlowControl::AddReadLen(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only adds: the next ReadableLocked call does the closing, so one piece may carry the total
    // past the limit.
    m_ullReadLen += count;
}

void CReadFlowControl::AddDealLen(uint32_t count)
{
    bool reopened = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ullDealLen += count;
        // Reading reopens when everything queued is dealt, not when the total drops below the
        // limit. With a limit of 1000, two pieces of 600 close it at 1200; after 600 dealt bytes
        // it stays closed, after 1200 it opens and both totals restart at 0.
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
        // Set under the mutex, so a reader that has just found its predicate false is already
        // waiting when the notification comes and cannot miss it.
        m_bAborted = true;
    }
    m_cond.notify_all();
}

void CReadFlowControl::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The limit and the pause count are left alone, so a limit set before CImportWorkerSet::Init
    // still holds after it.
    m_bReadable = true;
    m_bAborted = false;
    m_ullReadLen = 0;
    m_ullDealLen = 0;
}

void CReadFlowControl::SetMaxLen(uint32_t maxLen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a limit of 0 even an empty total would count as full, and each call of ReadableLocked
    // would add a pause.
    m_uiMaxLen = maxLen == 0 ? 1 : maxLen;
}

uint32_t CReadFlowControl::GetPauseCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiPauseCount;
}

// ---- CImportLayerMap ----

std::string ImportLayerMerges::Text() const
{
    // A file may use thousands of layers: the line names the first few.
    constexpr size_t kListed = 16;
    auto list = [](const std::vector<std::string>& items) {
        std::string text;
        for (size_t i = 0; i < items.size() && i < kListed; ++i)
            text += (i == 0 ? "" : ", ") + items[i];
        if (items.size() > kListed)
            text += ", ...";
        return text;
    };
    // The counts are complete although the lists are cut: 20 wrapped layers print as 20, followed
    // by 16 items and the dots.
    return "WrappedLayers:" + std::to_string(WrappedLayers.size()) + " (" + list(WrappedLayers) +
           "), MergedDatatypes:" + std::to_string(MergedDatatypes.size()) + " (" + list(MergedDatatypes) + ")";
}

int CImportLayerMap::GetLayerIDByName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t count = m_names.size();
    // count is taken before the insertion, so it is the position of a new name. The first 64 names
    // take ids 0 to 63; the 65th takes 64 % 64 = 0 and is noted as wrapped. A known name adds
    // nothing and gets its old id back.
    auto [it, added] = m_names.try_emplace(name, static_cast<int>(count % 64));
    if (added && count < 64)
        m_firstNames.emplace(it->second, name);
    if (added && count >= 64)
        m_wrapped.push_back(name + "->" + std::to_string(it->second));
    return it->second;
}

int16_t CImportLayerMap::GetLayerIDByNumber(int16_t number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t count = m_numbers.size();
    // Numbers wrap like names but are counted apart from them. Ids follow the order of the calls,
    // so the same file gives the same ids only if the calls come in file order.
    auto [it, added] = m_numbers.try_emplace(number, static_cast<int16_t>(count % 64));
    if (added && count < 64)
        m_firstNumbers.emplace(it->second, number);
    if (added && count >= 64)
        m_wrapped.push_back(std::to_string(number) + "->" + std::to_string(it->second));
    return it->second;
}

void CImportLayerMap::NoteDatatypes(const std::vector<std::pair<int16_t, int16_t>>& pairs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [number, datatype] : pairs)
        m_datatypes[number].insert(datatype);
}

ImportLayerMerges CImportLayerMap::GetMerges()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ImportLayerMerges merges;
    merges.WrappedLayers = m_wrapped;
    for (const auto& [number, met] : m_datatypes) {
        const auto id = m_numbers.find(number);
        if (id == m_numbers.end() || met.size() < 2)
            continue;  // no shape of that layer came through, or one datatype only
        // The first datatype of the set counts as the layer's own and the others as merged into
        // it. Layer 5 with id 1 and the datatypes 0, 2, 3 gives 5/2->1 and 5/3->1.
        for (auto datatype = std::next(met.begin()); datatype != met.end(); ++datatype)
            merges.MergedDatatypes.push_back(std::to_string(number) + "/" + std::to_string(*datatype) + "->" +
                                             std::to_string(id->second));
    }
    // An id shared by wrapping names the first layer that took it.
    for (const auto& [id, number] : m_firstNumbers) {
        const auto met = m_datatypes.find(number);
        std::string source = "GDS " + std::to_string(number);
        if (met != m_datatypes.end() && !met->second.empty())
            source += "/" + std::to_string(*met->second.begin());
        merges.Sources.try_emplace(id, std::move(source));
    }
    // The numbers are entered already, so try_emplace keeps their text for an id that a name holds
    // too.
    for (const auto& [id, name] : m_firstNames)
        merges.Sources.try_emplace(id, "CIF " + name);
    return merges;
}

// ---- CImportCache ----

void CImportCache::EnterLocked(uint32_t sequence, std::unique_ptr<STRUCT_ENTITY> entity, int32_t rawLayer,
                               double unit)
{
    // Numbers start at 1: number n lives in slot n - 1, and 0 has no place in the file order.
    if (sequence == 0)
        return;
    // Pieces finish in any order. If number 300 comes first, the table grows to 300 slots and the
    // earlier ones stay empty until their own pieces arrive.
    if (m_slots.size() < sequence)
        m_slots.resize(sequence);
    Slot& slot = m_slots[sequence - 1];
    slot.type = static_cast<int16_t>(entity ? entity->EntityType : ENTITY_NONE);
    slot.entity = std::move(entity);
    slot.rawLayer = rawLayer;
    // A unit of 0 means none and is not stored. The erase keeps a number that is entered again
    // from inheriting the unit of its former entity.
    if (unit != 0.0)
        m_units[sequence] = unit;
    else if (!m_units.empty())
        m_units.erase(sequence);
    // Counted once per slot, so entering a number again replaces the entity without ending
    // WaitEntityCount early.
    if (!slot.entered) {
        slot.entered = true;
        ++m_uiEntered;
    }
}

double CImportCache::UnitLocked(uint32_t sequence) const
{
    const auto it = m_units.find(sequence);
    return it == m_units.end() ? 0.0 : it->second;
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
        // Declared outside the try, so the handler knows how far the loop came: results before i
        // are in their slots, the rest are given up.
        size_t i = 0;
        try {
            for (; i < results.size(); ++i)
                EnterLocked(firstSequence + static_cast<uint32_t>(i), std::move(results[i].entity),
                            results[i].rawLayer, results[i].unit);
        } catch (const std::bad_alloc&) {
            // The slot table could not grow: the rest of the piece is lost, and so is the read.
            for (size_t k = i; k < results.size(); ++k)
                results[k].entity.reset();
            // The slot at i may already hold its entity if the failure came after the store.
            // LoseLocked empties it and counts the remaining numbers, so that waiters still reach
            // their total.
            LoseLocked(firstSequence + static_cast<uint32_t>(i), static_cast<uint32_t>(results.size() - i));
            NoteOutOfMemoryLocked(ImportMemoryStep::Slots);
        }
    }
    m_cond.notify_all();
}

void CImportCache::LoseLocked(uint32_t firstSequence, uint32_t count)
{
    for (uint32_t sequence = firstSequence; sequence < firstSequence + count; ++sequence) {
        if (sequence == 0)
            continue;
        // Numbers beyond the table are counted without a slot, since growing the table may be what
        // failed. Nothing marks them as counted, so each may be reported lost only once.
        if (sequence <= m_slots.size()) {
            Slot& slot = m_slots[sequence - 1];
            slot.entity.reset();
            slot.type = ENTITY_NONE;
            if (slot.entered)
                continue;
            slot.entered = true;
        }
        ++m_uiEntered;
    }
}

void CImportCache::LoseEntities(uint32_t firstSequence, uint32_t count)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LoseLocked(firstSequence, count);
    }
    m_cond.notify_all();
}

namespace {
// Shared by all caches of the process, unlike m_outOfMemory. It holds the first step that ran out
// until TakeOutOfMemoryStep fetches it and sets it back to None.
std::atomic<int> g_outOfMemoryStep{static_cast<int>(ImportMemoryStep::None)};
}  // namespace

ImportMemoryStep TakeOutOfMemoryStep()
{
    return static_cast<ImportMemoryStep>(g_outOfMemoryStep.exchange(static_cast<int>(ImportMemoryStep::None)));
}

void CImportCache::NoteOutOfMemoryLocked(ImportMemoryStep step)
{
    if (m_outOfMemory == ImportMemoryStep::None)
        m_outOfMemory = step;
    int none = static_cast<int>(ImportMemoryStep::None);
    // Stores the step only while the global still says None, so a later failure does not hide the
    // first.
    g_outOfMemoryStep.compare_exchange_strong(none, static_cast<int>(step));
    m_bParseFailed = true;
}

void CImportCache::NoteOutOfMemory(ImportMemoryStep step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NoteOutOfMemoryLocked(step);
}

ImportMemoryStep CImportCache::GetOutOfMemoryStep() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outOfMemory;
}

const char* ImportMemoryStepName(ImportMemoryStep step)
{
    switch (step) {
    case ImportMemoryStep::Start: return "start";
    case ImportMemoryStep::Read: return "read";
    case ImportMemoryStep::Parse: return "parse";
    case ImportMemoryStep::Slots: return "slots";
    case ImportMemoryStep::Merge: return "merge";
    case ImportMemoryStep::Document: return "document";
    default: return "none";
    }
}

uint32_t CImportCache::GetEntityCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiEntered;
}

void CImportCache::WaitEntityCount(uint32_t count) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Lost and empty numbers count too, so the end of the wait says nothing about success;
    // IsParseFailed tells that.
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

namespace {

// Slots stamped and placed by one thread at a time; a block's starting point is settled first.
constexpr size_t kMergeBlock = 16384;

}  // namespace

bool CImportCache::MergeEntity(CImportLayerMap& layers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // The lock is held through the whole merge. The helper threads work on the slots and cells
        // under it, so they must not call a method of this cache that locks.
        return MergeLocked(layers);
    } catch (const std::bad_alloc&) {
        // What is placed already and what is not both go with Clear.
        NoteOutOfMemoryLocked(ImportMemoryStep::Merge);
        return false;
    }
}

bool CImportCache::MergeLocked(CImportLayerMap& layers)
{
    // Slots without an entity take no handle, so this is the exact number needed, cells included.
    uint32_t count = 0;
    for (const Slot& slot : m_slots)
        count += slot.entity ? 1 : 0;
    // One block of handles, drawn in file order below.
    const uint32_t firstHandle = CEntityHandleCounter::GetInstance()->NextHandles(count);
    if (count > 0 && firstHandle == 0) {
        Log()->Write(LOG_ERROR, "%s::MergeEntity No Handle Left! EntityCount:%u", m_pName, count);
        FailLocked(CEntityHandleCounter::kExhaustedText);
        return false;
    }

    // First pass, over the slots alone: the cells, the entity count of each, the layer ids in
    // order of first use, and where each block of slots starts (cells adopted before it, the
    // position in the current cell, the next handle).
    struct BlockStart {
        size_t cells = 0;
        size_t position = 0;
        uint32_t handle = 0;
    };
    std::vector<BlockStart> starts;
    starts.reserve(m_slots.size() / kMergeBlock + 1);
    std::unordered_map<std::string, STRUCT_CELL*> byName;
    std::unordered_map<int32_t, int32_t> layerIds;
    // Cells of an earlier merge may still be held; this offset turns a position in sizes into one
    // in m_cells.
    const size_t cellsBefore = m_cells.size();
    std::vector<size_t> sizes;
    uint32_t handle = firstHandle;
    // Most files use few layers: remember the last mapping instead of looking up every shape.
    int32_t lastRaw = ImportResult::kNoLayer;
    for (size_t i = 0; i < m_slots.size(); ++i) {
        // With a cell in slot 0 and shapes in all slots after it, block 1 begins at slot 16384
        // with cells 1, position 16383 and handle firstHandle + 16384. A thread can start there
        // without waiting for block 0.
        if (i % kMergeBlock == 0)
            starts.push_back({sizes.size(), sizes.empty() ? 0 : sizes.back(), handle});
        Slot& slot = m_slots[i];
        if (!slot.entity)
            continue;
        if (slot.type == ENTITY_CELL) {
            // The entity leaves the slot but the type stays ENTITY_CELL. The second pass
            // recognises the start of a cell by just this pair, a cell type without an entity.
            AdoptCellLocked(slot, byName, handle++);
            sizes.push_back(0);
            continue;
        }
        // A shape belongs to the last cell before it in file order, so one ahead of the first cell
        // has no owner and fails the merge.
        if (sizes.empty()) {
            if (slot.type == ENTITY_INSTANCE)
                Log()->Write(LOG_ERROR, "%s::MergeEntity(Instance) Cell Is nullptr!", m_pName);
            else
                Log()->Write(LOG_ERROR, "%s::MergeEntity Cell Is nullptr!", m_pName);
            FailLocked("图形不属于任何单元");
            return false;
        }
        ++handle;
        ++sizes.back();
        // The ids are drawn here, on one thread, because the layer map numbers them in call order;
        // drawn by the placing threads they could differ from run to run.
        if (slot.rawLayer != ImportResult::kNoLayer && slot.rawLayer != lastRaw) {
            lastRaw = slot.rawLayer;
            layerIds.try_emplace(lastRaw, layers.GetLayerIDByNumber(static_cast<int16_t>(lastRaw)));
        }
    }
    if (!m_strFailure.empty())
        return false;  // a cell name given twice
    // Sized in advance, so that the threads only assign to elements of their own and no list is
    // reallocated under them.
    for (size_t c = 0; c < sizes.size(); ++c)
        m_cells[cellsBefore + c]->EntityList.resize(sizes[c]);

    // Second pass, a block at a time: each entity takes its handle and layer id and its place in
    // its cell.
    std::vector<std::vector<HeldInstance>> blockInstances(starts.size());
    std::atomic<size_t> nextBlock{0};
    std::atomic<bool> placingFailed{false};
    auto placeBlocks = [&] {
        // An exception that left a helper thread would end the program, so it is caught here and
        // turned into a flag.
        try {
        // fetch_add gives each block to one thread. After a failure the others finish the block
        // they are on and take no more.
        for (size_t b; !placingFailed && (b = nextBlock.fetch_add(1)) < starts.size();) {
            size_t cells = starts[b].cells;
            size_t position = starts[b].position;
            uint32_t next = starts[b].handle;
            const size_t end = std::min(m_slots.size(), (b + 1) * kMergeBlock);
            for (size_t i = b * kMergeBlock; i < end; ++i) {
                Slot& slot = m_slots[i];
                if (slot.type == ENTITY_CELL && !slot.entity) {
                    ++cells;
                    position = 0;
                    // Mirrors the first pass, where a cell also uses one handle and an empty slot
                    // none; if the two passes counted differently, blocks would overlap in handles
                    // or positions.
                    ++next;
                    continue;
                }
                if (!slot.entity)
                    continue;
                STRUCT_ENTITY* entity = slot.entity.get();
                entity->Handle = next++;
                // layerIds is only read from here on, so the threads share it without a lock. The
                // lookup finds its entry, as the first pass entered each raw layer it met.
                if (slot.rawLayer != ImportResult::kNoLayer)
                    entity->LayerID = layerIds.find(slot.rawLayer)->second;
                // cells counts the cells begun up to this slot, so the current one is the last of
                // them: cells 1 with no earlier cells means m_cells[0]. It is at least 1, because
                // the first pass refused shapes without a cell.
                STRUCT_CELL* cell = m_cells[cellsBefore + cells - 1].get();
                if (slot.type == ENTITY_INSTANCE)
                    blockInstances[b].emplace_back(cell, static_cast<STRUCT_INSTANCE*>(entity));
                cell->EntityList[position++] = std::move(slot.entity);
            }
        }
        } catch (const std::bad_alloc&) {
            placingFailed = true;  // thrown again once every helper has ended
        }
    };
    // The calling thread places blocks too, so one helper fewer is started: three blocks take two
    // helpers, a single block none.
    const size_t threads = std::min<size_t>(starts.size(), CImportWorkerSet::kWorkerCount);
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < threads; ++t)
            helpers.emplace_back(placeBlocks);
    } catch (const std::exception& e) {
        // Fewer helpers only make the pass slower.
        Log()->Write(LOG_WARN, "%s::MergeEntity Start Thread Failed! %s", m_pName, e.what());
    }
    placeBlocks();
    // The helpers use locals of this function by reference, and destroying a joinable std::thread
    // ends the program, so they are joined before the throw below.
    for (std::thread& helper : helpers)
        helper.join();
    if (placingFailed)
        throw std::bad_alloc();

    std::vector<HeldInstance> instances;
    for (auto& block : blockInstances)
        instances.insert(instances.end(), block.begin(), block.end());
    return ResolveLocked(byName, instances);
}

// Moves the cell out of its slot to the end of m_cells, which keeps file order. A nameless cell is
// kept but stays out of byName, so a reference cannot find it. A duplicate is kept as well and
// only notes the failure; MergeLocked stops after its first pass.
STRUCT_CELL* CImportCache::AdoptCellLocked(Slot& slot, std::unordered_map<std::string, STRUCT_CELL*>& byName,
                                           uint32_t handle)
{
    auto* cell = static_cast<STRUCT_CELL*>(slot.entity.release());
    m_cells.emplace_back(cell);
    cell->Handle = handle;
    if (cell->CellName.empty()) {
        Log()->Write(LOG_ERROR, "%s::MergeEntity CellName Is Empty! Handle:%u", m_pName, cell->Handle);
    } else if (!byName.emplace(cell->CellName, cell).second) {
        // Two cells of one name: a reference could not say which it places, and a project
        // holding both would not open again.
        Log()->Write(LOG_ERROR, "%s::MergeEntity Duplicate Cell Name! Cell Name:%s", m_pName, cell->CellName.c_str());
        FailLocked(std::string(m_pDuplicateText) + "：" + cell->CellName);
    }
    return cell;
}

void CImportCache::FailLocked(const std::string& failure)
{
    // The first reason stays, so of several duplicate names the user is told the one met first in
    // the file.
    if (m_strFailure.empty())
        m_strFailure = failure;
}

std::string CImportCache::GetFailure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Running out of memory is the cause of whatever else failed after it.
    return m_outOfMemory != ImportMemoryStep::None ? std::string(kOutOfMemoryReason) : m_strFailure;
}

void CImportCache::SetFailure(const std::string& failure, uint64_t order)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Threads may report in any order, and the failure with the lowest order wins: after one at
    // 900, one at 120 replaces it and one at 500 is then ignored.
    if (m_strFailure.empty() || order < m_ullFailureOrder) {
        m_strFailure = failure;
        m_ullFailureOrder = order;
    }
}

bool CImportCache::ResolveLocked(const std::unordered_map<std::string, STRUCT_CELL*>& byName,
                                 const std::vector<HeldInstance>& instances)
{
    std::vector<CellReference> references;
    references.reserve(instances.size());
    for (const auto& [holder, instance] : instances) {
        auto it = byName.find(instance->InstanceName);
        if (it == byName.end()) {
            Log()->Write(LOG_ERROR, "%s::MergeEntity Not Find Instance Cell! Instance Cell Name:%s", m_pName,
                         instance->InstanceName.c_str());
            FailLocked("引用的单元不存在：" + instance->InstanceName);
            return false;
        }
        // The handles were all given out during placing, so a reference may also name a cell that
        // comes later in the file.
        instance->CellHandle = it->second->Handle;
        ++it->second->InstanceCount;
        // Rewritten only after the lookup, which needs the name as the cells carry it.
        instance->InstanceName = ImportReferenceName(instance->InstanceName);
        references.push_back({holder, it->second});
    }
    // Cycles are ruled out before the depth is measured, since a chain that runs through a cycle
    // has no longest length.
    const std::optional<CellReference> cycle = FindReferenceCycle(references);
    if (cycle) {
        Log()->Write(LOG_ERROR, "%s::MergeEntity Reference Cycle! Cell Name:%s, Instance Cell Name:%s", m_pName,
                     cycle->Holder->CellName.c_str(), cycle->Target->CellName.c_str());
        FailLocked("单元引用成环：" + cycle->Holder->CellName + " → " + cycle->Target->CellName);
        return false;
    }
    const size_t depth = LongestReferenceChain(references);
    if (depth > kMaxHierarchyDepth) {
        Log()->Write(LOG_ERROR, "%s::MergeEntity Hierarchy Too Deep! Depth:%zu, Limit:%zu", m_pName, depth,
                     kMaxHierarchyDepth);
        FailLocked("单元层次过深：" + std::to_string(depth) + "层");
        return false;
    }
    return true;
}

void CImportCache::GetCellList(std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    cells.clear();
    // Ownership passes to the caller and the cache is left without cells, so a second call gives
    // an empty list.
    cells.swap(m_cells);
}

// The failure text, the out-of-memory step and the parse-failed flag are not touched, so the
// reason can still be asked for after the cells are gone.
void CImportCache::Clear() noexcept
{
    try {
        // An empty deque allocates its map: made before the lock, so that running out of
        // memory here leaves the cache as it was for the fallback below.
        std::deque<Slot> slots;
        std::vector<std::unique_ptr<STRUCT_CELL>> cellList;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slots.swap(m_slots);
            cellList.swap(m_cells);
            m_units.clear();
            m_uiEntered = 0;
        }
        // Destroyed outside the lock.
    } catch (const std::bad_alloc&) {
        // Clearing is what a read that ran out of memory does last: with no room even for an
        // empty deque, destroy everything under the lock, which takes none.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.clear();
        m_cells.clear();
        m_units.clear();
        m_uiEntered = 0;
    }
}

// ---- reading ----

int64_t ReadInChunks(const std::string& path, const char* where, CReadFlowControl& flow, uint32_t readBytes,
                     CDataBuffer& pending, const std::function<bool(CDataBuffer&)>& deal,
                     const std::function<bool()>& done)
{
    // The result is the number of bytes read, or -1 on failure. An empty file gives 0, and so does
    // a done that is true from the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log()->Write(LOG_ERROR, "%s Open File Failed! FilePath:%s", where, path.c_str());
        return -1;
    }
    std::vector<uint8_t> chunk(readBytes);
    int64_t total = 0;
    while (!done()) {
        // Asked before each read, so no further chunk is taken in while the workers are behind;
        // false means the flow was aborted.
        if (!flow.WaitReadable()) {
            Log()->Write(LOG_ERROR, "%s Workers Stopped! FilePath:%s", where, path.c_str());
            total = -1;
            break;
        }
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A signal can interrupt read before any byte arrives. That is no failure, and the loop
        // goes round again.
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
        // pending lives across the rounds: what deal leaves in it stands in front of the next
        // chunk, so an item cut at a chunk's end can be completed.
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

// The threads use the cache and the flow control by reference, so both must outlive this object.
// CGDSDataFile declares m_workers last, which destroys it before the members above it.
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
    // Clears the abort an earlier UnInit left behind, which would end the reader's waits at once.
    m_flow.Reset();
    // Set before the threads start, so that the UnInit after a failed start still aborts the flow.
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
        // Workers finish the piece in hand and leave the queue as it is. The numbers of pieces
        // left there are never entered, so a wait for them has to be over before this call.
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
    for (ImportPiece& piece : left) {
        if (piece.buffer)
            m_pool.Put(piece.buffer);
    }
    m_pool.Clear();
    // Wakes a reader still held in WaitReadable, which then gets false.
    if (m_bStarted)
        m_flow.Abort();
    m_bStarted = false;
}

CDataBuffer* CImportWorkerSet::GetBuffer() { return m_pool.Get(CDataBuffer::KIND_BYTE); }

void CImportWorkerSet::PutBuffer(CDataBuffer* buffer) { m_pool.Put(buffer); }

// A piece lies either in a pool buffer or, without one, in size bytes held elsewhere, such as a
// mapped file.
uint32_t ImportPiece::Bytes() const { return buffer ? buffer->GetSize() : size; }

void CImportWorkerSet::Queue(const ImportPiece& piece)
{
    // Counted before the piece is visible to the workers, so that none can report it dealt before
    // it counts as read.
    m_flow.AddReadLen(piece.Bytes());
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
            // Tested before the queue is touched, so a stop wins over pieces that are still
            // waiting.
            if (m_bStop)
                break;
            piece = m_queue.front();
            m_queue.pop_front();
        }
        results.clear();
        bool ok = false;
        bool outOfMemory = false;
        try {
            ok = m_parse(piece, results);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (const std::exception& e) {
            Log()->Write(LOG_ERROR, "%s::TaskFunc Parse Failed! Sequence:%u, %s", m_pOwner, piece.firstSequence,
                         e.what());
            ok = false;
        } catch (...) {
            Log()->Write(LOG_ERROR, "%s::TaskFunc Parse Failed! Sequence:%u", m_pOwner, piece.firstSequence);
            ok = false;
        }
        // Every number of the piece comes back, so the completion wait ends; out of memory
        // without its entities (nothing of the read is kept then), and nothing logged here, as a
        // log line takes memory too: the open says it when it ends.
        if (!outOfMemory) {
            try {
                // A failed parse may return fewer results than the piece has numbers. With a count
                // of 10 and 7 results, the last three are entered as empty slots.
                results.resize(piece.count);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        }
        if (outOfMemory) {
            results.clear();
            m_cache.NoteOutOfMemory(ImportMemoryStep::Parse);
            m_cache.LoseEntities(piece.firstSequence, piece.count);
        } else {
            // The flag goes up before the entities are entered: the last of them may end the
            // completion wait, and the waiting thread must then find the failure noted.
            if (!ok)
                m_cache.SetParseFailed();
            m_cache.AddEntities(piece.firstSequence, results);
        }
        // Read before the buffer goes back to the pool, where another thread may take it. It must
        // equal what Queue counted, or the dealt total would not meet the read total and a pause
        // would not end.
        const uint32_t size = piece.Bytes();
        if (piece.buffer) {
            try {
                m_pool.Put(piece.buffer);
            } catch (const std::bad_alloc&) {
                delete piece.buffer;  // not kept for reuse
            }
        }
        m_flow.AddDealLen(size);
    }
    Log()->Write(LOG_INFO, "%s::TaskFunc End! ThreadID:%lu", m_pOwner, static_cast<unsigned long>(pthread_self()));
}

}  // namespace Travine

namespace Travine {

namespace {

// Measured by files_open_estimate_bench as the peak resident memory an open and its first view
// add (the view draws where the cell is stored): about 460 bytes an element with its slot (10^6
// rectangles 462 MB) and 80 to 89 more for each point past an element's fifth (4 x 10^4 ellipses
// of 200 corners 707 MB, 2,000 polygons of 8,000 corners 1,292 MB, 3 x 10^5 stars, circles and
// paths 1,367 MB). The file is read in blocks and never held whole.
constexpr double kBytesPerElement = 470.0;
// Set above the 80 to 89 bytes measured, so the estimate leans to the high side.
constexpr double kBytesPerExtraPoint = 92.0;
constexpr uint64_t kPointsInElement = 5;
// The first view's buffer (a window the size of a large screen) and what the readers' eight
// workers touch of their stacks.
constexpr double kFixedBytes = 32e6;

// The records' headers only: the file is read through a small buffer, so the estimate needs no
// room of its own even when little is left.
void CountGdsRecords(CBinaryFileReader& file, ImportMemoryEstimate& estimate)
{
    for (uint8_t head[4]; file.Read(head, sizeof head) == sizeof head;) {
        // The length is big-endian and includes the header itself: the bytes 0x00 0x2C give 44.
        const uint32_t length = (uint32_t(head[0]) << 8) | head[1];
        // The header alone takes 4 bytes. A length of 0 would make the seek below return to the
        // same header for ever.
        if (length < 4)
            break;  // the open says what is wrong with the file
        switch (head[2]) {
        // A structure counts as an element, because its cell takes a slot and an entity too.
        case 0x05:  // BGNSTR
        case 0x08:  // BOUNDARY
        case 0x09:  // PATH
        case 0x0A:  // SREF
        case 0x0B:  // AREF
        case 0x0C:  // TEXT
        case 0x15:  // NODE
        case 0x2D:  // BOX
            ++estimate.Elements;
            break;
        case 0x10:  // XY
            // A point is two 4-byte integers. The closed outline of a rectangle has 5 points, so
            // its record of 44 bytes gives (44 - 4) / 8 = 5.
            estimate.Points += (length - 4) / 8;
            break;
        default:
            break;
        }
        // Tell already stands behind the header. For a record at 100 with length 44 it is 104, and
        // 104 - 4 + 44 = 148 - 4 = 144 is the next record.
        if (!file.Seek(file.Tell() - sizeof head + length))
            break;
    }
}

// A CIF command per ';', a point per two numbers.
void CountCifCommands(CBinaryFileReader& file, ImportMemoryEstimate& estimate)
{
    uint64_t numbers = 0;
    // Kept across chunks, so a number split by a chunk's end is counted once.
    bool inNumber = false;
    uint8_t chunk[1 << 14];
    for (size_t n; (n = file.Read(chunk, sizeof chunk)) > 0;) {
        for (size_t at = 0; at < n; ++at) {
            const uint8_t c = chunk[at];
            const bool digit = c >= '0' && c <= '9';
            // Only the first digit of a run counts. The command B 20 10 5 5; adds four numbers and
            // one element, which makes two points.
            numbers += digit && !inNumber;
            inNumber = digit;
            estimate.Elements += c == ';';
        }
    }
    estimate.Points = numbers / 2;
}

std::string Gigabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", bytes / 1e9);
    return text;
}

}  // namespace

double ImportMemoryEstimate::Bytes() const
{
    // The allowance of five points is pooled over the file, so elements with fewer offset those
    // with more. The comparison keeps the unsigned difference from wrapping. For 2,000 polygons of
    // 8,000 points, 16,000,000 - 10,000 = 15,990,000 points are extra, and the estimate comes to
    // about 1.50 GB.
    const double extraPoints = Points > Elements * kPointsInElement ? double(Points - Elements * kPointsInElement) : 0.0;
    return kFixedBytes + double(Elements) * kBytesPerElement + extraPoints * kBytesPerExtraPoint;
}

bool EstimateImportMemory(const std::string& path, bool gds, ImportMemoryEstimate& estimate)
{
    estimate = ImportMemoryEstimate();
    CBinaryFileReader file;
    if (!file.Open(path))
        return false;
    estimate.FileBytes = file.GetFileSize();
    if (gds)
        CountGdsRecords(file, estimate);
    else
        CountCifCommands(file, estimate);
    return true;
}

std::string ImportMemoryRefusal(const std::string& path, bool gds, const char* verb)
{
    ImportMemoryEstimate estimate;
    // An empty text means the open may go ahead. A file that cannot be read here gives it too,
    // which leaves the reason to the open itself.
    if (!EstimateImportMemory(path, gds, estimate))
        return {};
    const double needed = estimate.Bytes(), available = platform::AvailableMemoryBytes();
    if (needed <= available)
        return {};
    return std::string(verb) + "需要约 " + Gigabytes(needed) + " GB 内存，当前可用 " + Gigabytes(available) + " GB";
}

}  // namespace Travine
