// EDF conversion benchmarks.
//
// Table layers (the default): over a 10 mm square, 10 x 10 main fields of 1 mm with sub fields
// of 100 um, layers of 10^4, 10^5 and 10^6 upright rectangles of 0.2 to 8 um and of 10^4, 10^5
// and 3 x 10^5 mixed shapes (64-vertex stars, rectangles turned by any angle, paths with width of
// 3 to 5 points, 128-gon circles, one after another; tests/kernel/files/MixedLayout.h), and a
// wafer layer of 10^4 rectangles over a 100 mm square (10^4 main fields of 1 mm), fixed seeds,
// written as GDSII. Every conversion runs in a fresh child process as an operator's first
// conversion (this program again, with --one): read as the data-file worker reads it
// (CGDSDataFile into a data manager), stored as shape sets by the entity converter and converted
// through CEDFTransMgr as the conversion dialog does (layer names, selection, the proposed
// parameters with the area set to the square), in a program folder of its own. When `klayout`
// is installed (as root the bench installs Debian's package when it is missing;
// EDF_BENCH_KLAYOUT=0 leaves it out) KLayout runs on the same file in turn with it
// (tests/geomseg/klayout_fracture.py: read, merge, per main field AND, per sub field AND,
// horizontal trapezoids). Both run on the same 8 processors (fewer when fewer are allowed).
// One line per run:
//   run LAYER n=R read=S shapes=S convert=S total=S peak=MiB (phases MiB/MiB/MiB) cores=C figures=K ok|NOT GOOD
//   LAYER shares PHASE resident=MiB sqlite_pages=MiB heap=MiB heap_free=MiB (at its start the same four)
//   klayout LAYER n=R seconds=S peak=MiB cores=C trapezoids=K
// (the phases' peaks: the process's resident peak within each phase; the shares: where the
// resident memory lay at each phase's largest sample, 20 ms apart, and when it began: SQLite's
// pages, the C heap's blocks in use and the free memory it keeps; the run's peak is the largest
// of the phases') and per layer the medians
// of the runs (3 by default):
//   layer LAYER ratio=X peak=MiB/MiB (X) figures=K/K cores=C/C per_field=ms
// with the time ratio of ours (read + shape step + conversion) to KLayout's whole work, the peak
// resident sizes of both processes and their ratio, and our time per main field; when the 10 mm
// and the 100 mm layers of 10^4 rectangles both ran, the ratio of their times per main field:
//   fields rect1e4 per_field=ms rect1e4w per_field=ms ratio=X (target 1.5) Each line starts with the load averages.
//
// --quiet-vs-writer: the durability figures: a 10^4 rectangle layer converted quiet and right
// after another process wrote 2 GB to the same file system without syncing it, in turn, three
// times each; the medians of the conversions (the EDF phase) and their difference:
//   writer quiet=S after_writer=S difference=S (target 0.20)
//
// Other arguments: --layers LIST (comma separated: rect1e4, rect1e5, rect1e6, mixed1e4, mixed1e5,
// mixed3e5, rect1e4w), --runs N; --yardstick [--small|--large]: the former yardstick cases (generated
// layers of 10^4 and 10^5 mixed shapes on one main field and on a 2 x 2 grid, converted by the
// task and, in the same run, by the segmentation converter alone with as many threads).
// EDF_BENCH_KEEP=1 keeps the folders (logs, databases, files).

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "files/EDFConversionHost.h"
#include "files/EDFTransMgr.h"
#include "files/EntityData2GeomSegShapes.h"
#include "files/GDSDataFile.h"
#include "foundation/FileHelpers.h"
#include "gdsii/GdsRecordWriter.h"
#include "geomseg/Converter/ZRGeomSegConverter.h"
#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/ProcessHeap.h"
#include "geomseg/db/SqlitePageHeap.h"

