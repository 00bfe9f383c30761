#include "foundation/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Travine {

CMappedFile::Result CMappedFile::Open(const std::string& path)
{
    Close();
    // Without a writer, opening a named pipe would wait for one for ever; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        m_iErrno = errno;
        return Result::OpenFailed;
    }
    struct stat info {};
    Result result = Result::Mapped;
    if (::fstat(fd, &info) != 0) {
        m_iErrno = errno;
        result = Result::ReadFailed;
    } else if (S_ISDIR(info.st_mode)) {
        m_iErrno = EISDIR;
        result = Result::ReadFailed;
    } else if (!S_ISREG(info.st_mode)) {
        m_iErrno = ENODEV;
        result = Result::ReadFailed;
    } else if (info.st_size > 0) {
        void* data = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            m_iErrno = errno;
            result = Result::ReadFailed;
        } else {
            ::madvise(data, static_cast<size_t>(info.st_size), MADV_SEQUENTIAL);
            m_pData = static_cast<const uint8_t*>(data);
            m_ullSize = static_cast<uint64_t>(info.st_size);
        }
    }
    ::close(fd);
    return result;
}

void CMappedFile::Close()
{
    if (m_pData)
        ::munmap(const_cast<uint8_t*>(m_pData), static_cast<size_t>(m_ullSize));
    m_pData = nullptr;
    m_ullSize = 0;
    m_iErrno = 0;
}

void CMappedFile::Release(const uint8_t* data, uint64_t size) const
{
    if (!m_pData || data < m_pData || size == 0)
        return;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t begin = (static_cast<uint64_t>(data - m_pData) + page - 1) / page * page;
    const uint64_t end = (static_cast<uint64_t>(data - m_pData) + size) / page * page;
    if (end > begin && end <= m_ullSize)
        ::madvise(const_cast<uint8_t*>(m_pData) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace Travine
