#pragma once
// Rows read for a step grouped into chunks, one pipeline job per chunk: a job of many small rows
// pays the hand-over between the reading thread and the workers (a lock, a wake-up) once for all
// of them, while a row of a large shape still gets a job, and so a worker, of its own.
// Internal to the segmentation database.

#include <cstddef>
#include <utility>
#include <vector>

#include "ZRDBLib.h"
#include "ZRDBUtils.h"

namespace ZRDBStepSql {

// Rows per chunk at most, and the bytes of values after which a chunk is closed early.
constexpr size_t kChunkRows = 25;
constexpr size_t kChunkBytes = 32 * 1024;
// Chunks kept read ahead of the writing, so that every worker finds work while the reading
// thread writes.
constexpr size_t kChunksAhead = 24;

inline size_t ValueBytes(const std::string& v) { return v.size(); }
inline size_t ValueBytes(const ZRSqlValue& v) { return v.s.size(); }

// Consecutive rows (texts, or values), in their order, in chunks of at most maxRows rows; a chunk
// ends early once its values hold maxBytes bytes or more.
template <typename Value>
std::vector<std::vector<std::vector<Value>>> ChunkRows(std::vector<std::vector<Value>>&& rows,
                                                       size_t maxRows = kChunkRows, size_t maxBytes = kChunkBytes) {
    std::vector<std::vector<std::vector<Value>>> chunks;
    std::vector<std::vector<Value>> chunk;
    size_t bytes = 0;
    for (std::vector<Value>& row : rows) {
        for (const Value& value : row) bytes += ValueBytes(value);
        chunk.push_back(std::move(row));
        if (chunk.size() >= maxRows || bytes >= maxBytes) {
            chunks.push_back(std::move(chunk));
            chunk = {};
            bytes = 0;
        }
    }
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    rows.clear();
    return chunks;
}

}  // namespace ZRDBStepSql