#include "MixedLayout.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class WaitHost : public IEDFConversionHost {
public:
    void EDFExportMsgEvent(std::string, std::string, std::string, bool, int32_t, int32_t, int32_t) override {}
    void TRV2EDFOverEvent() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_over;
        m_cond.notify_all();
    }
    float GetFieldSize(bool isMainField) override { return isMainField ? 1000.0f : 100.0f; }
    void Wait(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_over >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_over = 0;
};

std::string Load()
{
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", a, b, c);
    return text;
}

// ---- phases: time, peak resident size, cores busy ----

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

double ProcessorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));

// Where the resident memory lay when it was largest: SQLite's pages (its page heap's blocks),
// the C heap's blocks in use and the free memory it holds.
struct MemoryShares {
    double residentMiB = 0.0, sqlitePagesMiB = 0.0, heapMiB = 0.0, heapFreeMiB = 0.0;
};

MemoryShares SampleMemory()
{
    MemoryShares m;
    m.residentMiB = StatusKiB("VmRSS") / 1024.0;
    m.sqlitePagesMiB = double(SqlitePageHeap::BlockBytes()) / 1048576.0;
    m.heapFreeMiB = double(ProcessHeap::FreeBytes()) / 1048576.0;
    size_t heap = 0;
    if (MallocExtension_GetNumericProperty &&
        MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &heap))
        m.heapMiB = double(heap) / 1048576.0;
    return m;
}

struct Phase {
    double seconds = 0.0;
    double peakMiB = 0.0;
    double cores = 0.0;
    MemoryShares atStart, atPeak;
    std::string Text() const
    {
        char text[96];
        std::snprintf(text, sizeof text, "%.2f/%.0fM/%.1f", seconds, peakMiB, seconds > 0 ? cores : 0.0);
        return text;
    }
};

Phase Measure(const std::function<void()>& run)
{
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    const double cpu = ProcessorSeconds();
    const auto start = Clock::now();
    // Samples every 20 ms for the shares at the largest resident size.
    MemoryShares largest = SampleMemory();
    const MemoryShares first = largest;
    std::mutex lock;
    std::condition_variable wake;
    bool ended = false;
    std::thread sampler([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!wake.wait_for(hold, std::chrono::milliseconds(20), [&] { return ended; })) {
            const MemoryShares now = SampleMemory();
            if (now.residentMiB > largest.residentMiB)
                largest = now;
        }
    });
    run();
    {
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
    }
    wake.notify_all();
    sampler.join();
    Phase p;
    p.atStart = first;
    p.atPeak = largest;
    p.seconds = Seconds(start);
    p.cores = (ProcessorSeconds() - cpu) / std::max(p.seconds, 1e-9);
    p.peakMiB = StatusKiB("VmHWM") / 1024.0;
    return p;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// ---- chip layers ----

constexpr int32_t kChipNm = 10000000;  // 10 mm: 10 main fields of 1 mm per side
constexpr int32_t kMainFieldNm = 1000000;

bool WriteChipGds(int count, const std::string& path, int32_t chipNm)
{
    std::mt19937_64 random(20260126);
    std::uniform_int_distribution<int32_t> side(200, 8000);
    Travine::GdsStructure top;
    top.Name = "TOP";
    top.Boundaries.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int32_t w = side(random), h = side(random);
        const int32_t x = std::uniform_int_distribution<int32_t>(0, chipNm - w)(random);
        const int32_t y = std::uniform_int_distribution<int32_t>(0, chipNm - h)(random);
        top.Boundaries.emplace_back(1, std::vector<int32_t>{x, x + w, x + w, x, x},
                                    std::vector<int32_t>{y, y, y + h, y + h, y});
    }
    Travine::GdsRecordWriter writer;
    if (!writer.Open(path))
        return false;
    writer.AppendBody({top}, true, true);
    return writer.AppendEnd();
}

