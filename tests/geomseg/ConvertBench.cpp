// Converts generated layers and prints the allocator in use ("allocator tcmalloc"), then one
// comparable line per case:
//   convert layer=L shapes=N seconds=S shapes_per_s=R peak_bytes=P pieces=K
//     steps layer=L shapes=N step0=.. step1=.. (seconds per conversion step)
//     klayout layer=dense shapes=N seconds=S pieces=K ratio converter/klayout=X (when installed)
//   ratio layer=L time(100000)/time(10000)=X
//   grid 100x100 pairs=N seconds=S peak_bytes=P
// Arguments: the largest layer size (default 100000), then the layers to run, any of "sparse",
// "dense" and "grid" joined by commas (default "sparse,dense"), then the smallest layer size
// (default 1000).
// Each step's time is followed by the peak resident size so far, in MB ("step13=0.91/412M").
// Environment: GEOMSEG_BENCH_STEP_LOG=<file> appends each step's time as the step ends;
// GEOMSEG_BENCH_MEMORY=<file> appends, as each step ends, the step's own peak resident size,
// SQLite's memory and its peak within the step, the allocator's free memory and the size of
// every table and index of the layer database (the table scan is left out of the step times);
// GEOMSEG_BENCH_DIGEST=<folder> writes per sub field the piece count, area and union of the
// result, for comparing two builds; GEOMSEG_BENCH_WORKERS=<n> sets the worker count (default
// one per core), for runs on a busy machine; GEOMSEG_BENCH_KLAYOUT=0 leaves KLayout out;
// GEOMSEG_BENCH_REPEAT=<n> converts each dense layer n times more, runs KLayout as often, taking
// turns, and prints the medians and the best times of both with their ratios:
//     repeat layer=dense shapes=N runs=R converter median=S best=S klayout median=S best=S
//            ratio median=X best=X
// (times on a shared machine wander by a tenth of a second at 10^4; one run says little).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sqlite3.h>
#include <unistd.h>

#include "Converter/ZRGeomSegConverter.h"
#include "db/ProcessHeap.h"
#include "gdsii/GdsRecordWriter.h"
#include "utils/BaselineProfiler.h"

namespace {

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Mixed shapes at a constant density of one shape per 1e5 x 1e5 (picometres) on one main field.
void Generate(ZRGeomSegShapes& set, int n, int64_t field) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pos(0, field - 120000), size(20000, 100000);
    for (int i = 0; i < n; ++i) {
        int64_t x = pos(rng), y = pos(rng), s = size(rng);
        switch (i % 8) {
        case 0: case 1: case 2: set.AddPolygon(Rect(x, y, x + s, y + s / 2), 1.0, ""); break;
        case 3: set.AddCircle({x + s, y + s}, static_cast<double>(s / 2), 1.0, ""); break;
        case 4: set.AddPolygon({{x, y}, {x + s, y + s / 3}, {x + s / 2, y + s}, {x, y}}, 1.0, ""); break;
        case 5: set.AddRing({x + s, y + s}, static_cast<double>(s / 4), static_cast<double>(s / 2), 1.0, ""); break;
        case 6: set.AddSector({x + s, y + s}, static_cast<double>(s), 0.2, 2.0, 1.0, ""); break;
        case 7: set.AddPolygonLine({{x, y}, {x + s, y + s / 2}, {x + s, y + s}}, 1.0, ""); break;
        }
    }
}

// The dense layer: one 1 mm main field (units of 1 pm) with 100 um sub fields, a quarter each of
// boxes of 0.2 to 8 um sides, triangles of 6 x 5 um, 64-point circles of radius 0.3 to 4 um and
// two-point paths 9 x 3 um long and 400 nm wide, all given as polygons.
constexpr int64_t kDenseField = 1000000000;
constexpr int64_t kDenseSubField = 100000000;

