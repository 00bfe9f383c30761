// The mark search of a write-field image: the time of one search at the largest resolution
// (a 4096 x 4096 image of a cross; target under 1 s on one core), and how often generated
// 256 x 256 crosses are found and how far off, 400 pictures a class (a find more than 2 px off
// its centre fails the run).
#include "imaging/CalculateMarkPosition.h"

#include "CrossPictures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace Travine;

namespace {

bool Timing()
{
    constexpr uint32_t kSide = 4096;
    constexpr int kCx = 2100, kCy = 1980, kHalfWidth = 40, kHalfLength = 1200;
    std::vector<int32_t> image(size_t(kSide) * kSide, 25);
    for (int y = 0; y < int(kSide); ++y)
        for (int x = 0; x < int(kSide); ++x) {
            const bool vertical = std::abs(x - kCx) <= kHalfWidth && std::abs(y - kCy) <= kHalfLength;
            const bool horizontal = std::abs(y - kCy) <= kHalfWidth && std::abs(x - kCx) <= kHalfLength;
            if (vertical || horizontal)
                image[size_t(y) * kSide + size_t(x)] = 200 + (x + y) % 7;
        }
    CCalculateMarkPosition calc;
    calc.SetParams(12, 14, 6);
    double worst = 0.0;
    bool ok = true;
    for (int run = 0; run < 5; ++run) {
        MarkPoint p;
        const auto start = std::chrono::steady_clock::now();
        const bool found = calc.CalculateImageCrossing(kSide, image, p);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worst = seconds > worst ? seconds : worst;
        ok = ok && found && std::abs(p.x - (kCx + 1)) <= 1 && std::abs(p.y - (kCy + 1)) <= 1;
        std::printf("mark search 4096x4096: %.3f s, crossing %s (%d, %d)\n", seconds, found ? "found" : "missing", p.x, p.y);
    }
    std::printf("worst %.3f s (target < 1 s)\n", worst);
    return ok && worst < 1.0;
}

// One class of 400 pictures: finds, finds more than 2 px off, the largest offset.
bool Class(const char* name, double deg, double sigma, bool cut)
{
    constexpr int side = 256;
    std::mt19937 random(99);
    std::uniform_real_distribution<double> inside(74, side - 74);
    std::uniform_real_distribution<double> atEdge(-20, 40);
    CCalculateMarkPosition calc;
    int found = 0, off = 0;
    double worst = 0.0;
    for (int n = 0; n < 400; ++n) {
        double cx = inside(random), cy = inside(random);
        if (cut)
            (n % 2 ? cx : cy) = n % 2 ? atEdge(random) : side - 1 - atEdge(random);
        MarkPoint p;
        if (!calc.CalculateImageCrossing(side, imagingtest::Cross(side, cx, cy, 6, 64, deg, sigma, unsigned(n)), p))
            continue;
        ++found;
        const double e = std::max(std::fabs(p.x - (cx + 0.5)), std::fabs(p.y - (cy + 0.5))) + 0.5;
        worst = std::max(worst, e);
        off += e > 2.0;
    }
    std::printf("%-24s found %3d of 400, %d more than 2 px off, largest %.2f px\n", name, found, off, worst);
    return off == 0;
}

}  // namespace

int main()
{
    bool ok = Timing();
    ok = Class("whole 0 deg", 0, 0, false) && ok;
    ok = Class("whole 5 deg", 5, 0, false) && ok;
    ok = Class("whole 10 deg sigma 20", 10, 20, false) && ok;
    ok = Class("whole sigma 20", 0, 20, false) && ok;
    ok = Class("whole 3 deg sigma 40", 3, 40, false) && ok;
    ok = Class("whole 45 deg", 45, 0, false) && ok;
    ok = Class("cut 3 deg", 3, 0, true) && ok;
    ok = Class("cut 10 deg", 10, 0, true) && ok;
    return ok ? 0 : 1;
}
