#pragma once
// Services the editor calls in libraries above it, reached through small interfaces that those
// libraries install: the synchronous write-field image (write-field images) and the entity
// statistics of design-library documents (design database). Each setter is thread-safe and
// holds the object until replaced; calls made without one installed take the defaults below.

#include "entity/EntityStruct.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Travine {

using SyncImageLines = std::vector<std::vector<uint16_t>>;

// The scan lines of the currently selected synchronous write-field image.
class ISyncImageSource {
public:
    virtual ~ISyncImageSource() = default;
    // Replaces lines with a copy of the image's scan lines in acquisition order; false (logged
    // by the source) when no image is selected or found.
    virtual bool GetSyncImage(SyncImageLines& lines) = 0;
};

// Counts entities added to and removed from the cells of design-library documents.
class IEntityStatisticsSink {
public:
    virtual ~IEntityStatisticsSink() = default;
    virtual void AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                     const STRUCT_ENTITY& entity) = 0;
    virtual void DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                        const STRUCT_ENTITY& entity) = 0;
    // Whether the document's entities are counted at all: callers that would have to copy
    // entities for the counts ask first.
    virtual bool IsCountedDocument(uint32_t entityOperationObjectId) = 0;
    // Many entities added to one cell (a paste, an array copy), reported as one change.
    virtual void AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                         const std::vector<const STRUCT_ENTITY*>& entities) = 0;
    // A group cell made of pasted entities: the new cell with its entities, and its reference
    // in cellHandle, reported as one change.
    virtual void AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                    const STRUCT_ENTITY& reference, const STRUCT_CELL& group) = 0;
};

void SetSyncImageSource(std::shared_ptr<ISyncImageSource> source);
// Without a source the fetch fails.
bool FetchSyncImage(SyncImageLines& lines);

void SetEntityStatisticsSink(std::shared_ptr<IEntityStatisticsSink> sink);
// Without a sink nothing is counted.
void AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& entity);
void DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& entity);
// False without a sink.
bool IsCountedDocument(uint32_t entityOperationObjectId);
void AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                             const std::vector<const STRUCT_ENTITY*>& entities);
void AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& reference,
                        const STRUCT_CELL& group);

}  // namespace Travine
