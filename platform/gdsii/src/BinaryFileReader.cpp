/*
 * Reads a regular file through one 64 KiB window in memory. The current offset is always
 * m_ullBufferStart + m_uiPos: Seek changes it without touching the disk, Read copies out of the
 * window and calls Fill when the window is used up, and ReadWordsBE decodes on top of Read. Fill
 * uses pread at an explicit offset, so the descriptor's own position plays no part.
 */
#include "gdsii/BinaryFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Travine {

namespace {
constexpr uint32_t kBufferSize = 1 << 16;
}

CBinaryFileReader::~CBinaryFileReader()
{
    Close();
}

bool CBinaryFileReader::Open(const std::string& path)
{
    Close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_ullFileSize = static_cast<uint64_t>(st.st_size);
    m_buffer.resize(kBufferSize);
    m_ullBufferStart = 0;
    m_uiPos = 0;
    m_uiLen = 0;
    return true;
}

void CBinaryFileReader::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ullFileSize = 0;
    m_ullBufferStart = 0;
    m_uiPos = 0;
    m_uiLen = 0;
}

bool CBinaryFileReader::Seek(uint64_t offset)
{
    if (m_fd < 0 || offset > m_ullFileSize)
        return false;
    // An offset inside the window, its end included, keeps the loaded bytes; any other offset
    // empties the window so that the next Read refills it.
    if (offset >= m_ullBufferStart && offset <= m_ullBufferStart + m_uiLen) {
        m_uiPos = static_cast<uint32_t>(offset - m_ullBufferStart);
        return true;
    }
    m_ullBufferStart = offset;
    m_uiPos = 0;
    m_uiLen = 0;
    return true;
}

bool CBinaryFileReader::Fill()
{
    // Must run before m_uiPos is cleared: a window at 0 that was read to 65536 is followed by one
    // at 65536.
    m_ullBufferStart += m_uiPos;
    m_uiPos = 0;
    m_uiLen = 0;
    for (;;) {
        ssize_t n = ::pread(m_fd, m_buffer.data(), m_buffer.size(), static_cast<off_t>(m_ullBufferStart));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both leave the window empty, so Read shows either one as a
        // short count.
        if (n <= 0)
            return false;
        m_uiLen = static_cast<uint32_t>(n);
        return true;
    }
}

size_t CBinaryFileReader::Read(void* dst, size_t size)
{
    if (m_fd < 0)
        return 0;
    auto* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < size) {
        if (m_uiPos >= m_uiLen && !Fill())
            break;
        size_t chunk = std::min<size_t>(size - done, m_uiLen - m_uiPos);
        std::memcpy(out + done, m_buffer.data() + m_uiPos, chunk);
        m_uiPos += static_cast<uint32_t>(chunk);
        done += chunk;
    }
    return done;
}

bool CBinaryFileReader::ReadWordsBE(uint16_t* words, size_t count)
{
    // Converts up to 64 words per pass. If a later pass fails, words from earlier passes are
    // already stored.
    uint8_t bytes[2 * 64];
    size_t done = 0;
    while (done < count) {
        const size_t chunk = std::min<size_t>(count - done, 64);
        if (Read(bytes, 2 * chunk) != 2 * chunk)
            return false;
        for (size_t i = 0; i < chunk; ++i)
            words[done + i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        done += chunk;
    }
    return true;
}

}  // namespace Travine
