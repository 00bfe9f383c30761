// Reads generated GDSII files as the data-file worker does (Init, OpenGDSFile, GetCellList, the
// cells handed to a data manager) and prints one line per case: the medians of five reads in a
// fresh process ("cold", as a program's first open) and of five reads after one in the same
// process ("warm"), shapes per second, and the resident memory the read added at its highest.
//
// Cases: flat files of 10^5 and 10^6 rectangular boundaries on a grid (also timed against a plain
// single-threaded walk of the same file: read(2) in 1 MiB blocks, every record header and XY
// integer decoded into a sum), a flat file of 10^6 random rectangles (seeded; layer 1, 1 nm unit,
// 64 MB), a chain of 4,000 cells each placing the next, and 50,000 one-box cells placed under TOP.
//
// Beside each case, "first_touch" is the machine's own floor for the cold read: a fresh process
// that only writes as much fresh memory as the read's peak (in huge pages, as the reader asks
// for). In a virtual machine whose host takes freed memory back, that alone can cost more than
// the whole read does warm. The first line gives the machine's cores, those this run may use
// and the load averages at its start.
//
// When `klayout` is on the PATH, gds_read_klayout.py (beside this file) times KLayout reading the
// same file (a fresh process per read), its runs taken in turn with ours, and the line adds
// KLayout's median and the ratios of ours to it. The lines with a target say whether the cold
// median met it: at most KLayout's for the random flat file, under 0.5 s for the two hierarchies.

#include "ReadBenchSupport.h"

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "files/GDSDataFile.h"
#include "gdsii/GdsRecordWriter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Travine;

namespace {

// ---- writing the files ----

class GdsWriter {
public:
    explicit GdsWriter(const std::string& path) : m_out(path, std::ios::binary) {}
    ~GdsWriter() { Flush(); }

    void Rec(uint16_t code, std::initializer_list<int32_t> values = {}, int width = 4)
    {
        Put16(static_cast<uint16_t>(4 + values.size() * width));
        Put16(code);
        for (int32_t v : values) {
            if (width == 4)
                Put16(static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
            Put16(static_cast<uint16_t>(v));
        }
    }
    void Text(uint16_t code, std::string text)
    {
        if (text.size() % 2)
            text += '\0';
        Put16(static_cast<uint16_t>(4 + text.size()));
        Put16(code);
        m_buffer += text;
    }
    void Head()
    {
        Rec(0x0002, {600}, 2);
        Rec(0x0102, {124, 5, 31, 12, 34, 56, 124, 5, 31, 12, 34, 56}, 2);
        Text(0x0206, "BENCH");
        // UNITS: 1e-3 user unit, 1 nm database unit.
        Put16(20);
        Put16(0x0305);
        for (double unit : {1e-3, 1e-9}) {
            const auto real = ToGdsReal(unit);
            m_buffer.append(real.begin(), real.end());
        }
    }
    void Struct(const std::string& name)
    {
        Rec(0x0502, {124, 5, 31, 12, 34, 56, 124, 5, 31, 12, 34, 56}, 2);
        Text(0x0606, name);
    }
    void EndStr() { Rec(0x0700); }
    void EndLib() { Rec(0x0400); }
    void Box(int layer, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        Rec(0x0800);
        Rec(0x0D02, {layer}, 2);
        Rec(0x0E02, {0}, 2);
        Rec(0x1003, {x, y, x + w, y, x + w, y + h, x, y + h, x, y});
        Rec(0x1100);
    }
    void SRef(const std::string& name, int32_t x, int32_t y)
    {
        Rec(0x0A00);
        Text(0x1206, name);
        Rec(0x1003, {x, y});
        Rec(0x1100);
        if (m_buffer.size() > (1u << 20))
            Flush();
    }

private:
    void Put16(uint16_t v)
    {
        m_buffer += static_cast<char>(v >> 8);
        m_buffer += static_cast<char>(v & 0xFF);
    }
    void Flush()
    {
        m_out << m_buffer;
        m_buffer.clear();
    }

    std::ofstream m_out;
    std::string m_buffer;
};

void WriteGrid(const std::string& path, int count)
{
    GdsWriter out(path);
    out.Head();
    out.Struct("TOP");
    for (int i = 0; i < count; ++i)
        out.Box(1, (i % 1000) * 200, (i / 1000) * 200, 100, 50);
    out.EndStr();
    out.EndLib();
}

void WriteRandom(const std::string& path, int count)
{
    std::mt19937 random(20240531);
    GdsWriter out(path);
    out.Head();
    out.Struct("TOP");
    for (int i = 0; i < count; ++i) {
        const int32_t x = static_cast<int32_t>(random() % 10000000);
        const int32_t y = static_cast<int32_t>(random() % 10000000);
        out.Box(1, x, y, 10 + static_cast<int32_t>(random() % 5000), 10 + static_cast<int32_t>(random() % 5000));
    }
    out.EndStr();
    out.EndLib();
}

void WriteChain(const std::string& path, int count)
{
    GdsWriter out(path);
    out.Head();
    for (int i = 0; i < count; ++i) {
        out.Struct("C" + std::to_string(i));
        if (i + 1 < count)
            out.SRef("C" + std::to_string(i + 1), 10, 10);
        else
            out.Box(1, 0, 0, 100, 100);
        out.EndStr();
    }
    out.EndLib();
}

void WriteWide(const std::string& path, int count)
{
    GdsWriter out(path);
    out.Head();
    out.Struct("TOP");
    for (int i = 0; i < count; ++i)
        out.SRef("B" + std::to_string(i), (i % 250) * 2000, (i / 250) * 2000);
    out.EndStr();
    for (int i = 0; i < count; ++i) {
        out.Struct("B" + std::to_string(i));
        out.Box(1 + i % 4, 0, 0, 1000, 500);
        out.EndStr();
    }
    out.EndLib();
}

// ---- measuring ----

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return 0;
}

// Restarts the process's peak resident size from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Read {
    double seconds = 0.0;
    size_t shapes = 0;
    size_t cells = 0;
    double peakMiB = 0.0;
};