bool KLayoutWanted()
{
    const char* run = std::getenv("EDF_BENCH_KLAYOUT");
    if (run && std::string(run) == "0")
        return false;
    if (std::system("command -v klayout >/dev/null 2>&1") == 0)
        return true;
    // Debian's package, when the bench may install it (nothing else needs it).
    if (::geteuid() == 0)
        std::system("(DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends klayout || "
                    "(apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "
                    "klayout)) >/dev/null 2>&1");
    return std::system("command -v klayout >/dev/null 2>&1") == 0;
}

// A child process's run: its output, wall time, processor time and peak resident size.
struct ChildRun {
    bool ok = false;
    std::string out;
    double seconds = 0.0, processor = 0.0;
    double peakMiB = 0.0;
};

// Runs the program with the arguments on the processors, its standard output read back (its
// error output goes to /dev/null).
ChildRun RunChild(const std::vector<std::string>& args, const cpu_set_t& cpus)
{
    ChildRun r;
    int out[2];
    if (::pipe(out) != 0)
        return r;
    // A child's resident peak counts its memory before the exec, a copy of this process's: what
    // this process freed (a layer of 10^6 shapes written) is given back first, so that the peak
    // is the program's own.
    ProcessHeap::ReleaseFree();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sched_setaffinity(0, sizeof cpus, &cpus);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(out[0]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return r;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        r.out.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.seconds = Seconds(start);
    r.processor = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakMiB = usage.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

struct KLayoutRun {
    double seconds = -1.0;
    long long pieces = 0;
    double read = 0, merge = 0, cut = 0;
    ChildRun process;
};

KLayoutRun RunKLayout(const std::string& gds, int32_t chipNm, const cpu_set_t& cpus)
{
    KLayoutRun r;
    r.process = RunChild({"klayout", "-b", "-r", EDF_BENCH_KLAYOUT_SCRIPT, "-rd", "gds=" + gds, "-rd", "field=1000000",
                          "-rd", "sub=100000", "-rd", "grid=" + std::to_string(chipNm / kMainFieldNm), "-rd", "x0=0",
                          "-rd", "y0=0"},
                         cpus);
    std::istringstream lines(r.process.out);
    for (std::string line; std::getline(lines, line);) {
        std::sscanf(line.c_str(), "klayout seconds=%lf pieces=%lld", &r.seconds, &r.pieces);
        std::sscanf(line.c_str(), "klayout_phases read=%lf merge=%lf cut=%lf", &r.read, &r.merge, &r.cut);
    }
    return r;
}

class ShapesWait {
public:
    void Done(bool ok)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        m_ok = ok;
        m_cond.notify_all();
    }
    bool Wait(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_done >= n; });
        return m_ok;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_done = 0;
    bool m_ok = false;
};

struct ChipContext {
    ChipContext(WaitHost& h, int& o) : host(h), overs(o) {}
    WaitHost& host;
    int& overs;
    ShapesWait shapesWait;
    int shapesDone = 0;
    uint64_t layer = 0;
    std::shared_ptr<CEntityDataMgr> document;
    int32_t chipNm = kChipNm;  // the side of the square converted
};

