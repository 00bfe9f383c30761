#include "foundation/MappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace Travine {

namespace {

// The mappings the SIGBUS handler stands in for. The handler reads the table without a lock:
// an entry is filled (end, then begin) before its mapping is read and emptied (begin first)
// before it is unmapped. Mappings beyond the table's size keep the system's SIGBUS.
struct Guard {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut{false};
};
constexpr int kGuards = 64;
Guard g_guards[kGuards];
std::mutex g_guardsMutex;  // taken by Open and Close only, never by the handler
uintptr_t g_pageSize = 4096;
struct sigaction g_previous {};

void OnBusError(int signal, siginfo_t* info, void* context)
{
    // A fault of the kernel's (not a signal sent by a program) inside a guarded mapping: the file
    // was cut short under it. A private page of zeros takes the missing page's place and the
    // read that faulted is made again.
    if (info && info->si_code > 0) {
        const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Guard& guard : g_guards) {
            const uintptr_t begin = guard.begin.load(std::memory_order_acquire);
            if (begin == 0 || at < begin || at >= guard.end.load(std::memory_order_acquire))
                continue;
            const uintptr_t page = at & ~(g_pageSize - 1);
            // The system call itself: the allocator's mmap wrapper is not for a signal handler.
            const long mapped = ::syscall(SYS_mmap, page, g_pageSize, PROT_READ,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (mapped == static_cast<long>(page)) {
                guard.cut.store(true, std::memory_order_relaxed);
                return;
            }
            break;
        }
    }
    // Anything else is handled as it was before this handler.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    // The default action: a fault repeats when the handler returns and then ends the process; a
    // signal a program sent is raised again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    if (!info || info->si_code <= 0)
        ::raise(signal);
}

void InstallHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0)
            g_pageSize = static_cast<uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = &OnBusError;
        action.sa_flags = SA_SIGINFO;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

int AddGuard(const uint8_t* data, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_guardsMutex);
    for (int i = 0; i < kGuards; ++i) {
        Guard& guard = g_guards[i];
        if (guard.begin.load(std::memory_order_relaxed) != 0)
            continue;
        guard.cut.store(false, std::memory_order_relaxed);
        guard.end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
        guard.begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        return i;
    }
    return -1;
}

void RemoveGuard(int index)
{
    std::lock_guard<std::mutex> lock(g_guardsMutex);
    g_guards[index].begin.store(0, std::memory_order_release);
    g_guards[index].end.store(0, std::memory_order_release);
}

}  // namespace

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
            InstallHandler();
            m_iGuard = AddGuard(m_pData, m_ullSize);
            // Kept open to see the file's size later: a cut inside the last page read reads
            // zeros without a bus error.
            m_iFd = fd;
            return result;
        }
    }
    ::close(fd);
    return result;
}

void CMappedFile::Close()
{
    if (m_iGuard >= 0)
        RemoveGuard(m_iGuard);
    m_iGuard = -1;
    if (m_pData)
        ::munmap(const_cast<uint8_t*>(m_pData), static_cast<size_t>(m_ullSize));
    m_pData = nullptr;
    m_ullSize = 0;
    m_iErrno = 0;
    if (m_iFd >= 0)
        ::close(m_iFd);
    m_iFd = -1;
}

bool CMappedFile::WasCut() const
{
    if (m_iGuard >= 0 && g_guards[m_iGuard].cut.load(std::memory_order_relaxed))
        return true;
    struct stat info {};
    return m_iFd >= 0 && ::fstat(m_iFd, &info) == 0 && static_cast<uint64_t>(info.st_size) < m_ullSize;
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
