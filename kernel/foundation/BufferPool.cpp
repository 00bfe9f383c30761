/*
 * Keeps returned data buffers in a first-in, first-out queue so that Get can reuse them instead of
 * allocating. The mutex guards the queue, settings and discard figures, while buffers are created,
 * reserved and freed outside it. Buffers handed out are not tracked: the caller owns them until
 * Put takes them back.
 */
#include "foundation/BufferPool.h"

#include "foundation/DataBuffer.h"

#include <new>

namespace Travine {

BufferPool::~BufferPool()
{
    Clear();
}

// Applies to buffers created later; idle ones keep their sizes.
void BufferPool::SetBufferSize(int initSize, int doublingLimit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iInitSize = initSize;
    m_iDoublingLimit = doublingLimit;
}

// Lowering the limit does not trim the queue; it takes effect at the next Put.
void BufferPool::SetMaxCount(uint64_t maxCount)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ullMaxCount = maxCount;
}

CDataBuffer* BufferPool::Get(int kind)
{
    if (kind != 1 && kind != 2)
        return nullptr;
    CDataBuffer* buffer = nullptr;
    int initSize = 0;
    int doublingLimit = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            buffer = m_idle.front();
            m_idle.pop_front();
        }
        initSize = m_iInitSize;
        doublingLimit = m_iDoublingLimit;
    }
    if (!buffer) {
        if (initSize == 0 && doublingLimit == 0)
            buffer = new (std::nothrow) CDataBuffer();
        else
            buffer = new (std::nothrow) CDataBuffer(static_cast<uint32_t>(initSize),
                                                    static_cast<uint32_t>(doublingLimit));
        if (!buffer)
            return nullptr;
    }
    // Runs for reused and new buffers alike, to prepare them for the requested kind; on failure
    // the buffer is deleted, not requeued.
    if (!buffer->Reserve(0, kind)) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

// Takes ownership of a non-null buffer, even when a full queue means it is destroyed, so the
// caller must not use it or put it again.
bool BufferPool::Put(CDataBuffer* buffer)
{
    if (!buffer)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_idle.size() < m_ullMaxCount) {
        m_idle.push_back(buffer);
        return true;
    }
    ++m_uiDiscardCount;
    // Read before Free and delete, while the buffer still exists.
    m_uiLastDiscardCapacity = buffer->GetCapacity() + buffer->GetWordCapacity();
    lock.unlock();
    buffer->Free();
    delete buffer;
    return true;
}

void BufferPool::Clear()
{
    std::deque<CDataBuffer*> idle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping empties the queue under the lock and lets the buffers be freed without holding
        // up other threads.
        idle.swap(m_idle);
        m_uiDiscardCount = 0;
        m_uiLastDiscardCapacity = 0;
    }
    for (CDataBuffer* buffer : idle) {
        buffer->Free();
        delete buffer;
    }
}

uint64_t BufferPool::GetIdleCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

uint32_t BufferPool::GetDiscardCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiDiscardCount;
}

uint32_t BufferPool::GetLastDiscardCapacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiLastDiscardCapacity;
}

}  // namespace Travine
