// EDF conversion benchmarks.
//
// Chip layers ("chip" lines): N rectangles of 0.2 to 8 um sides at random (fixed seed) over a
// 10 mm square, written as GDSII with the project's writer, read as the data-file worker reads
// it (CGDSDataFile into a data manager), stored as shape sets by the entity converter and
// converted through CEDFTransMgr as the conversion dialog does (layer names, layer selection, the
// proposed parameters with the area set to the 10 mm square: 10 x 10 main fields of 1 mm with
// sub fields of 100 um). Each phase prints its time, the process's peak resident size within
// the phase and the cores it kept busy on average (processor time / wall time):
//   chip shapes=N run=R read=S/PEAKM/CORES shapes=S/PEAKM/CORES convert=S/PEAKM/CORES rows=K files=F ok|NOT GOOD
// and, when `klayout` is installed (EDF_BENCH_KLAYOUT=0 leaves it out), KLayout on the same file
// in the same run, its runs taken in turn with ours (klayout_fracture.py with a 10 x 10 grid:
// read, merge, per main field AND, per sub field AND, horizontal trapezoids):
//   klayout shapes=N run=R seconds=S pieces=K (read=S merge=S cut=S)
// and after the runs the medians, with the ratio of our shapes step and conversion to KLayout's
// whole work (and with our read added):
//   median shapes=N runs=R read=S shapes=S convert=S klayout=S ratio=X ratio_with_read=X
// Each line starts with the load averages, the cores this process may use is printed first.
//
// Yardstick cases ("grid" lines): generated layers of 10^4 and 10^5 mixed shapes (rectangles,
// triangles, circles, rings) on one main field and on a 2 x 2 grid, converted by the task and,
// in the same run on the same layer, by the segmentation converter alone on the same main
// fields with the same number of threads; the task adds the readout, the rows and the files.
//
// Arguments: none runs the yardstick cases and the chip layers of 10^4 and 10^5 shapes once;
// --small / --large: the yardstick cases of 10^4 / 10^5 shapes only; --chip SIZES [RUNS]: the
// chip layers of the given sizes (comma separated, e.g. 10000,100000,1000000), RUNS times each
// (default 3). EDF_BENCH_KEEP=1 keeps the program folder (logs, databases, files).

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

#include <sched.h>
#include <sys/resource.h>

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

struct Phase {
    double seconds = 0.0;
    double peakMiB = 0.0;
    double cores = 0.0;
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
    run();
    Phase p;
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

constexpr int32_t kChipNm = 10000000;  // 10 mm
constexpr int kChipFields = 10;        // main fields per side (1 mm)

bool WriteChipGds(int count, const std::string& path)
{
    std::mt19937_64 random(20260126);
    std::uniform_int_distribution<int32_t> side(200, 8000);
    Travine::GdsStructure top;
    top.Name = "TOP";
    top.Boundaries.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int32_t w = side(random), h = side(random);
        const int32_t x = std::uniform_int_distribution<int32_t>(0, kChipNm - w)(random);
        const int32_t y = std::uniform_int_distribution<int32_t>(0, kChipNm - h)(random);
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
    return std::system("command -v klayout >/dev/null 2>&1") == 0;
}

struct KLayoutRun {
    double seconds = -1.0;
    long long pieces = 0;
    double read = 0, merge = 0, cut = 0;
};

KLayoutRun RunKLayout(const std::string& gds)
{
    KLayoutRun r;
    const std::string command = "klayout -b -r '" EDF_BENCH_KLAYOUT_SCRIPT "' -rd gds='" + gds +
                                "' -rd field=1000000 -rd sub=100000 -rd grid=" + std::to_string(kChipFields) +
                                " -rd x0=0 -rd y0=0 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        std::sscanf(line, "klayout seconds=%lf pieces=%lld", &r.seconds, &r.pieces);
        std::sscanf(line, "klayout_phases read=%lf merge=%lf cut=%lf", &r.read, &r.merge, &r.cut);
    }
    ::pclose(pipe);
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
};

// One run of a chip layer: read, shape sets, conversion. False when a phase failed.
bool ChipRun(ChipContext& ctx, const std::string& gds, int count, int run, Phase& read, Phase& shapes, Phase& convert)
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
        std::printf("chip shapes=%d run=%d: the GDSII file was not read\n", count, run);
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
        std::printf("chip shapes=%d run=%d: shapes step %s, the cell could not be bound (layers %s)\n", count, run,
                    shapesOk ? "ok" : "FAILED", names.c_str());
        return false;
    }
    // The proposal with the area set to the 10 mm square, as an operator edits it.
    const std::string edge = std::to_string(kChipNm) + ".000000";
    proposal.pop_back();
    proposal += ",\"LayerBoxXMin\":\"0.000000\",\"LayerBoxYMin\":\"0.000000\",\"LayerBoxXMax\":\"" + edge +
                "\",\"LayerBoxYMax\":\"" + edge + "\"}";
    if (!mgr->SetEDFLayerParam(cellHandle, proposal)) {
        std::printf("chip shapes=%d run=%d: the parameters were refused\n", count, run);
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
    std::printf("%s chip shapes=%d run=%d read=%s shapes=%s convert=%s rows=%lld files=%u %s\n", Load().c_str(), count,
                run, read.Text().c_str(), shapes.Text().c_str(), convert.Text().c_str(),
                static_cast<long long>(ExposureGraphicDao::GetInstance()->CountByLayer(ctx.layer)), result.FilesWritten,
                queued && result.IsGood() ? "ok" : "NOT GOOD");
    std::fflush(stdout);
    return queued;
}