std::vector<ZRPath64> DenseShapes(int n) {
    std::mt19937_64 rng(20260117);
    std::uniform_int_distribution<int64_t> pos(0, kDenseField - 10000000), side(200000, 8000000);
    std::uniform_real_distribution<double> radius(300000.0, 4000000.0);
    std::vector<ZRPath64> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int64_t x = pos(rng), y = pos(rng);
        switch (i % 4) {
        case 0: out.push_back(Rect(x, y, x + side(rng), y + side(rng))); break;
        case 1: out.push_back({{x, y}, {x + 6000000, y}, {x + 3000000, y + 5000000}, {x, y}}); break;
        case 2: {
            const double r = radius(rng);
            ZRPath64 c;
            for (int k = 0; k < 64; ++k) {
                const double a = 2 * PI * k / 64;
                c.emplace_back(x + 4000000 + static_cast<int64_t>(std::cos(a) * r),
                               y + 4000000 + static_cast<int64_t>(std::sin(a) * r));
            }
            c.push_back(c.front());
            out.push_back(std::move(c));
            break;
        }
        case 3: {
            // From (x, y) to (x + 9 um, y + 3 um), 400 nm wide.
            const double len = std::hypot(9.0, 3.0);
            const int64_t nx = static_cast<int64_t>(-3.0 / len * 200000), ny = static_cast<int64_t>(9.0 / len * 200000);
            out.push_back({{x + nx, y + ny}, {x - nx, y - ny}, {x + 9000000 - nx, y + 3000000 - ny},
                           {x + 9000000 + nx, y + 3000000 + ny}, {x + nx, y + ny}});
            break;
        }
        }
    }
    return out;
}

// Resident sizes from /proc/self/status, in bytes: "VmRSS:" now, "VmHWM:" the peak.
uint64_t StatusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
    return 0;
}

// The peak resident size of the whole run. The memory report restarts the kernel's peak at every
// step, so the largest step peak seen is kept here.
uint64_t g_peakBytes = 0;
uint64_t PeakBytes() {
    g_peakBytes = std::max(g_peakBytes, StatusBytes("VmHWM:"));
    return g_peakBytes;
}

// GEOMSEG_BENCH_MEMORY: where the memory of one step went, on one line per step plus one line
// per table or index of the layer database.
void ReportMemory(FILE* f, int step, double seconds, ZRDBLib* lib) {
    const uint64_t stepPeak = StatusBytes("VmHWM:");
    PeakBytes();
    sqlite3_int64 used = 0, usedPeak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &usedPeak, 1);
    const double mb = 1024.0 * 1024.0;
    std::fprintf(f,
                 "step%d seconds=%.2f step_peak_mb=%.0f rss_mb=%.0f sqlite_mb=%.0f sqlite_step_peak_mb=%.0f "
                 "allocator_free_mb=%.0f\n",
                 step, seconds, stepPeak / mb, StatusBytes("VmRSS:") / mb, used / mb, usedPeak / mb,
                 ProcessHeap::FreeBytes() / mb);
    if (lib) {
        ZRRowList rows;
        lib->QueryRows("SELECT name, total(pgsize) AS bytes, total(ncell) FROM dbstat GROUP BY name HAVING bytes >= 1048576 "
                       "ORDER BY bytes DESC;", 3,
                       rows);
        for (const ZRRow& r : rows)
            std::fprintf(f, "  table %s mb=%.1f cells=%.0f\n", r[0].c_str(), std::atof(r[1].c_str()) / mb, std::atof(r[2].c_str()));
        std::string freePages;
        lib->QueryScalar("PRAGMA freelist_count;", freePages);
        std::fprintf(f, "  free_pages=%s\n", freePages.c_str());
    }
    std::fflush(f);
    // The next step's peak starts from what is resident now.
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

// Prints the time spent in each step to standard error.
struct StepTimer : ProgressCallback {
    int step = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string lines;
    ZRDBLib* lib = nullptr;  // the layer database, for the memory report
    void OnProgress(int32_t s, double) override {
        if (s == step) return;
        const double seconds = Seconds(start);
        char buf[80];
        std::snprintf(buf, sizeof buf, " step%d=%.2f/%.0fM", step, seconds, PeakBytes() / (1024.0 * 1024.0));
        lines += buf;
        // GEOMSEG_BENCH_STEP_LOG=<file>: each step's time as soon as it ends (for long runs).
        if (const char* log = std::getenv("GEOMSEG_BENCH_STEP_LOG"))
            if (FILE* f = std::fopen(log, "a")) {
                std::fprintf(f, "%s\n", buf + 1);
                std::fclose(f);
            }
        if (const char* log = std::getenv("GEOMSEG_BENCH_MEMORY"))
            if (FILE* f = std::fopen(log, "a")) {
                ReportMemory(f, step, seconds, lib);
                std::fclose(f);
            }
        step = s;
        start = std::chrono::steady_clock::now();
    }
};

struct Silence {
    // The library log writes every line to standard output as well, and SpatiaLite's repair
    // warnings go to standard error: keep the report readable.
    int saved = dup(1);
    int savedErr = dup(2);
    Silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
    }
    ~Silence() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved, 1);
        dup2(savedErr, 2);
        close(saved);
        close(savedErr);
    }
};

