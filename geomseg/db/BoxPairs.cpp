#include "BoxPairs.h"

#include <algorithm>
#include <cmath>

std::vector<std::pair<int64_t, int64_t>> MeetingBoxPairs(const std::vector<IdBox>& input) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::vector<IdBox> boxes;
    boxes.reserve(input.size());
    for (const IdBox& b : input)
        if (!std::isnan(b.minX) && !std::isnan(b.minY) && !std::isnan(b.maxX) && !std::isnan(b.maxY) && b.minX <= b.maxX &&
            b.minY <= b.maxY)
            boxes.push_back(b);
    if (boxes.size() < 2) return pairs;

    double bottom = boxes[0].minY, top = boxes[0].maxY;
    std::vector<double> heights;
    heights.reserve(boxes.size());
    for (const IdBox& b : boxes) {
        bottom = std::min(bottom, b.minY);
        top = std::max(top, b.maxY);
        heights.push_back(b.maxY - b.minY);
    }
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
    const double typical = heights[heights.size() / 2];
    // Bands about four typical boxes high, at most one per eight boxes.
    const double span = top - bottom;
    size_t bands = 1;
    if (span > 0 && std::isfinite(span)) {
        const double wanted = typical > 0 ? span / (4 * typical) : static_cast<double>(boxes.size());
        bands = static_cast<size_t>(std::clamp(wanted, 1.0, std::max(1.0, static_cast<double>(boxes.size() / 8))));
    }
    const double bandHeight = span / static_cast<double>(bands);
    // A monotonic map from y to its band, so that a box spans the bands from that of its bottom
    // to that of its top.
    auto bandOf = [&](double y) -> size_t {
        if (bands == 1) return 0;
        const double k = std::floor((y - bottom) / bandHeight);
        return k <= 0 ? 0 : std::min(bands - 1, static_cast<size_t>(k));
    };

    std::vector<std::vector<uint32_t>> members(bands);
    for (uint32_t i = 0; i < boxes.size(); ++i)
        for (size_t k = bandOf(boxes[i].minY), last = bandOf(boxes[i].maxY); k <= last; ++k) members[k].push_back(i);
    for (size_t band = 0; band < bands; ++band) {
        std::vector<uint32_t>& list = members[band];
        std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) { return boxes[a].minX < boxes[b].minX; });
        for (size_t i = 0; i < list.size(); ++i) {
            const IdBox& a = boxes[list[i]];
            for (size_t j = i + 1; j < list.size() && boxes[list[j]].minX <= a.maxX; ++j) {
                const IdBox& b = boxes[list[j]];
                if (b.minY > a.maxY || a.minY > b.maxY) continue;
                // Both boxes hold the bottom of their overlap: the pair is reported in its band only.
                if (bandOf(std::max(a.minY, b.minY)) != band) continue;
                pairs.emplace_back(std::min(a.id, b.id), std::max(a.id, b.id));
            }
        }
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}
