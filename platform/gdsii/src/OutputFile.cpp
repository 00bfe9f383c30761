/*
 * Writes a file that appears under its final name only when it is complete. Open creates a
 * temporary file beside the target, Write collects small pieces in a 64 KiB buffer, and Commit
 * flushes, closes and renames. A failed write sets m_bFailed, after which Write does nothing and
 * Commit deletes the temporary file, as Discard and the destructor also do.
 */
#include "gdsii/OutputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace Travine {

namespace {
constexpr size_t kBufferSize = 1 << 16;
}

COutputFile::~COutputFile()
{
    Discard();
}

bool COutputFile::Open(const std::string& finalPath)
{
    Discard();
    if (finalPath.empty())
        return false;
    std::filesystem::path target(finalPath);
    std::filesystem::path folder = target.parent_path();
    // The same folder keeps the rename within one file system. For "out/a.gds" the pattern is
    // "out/.a.gds.XXXXXX", and mkstemp fills in the last six characters.
    std::string pattern = (folder.empty() ? std::string(".") : folder.string()) + "/." +
                          target.filename().string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    ::fchmod(fd, 0644);
    m_pFile = ::fdopen(fd, "w+b");
    if (!m_pFile) {
        ::close(fd);
        ::unlink(name.data());
        return false;
    }
    std::setvbuf(m_pFile, nullptr, _IOFBF, 1 << 16);
    m_buffer.resize(kBufferSize);
    m_uiBuffered = 0;
    m_strTempPath = name.data();
    m_strFinalPath = finalPath;
    m_bFailed = false;
    return true;
}

void COutputFile::FlushBuffer()
{
    if (!m_pFile || m_uiBuffered == 0)
        return;
    if (!m_bFailed && std::fwrite(m_buffer.data(), 1, m_uiBuffered, m_pFile) != m_uiBuffered)
        m_bFailed = true;
    m_uiBuffered = 0;
}

void COutputFile::Write(const void* data, size_t size)
{
    if (!m_pFile || m_bFailed || size == 0)
        return;
    // Also keeps the order right for the large write below, which bypasses the buffer.
    if (m_uiBuffered + size > kBufferSize)
        FlushBuffer();
    if (size >= kBufferSize) {
        if (std::fwrite(data, 1, size, m_pFile) != size)
            m_bFailed = true;
        return;
    }
    std::memcpy(m_buffer.data() + m_uiBuffered, data, size);
    m_uiBuffered += size;
}

bool COutputFile::Seek(uint64_t offset)
{
    if (!m_pFile)
        return false;
    // Buffered bytes belong at the old position and must be written before it moves.
    FlushBuffer();
    if (::fseeko(m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) {
        m_bFailed = true;
        return false;
    }
    return true;
}

uint64_t COutputFile::Tell()
{
    if (!m_pFile)
        return 0;
    off_t pos = ::ftello(m_pFile);
    // Adds the bytes not yet handed to stdio: 65536 written and 100 buffered give 65636.
    return (pos < 0 ? 0 : static_cast<uint64_t>(pos)) + m_uiBuffered;
}

bool COutputFile::Commit()
{
    if (!m_pFile)
        return false;
    FlushBuffer();
    bool ok = !m_bFailed && std::fflush(m_pFile) == 0;
    // Closes even after a failure to release the stream, and a close error also prevents the
    // rename.
    if (std::fclose(m_pFile) != 0)
        ok = false;
    m_pFile = nullptr;
    if (ok && std::rename(m_strTempPath.c_str(), m_strFinalPath.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
    return ok;
}

void COutputFile::Discard()
{
    m_uiBuffered = 0;
    if (!m_pFile)
        return;
    std::fclose(m_pFile);
    m_pFile = nullptr;
    ::unlink(m_strTempPath.c_str());
    m_strTempPath.clear();
}

}  // namespace Travine