// The dense layer as GDSII (layer 1/0, one structure) with the project's writer.
bool WriteDenseGds(int n, const std::string& path) {
    Travine::GdsStructure top;
    top.Name = "TOP";
    for (const ZRPath64& p : DenseShapes(n)) {
        Travine::GdsBoundary b;
        b.Layer = 1;
        for (const auto& q : p) {
            b.X.push_back(static_cast<int32_t>(q.x));
            b.Y.push_back(static_cast<int32_t>(q.y));
        }
        top.Boundaries.push_back(std::move(b));
    }
    Travine::GdsRecordWriter writer;
    if (!writer.Open(path)) return false;
    writer.AppendBody({top}, true, true);
    return writer.AppendEnd();
}

// KLayout's time for the same work on the dense layer of n shapes, or a negative value when
// KLayout is not installed or fails.
double KLayoutSeconds(int n, const std::string& dir, int64_t& pieces) {
    if (const char* run = std::getenv("GEOMSEG_BENCH_KLAYOUT"); run && std::string(run) == "0") return -1;
    if (std::system("command -v klayout >/dev/null 2>&1") != 0) return -1;
    const std::string gds = dir + "/dense" + std::to_string(n) + ".gds";
    {
        Silence quiet;
        if (!WriteDenseGds(n, gds)) return -1;
    }
    const std::string command = "klayout -b -r '" + std::string(GEOMSEG_KLAYOUT_SCRIPT) + "' -rd gds='" + gds +
                                "' -rd field=" + std::to_string(kDenseField) + " -rd sub=" + std::to_string(kDenseSubField) +
                                " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[256];
    double seconds = -1;
    long long count = 0;
    while (std::fgets(line, sizeof line, pipe))
        if (std::sscanf(line, "klayout seconds=%lf pieces=%lld", &seconds, &count) == 2) pieces = count;
    pclose(pipe);
    return seconds;
}

