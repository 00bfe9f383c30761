#pragma once
// Buffered sequential reading of a binary file with positioning, for the EDF readers: few
// system calls for the many two-byte reads of a record stream.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

class CBinaryFileReader {
public:
    CBinaryFileReader() = default;
    ~CBinaryFileReader();
    CBinaryFileReader(const CBinaryFileReader&) = delete;
    CBinaryFileReader& operator=(const CBinaryFileReader&) = delete;

    // Opens a regular file for reading. False when it cannot be opened.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    uint64_t GetFileSize() const { return m_ullFileSize; }
    uint64_t Tell() const { return m_ullBufferStart + m_uiPos; }
    bool AtEnd() const { return Tell() >= m_ullFileSize; }

    // Positions the input; false beyond the end of the file.
    bool Seek(uint64_t offset);

    // Reads up to size bytes; returns the number read (fewer only at the end of the file or on
    // a read error).
    size_t Read(void* dst, size_t size);
    // Reads count big-endian 16-bit words into words (host order). False when the file ends (or
    // a read fails) first; words then holds what was read.
    bool ReadWordsBE(uint16_t* words, size_t count);

private:
    bool Fill();

    int m_fd = -1;
    uint64_t m_ullFileSize = 0;
    std::vector<uint8_t> m_buffer;
    uint64_t m_ullBufferStart = 0;  // file offset of m_buffer[0]
    uint32_t m_uiPos = 0;           // read position in m_buffer
    uint32_t m_uiLen = 0;           // valid bytes in m_buffer
};

}  // namespace Travine