void RunChip(ChipContext& ctx, const std::string& dir, int count, int runs)
{
    const std::string gds = dir + "/chip" + std::to_string(count) + ".gds";
    if (!WriteChipGds(count, gds)) {
        std::printf("chip shapes=%d: the GDSII file could not be written\n", count);
        return;
    }
    const bool klayout = KLayoutWanted();
    std::vector<double> reads, shapes, converts, theirs;
    for (int run = 1; run <= runs; ++run) {
        Phase read, shape, convert;
        if (!ChipRun(ctx, gds, count, run, read, shape, convert))
            return;
        reads.push_back(read.seconds);
        shapes.push_back(shape.seconds);
        converts.push_back(convert.seconds);
        if (klayout) {
            const KLayoutRun k = RunKLayout(gds);
            std::printf("%s klayout shapes=%d run=%d seconds=%.3f pieces=%lld (read=%.3f merge=%.3f cut=%.3f)\n",
                        Load().c_str(), count, run, k.seconds, k.pieces, k.read, k.merge, k.cut);
            std::fflush(stdout);
            if (k.seconds > 0)
                theirs.push_back(k.seconds);
        }
    }
    const double r = Median(reads), s = Median(shapes), c = Median(converts), k = Median(theirs);
    std::printf("%s median shapes=%d runs=%d read=%.2f shapes=%.2f convert=%.2f", Load().c_str(), count, runs, r, s, c);
    if (k > 0)
        std::printf(" klayout=%.2f ratio=%.2f ratio_with_read=%.2f", k, (s + c) / k, (r + s + c) / k);
    else
        std::printf(" klayout=not run");
    std::printf("\n");
    std::fflush(stdout);
    ctx.document.reset();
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

std::vector<int> ParseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty())
            sizes.push_back(static_cast<int>(std::strtod(part.c_str(), nullptr)));
    return sizes;
}

}  // namespace

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/travine-edf-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/Dest");
    std::filesystem::create_directories(dir + "/DataBase");
    std::filesystem::create_directories(dir + "/db");
    SetAppDirectoryForTesting(dir + "/");
    SetProgramDirectoryForTesting(dir);
    CKernelLog::GetInstance()->Open("bench", 2, 0x03);
    GeomSegLogger::Instance().Open("", 2);
    CDBManager::GetInstance()->Open();
    WaitHost host;
    SetEDFConversionHost(&host);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("%s cores %u, this run may use %d\n", Load().c_str(), std::thread::hardware_concurrency(),
                CPU_COUNT(&allowed));

    auto doc = std::make_shared<CEntityDataMgr>();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = 1;
    cell->CellName = "BENCH";
    cells.push_back(std::move(cell));
    doc->SetCellList(std::move(cells));

    int overs = 0;
    ChipContext chip(host, overs);
    CEntityData2GeomSegShapes* shapes = CEntityData2GeomSegShapes::GetInstance();
    shapes->SetEntityDataResolver([&chip](uint32_t) { return chip.document; });
    shapes->SetListener([&chip](bool ok) { chip.shapesWait.Done(ok); });
    CEDFTransMgr::GetInstance()->Init();

    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "--chip") {
        const std::vector<int> sizes = ParseSizes(argc > 2 ? argv[2] : "10000,100000");
        const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
        for (int n : sizes)
            RunChip(chip, dir, n, runs);
    } else {
        if (only != "--large") {
            RunCase("1e4 mixed, 1 main field", 10000, 1, host, overs, doc);
            RunCase("1e4 mixed, 2 x 2 grid", 10000, 2, host, overs, doc);
        }
        if (only != "--small") {
            RunCase("1e5 mixed, 1 main field", 100000, 1, host, overs, doc);
            RunCase("1e5 mixed, 2 x 2 grid", 100000, 2, host, overs, doc);
        }
        if (only.empty())
            for (int n : {10000, 100000})
                RunChip(chip, dir, n, 1);
    }
    CEDFTransMgr::GetInstance()->UnInit();
    shapes->SetListener({});
    SetEDFConversionHost(nullptr);
    CDBManager::GetInstance()->Open();
    if (const char* keep = std::getenv("EDF_BENCH_KEEP"); keep && std::string(keep) == "1")
        std::printf("kept %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    return 0;
}
