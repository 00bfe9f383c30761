// Bitmap to GDSII: set pixels per second from a BMP file to the GDSII file, next to Clipper's
// union of the same row runs alone. Arguments: the picture (0 random blobs with about half the
// pixels set, 1 thin diagonal strokes) and its side. Clipper's union of the strokes grows much
// faster than linearly (2048 x 2048 did not finish in 15 minutes), so it runs on smaller sides.

#include "files/BmpImage.h"

#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <polyclipping/clipper.hpp>

#include <cmath>
#include <fstream>
#include <random>

using namespace Travine;

namespace {

// Times two routes over the same generated pictures. Picture yields a row-major map of 0 and 1
// bytes; BmToGds stores it as a BMP once and times reading it and writing the GDSII file, while
// ClipperUnionAlone prepares one rectangle per horizontal run and times only their union.
// Preparation stays outside the timed loops. Both report set pixels times iterations as a rate, so
// results for equal arguments can be compared directly.
std::vector<uint8_t> Picture(int kind, int side)
{
    std::vector<uint8_t> set(static_cast<size_t>(side) * side, 0);
    if (kind == 0) {
        // The fixed seed draws the same blobs on each run, so timings refer to the same picture.
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> pos(0, side), radius(4, 40);
        size_t count = 0;
        // Only newly set pixels are counted, so overlapping blobs do not end the loop early; the
        // last blob may carry the count past half.
        while (count < set.size() / 2) {
            const double cx = pos(rng), cy = pos(rng), r = radius(rng);
            // A centre may lie within a radius of the edge, so the box around the circle is cut to
            // the picture before indexing.
            for (int y = std::max(0, int(cy - r)); y < std::min(side, int(cy + r) + 1); ++y)
                for (int x = std::max(0, int(cx - r)); x < std::min(side, int(cx + r) + 1); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && !set[size_t(y) * side + x]) {
                        set[size_t(y) * side + x] = 1;
                        ++count;
                    }
        }
    } else {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                set[size_t(y) * side + x] = ((x + y) % 16 < 2) || ((x - y + side) % 29 == 0);
    }
    return set;
}

std::string BmpBytes(const std::vector<uint8_t>& set, int side)
{
    const size_t stride = CBmpImage::FileStride(side);
    std::string b = "BM";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>(v >> (8 * i)));
    };
    // 14 bytes of file header and 40 of info header come before the pixels: side 2048 gives 54 +
    // 6144 * 2048 = 12582966.
    put32(static_cast<uint32_t>(54 + stride * side));
    put32(0);
    put32(54);
    put32(40);
    put32(side);
    put32(side);
    // One plane and 24 bits per pixel, little-endian. The explicit length keeps the zero bytes,
    // which would otherwise end the string.
    b += std::string("\x01\x00\x18\x00", 4);
    for (int i = 0; i < 6; ++i)
        put32(0);
    // A positive height means that the bottom row is stored first.
    for (int r = side - 1; r >= 0; --r) {
        std::string row(stride, '\0');
        for (int c = 0; c < side; ++c)
            row.replace(c * 3, 3, 3, set[size_t(r) * side + c] ? '\0' : '\xff');
        b += row;
    }
    return b;
}

size_t SetCount(const std::vector<uint8_t>& set)
{
    size_t n = 0;
    for (uint8_t v : set)
        n += v;
    // Summing works as counting because the map holds only 0 and 1.
    return n;
}

void BmToGds(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(1));
    const auto set = Picture(static_cast<int>(state.range(0)), side);
    travine::test::TempDir dir;
    const std::string bmp = dir.writeFile("p.bmp", BmpBytes(set, side)).string();
    const std::string gds = (dir.path() / "p.gds").string();
    for (auto _ : state) {
        CBmpImage image;
        if (ReadBmpFile(bmp, image, 0) != 0 || !image.WriteGDS(gds, "C", 0, 0, side, side, 1, 0))
            state.SkipWithError("conversion failed");
    }
    state.counters["set_pixels_per_s"] =
        benchmark::Counter(double(SetCount(set)) * state.iterations(), benchmark::Counter::kIsRate);
}

void ClipperUnionAlone(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(1));
    const auto set = Picture(static_cast<int>(state.range(0)), side);
    ClipperLib::Paths runs;
    for (int r = 0; r < side; ++r) {
        int c = 0;
        while (c < side) {
            if (!set[size_t(r) * side + c]) {
                ++c;
                continue;
            }
            const int start = c;
            while (c < side && set[size_t(r) * side + c])
                ++c;
            // One pixel is 1000 units and y is negated because rows count downwards: columns 3 and
            // 4 of row 2 give x 3000 to 5000 and y -2000 to -3000.
            const ClipperLib::cInt x0 = start * 1000, x1 = c * 1000, y0 = -r * 1000, y1 = -(r + 1) * 1000;
            runs.push_back({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
        }
    }
    for (auto _ : state) {
        ClipperLib::Clipper clipper;
        clipper.AddPaths(runs, ClipperLib::ptSubject, true);
        ClipperLib::PolyTree tree;
        clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
        // Uses the result so that the compiler cannot drop the work.
        benchmark::DoNotOptimize(tree.Total());
    }
    state.counters["set_pixels_per_s"] =
        benchmark::Counter(double(SetCount(set)) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BmToGds)->Args({0, 2048})->Args({1, 2048})->Args({1, 512})->Args({1, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(ClipperUnionAlone)->Args({0, 2048})->Args({1, 512})->Args({1, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
