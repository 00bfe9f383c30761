#pragma once
// CDataBuffer: the kernel's growable raw buffer. It holds two independent arrays: bytes (receive
// accumulation, payload building, whole files) and 16-bit words. Sizes are 32-bit.
//
// Growth rule: for a needed size s (bytes) the new block is 2s while 2s stays below the doubling
// limit, else exactly s. An empty buffer's first block is at least the first allocation size.
// Kind arguments: 1 = bytes, 2 = words; any other kind does nothing and reports false.
//
// A buffer belongs to one thread at a time; owners that share it lock around it.

#include <cstdint>

namespace Travine {

class CDataBuffer {
public:
    static constexpr uint16_t KIND_BYTE = 1;
    static constexpr uint16_t KIND_WORD = 2;

    CDataBuffer() = default;
    CDataBuffer(uint32_t firstAllocSize, uint32_t doublingLimit);
    ~CDataBuffer();

    CDataBuffer(const CDataBuffer&) = delete;
    CDataBuffer& operator=(const CDataBuffer&) = delete;
    CDataBuffer(CDataBuffer&& other) noexcept;
    CDataBuffer& operator=(CDataBuffer&& other) noexcept;

    // Frees both blocks: pointers null, capacities and counts 0.
    void Free();

    // Appends n bytes behind the byte count. False for a null source or when memory cannot be
    // had (contents and count then stay as they were); n = 0 is true and changes nothing.
    bool Append(const void* source, uint32_t n);

    // Drops the first n bytes (kind 1) or words (kind 2) by moving the rest to the front.
    // n larger than the count empties the array.
    void EraseFront(uint32_t n, uint16_t kind);

    // Makes the array exactly n zeroed elements long, discarding its contents; the whole block
    // is zero-filled. False when memory cannot be had or the kind is unknown.
    bool Reserve(uint32_t n, uint16_t kind);

    // Sets the count to n when n is below the count or the capacity (in elements); otherwise
    // grows the block for n elements and leaves the count unchanged.
    bool SetSize(uint32_t n, uint16_t kind);

    uint8_t* GetData() const { return m_pByteData; }
    uint32_t GetSize() const { return m_uiByteCount; }
    uint32_t GetCapacity() const { return m_uiByteCapacity; }
    uint32_t GetByteCapacity() const { return m_uiByteCapacity; }

    uint16_t* GetWordData() const { return m_pWordData; }
    uint32_t GetWordSize() const { return m_uiWordCount; }
    // Capacity of the word block in bytes.
    uint32_t GetWordCapacity() const { return m_uiWordCapacity; }

private:
    // Block size for a needed size in bytes (the growth rule); 0 when it does not fit in 32 bits.
    uint64_t GrownSize(uint64_t needed) const;
    bool ReserveBytes(uint32_t n);
    bool ReserveWords(uint32_t n);
    bool SetByteSize(uint32_t n);
    bool SetWordSize(uint32_t n);

    uint8_t* m_pByteData = nullptr;
    uint32_t m_uiByteCapacity = 0;
    uint32_t m_uiByteCount = 0;
    uint16_t* m_pWordData = nullptr;
    uint32_t m_uiWordCapacity = 0;
    uint32_t m_uiWordCount = 0;
    uint32_t m_uiFirstAllocSize = 2048;
    uint32_t m_uiDoublingLimit = 2048;
};

}  // namespace Travine
