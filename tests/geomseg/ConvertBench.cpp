// Converts generated layers and prints one comparable line per case:
//   convert shapes=N seconds=S shapes_per_s=R peak_bytes=P pieces=K
//   ratio time(100000)/time(10000)=X
//   grid 100x100 pairs=N seconds=S peak_bytes=P
// Arguments: the largest layer size (default 100000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <unistd.h>

#include "Converter/ZRGeomSegConverter.h"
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

// Prints the time spent in each step to standard error.
struct StepTimer : ProgressCallback {
    int step = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string lines;
    void OnProgress(int32_t s, double) override {
        if (s == step) return;
        char buf[80];
        std::snprintf(buf, sizeof buf, " step%d=%.2f", step, Seconds(start));
        lines += buf;
        step = s;
        start = std::chrono::steady_clock::now();
    }
};

struct Silence {
    // The library log writes every line to standard output as well: keep the report readable.
    int saved = dup(1);
    Silence() {
        std::fflush(stdout);
        std::freopen("/dev/null", "w", stdout);
    }
    ~Silence() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

double ConvertLayer(int n, int64_t& pieces) {
    const std::string name = "Bench" + std::to_string(n);
    const int64_t field = static_cast<int64_t>(std::sqrt(static_cast<double>(n)) * 100000.0) + 200000;
    ZRGeomSegShapes set(name, "Layer");
    set.ResetTables();
    Generate(set, n, field);
    set.SaveMemoryDb();
    ZRGeomSegConvertOptions o;
    o.mainFieldSizeX = o.mainFieldSizeY = field;
    o.subFieldSizeX = o.subFieldSizeY = 1000000;
    ZRGeomSegConverter conv(o);
    StepTimer timer;
    conv.SetObserver(&timer);
    auto t = std::chrono::steady_clock::now();
    std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(&set, "Cut_" + name));
    double s = Seconds(t);
    std::cerr << "steps shapes=" << n << timer.lines << "\n";
    if (result->lastError != 0) std::cerr << "conversion of " << n << " failed: " << result->lastError << "\n";
    std::string count;
    result->GetDBLib()->QueryScalar("SELECT count(*) FROM Cut_" + name + ";", count);
    pieces = std::atoll(count.c_str());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    char tmpl[] = "/tmp/geomseg-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    SetProgramDirectoryForTesting(tmpl);
    ZRGeomSegSettings::SetCutStep(1000);
    ZRGeomSegSettings::SetMaxCutGap(10000);
    std::map<int, double> times;
    for (int n = 1000; n <= largest; n *= 10) {
        int64_t pieces = 0;
        double s;
        {
            Silence quiet;
            s = ConvertLayer(n, pieces);
        }
        times[n] = s;
        std::printf("convert shapes=%d seconds=%.3f shapes_per_s=%.0f peak_bytes=%llu pieces=%lld\n", n, s, n / s,
                    static_cast<unsigned long long>(BaselineProfiler::PeakWorkingSetBytes()), static_cast<long long>(pieces));
        std::fflush(stdout);
    }
    if (times.count(10000) && times.count(100000))
        std::printf("ratio time(100000)/time(10000)=%.2f\n", times[100000] / times[10000]);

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
                static_cast<unsigned long long>(BaselineProfiler::PeakWorkingSetBytes()));
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
