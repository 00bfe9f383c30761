#pragma once
// Library-wide pieces of the segmentation library: log, cut settings, program-folder paths,
// the outline vertex rule, timing and point-list helpers, and the result codes.
// Lengths are integers in the caller's unit (the main program passes picometres).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "PathTypes.h"

// Result codes of the library; 0 is success. Each code is documented where it arises.
using ZRGeomSegErr = int32_t;
enum : int32_t {
    ZRErrOk = 0,
    ZRErrConverter = 1,
    ZRErrInvalidArgument = 3,
    ZRErrDatabase = 5,
    ZRErrEnableExtension = 6,
    ZRErrLoadSpatialite = 7,
    ZRErrSpatialMetaData = 8,
    ZRErrCreateTable = 9,
    ZRErrGeometryColumn = 10,
    ZRErrSpatialIndex = 11,
    ZRErrPrepare = 12,
    ZRErrNoRow = 13,
    ZRErrNullValue = 14,
    ZRErrInsert = 15,
};

extern const double PI;

// One process-wide logger writing "time [LEVEL] text" to an optional file and to standard
// output. Levels: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR, others UNKNOWN.
class GeomSegLogger {
public:
    static GeomSegLogger& Instance();

    // Sets the threshold; opens the file in append mode when none is open and path is not
    // empty. A file that does not open leaves standard output only. Always returns 0.
    int Open(const std::string& path, int32_t threshold);
    // Writes one finished line when level >= threshold. Callers put "[file:line] " in front.
    void Write(int32_t level, const std::string& text);

    int32_t Threshold() const { return m_threshold.load(std::memory_order_relaxed); }
    static const char* LevelWord(int32_t level);

private:
    GeomSegLogger() = default;
    // The file, opened for appending: each line goes to it, and to standard output, in one write
    // of its own, so that lines of threads writing at once neither mix nor wait for each other
    // (a lock around both writes held every job of a cut up in turn, a few thousand times in a
    // cut of 400 main fields). Open once, never closed.
    std::atomic<int> m_fd{-1};
    std::atomic<int32_t> m_threshold{1};
    std::mutex m_mutex;  // orders Open calls
};

// Builds "[file:line] " + text and writes it at the level.
void GeomSegLog(int32_t level, const char* file, int line, const std::string& text);
// A line below the threshold costs the test alone: its text is not even built.
#define ZRLOG(level, text)                                                                    \
    do {                                                                                      \
        const int32_t zrLogLevel = (level);                                                   \
        if (zrLogLevel >= GeomSegLogger::Instance().Threshold())                              \
            GeomSegLog(zrLogLevel, ZR_SOURCE_NAME(__FILE__), __LINE__, (text));               \
    } while (0)
// The base name of a source file, for log prefixes.
constexpr const char* ZR_SOURCE_NAME(const char* path) {
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    return last;
}

// Library-wide cut settings, in the caller's length unit. Set them before converting; they are
// read without a lock during a conversion. The cut step sets how closely curve outlines follow
// their arcs; the trapezoid cut puts a line at every vertex height whatever the largest cut gap
// (kept for the callers that set it).
class ZRGeomSegSettings {
public:
    static uint64_t GetCutStep();
    static void SetCutStep(uint64_t value);
    static uint64_t GetMaxCutGap();
    static void SetMaxCutGap(uint64_t value);
    // Worker threads of the conversion steps that cut pieces independently (0: one per core).
    // The results do not depend on it: the pieces are written in the same order either way.
    // On a thread that runs a conversion with a worker count of its own
    // (ZRGeomSegConverter::SetWorkerThreads), that count.
    static uint32_t GetWorkerThreads();
    static void SetWorkerThreads(uint32_t value);
    // The worker count of the conversions on the calling thread while the object lives (0: the
    // process's setting); the one set before is restored at its end.
    class ThreadWorkers {
    public:
        explicit ThreadWorkers(uint32_t value);
        ~ThreadWorkers();
        ThreadWorkers(const ThreadWorkers&) = delete;
        ThreadWorkers& operator=(const ThreadWorkers&) = delete;

    private:
        uint32_t m_before;
    };
    // The processors this process may run on (its affinity), at least 1.
    static uint32_t AvailableProcessors();
};

// Folder of the running program (no trailing separator), from /proc/self/exe unless a test
// override is set. Empty when it cannot be found.
std::string ProgramDirectory();
// Test-only: makes ProgramDirectory() return dir (an empty text restores the real folder).
void SetProgramDirectoryForTesting(const std::string& dir);
// Creates program folder + "/" + dir (result ignored); "Failed to get program directory" on
// standard error when the program folder is unknown.
void EnsureProgramSubdirectory(const std::string& dir);
// program folder + "/" + dir + "/" + file, after EnsureProgramSubdirectory(dir).
std::string MakeProgramPath(const std::string& dir, const std::string& file);

// Vertex count of a curve outline of this radius at the current cut step: even, at least 4.
int32_t OutlinePointCount(double radius);

// Whole milliseconds since start (steady clock).
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

ZRPath64 PathFromPoints(const ZRPath64& points);
ZRPaths64 PathsFromPaths(const ZRPath64& points);
ZRPath64 PathFromBuffer(const ZRPath64& points);
// Appends the first point when the list has at least 3 points and is not closed.
void ClosePath(ZRPath64& list);
