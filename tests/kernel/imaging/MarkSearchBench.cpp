// The mark search of a write-field image at the largest resolution: thirty sample lines over a
// 4096 x 4096 image of a cross with HalfWindow 12 (625 pixel reads per profile position). One
// line per run: seconds per search and the crossing found; the target is under 1 s on one core.
#include "imaging/CalculateMarkPosition.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Travine;

int main()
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
        std::printf("mark search 4096x4096 H12: %.3f s, crossing %s (%d, %d)\n", seconds, found ? "found" : "missing",
                    p.x, p.y);
    }
    std::printf("worst %.3f s (target < 1 s)\n", worst);
    return ok && worst < 1.0 ? 0 : 1;
}
