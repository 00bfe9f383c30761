#include "GeomSegCommon.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

const double PI = 3.14159265358979323846;  // == 4 * atan(1) in double precision

GeomSegLogger& GeomSegLogger::Instance() {
    static GeomSegLogger logger;
    static const bool forkHandlers = pthread_atfork(&BeforeFork, &AfterFork, &AfterFork) == 0;
    (void)forkHandlers;
    return logger;
}

void GeomSegLogger::BeforeFork() {
    GeomSegLogger& logger = Instance();
    std::unique_lock<std::mutex> lock(logger.m_mutex);
    logger.m_written.wait(lock, [&] { return !logger.m_writing; });
    lock.release();
}

void GeomSegLogger::AfterFork() { Instance().m_mutex.unlock(); }

const char* GeomSegLogger::LevelWord(int32_t level) {
    switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    default: return "UNKNOWN";
    }
}

int GeomSegLogger::Open(const std::string& path, int32_t threshold) {
    std::lock_guard<std::mutex> lock(m_openMutex);
    m_threshold = threshold;
    if (path.empty() || m_fd.load(std::memory_order_relaxed) >= 0) return 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) m_fd.store(fd, std::memory_order_release);
    return 0;
}

namespace {
// The time of the last line this thread wrote, formatted once per second.
struct LineStamp {
    std::time_t second = -1;
    char text[32] = {};
    size_t length = 0;
};
thread_local LineStamp t_stamp;

const LineStamp& StampNow() {
    const std::time_t now = std::time(nullptr);
    if (now != t_stamp.second) {
        std::tm local{};
        localtime_r(&now, &local);
        t_stamp.length = std::strftime(t_stamp.text, sizeof t_stamp.text, "%Y-%m-%d %H:%M:%S", &local);
        t_stamp.second = now;
    }
    return t_stamp;
}

// Lines left to the thread writing beyond this make their callers wait for it.
constexpr size_t kMaxPendingBytes = 1 << 20;

// One append of the whole line; a short write (a full disk) goes on with the rest.
void AppendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
}  // namespace

void GeomSegLogger::Emit(int32_t level, const char* file, int line, const std::string& text) {
    const LineStamp& stamp = StampNow();
    std::string out;
    out.reserve(stamp.length + 16 + (file ? std::strlen(file) + 16 : 0) + text.size());
    out.append(stamp.text, stamp.length);
    out += " [";
    out += LevelWord(level);
    out += "] ";
    if (file) {
        out += '[';
        out += file;
        out += ':';
        out += std::to_string(line);
        out += "] ";
    }
    out += text;
    out += '\n';
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pending += out;
    const uint64_t mine = ++m_appended;
    if (m_writing) {
        // Another thread is writing; it writes this line too before its call returns. A warning
        // or an error waits until it is out, with every line before it, and so does any line
        // while the lines waiting are many (standard output may be a pipe nobody reads): the
        // writing thread ends its system calls, and what waits stays bounded.
        if (level >= 2 || m_pending.size() > kMaxPendingBytes) m_written.wait(lock, [&] { return m_done >= mine; });
        return;
    }
    m_writing = true;
    while (!m_pending.empty()) {
        std::string batch;
        batch.swap(m_pending);
        const uint64_t upTo = m_appended;
        lock.unlock();
        const int fd = m_fd.load(std::memory_order_acquire);
        if (fd >= 0) AppendAll(fd, batch.data(), batch.size());
        std::fwrite(batch.data(), 1, batch.size(), stdout);
        std::fflush(stdout);
        lock.lock();
        m_done = upTo;
        m_written.notify_all();
    }
    m_writing = false;
    m_written.notify_all();
}

void GeomSegLogger::Write(int32_t level, const std::string& text) {
    if (level < Threshold()) return;
    Emit(level, nullptr, 0, text);
}

void GeomSegLogger::Write(int32_t level, const char* file, int line, const std::string& text) {
    if (level < Threshold()) return;
    Emit(level, file, line, text);
}

