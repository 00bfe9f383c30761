/*
 * Keeps one optional image source and one optional statistics sink, and forwards the editor's
 * calls to whichever is installed. Both slots share a single mutex: setters swap a slot under it,
 * while callers take a copy through Load and use that copy after the lock is released. A call
 * already running therefore finishes on the old object even when another thread installs a new
 * one.
 */
#include "editor/EditorServices.h"

#include <mutex>

namespace Travine {
namespace {

std::mutex g_mutex;
std::shared_ptr<ISyncImageSource> g_syncSource;
std::shared_ptr<IEntityStatisticsSink> g_statistics;

// Takes the slot by reference so that the copy is made under the lock; a by-value parameter would
// read it before locking.
template <typename T>
std::shared_ptr<T> Load(const std::shared_ptr<T>& slot)
{
    std::lock_guard lock(g_mutex);
    return slot;
}

}  // namespace

void SetSyncImageSource(std::shared_ptr<ISyncImageSource> source)
{
    std::lock_guard lock(g_mutex);
    g_syncSource = std::move(source);
}

bool FetchSyncImage(SyncImageLines& lines)
{
    auto source = Load(g_syncSource);
    return source && source->GetSyncImage(lines);
}

void SetEntityStatisticsSink(std::shared_ptr<IEntityStatisticsSink> sink)
{
    std::lock_guard lock(g_mutex);
    g_statistics = std::move(sink);
}

void AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& entity)
{
    // One copy serves both the null test and the call, so a removal in between cannot leave a null
    // pointer.
    if (auto sink = Load(g_statistics))
        sink->AddEntityStatistics(entityOperationObjectId, cellHandle, entity);
}

void DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& entity)
{
    if (auto sink = Load(g_statistics))
        sink->DeleteEntityStatistics(entityOperationObjectId, cellHandle, entity);
}

bool IsCountedDocument(uint32_t entityOperationObjectId)
{
    auto sink = Load(g_statistics);
    return sink && sink->IsCountedDocument(entityOperationObjectId);
}

void AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                             const std::vector<const STRUCT_ENTITY*>& entities)
{
    if (auto sink = Load(g_statistics))
        sink->AddEntityListStatistics(entityOperationObjectId, cellHandle, entities);
}

void AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& reference,
                        const STRUCT_CELL& group)
{
    if (auto sink = Load(g_statistics))
        sink->AddGroupStatistics(entityOperationObjectId, cellHandle, reference, group);
}

}  // namespace Travine