// One run of a chip layer: read, shape sets, conversion. False when a phase failed.
bool ChipRun(ChipContext& ctx, const std::string& gds, Phase& read, Phase& shapes, Phase& convert)
{
    uint32_t cellHandle = 0;
    bool readOk = false;
    ctx.document.reset();
    read = Measure([&] {
        auto document = std::make_shared<CEntityDataMgr>();
        CGDSDataFile reader;
        reader.Init();
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        readOk = reader.OpenGDSFile(gds);
        if (readOk)
            reader.GetCellList(cells);
        reader.UnInit();
        for (const auto& cell : cells)
            if (cell->CellName == "TOP")
                cellHandle = cell->Handle;
        document->SetCellList(std::move(cells));
        ctx.document = document;
    });
    if (!readOk || cellHandle == 0) {
        std::printf("one: the GDSII file was not read\n");
        return false;
    }

    bool shapesOk = false;
    shapes = Measure([&] {
        CEntityData2GeomSegShapes::GetInstance()->PostTask(1, cellHandle);
        shapesOk = ctx.shapesWait.Wait(++ctx.shapesDone);
    });

    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    std::string names, proposal;
    // The reader numbers the file's layers itself: the layer is the one the names list.
    bool bound = shapesOk && mgr->GetEDFLayerName(cellHandle, 0, names);
    const size_t at = names.find("\"LayerID\":");
    const long layer = at == std::string::npos ? -1 : std::strtol(names.c_str() + at + 10, nullptr, 10);
    bound = bound && layer >= 0 &&
            mgr->SetEDFSelectLayer(cellHandle, "{\"Data\":{\"LayerArray\":[{\"LayerID\":" + std::to_string(layer) + "}]}}") &&
                       mgr->GetEDFLayerParam(cellHandle, nullptr, proposal) && !proposal.empty() && proposal.back() == '}';
    if (!bound) {
        std::printf("one: shapes step %s, the cell could not be bound (layers %s)\n", shapesOk ? "ok" : "FAILED",
                    names.c_str());
        return false;
    }
    // The proposal with the area set to the layer's square, as an operator edits it.
    const std::string edge = std::to_string(ctx.chipNm) + ".000000";
    proposal.pop_back();
    proposal += ",\"LayerBoxXMin\":\"0.000000\",\"LayerBoxYMin\":\"0.000000\",\"LayerBoxXMax\":\"" + edge +
                "\",\"LayerBoxYMax\":\"" + edge + "\"}";
    if (!mgr->SetEDFLayerParam(cellHandle, proposal)) {
        std::printf("one: the parameters were refused\n");
        return false;
    }
    ctx.layer = static_cast<uint64_t>(layer);
    bool queued = false;
    convert = Measure([&] {
        queued = mgr->TRV2EDF(cellHandle, ctx.document.get());
        if (queued)
            ctx.host.Wait(++ctx.overs);
    });
    const EDFTransTaskResult result = mgr->GetLastTaskResult();
    std::printf("one read=%.3f shapes=%.3f convert=%.3f figures=%lld files=%u %s peaks=%.0f/%.0f/%.0f\n", read.seconds,
                shapes.seconds, convert.seconds,
                static_cast<long long>(ExposureGraphicDao::GetInstance()->CountByLayer(ctx.layer)), result.FilesWritten,
                queued && result.IsGood() ? "ok" : "NOT GOOD", read.peakMiB, shapes.peakMiB, convert.peakMiB);
    for (const auto& [name, phase] : {std::pair<const char*, const Phase*>{"read", &read}, {"shapes", &shapes},
                                      {"convert", &convert}})
        std::printf("shares %s resident=%.0fM sqlite_pages=%.0fM heap=%.0fM heap_free=%.0fM (at its start %.0fM "
                    "%.0fM %.0fM %.0fM)\n",
                    name, phase->atPeak.residentMiB, phase->atPeak.sqlitePagesMiB, phase->atPeak.heapMiB,
                    phase->atPeak.heapFreeMiB, phase->atStart.residentMiB, phase->atStart.sqlitePagesMiB,
                    phase->atStart.heapMiB, phase->atStart.heapFreeMiB);
    std::fflush(stdout);
    return queued && result.IsGood();
}

struct BenchLayer {
    std::string name;
    bool mixed = false;
    int count = 0;
    int32_t chipNm = kChipNm;
    long long MainFields() const { return (long long)(chipNm / kMainFieldNm) * (chipNm / kMainFieldNm); }
};

const std::vector<BenchLayer>& TableLayers()
{
    static const std::vector<BenchLayer> layers = {{"rect1e4", false, 10000},  {"rect1e5", false, 100000},
                                                  {"rect1e6", false, 1000000}, {"mixed1e4", true, 10000},
                                                  {"mixed1e5", true, 100000},  {"mixed3e5", true, 300000},
                                                  {"rect1e4w", false, 10000, 100000000}};
    return layers;
}