void GeomSegLog(int32_t level, const char* file, int line, const std::string& text) {
    GeomSegLogger::Instance().Write(level, file, line, text);
}

namespace {
std::atomic<uint64_t> g_cutStep{1000};
std::atomic<uint64_t> g_maxCutGap{0};
std::atomic<uint32_t> g_workerThreads{0};

std::mutex g_programDirMutex;
std::string g_programDirOverride;

// The library log opens beside the program before main() runs; every level is written.
struct StartupLogOpener {
    StartupLogOpener() { GeomSegLogger::Instance().Open(MakeProgramPath("log", "ZRGeomSeg.log"), 0); }
} g_startupLogOpener;
}  // namespace

uint64_t ZRGeomSegSettings::GetCutStep() { return g_cutStep.load(std::memory_order_relaxed); }
void ZRGeomSegSettings::SetCutStep(uint64_t value) { g_cutStep.store(value, std::memory_order_relaxed); }
namespace {
thread_local uint32_t t_workerThreads = 0;
}  // namespace

uint32_t ZRGeomSegSettings::GetWorkerThreads() {
    if (t_workerThreads != 0) return t_workerThreads;
    uint32_t n = g_workerThreads.load(std::memory_order_relaxed);
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}
ZRGeomSegSettings::ThreadWorkers::ThreadWorkers(uint32_t value) : m_before(t_workerThreads) { t_workerThreads = value; }
ZRGeomSegSettings::ThreadWorkers::~ThreadWorkers() { t_workerThreads = m_before; }
uint32_t ZRGeomSegSettings::AvailableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<uint32_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
void ZRGeomSegSettings::SetWorkerThreads(uint32_t value) { g_workerThreads.store(value, std::memory_order_relaxed); }
uint64_t ZRGeomSegSettings::GetMaxCutGap() { return g_maxCutGap.load(std::memory_order_relaxed); }
void ZRGeomSegSettings::SetMaxCutGap(uint64_t value) { g_maxCutGap.store(value, std::memory_order_relaxed); }

void SetProgramDirectoryForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_programDirMutex);
    g_programDirOverride = dir;
    while (g_programDirOverride.size() > 1 && g_programDirOverride.back() == '/') g_programDirOverride.pop_back();
}

std::string ProgramDirectory() {
    {
        std::lock_guard<std::mutex> lock(g_programDirMutex);
        if (!g_programDirOverride.empty()) return g_programDirOverride;
    }
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string full(buffer, static_cast<size_t>(n));
    size_t cut = full.find_last_of("\\/");
    return cut == std::string::npos ? full : full.substr(0, cut);
}

void EnsureProgramSubdirectory(const std::string& dir) {
    std::string base = ProgramDirectory();
    if (base.empty()) {
        std::cerr << "Failed to get program directory" << std::endl;
        return;
    }
    std::error_code ec;
    std::filesystem::create_directory(base + "/" + dir, ec);
}

std::string MakeProgramPath(const std::string& dir, const std::string& file) {
    EnsureProgramSubdirectory(dir);
    return ProgramDirectory() + "/" + dir + "/" + file;
}

int32_t OutlinePointCount(double radius) {
    double s = static_cast<double>(ZRGeomSegSettings::GetCutStep());
    double c = s < radius ? std::acos((radius - s) / radius) : PI * 0.25;
    if (!(c > 0.0)) return 4;
    int32_t n = static_cast<int32_t>(PI / c + 1.0);
    if (n % 2 == 1) n += 1;
    return n < 4 ? 4 : n;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return ns / 1000000;
}

ZRPath64 PathFromPoints(const ZRPath64& points) { return points; }

ZRPaths64 PathsFromPaths(const ZRPath64& points) { return ZRPaths64{PathFromPoints(points)}; }

ZRPath64 PathFromBuffer(const ZRPath64& points) {
    ZRPath64 copy = points;
    ClosePath(copy);
    return copy;
}

void ClosePath(ZRPath64& list) {
    if (list.size() >= 3 && list.back() != list.front()) list.push_back(list.front());
}