// One read as the data-file worker does it; the cells are destroyed after the clock stops.
Read ReadAsTheWorker(const std::string& path)
{
    Read r;
    CEntityDataMgr document;
    ResetPeak();
    const long before = StatusKiB("VmRSS");
    const auto start = readbench::Clock::now();
    CGDSDataFile reader;
    reader.Init();
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    const bool ok = reader.OpenGDSFile(path);
    if (ok)
        reader.GetCellList(cells);
    reader.UnInit();
    for (const auto& cell : cells)
        r.shapes += cell->EntityList.size();
    r.cells = cells.size();
    document.SetCellList(std::move(cells));
    r.seconds = readbench::Seconds(start);
    r.peakMiB = (StatusKiB("VmHWM") - before) / 1024.0;
    if (!ok)
        std::fprintf(stderr, "gds_read: %s was refused\n", path.c_str());
    return r;
}

// The plain walk: every header and every XY integer, summed.
uint64_t Walk(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> block(1 << 20);
    std::vector<uint8_t> carry;
    uint64_t sum = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0)
            break;
        carry.insert(carry.end(), block.begin(), block.begin() + n);
        size_t at = 0;
        while (carry.size() - at >= 4) {
            const uint16_t length = static_cast<uint16_t>((carry[at] << 8) | carry[at + 1]);
            if (length < 4 || carry.size() - at < length)
                break;
            const uint16_t code = static_cast<uint16_t>((carry[at + 2] << 8) | carry[at + 3]);
            sum += length + code;
            if (code == 0x1003)
                for (size_t k = at + 4; k + 4 <= at + length; k += 4)
                    sum += static_cast<uint32_t>((carry[k] << 24) | (carry[k + 1] << 16) | (carry[k + 2] << 8) | carry[k + 3]);
            at += length;
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ::close(fd);
    return sum;
}

bool HaveKLayout() { return std::system("command -v klayout >/dev/null 2>&1") == 0; }

