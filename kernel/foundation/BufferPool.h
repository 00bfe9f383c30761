#pragma once
// BufferPool: reusable CDataBuffer objects for threads that pass buffers to each other (file
// readers and their parsers, the pattern-generator link). Idle buffers are taken from the
// front and returned at the back. All operations lock the pool's mutex.

#include <cstdint>
#include <deque>
#include <mutex>

namespace Travine {

class CDataBuffer;

class BufferPool {
public:
    BufferPool() = default;
    ~BufferPool();  // frees every idle buffer
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // Construction values of new buffers: first allocation size and doubling limit in bytes.
    // Both 0 (the default) select CDataBuffer's default construction.
    void SetBufferSize(int initSize, int doublingLimit);

    // The most idle buffers held (1024 unless set); buffers put beyond it are freed.
    void SetMaxCount(uint64_t maxCount);

    // A buffer that holds nothing of the kind (1 bytes, 2 words), its memory zeroed: an idle
    // one when the pool has one, else a new one. The caller owns it until it is put back.
    // Null for another kind or when memory cannot be had.
    CDataBuffer* Get(int kind);

    // Hands a buffer (from Get or anywhere else) over to the pool. False for null, which
    // changes nothing; otherwise true, also when the buffer was freed because the pool is full.
    bool Put(CDataBuffer* buffer);

    // Frees every idle buffer and zeroes the diagnostics.
    void Clear();

    uint64_t GetIdleCount() const;
    // Buffers freed by Put since the last Clear, and byte plus word capacity of the last one.
    uint32_t GetDiscardCount() const;
    uint32_t GetLastDiscardCapacity() const;

private:
    mutable std::mutex m_mutex;
    std::deque<CDataBuffer*> m_idle;
    uint64_t m_ullMaxCount = 1024;
    int m_iInitSize = 0;
    int m_iDoublingLimit = 0;
    uint32_t m_uiDiscardCount = 0;
    uint32_t m_uiLastDiscardCapacity = 0;
};

}  // namespace Travine