bool WriteLayerGds(const BenchLayer& layer, const std::string& path)
{
    if (!layer.mixed)
        return WriteChipGds(layer.count, path, layer.chipNm);
    std::ofstream out(path, std::ios::binary);
    out << layouttest::LayerFile(1, layouttest::LayerKind::Mixed, size_t(layer.count), kChipNm, 20260126);
    return bool(out);
}

// Our run of a layer in a fresh process: its phases as it measured them.
struct OurRun {
    ChildRun process;
    double read = 0, shapes = 0, convert = 0;
    double readPeak = 0, shapesPeak = 0, convertPeak = 0;  // MiB, each phase's own peak
    long long figures = 0;
    bool good = false;
    double Total() const { return read + shapes + convert; }
};

OurRun RunOurs(const std::string& self, const std::string& gds, int32_t chipNm, const cpu_set_t& cpus)
{
    OurRun r;
    r.process = RunChild({self, "--one", gds, std::to_string(chipNm)}, cpus);
    const size_t at = r.process.out.find("one read=");
    unsigned files = 0;
    char word[16] = {};
    if (at != std::string::npos &&
        std::sscanf(r.process.out.c_str() + at,
                    "one read=%lf shapes=%lf convert=%lf figures=%lld files=%u %15s peaks=%lf/%lf/%lf", &r.read,
                    &r.shapes, &r.convert, &r.figures, &files, word, &r.readPeak, &r.shapesPeak, &r.convertPeak) >= 6)
        r.good = r.process.ok && std::string(word) == "ok";
    // The child resets its resident peak at each phase (so that each phase has its own), which
    // resets the peak its exit reports too: that is the last phase's. The process's peak is the
    // largest of them.
    r.process.peakMiB = std::max({r.process.peakMiB, r.readPeak, r.shapesPeak, r.convertPeak});
    return r;
}

// Up to 8 of the processors this process may use.
cpu_set_t EightProcessors()
{
    cpu_set_t allowed, eight;
    CPU_ZERO(&allowed);
    CPU_ZERO(&eight);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 8; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &eight);
            ++taken;
        }
    return eight;
}

// The median total of a layer that ran, 0 when it did not: the per-field comparison reads it.
double RunLayer(const std::string& self, const std::string& dir, const BenchLayer& layer, int runs)
{
    const std::string gds = dir + "/" + layer.name + ".gds";
    if (!WriteLayerGds(layer, gds)) {
        std::printf("layer %s: the GDSII file could not be written\n", layer.name.c_str());
        return 0.0;
    }
    const cpu_set_t cpus = EightProcessors();
    const bool klayout = KLayoutWanted();
    std::vector<double> ours, oursPeak, oursCores, theirs, theirsPeak, theirsCores;
    long long figures = 0, trapezoids = 0;
    for (int run = 1; run <= runs; ++run) {
        const OurRun r = RunOurs(self, gds, layer.chipNm, cpus);
        const double cores = r.process.processor / std::max(r.process.seconds, 1e-9);
        std::printf("%s run %s n=%d read=%.2f shapes=%.2f convert=%.2f total=%.2f peak=%.0fM (phases %.0f/%.0f/%.0fM) "
                    "cores=%.1f figures=%lld %s\n",
                    Load().c_str(), layer.name.c_str(), run, r.read, r.shapes, r.convert, r.Total(), r.process.peakMiB,
                    r.readPeak, r.shapesPeak, r.convertPeak, cores, r.figures, r.good ? "ok" : "NOT GOOD");
        // The child's shares of its phases' peaks.
        std::istringstream childLines(r.process.out);
        for (std::string line; std::getline(childLines, line);)
            if (line.rfind("shares ", 0) == 0)
                std::printf("  %s %s\n", layer.name.c_str(), line.c_str());
        std::fflush(stdout);
        if (!r.good)
            return 0.0;
        ours.push_back(r.Total());
        oursPeak.push_back(r.process.peakMiB);
        oursCores.push_back(cores);
        figures = r.figures;
        if (klayout) {
            const KLayoutRun k = RunKLayout(gds, layer.chipNm, cpus);
            const double kCores = k.process.processor / std::max(k.process.seconds, 1e-9);
            std::printf("%s klayout %s n=%d seconds=%.2f peak=%.0fM cores=%.1f trapezoids=%lld (read=%.2f merge=%.2f "
                        "cut=%.2f)\n",
                        Load().c_str(), layer.name.c_str(), run, k.seconds, k.process.peakMiB, kCores, k.pieces, k.read,
                        k.merge, k.cut);
            std::fflush(stdout);
            if (k.seconds > 0) {
                theirs.push_back(k.seconds);
                theirsPeak.push_back(k.process.peakMiB);
                theirsCores.push_back(kCores);
                trapezoids = k.pieces;
            }
        }
    }
    const double t = Median(ours), p = Median(oursPeak), c = Median(oursCores);
    std::printf("%s layer %s runs=%d total=%.2f peak=%.0fM cores=%.1f figures=%lld", Load().c_str(), layer.name.c_str(),
                runs, t, p, c, figures);
    if (!theirs.empty()) {
        const double kt = Median(theirs), kp = Median(theirsPeak), kc = Median(theirsCores);
        std::printf(" klayout=%.2f ratio=%.2f peak=%.0fM/%.0fM (%.2f) figures=%lld/%lld cores=%.1f/%.1f", kt, t / kt, p, kp,
                    p / kp, figures, trapezoids, c, kc);
    } else {
        std::printf(" klayout=not run");
    }
    std::printf(" per_field=%.2fms\n", t * 1000.0 / double(layer.MainFields()));
    std::fflush(stdout);
    return t;
}

