/*
 * Manages two independent malloc-backed arrays, one of bytes and one of 16-bit words, under shared
 * growth settings. Reserve, SetSize and EraseFront pick the array by kind, while Append works on
 * bytes alone. Both capacities are in bytes but the word count is in elements, so the word paths
 * convert by a factor of 2. Sizes are computed in 64 bits and checked against the 32-bit maximum
 * before they are stored.
 */
#include "foundation/DataBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace Travine {
namespace {

constexpr uint64_t kMaxBlock = std::numeric_limits<uint32_t>::max();

// malloc/realloc of 0 bytes may give null; a block always has at least one byte.
void* AllocBlock(uint64_t size)
{
    return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

void* ReallocBlock(void* block, uint64_t size)
{
    return std::realloc(block, size == 0 ? 1 : static_cast<size_t>(size));
}

}  // namespace

CDataBuffer::CDataBuffer(uint32_t firstAllocSize, uint32_t doublingLimit)
    : m_uiFirstAllocSize(firstAllocSize), m_uiDoublingLimit(doublingLimit)
{
}

CDataBuffer::~CDataBuffer()
{
    Free();
}

CDataBuffer::CDataBuffer(CDataBuffer&& other) noexcept
{
    *this = std::move(other);
}

CDataBuffer& CDataBuffer::operator=(CDataBuffer&& other) noexcept
{
    // Without this test a self-move would free the very blocks it is about to take over.
    if (this == &other)
        return *this;
    Free();
    // Leaving null and zeros behind gives each block one owner, so the other buffer's destructor
    // frees nothing. Its growth settings are only copied, so it can be filled again.
    m_pByteData = std::exchange(other.m_pByteData, nullptr);
    m_uiByteCapacity = std::exchange(other.m_uiByteCapacity, 0);
    m_uiByteCount = std::exchange(other.m_uiByteCount, 0);
    m_pWordData = std::exchange(other.m_pWordData, nullptr);
    m_uiWordCapacity = std::exchange(other.m_uiWordCapacity, 0);
    m_uiWordCount = std::exchange(other.m_uiWordCount, 0);
    m_uiFirstAllocSize = other.m_uiFirstAllocSize;
    m_uiDoublingLimit = other.m_uiDoublingLimit;
    return *this;
}

void CDataBuffer::Free()
{
    std::free(m_pByteData);
    std::free(m_pWordData);
    m_pByteData = nullptr;
    m_pWordData = nullptr;
    m_uiByteCapacity = m_uiByteCount = 0;
    m_uiWordCapacity = m_uiWordCount = 0;
}

// The doubling is done in 64 bits, so it cannot wrap. With a limit of 2048, 1000 needed bytes give
// 2000, while 1024 give 1024 because 2048 is not below the limit.
uint64_t CDataBuffer::GrownSize(uint64_t needed) const
{
    const uint64_t doubled = needed * 2;
    const uint64_t size = doubled < m_uiDoublingLimit ? doubled : needed;
    return size > kMaxBlock ? 0 : size;
}

bool CDataBuffer::Append(const void* source, uint32_t n)
{
    if (!source)
        return false;
    if (n == 0)
        return true;
    // The first block has at least the first allocation size: by default 100 bytes get a 2048-byte
    // block, and 3000 bytes get that block and then grow it to exactly 3000.
    if (!m_pByteData && m_uiByteCapacity == 0) {
        if (!ReserveBytes(0))
            return false;
        if (n >= m_uiByteCapacity) {
            const uint64_t size = GrownSize(n);
            if (size == 0)
                return false;
            void* block = ReallocBlock(m_pByteData, size);
            if (!block)
                return false;
            m_pByteData = static_cast<uint8_t*>(block);
            m_uiByteCapacity = static_cast<uint32_t>(size);
        }
    } else {
        const uint64_t needed = uint64_t(m_uiByteCount) + n;
        if (needed > kMaxBlock)
            return false;
        // Reaching the capacity exactly also goes through realloc. A failed realloc leaves the old
        // block valid, which is why the member is replaced only after the null check.
        if (needed >= m_uiByteCapacity) {
            const uint64_t size = GrownSize(needed);
            if (size == 0)
                return false;
            void* block = ReallocBlock(m_pByteData, size);
            if (!block)
                return false;
            m_pByteData = static_cast<uint8_t*>(block);
            m_uiByteCapacity = static_cast<uint32_t>(size);
        }
    }
    std::memcpy(m_pByteData + m_uiByteCount, source, n);
    m_uiByteCount += n;
    return true;
}

void CDataBuffer::EraseFront(uint32_t n, uint16_t kind)
{
    if (n == 0)
        return;
    if (kind == KIND_BYTE && m_pByteData) {
        if (n >= m_uiByteCount) {
            m_uiByteCount = 0;
            return;
        }
        // The ranges may overlap, so memmove is needed. Dropping 4 of 10 bytes moves 6 to the
        // front; the capacity stays.
        std::memmove(m_pByteData, m_pByteData + n, m_uiByteCount - n);
        m_uiByteCount -= n;
    } else if (kind == KIND_WORD && m_pWordData) {
        if (n >= m_uiWordCount) {
            m_uiWordCount = 0;
            return;
        }
        std::memmove(m_pWordData, m_pWordData + n, size_t(m_uiWordCount - n) * 2);
        m_uiWordCount -= n;
    }
}

bool CDataBuffer::Reserve(uint32_t n, uint16_t kind)
{
    if (kind == KIND_BYTE)
        return ReserveBytes(n);
    if (kind == KIND_WORD)
        return ReserveWords(n);
    return false;
}

bool CDataBuffer::ReserveBytes(uint32_t n)
{
    if (n >= m_uiByteCapacity) {
        uint64_t size;
        if (!m_pByteData) {
            size = n > m_uiFirstAllocSize ? n : m_uiFirstAllocSize;
        } else {
            size = GrownSize(n);
            if (size == 0)
                return false;
            // The contents are discarded anyway, so freeing first avoids a copy and holding two
            // blocks at once. If the new allocation fails, the byte array is left empty.
            std::free(m_pByteData);
            m_pByteData = nullptr;
            m_uiByteCapacity = m_uiByteCount = 0;
        }
        void* block = AllocBlock(size);
        if (!block)
            return false;
        m_pByteData = static_cast<uint8_t*>(block);
        m_uiByteCapacity = static_cast<uint32_t>(size);
    }
    // Clears the whole capacity, not just n bytes, so no old data remains behind the count.
    std::memset(m_pByteData, 0, m_uiByteCapacity);
    m_uiByteCount = n;
    return true;
}

bool CDataBuffer::ReserveWords(uint32_t n)
{
    const uint64_t bytes = uint64_t(n) * 2;
    if (bytes > kMaxBlock)
        return false;
    if (bytes >= m_uiWordCapacity) {
        uint64_t size;
        if (!m_pWordData) {
            size = bytes > m_uiFirstAllocSize ? bytes : m_uiFirstAllocSize;
        } else {
            size = bytes * 2 < m_uiDoublingLimit ? bytes * 2 : bytes;
            if (size > kMaxBlock)
                return false;
            std::free(m_pWordData);
            m_pWordData = nullptr;
            m_uiWordCapacity = m_uiWordCount = 0;
        }
        void* block = AllocBlock(size);
        if (!block)
            return false;
        m_pWordData = static_cast<uint16_t*>(block);
        m_uiWordCapacity = static_cast<uint32_t>(size);
    }
    std::memset(m_pWordData, 0, m_uiWordCapacity);
    m_uiWordCount = n;
    return true;
}

bool CDataBuffer::SetSize(uint32_t n, uint16_t kind)
{
    if (kind == KIND_BYTE)
        return SetByteSize(n);
    if (kind == KIND_WORD)
        return SetWordSize(n);
    return false;
}

bool CDataBuffer::SetByteSize(uint32_t n)
{
    if (n < m_uiByteCount || n < m_uiByteCapacity) {
        m_uiByteCount = n;
        return true;
    }
    const uint64_t size = GrownSize(n);
    if (size == 0 && n != 0)
        return false;
    // realloc keeps the old contents, leaves added bytes uninitialised, and allocates afresh when
    // there is no block yet.
    void* block = ReallocBlock(m_pByteData, size);
    if (!block)
        return false;
    m_pByteData = static_cast<uint8_t*>(block);
    m_uiByteCapacity = static_cast<uint32_t>(size);
    return true;
}

bool CDataBuffer::SetWordSize(uint32_t n)
{
    // The word capacity is in bytes, so it is halved to compare elements: 2048 bytes hold 1024
    // words.
    if (n < m_uiWordCount || n < m_uiWordCapacity / 2) {
        m_uiWordCount = n;
        return true;
    }
    const uint64_t bytes = uint64_t(n) * 2;
    const uint64_t size = bytes * 2 < m_uiDoublingLimit ? bytes * 2 : bytes;
    // A count can fit in 32 bits while its byte size does not: 0x80000000 words need 0x100000000
    // bytes.
    if (size > kMaxBlock)
        return false;
    void* block = ReallocBlock(m_pWordData, size);
    if (!block)
        return false;
    m_pWordData = static_cast<uint16_t*>(block);
    m_uiWordCapacity = static_cast<uint32_t>(size);
    return true;
}

}  // namespace Travine