// One KLayout read in its own process; seconds < 0 when it gave no figure.
Read KLayoutRead(const std::string& path)
{
    Read r;
    r.seconds = -1.0;
    const std::string command =
        "klayout -b -r '" GDS_BENCH_KLAYOUT_SCRIPT "' -rd gds='" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
        double seconds = 0.0;
        double peak = 0.0;
        size_t shapes = 0;
        size_t cells = 0;
        if (std::sscanf(line, "klayout_read seconds=%lf shapes=%zu cells=%zu peak_mib=%lf", &seconds, &shapes, &cells,
                        &peak) == 4) {
            r = Read{seconds, shapes, cells, peak};
        }
    }
    ::pclose(pipe);
    return r;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs reads in a new process of this program (started afresh, so that each measurement begins,
// as a program's first open does, with an allocator that holds no memory yet; the parent never
// reads a file itself). The process makes `warmup` reads first and reports the last one.
Read InNewProcess(const std::string& path, int warmup)
{
    Read r;
    r.seconds = -1.0;
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --read '" + path + "' " + std::to_string(warmup);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe)) {
        Read got;
        if (std::sscanf(line, "read seconds=%lf shapes=%zu cells=%zu peak_mib=%lf", &got.seconds, &got.shapes,
                        &got.cells, &got.peakMiB) == 4)
            r = got;
    }
    ::pclose(pipe);
    return r;
}

// Writes `mib` MiB of fresh memory, advised for huge pages, one byte per 4 KiB page.
double TouchFresh(size_t mib)
{
    const size_t bytes = mib << 20;
    const auto start = readbench::Clock::now();
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return -1.0;
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    auto* at = static_cast<volatile uint8_t*>(memory);
    for (size_t i = 0; i < bytes; i += 4096)
        at[i] = 1;
    const double seconds = readbench::Seconds(start);
    ::munmap(memory, bytes);
    return seconds;
}

// A virtual machine's host may take memory back a moment after a process frees it (free page
// reporting); a process started within that moment gets it already backed, which an operator's
// first open after a pause does not. Before a fresh-process figure the run waits that moment out
// when the process before it used much memory.
void SettleAfter(double peakMiB)
{
    if (peakMiB >= 64.0)
        std::this_thread::sleep_for(std::chrono::seconds(3));
}

// TouchFresh in a new process of this program; < 0 when it gave no figure.
double TouchInNewProcess(double mib)
{
    const std::string command =
        "/proc/" + std::to_string(getpid()) + "/exe --touch " + std::to_string(static_cast<size_t>(mib + 0.5));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1.0;
    double seconds = -1.0;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe))
        std::sscanf(line, "touch seconds=%lf", &seconds);
    ::pclose(pipe);
    return seconds;
}