// The durability step's figures: a 10^4 conversion quiet and right after 2 GB written unsynced.
void QuietVersusWriter(const std::string& self, const std::string& dir)
{
    const BenchLayer layer{"rect1e4", false, 10000};
    const std::string gds = dir + "/" + layer.name + ".gds";
    if (!WriteLayerGds(layer, gds))
        return;
    const cpu_set_t cpus = EightProcessors();
    std::vector<double> quiet, after;
    const std::string filler = dir + "/unsynced-filler";
    for (int run = 1; run <= 3; ++run) {
        const OurRun q = RunOurs(self, gds, kChipNm, cpus);
        // Another process writes 2 GB and ends without a sync; the conversion starts at once.
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::vector<char> block(size_t(1) << 20, 'x');
            for (int k = 0; fd >= 0 && k < 2048; ++k)
                if (::write(fd, block.data(), block.size()) != ssize_t(block.size()))
                    break;
            ::_exit(0);
        }
        ::waitpid(writer, nullptr, 0);
        const OurRun w = RunOurs(self, gds, kChipNm, cpus);
        ::unlink(filler.c_str());
        std::printf("%s writer n=%d quiet convert=%.3f after_writer convert=%.3f %s\n", Load().c_str(), run, q.convert,
                    w.convert, q.good && w.good ? "ok" : "NOT GOOD");
        std::fflush(stdout);
        quiet.push_back(q.convert);
        after.push_back(w.convert);
        ::sync();  // the next quiet run starts quiet
    }
    const double mq = Median(quiet), ma = Median(after);
    std::printf("%s writer quiet=%.3f after_writer=%.3f difference=%.3f (target 0.20)\n", Load().c_str(), mq, ma, ma - mq);
    std::fflush(stdout);
}

// ---- yardstick cases ----

// Shapes spread over a square of side nm, placed so that few cross a sub-field border.
void Fill(ZRGeomSegShapes& set, int count, int64_t side)
{
    const int perRow = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    const int64_t pitch = side / perRow;
    for (int k = 0; k < count; ++k) {
        const int64_t x = (k % perRow) * pitch + pitch / 4, y = (k / perRow) * pitch + pitch / 4;
        const int64_t s = pitch / 3;
        const int64_t X = x * 1000, Y = y * 1000, S = s * 1000;
        switch (k % 4) {
        case 0: set.AddPolygon({{X, Y}, {X + S, Y}, {X + S, Y + S}, {X, Y + S}, {X, Y}}, 100, ""); break;
        case 1: set.AddPolygon({{X, Y}, {X + S, Y}, {X, Y + S}, {X, Y}}, 100, ""); break;
        case 2: set.AddCircle({X + S / 2, Y + S / 2}, S / 2.0, 100, ""); break;
        default: set.AddRing({X + S / 2, Y + S / 2}, S / 4.0, S / 2.0, 100, ""); break;
        }
    }
    set.SaveMemoryDb();
}

