/*
 * Holds the process-wide state of the library, namely the log, the cut settings and the program
 * folder, along with small outline and path helpers. The log is opened during static
 * initialization, through MakeProgramPath and ProgramDirectory, so lines can be written before
 * main starts. Settings are atomics that any thread may read without a lock, while a thread-local
 * worker count can take precedence over the shared one.
 */
#include "GeomSegCommon.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

const double PI = 3.14159265358979323846;  // == 4 * atan(1) in double precision

GeomSegLogger& GeomSegLogger::Instance() {
    static GeomSegLogger logger;
    return logger;
}

const char* GeomSegLogger::LevelWord(int32_t level) {
    switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    default: return "UNKNOWN";
    }
}

// The threshold changes on every call, but once a file is open a further path is ignored. A failed
// open leaves the descriptor negative, so a later call can try again.
int GeomSegLogger::Open(const std::string& path, int32_t threshold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threshold = threshold;
    if (path.empty()) return 0;
    if (m_fd.load() < 0) m_fd.store(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    return 0;
}

void GeomSegLogger::Write(int32_t level, const std::string& text) {
    if (level < m_threshold) return;
    // The time stamp is made again only when the second changes.
    thread_local std::time_t stampedAt = -1;
    // Each thread keeps its own stamp, so it can be reused without a lock.
    thread_local char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    if (now != stampedAt) {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        stampedAt = now;
    }
    const std::string line = std::string(stamp) + " [" + LevelWord(level) + "] " + text + '\n';
    // Appended whole: a write to a file opened for appending goes to its end in one piece.
    if (const int fd = m_fd.load(); fd >= 0)
        for (size_t at = 0; at < line.size();) {
            // A write may take only part of the line; the loop then goes on from the first byte
            // not yet written.
            const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full disk loses the line, as the stream did
            at += static_cast<size_t>(n);
        }
    // One write into standard output, whose own lock keeps the line whole.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

// Tests the threshold again for callers that do not come through ZRLOG, before the prefix is
// built.
void GeomSegLog(int32_t level, const char* file, int line, const std::string& text) {
    GeomSegLogger& logger = GeomSegLogger::Instance();
    if (level < logger.Threshold()) return;
    logger.Write(level, "[" + std::string(file) + ":" + std::to_string(line) + "] " + text);
}

namespace {
// Each value stands alone and orders no other data, so relaxed access is enough.
std::atomic<uint64_t> g_cutStep{1000};
std::atomic<uint64_t> g_maxCutGap{0};
std::atomic<uint32_t> g_workerThreads{0};

// These two must stay above the opener below: its constructor already reads them through
// ProgramDirectory, and objects in one source file are initialized from top to bottom.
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
// New threads start with 0 here, so a count set on the converting thread does not carry over to
// the workers it starts.
thread_local uint32_t t_workerThreads = 0;
}  // namespace

uint32_t ZRGeomSegSettings::GetWorkerThreads() {
    if (t_workerThreads != 0) return t_workerThreads;
    uint32_t n = g_workerThreads.load(std::memory_order_relaxed);
    // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1.
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}
// Scopes may be nested on a thread: each remembers the count it found, so they must end in reverse
// order, on the thread that made them.
ZRGeomSegSettings::ThreadWorkers::ThreadWorkers(uint32_t value) : m_before(t_workerThreads) { t_workerThreads = value; }
ZRGeomSegSettings::ThreadWorkers::~ThreadWorkers() { t_workerThreads = m_before; }
uint32_t ZRGeomSegSettings::AvailableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 4 of 64 processors gets 4. The fallback covers a failed query.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<uint32_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
void ZRGeomSegSettings::SetWorkerThreads(uint32_t value) { g_workerThreads.store(value, std::memory_order_relaxed); }
uint64_t ZRGeomSegSettings::GetMaxCutGap() { return g_maxCutGap.load(std::memory_order_relaxed); }
void ZRGeomSegSettings::SetMaxCutGap(uint64_t value) { g_maxCutGap.store(value, std::memory_order_relaxed); }

// Trailing slashes are cut because callers add their own separator: "/tmp/x//" becomes "/tmp/x",
// while a lone "/" stays.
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
    // readlink adds no terminating zero, so the text is built from the returned length.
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
    // An existing folder is no error. Other failures are swallowed through ec instead of thrown,
    // and show only when a file in the folder is opened.
    std::filesystem::create_directory(base + "/" + dir, ec);
}

std::string MakeProgramPath(const std::string& dir, const std::string& file) {
    EnsureProgramSubdirectory(dir);
    return ProgramDirectory() + "/" + dir + "/" + file;
}

int32_t OutlinePointCount(double radius) {
    double s = static_cast<double>(ZRGeomSegSettings::GetCutStep());
    // c is half the angle of a chord that strays from its arc by the cut step s, so a full circle
    // needs PI / c chords. Radius 100000 with step 1000 gives acos(0.99) = 0.1415 and 22.2 chords;
    // adding 1 and truncating makes 23, and evening up 24. A step not below the radius uses PI /
    // 4, which ends at 6.
    double c = s < radius ? std::acos((radius - s) / radius) : PI * 0.25;
    // A zero step, or one too small to change the ratio, makes c zero; this also catches a NaN
    // before the division.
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

// Closes a copy, so the caller's list stays as it was.
ZRPath64 PathFromBuffer(const ZRPath64& points) {
    ZRPath64 copy = points;
    ClosePath(copy);
    return copy;
}

// Calling it twice adds nothing more, since the last point then equals the first.
void ClosePath(ZRPath64& list) {
    if (list.size() >= 3 && list.back() != list.front()) list.push_back(list.front());
}