// The other side of InNewProcess.
int ReadAndReport(const std::string& path, int warmup)
{
    Read r;
    for (int i = 0; i <= warmup; ++i)
        r = ReadAsTheWorker(path);
    std::printf("read seconds=%.6f shapes=%zu cells=%zu peak_mib=%.1f\n", r.seconds, r.shapes, r.cells, r.peakMiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CKernelLog::GetInstance()->Open("gds_bench", LOG_ERROR, 0);  // no log lines in the figures
    // An argument picks the cases whose names contain it.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "--read" && argc == 4)
        return ReadAndReport(argv[2], std::atoi(argv[3]));
    if (only == "--touch" && argc == 3) {
        std::printf("touch seconds=%.6f\n", TouchFresh(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("gds_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const bool klayout = HaveKLayout();
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int usableCores = ::sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : -1;
    double load[3] = {-1.0, -1.0, -1.0};
    ::getloadavg(load, 3);
    std::printf("gds_read cores=%u usable_cores=%d load=%.1f/%.1f/%.1f klayout=%s (cold: a fresh process per "
                "read, as KLayout's; warm: a read after one in the same process)\n",
                std::thread::hardware_concurrency(), usableCores, load[0], load[1], load[2], klayout ? "yes" : "no");

    // The targets: the random flat file read cold in at most KLayout's time, each hierarchy
    // opened cold in under 0.5 s.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        bool walk;
        bool klayoutTarget;
        double secondsTarget;  // 0: none
    };
    const std::vector<Case> cases = {
        {"flat_grid_1e5", [](const std::string& p) { WriteGrid(p, 100000); }, true, false, 0.0},
        {"flat_grid_1e6", [](const std::string& p) { WriteGrid(p, 1000000); }, true, false, 0.0},
        {"flat_random_1e6", [](const std::string& p) { WriteRandom(p, 1000000); }, false, true, 0.0},
        {"chain_4000", [](const std::string& p) { WriteChain(p, 4000); }, false, false, 0.5},
        {"cells_50000_under_top", [](const std::string& p) { WriteWide(p, 50000); }, false, false, 0.5},
    };
    constexpr int kRuns = 5;
    for (const Case& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos)
            continue;
        const std::string path = (dir / (std::string(c.name) + ".gds")).string();
        c.write(path);
        const double mb = std::filesystem::file_size(path) / 1e6;
        std::vector<double> cold;
        std::vector<double> warm;
        std::vector<double> peaks;
        std::vector<double> theirs;
        std::vector<double> theirPeaks;
        std::vector<double> touches;
        Read shape;
        Read kl;
        // Ours and KLayout's in turn, so that the load of the machine falls on both alike.
        double lastPeak = 0.0;
        for (int i = 0; i < kRuns; ++i) {
            SettleAfter(lastPeak);
            const Read r = InNewProcess(path, 0);
            if (r.seconds >= 0) {
                cold.push_back(r.seconds);
                peaks.push_back(r.peakMiB);
                shape = r;
                SettleAfter(r.peakMiB);
                const double touch = TouchInNewProcess(r.peakMiB);
                if (touch >= 0)
                    touches.push_back(touch);
            }
            const Read w = InNewProcess(path, 1);
            if (w.seconds >= 0)
                warm.push_back(w.seconds);
            lastPeak = std::max(r.peakMiB, w.peakMiB);
            if (klayout) {
                SettleAfter(lastPeak);
                lastPeak = 0.0;
                const Read k = KLayoutRead(path);
                if (k.seconds >= 0) {
                    theirs.push_back(k.seconds);
                    theirPeaks.push_back(k.peakMiB);
                    kl = k;
                }
            }
        }
        const double median = Median(cold);
        const double warmMedian = Median(warm);
        std::printf("gds_read case=%s size=%.1fMB cells=%zu shapes=%zu cold=%.3fs warm=%.3fs shapes_per_s=%.3g/%.3g "
                    "(cold/warm) peak=%.0fMiB first_touch=%.3fs",
                    c.name, mb, shape.cells, shape.shapes, median, warmMedian, shape.shapes / median,
                    shape.shapes / warmMedian, Median(peaks), Median(touches));
        if (c.walk) {
            uint64_t sum = 0;
            const double walk = readbench::FiveSortedRuns([&] { sum += Walk(path); })[2];
            std::printf(" walk=%.3fs cold_to_walk=%.1f [sum %llu]", walk, median / walk,
                        static_cast<unsigned long long>(sum % 1000));
        }
        if (!theirs.empty()) {
            const double klMedian = Median(theirs);
            std::printf(" klayout=%.3fs klayout_shapes=%zu klayout_peak=%.0fMiB cold_to_klayout=%.2f "
                        "warm_to_klayout=%.2f",
                        klMedian, kl.shapes, Median(theirPeaks), median / klMedian, warmMedian / klMedian);
            if (c.klayoutTarget)
                std::printf(" target_cold_to_klayout<=1.0=%s", median <= klMedian ? "met" : "MISSED");
        }
        if (c.secondsTarget > 0.0)
            std::printf(" target_cold<%.1fs=%s", c.secondsTarget, median < c.secondsTarget ? "met" : "MISSED");
        std::printf("\n");
        std::fflush(stdout);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