void RunCase(const char* name, int count, int grid, WaitHost& host, int& overs, std::shared_ptr<CEntityDataMgr> doc)
{
    const int64_t side = 1000000LL * grid;  // nm
    auto set = std::make_shared<ZRGeomSegShapes>("GeomBENCH", "Orig_Layer_1");
    set->ResetTables();
    Fill(*set, count, side);
    set->SetSelected(true);

    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    EDFLayerTempInfoMap map;
    map[1].GeomSegShapes = set;
    mgr->GetTempInfoCache().SetLayerTempInfo(1, map);
    EDFLayerParam param;
    param.AreaXMax = param.AreaYMax = static_cast<double>(side);
    param.LayerWidth = param.LayerHeight = static_cast<double>(side);
    mgr->GetTempInfoCache().SetAllLayerParam(param);

    auto start = Clock::now();
    mgr->TRV2EDF(1, doc.get());
    host.Wait(++overs);
    const double task = Seconds(start);
    const EDFTransTaskResult result = mgr->GetLastTaskResult();

    // Yardstick: the converter alone on the same main fields, as many threads as the task.
    ZRGeomSegConvertOptions options;
    mgr->GetTempInfoCache().FillConvertOptions(options);
    std::vector<ZRGeomSegConvertOptions> fields;
    for (int r = 0; r < grid; ++r)
        for (int c = 0; c < grid; ++c) {
            ZRGeomSegConvertOptions o = options;
            o.layerId = 1;
            o.mainFieldOriginX = c * options.mainFieldWidth;
            o.mainFieldOriginY = r * options.mainFieldHeight;
            fields.push_back(o);
        }
    start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto work = [&] {
        for (size_t k = next++; k < fields.size(); k = next++) {
            ZRGeomSegConverter converter(fields[k]);
            std::unique_ptr<ZRGeomSegShapes> out(converter.Convert(set.get(), "Yard_" + std::to_string(k)));
            failed += !out || out->lastError != 0;
        }
    };
    std::vector<std::thread> pool;
    const size_t threads = std::min<size_t>(fields.size(), std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
    const double yard = Seconds(start);

    std::printf("%s grid %s: %d shapes, %d main fields, task %s %.0f shapes/s (%.2f s), converter alone %.0f "
                "shapes/s (%.2f s%s), ratio %.2f (target 1.20)\n",
                Load().c_str(), name, count, grid * grid, result.IsGood() ? "ok" : "NOT GOOD", count / task, task,
                count / yard, yard, failed ? ", failures" : "", task / yard);
    std::fflush(stdout);
}

}  // namespace