double ConvertLayer(int n, bool dense, int64_t& pieces, std::string& steps) {
    const std::string name = std::string(dense ? "Dense" : "Bench") + std::to_string(n);
    const int64_t field =
        dense ? kDenseField : static_cast<int64_t>(std::sqrt(static_cast<double>(n)) * 100000.0) + 200000;
    ZRGeomSegShapes set(name, "Layer");
    set.ResetTables();
    if (dense) {
        for (const ZRPath64& p : DenseShapes(n)) set.AddPolygon(p, 1.0, "");
    } else {
        Generate(set, n, field);
    }
    set.SaveMemoryDb();
    ZRGeomSegConvertOptions o;
    o.mainFieldSizeX = o.mainFieldSizeY = field;
    o.subFieldSizeX = o.subFieldSizeY = dense ? kDenseSubField : 1000000;
    ZRGeomSegConverter conv(o);
    StepTimer timer;
    timer.lib = set.GetDBLib();
    conv.SetObserver(&timer);
    auto t = std::chrono::steady_clock::now();
    std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(&set, "Cut_" + name));
    double s = Seconds(t);
    timer.OnProgress(-1, 0);
    steps = timer.lines;
    if (result->lastError != 0) std::cerr << "conversion of " << n << " failed: " << result->lastError << "\n";
    std::string count;
    result->GetDBLib()->QueryScalar("SELECT count(*) FROM Cut_" + name + ";", count);
    pieces = std::atoll(count.c_str());
    // GEOMSEG_BENCH_DIGEST=<folder>: per sub field the piece count, the area and the union of the
    // pieces as text, for comparing the results of two builds.
    if (const char* folder = std::getenv("GEOMSEG_BENCH_DIGEST")) {
        ZRRowList rows;
        result->GetDBLib()->QueryRows("SELECT xNum, yNum, count(*), total(ST_Area(geometry)), "
                                      "ST_AsText(ST_UnaryUnion(ST_Collect(geometry))) FROM Cut_" + name +
                                          " GROUP BY xNum, yNum ORDER BY xNum, yNum;",
                                      5, rows);
        if (FILE* f = std::fopen((std::string(folder) + "/" + name + ".txt").c_str(), "w")) {
            for (const ZRRow& r : rows) std::fprintf(f, "%s %s %s %s\n%s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str(), r[4].c_str());
            std::fclose(f);
        }
    }
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// GEOMSEG_BENCH_REPEAT: the dense layer of n shapes converted and given to KLayout in turns.
void RepeatDense(int n, const std::string& dir) {
    const char* repeat = std::getenv("GEOMSEG_BENCH_REPEAT");
    const int runs = repeat ? std::atoi(repeat) : 0;
    if (runs <= 0) return;
    std::vector<double> ours, theirs;
    for (int k = 0; k < runs; ++k) {
        int64_t pieces = 0;
        std::string steps;
        // Every run converts a new layer file, as the first does: converting again into the same
        // file would first drop the earlier result's tables, work that KLayout does not do.
        std::error_code ec;
        std::filesystem::remove(dir + "/db/Dense" + std::to_string(n) + ".db", ec);
        {
            Silence quiet;
            ours.push_back(ConvertLayer(n, true, pieces, steps));
        }
        const double s = KLayoutSeconds(n, dir, pieces);
        if (s > 0) theirs.push_back(s);
    }
    std::printf("  repeat layer=dense shapes=%d runs=%d converter median=%.3f best=%.3f", n, runs, Median(ours),
                *std::min_element(ours.begin(), ours.end()));
    if (theirs.size() == ours.size()) {
        const double best = *std::min_element(theirs.begin(), theirs.end());
        std::printf(" klayout median=%.3f best=%.3f ratio median=%.2f best=%.2f", Median(theirs), best,
                    Median(ours) / Median(theirs), *std::min_element(ours.begin(), ours.end()) / best);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The memory report reads SQLite's own memory figures, which the library turns off; they are
    // turned on again while no connection is open yet.
    if (std::getenv("GEOMSEG_BENCH_MEMORY")) {
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
        sqlite3_initialize();
    }
    int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    const std::string layers = argc > 2 ? argv[2] : "sparse,dense";
    const int smallest = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
    std::printf("allocator %s\n", ProcessHeap::Name());
    char tmpl[] = "/tmp/geomseg-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    // The working folder (layer databases of up to several GB) goes on every way out.
    struct RemoveFolder {
        const char* path;
        ~RemoveFolder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeFolder{tmpl};
    SetProgramDirectoryForTesting(tmpl);
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    if (const char* workers = std::getenv("GEOMSEG_BENCH_WORKERS"))
        ZRGeomSegSettings::SetWorkerThreads(static_cast<uint32_t>(std::max(1, std::atoi(workers))));
    for (const bool dense : {false, true}) {
        const char* layer = dense ? "dense" : "sparse";
        if (layers.find(layer) == std::string::npos) continue;
        std::map<int, double> times;
        for (int n = smallest; n <= largest; n *= 10) {
            int64_t pieces = 0;
            double s;
            std::string steps;
            {
                Silence quiet;
                s = ConvertLayer(n, dense, pieces, steps);
            }
            times[n] = s;
            std::printf("convert layer=%s shapes=%d seconds=%.3f shapes_per_s=%.0f peak_bytes=%llu pieces=%lld\n", layer, n,
                        s, n / s, static_cast<unsigned long long>(PeakBytes()),
                        static_cast<long long>(pieces));
            std::printf("  steps layer=%s shapes=%d%s\n", layer, n, steps.c_str());
            if (dense) {
                int64_t klayoutPieces = 0;
                const double k = KLayoutSeconds(n, tmpl, klayoutPieces);
                if (k > 0)
                    std::printf("  klayout layer=dense shapes=%d seconds=%.3f pieces=%lld ratio converter/klayout=%.2f\n", n, k,
                                static_cast<long long>(klayoutPieces), s / k);
                else
                    std::printf("  klayout layer=dense shapes=%d not run (klayout not installed, failed or left out)\n", n);
            }
            if (dense) RepeatDense(n, tmpl);
            std::fflush(stdout);
        }
        if (times.count(10000) && times.count(100000))
            std::printf("ratio layer=%s time(100000)/time(10000)=%.2f\n", layer, times[100000] / times[10000]);
    }
    if (layers.find("grid") == std::string::npos) return 0;

    // 100 x 100 touching squares: one merge group of 39402 pairs.
    double s;
    std::string pairs;
    {
        Silence quiet;
        ZRGeomSegShapes set("BenchGrid", "Layer");
        set.ResetTables();
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) set.AddPolygon(Rect(i * 10000, j * 10000, i * 10000 + 10000, j * 10000 + 10000), 1.0, "");
        ZRGeomSegConvertOptions o;
        o.mainFieldSizeX = o.mainFieldSizeY = 1000000;
        o.subFieldSizeX = o.subFieldSizeY = 100000;
        ZRGeomSegConverter conv(o);
        auto t = std::chrono::steady_clock::now();
        std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(&set, "Cut_Grid"));
        s = Seconds(t);
        set.GetDBLib()->QueryScalar("SELECT count(*) FROM intersections_Cut_Grid;", pairs);
    }
    std::printf("grid 100x100 pairs=%s seconds=%.3f peak_bytes=%llu\n", pairs.c_str(), s,
                static_cast<unsigned long long>(PeakBytes()));
    return 0;
}
