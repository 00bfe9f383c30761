#pragma once
// Rows read for a step grouped into chunks, one pipeline job per chunk: a job of many small rows
// pays the hand-over between the reading thread and the workers (a lock, a wake-up) once for all
// of them, while a row of a large shape still gets a job, and so a worker, of its own.
// Internal to the segmentation database.

#include <cstddef>
#include <utility>
#include <vector>

#include "ZRDBUtils.h"

namespace ZRDBStepSql {

// Rows per chunk at most, and the bytes of values after which a chunk is closed early.
constexpr size_t kChunkRows = 25;
constexpr size_t kChunkBytes = 32 * 1024;
// Chunks kept read ahead of the writing, so that every worker finds work while the reading
// thread writes.
constexpr size_t kChunksAhead = 24;

// Consecutive rows, in their order, in chunks of at most maxRows rows; a chunk ends early once
// its values hold maxBytes bytes or more.
inline std::vector<ZRRowList> ChunkRows(ZRRowList&& rows, size_t maxRows = kChunkRows, size_t maxBytes = kChunkBytes) {
    std::vector<ZRRowList> chunks;
    ZRRowList chunk;
    size_t bytes = 0;
    for (ZRRow& row : rows) {
        for (const std::string& value : row) bytes += value.size();
        chunk.push_back(std::move(row));
        if (chunk.size() >= maxRows || bytes >= maxBytes) {
            chunks.push_back(std::move(chunk));
            chunk = ZRRowList();
            bytes = 0;
        }
    }
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    rows.clear();
    return chunks;
}

}  // namespace ZRDBStepSql