namespace {

// A program folder of its own under a new temporary folder; removed at the end unless kept.
std::string NewFolder()
{
    char pattern[] = "/tmp/travine-edf-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return {};
    return pattern;
}

void RemoveFolder(const std::string& dir)
{
    if (const char* keep = std::getenv("EDF_BENCH_KEEP"); keep && std::string(keep) == "1")
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
}

// The kernel set up on a program folder, for runs in this process.
struct Kernel {
    explicit Kernel(const std::string& dir) : chip(host, overs)
    {
        std::filesystem::create_directories(dir + "/Dest");
        std::filesystem::create_directories(dir + "/DataBase");
        std::filesystem::create_directories(dir + "/db");
        SetAppDirectoryForTesting(dir + "/");
        SetProgramDirectoryForTesting(dir);
        CKernelLog::GetInstance()->Open("bench", 2, 0x03);
        GeomSegLogger::Instance().Open("", 2);
        CDBManager::GetInstance()->Open();
        SetEDFConversionHost(&host);
        CEntityData2GeomSegShapes* shapes = CEntityData2GeomSegShapes::GetInstance();
        shapes->SetEntityDataResolver([this](uint32_t) { return chip.document; });
        shapes->SetListener([this](bool ok) { chip.shapesWait.Done(ok); });
        CEDFTransMgr::GetInstance()->Init();
    }
    ~Kernel()
    {
        CEDFTransMgr::GetInstance()->UnInit();
        CEntityData2GeomSegShapes::GetInstance()->SetListener({});
        SetEDFConversionHost(nullptr);
        CDBManager::GetInstance()->Open();
    }
    WaitHost host;
    int overs = 0;
    ChipContext chip;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "--one" && argc > 2) {
        // One conversion, as the first of a fresh process.
        const std::string dir = NewFolder();
        bool good = false;
        {
            Kernel kernel(dir);
            if (argc > 3)
                kernel.chip.chipNm = static_cast<int32_t>(std::atol(argv[3]));
            Phase read, shapes, convert;
            good = ChipRun(kernel.chip, argv[2], read, shapes, convert);
            kernel.chip.document.reset();
        }
        RemoveFolder(dir);
        return good ? 0 : 1;
    }
    const std::string dir = NewFolder();
    if (dir.empty())
        return 1;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("%s cores %u, this run may use %d, the conversions and KLayout run on %d\n", Load().c_str(),
                std::thread::hardware_concurrency(), CPU_COUNT(&allowed), std::min(8, CPU_COUNT(&allowed)));

    if (only == "--yardstick") {
        const std::string size = argc > 2 ? argv[2] : "";
        Kernel kernel(dir);
        auto doc = std::make_shared<CEntityDataMgr>();
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->Handle = 1;
        cell->CellName = "BENCH";
        cells.push_back(std::move(cell));
        doc->SetCellList(std::move(cells));
        if (size != "--large") {
            RunCase("1e4 mixed, 1 main field", 10000, 1, kernel.host, kernel.overs, doc);
            RunCase("1e4 mixed, 2 x 2 grid", 10000, 2, kernel.host, kernel.overs, doc);
        }
        if (size != "--small") {
            RunCase("1e5 mixed, 1 main field", 100000, 1, kernel.host, kernel.overs, doc);
            RunCase("1e5 mixed, 2 x 2 grid", 100000, 2, kernel.host, kernel.overs, doc);
        }
    } else if (only == "--quiet-vs-writer") {
        QuietVersusWriter(self, dir);
    } else {
        std::vector<std::string> names;
        int runs = 3;
        for (int k = 1; k < argc; ++k) {
            const std::string arg = argv[k];
            if (arg == "--layers" && k + 1 < argc) {
                std::stringstream in(argv[++k]);
                for (std::string part; std::getline(in, part, ',');)
                    names.push_back(part);
            } else if (arg == "--runs" && k + 1 < argc) {
                runs = std::max(1, std::atoi(argv[++k]));
            }
        }
        std::map<std::string, double> totals;
        for (const BenchLayer& layer : TableLayers())
            if (names.empty() || std::find(names.begin(), names.end(), layer.name) != names.end())
                totals[layer.name] = RunLayer(self, dir, layer, runs);
        // The time per main field of the same 10^4 rectangles over 10^2 and over 10^4 fields.
        if (totals["rect1e4"] > 0 && totals["rect1e4w"] > 0) {
            const double few = totals["rect1e4"] * 1000.0 / 100.0, many = totals["rect1e4w"] * 1000.0 / 10000.0;
            std::printf("%s fields rect1e4 per_field=%.2fms rect1e4w per_field=%.2fms ratio=%.2f (target 1.5)\n",
                        Load().c_str(), few, many, many / few);
        }
    }
    RemoveFolder(dir);
    return 0;
}
