#include "MarkRecognition.h"

#include "MarkSettingFiles.h"

#include <QDebug>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <type_traits>

using Setting = MarkRecognition::Setting;
using MarkSettingFiles::resolveSettingFilePath;

namespace {

std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace

namespace MarkRecognition {

namespace {

// The blur kernel side for the setting's kernel size on a scene of the given size: odd, at most
// the scene's smaller side; 0 for no blur.
int BlurKernel(int32_t size, const cv::Size& scene) {
    if (size <= 0)
        return 0;
    int64_t k = int64_t(size) / 2 * 2 + 1;
    k = std::min<int64_t>(k, std::min(scene.width, scene.height));
    if (k % 2 == 0)
        --k;
    return static_cast<int>(std::max<int64_t>(k, 1));
}

using GreyHistogram = std::array<double, 256>;

GreyHistogram HistogramOf(const cv::Mat& grey) {
    GreyHistogram counts{};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++counts[row[x]];
    }
    return counts;
}

// True when the threshold t cuts one mode of the histogram in two rather than separating two:
// the bright class's mean lies within four standard deviations of the dark class's (the halves
// of one normal distribution lie about 2.7 apart). On a large scan with a small mark, the
// background's noise outweighs the mark and Otsu's method splits the noise.
bool SplitsOneMode(const GreyHistogram& counts, double t) {
    double n0 = 0, s0 = 0, q0 = 0, n1 = 0, s1 = 0;
    for (int v = 0; v < 256; ++v) {
        if (v <= t) {
            n0 += counts[v];
            s0 += counts[v] * v;
            q0 += counts[v] * v * v;
        } else {
            n1 += counts[v];
            s1 += counts[v] * v;
        }
    }
    if (n0 == 0 || n1 == 0)
        return false;
    const double m0 = s0 / n0, m1 = s1 / n1;
    const double sd0 = std::sqrt(std::max(0.0, q0 / n0 - m0 * m0));
    return sd0 > 0 && m1 - m0 < 4.0 * sd0;
}

// Otsu's threshold over the grey levels from `from` up (levels above it become 255).
int OtsuThresholdFrom(const GreyHistogram& counts, int from) {
    double n = 0, sum = 0;
    for (int v = from; v < 256; ++v) {
        n += counts[v];
        sum += counts[v] * v;
    }
    double n0 = 0, s0 = 0, best = -1;
    int threshold = from;
    for (int t = from; t < 255; ++t) {
        n0 += counts[t];
        s0 += counts[t] * t;
        const double n1 = n - n0;
        if (n0 == 0 || n1 == 0)
            continue;
        const double d = s0 / n0 - (sum - s0) / n1;
        if (n0 * n1 * d * d > best) {
            best = n0 * n1 * d * d;
            threshold = t;
        }
    }
    return threshold;
}

// Grey, blurred with kernel k (0: not).
cv::Mat GreyOf(const cv::Mat& colour, int k) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    if (k > 0)
        cv::GaussianBlur(grey, grey, cv::Size(k, k), 0, 0, cv::BORDER_DEFAULT);
    return grey;
}

// Otsu-binarised grey: marks become 255; the threshold used is returned. Where Otsu's threshold
// splits the background, the levels past the background's peak (the triangle method's
// threshold) are split by Otsu's method instead, which gives the marks their own edges.
double BinariseGrey(const cv::Mat& grey, const GreyHistogram& counts, cv::Mat& binary) {
    const double t = cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (!SplitsOneMode(counts, t))
        return t;
    const double pastBackground = cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_TRIANGLE);
    const double otsu = OtsuThresholdFrom(counts, int(pastBackground) + 1);
    cv::threshold(grey, binary, otsu, 255, cv::THRESH_BINARY);
    return otsu;
}

cv::Mat Binarise(const cv::Mat& colour, int k) {
    const cv::Mat grey = GreyOf(colour, k);
    cv::Mat binary;
    BinariseGrey(grey, HistogramOf(grey), binary);
    return binary;
}

// The grey level below which half the pixels lie (the background, where marks cover less than
// half the picture).
int MedianLevel(const GreyHistogram& counts) {
    double total = 0;
    for (double c : counts)
        total += c;
    double below = 0;
    for (int v = 0; v < 256; ++v) {
        below += counts[v];
        if (below * 2 >= total)
            return v;
    }
    return 255;
}

// The background's noise, robustly: 1.4826 times the median absolute deviation from the median
// (the standard deviation of normal noise, whatever marks cover less than half the picture),
// at least half a grey level (the quantisation of a flat picture).
constexpr double kQuantisationNoise = 0.5;

double BackgroundNoise(const GreyHistogram& counts, int median) {
    GreyHistogram deviations{};
    for (int v = 0; v < 256; ++v)
        deviations[size_t(std::abs(v - median))] += counts[v];
    return std::max(kQuantisationNoise, 1.4826 * MedianLevel(deviations));
}

// The contour search's binary picture: the marks' threshold, but never less than
// kNoiseSigmas background deviations above the background. A flat picture or one of noise
// alone has nothing that high (the chance of normal noise reaching it is about 1e-9 a pixel),
// so no contour at all; without the floor the threshold splits the noise (or takes the dark
// tail of it) and the contours are specks or the whole picture.
constexpr double kNoiseSigmas = 6.0;

cv::Mat ContourBinary(const cv::Mat& grey, const GreyHistogram& counts, double markThreshold) {
    const int background = MedianLevel(counts);
    const double floor = background + kNoiseSigmas * BackgroundNoise(counts, background);
    cv::Mat binary;
    cv::threshold(grey, binary, std::max(markThreshold, floor), 255, cv::THRESH_BINARY);
    return binary;
}

// The contour search's binary picture of the scene's grey. A noisy scene is smoothed once more
// first (5 x 5, or 9 x 9 where the noise exceeds four levels): a faint mark then stands above
// the floor where matching finds it, and the smoothing, symmetric about the mark, leaves its
// centre where it is. A clean scene is taken as it is, to the pixel.
constexpr double kStrongNoise = 4.0;
constexpr double kSmoothedNoiseSigmas = 4.0;

cv::Mat ContourBinaryOf(const cv::Mat& grey, const GreyHistogram& counts, double markThreshold) {
    const double noise = BackgroundNoise(counts, MedianLevel(counts));
    if (!(noise > kQuantisationNoise))
        return ContourBinary(grey, counts, markThreshold);
    cv::Mat smooth;
    const int k = noise > kStrongNoise ? 9 : 5;
    cv::GaussianBlur(grey, smooth, cv::Size(k, k), 0, 0, cv::BORDER_DEFAULT);
    const GreyHistogram smoothCounts = HistogramOf(smooth);
    cv::Mat unused;
    const double otsu = BinariseGrey(smooth, smoothCounts, unused);
    // Smoothed, the noise is small and smooth: a cut four of its deviations above the ground
    // leaves it no specks a mark's size, and one midway to the brightest part (a faint mark's
    // middle) keeps the faint mark whole where Otsu's cut of the bright tail splits it.
    const int ground = MedianLevel(smoothCounts);
    double brightest = 0.0;
    cv::minMaxLoc(smooth, nullptr, &brightest);
    const double cut = std::max(ground + kSmoothedNoiseSigmas * BackgroundNoise(smoothCounts, ground),
                                std::min(otsu, (ground + brightest) / 2.0));
    cv::Mat binary;
    cv::threshold(smooth, binary, cut, 255, cv::THRESH_BINARY);
    return binary;
}

// The medians of the picture's square tiles of the given side: the background's level about
// each tile (marks cover less than half of it). Interpolated between the tiles' middles, a shaded
// picture's background follows it, where one level for the whole picture would leave the bright
// end above any mark and the dark end's marks below it.
cv::Mat TileMedians(const cv::Mat& grey, int tile) {
    const int columns = (grey.cols + tile - 1) / tile, rows = (grey.rows + tile - 1) / tile;
    cv::Mat medians(rows, columns, CV_32F);
    for (int ty = 0; ty < rows; ++ty)
        for (int tx = 0; tx < columns; ++tx) {
            const cv::Rect area = cv::Rect(tx * tile, ty * tile, tile, tile) & cv::Rect(0, 0, grey.cols, grey.rows);
            medians.at<float>(ty, tx) = float(MedianLevel(HistogramOf(grey(area))));
        }
    return medians;
}

// The grey with its local background taken out, the background at kLevelledGround: bright marks
// stand above one level wherever they lie. A background within kFlatGround levels everywhere is
// left as it is.
constexpr double kLevelledGround = 64.0;
constexpr double kFlatGround = 2.0;

cv::Mat Levelled(const cv::Mat& grey, int tile) {
    const cv::Mat medians = TileMedians(grey, tile);
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(medians, &lowest, &highest);
    if (highest - lowest <= kFlatGround)
        return grey;
    cv::Mat ground;
    cv::resize(medians, ground, grey.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat levelled;
    cv::Mat difference;
    grey.convertTo(difference, CV_32F);
    difference = difference - ground + kLevelledGround;
    difference.convertTo(levelled, CV_8U);  // saturates
    return levelled;
}

// The crossing of a cross-shaped contour, where dust touching an arm does not move it: along
// each axis of its rectangle (the picture's axes for an upright one) the lines that cross the
// other arm hold the most pixels of the filled contour; the middle of those holding at least
// three quarters of the most is the crossing's place along that axis. A mark of another shape (a square)
// gives its rectangle's middle.
cv::Point2f CrossingOf(const std::vector<cv::Point>& contour, const cv::RotatedRect& rect, bool upright) {
    const cv::Rect box = cv::boundingRect(contour);
    cv::Mat mask = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::drawContours(mask, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                     cv::noArray(), INT_MAX, cv::Point(-box.x, -box.y));
    // Upright: the pixels' own rows and columns. Turned: bins of a pixel along the rectangle's
    // sides, about its centre.
    const double angle = upright ? 0.0 : double(rect.angle) * CV_PI / 180.0;
    const cv::Point2d eu(std::cos(angle), std::sin(angle)), ev(-std::sin(angle), std::cos(angle));
    const cv::Point2d origin = upright ? cv::Point2d(box.x, box.y) : cv::Point2d(rect.center);
    const int reach = upright ? 0 : int(std::ceil(std::hypot(double(box.width), double(box.height)))) + 2;
    const int bins = upright ? std::max(box.width, box.height) : 2 * reach + 1;
    std::vector<int> alongU(size_t(bins), 0), alongV(size_t(bins), 0);
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        for (int x = 0; x < mask.cols; ++x) {
            if (!row[x]) continue;
            int u = x, v = y;
            if (!upright) {
                const cv::Point2d d(double(x + box.x) - origin.x, double(y + box.y) - origin.y);
                u = std::clamp(int(std::floor(d.dot(eu) + 0.5)), -reach, reach) + reach;
                v = std::clamp(int(std::floor(d.dot(ev) + 0.5)), -reach, reach) + reach;
            }
            ++alongU[size_t(u)];
            ++alongV[size_t(v)];
        }
    }
    // The middle of the lines holding three quarters of the most or more (a scratch across an
    // arm, shorter than that, is none of them), when the contour goes on beyond them on both
    // sides (the other arm); nothing otherwise (no cross along this axis).
    auto middle = [](const std::vector<int>& counts) -> std::optional<double> {
        const int most = *std::max_element(counts.begin(), counts.end());
        int first = -1, last = -1, begin = -1, end = -1;
        for (int i = 0; i < int(counts.size()); ++i) {
            if (counts[size_t(i)] > 0) {
                if (begin < 0) begin = i;
                end = i;
            }
            if (most > 0 && 4 * counts[size_t(i)] >= 3 * most) {
                if (first < 0) first = i;
                last = i;
            }
        }
        if (first < 0 || first == begin || last == end) return std::nullopt;
        return (first + last) / 2.0;
    };
    const std::optional<double> u = middle(alongU), v = middle(alongV);
    const cv::Point2d centre(rect.center);
    const double atU = u ? *u - reach : (centre - origin).dot(eu), atV = v ? *v - reach : (centre - origin).dot(ev);
    const cv::Point2d at = origin + eu * atU + ev * atV;
    return cv::Point2f(float(at.x), float(at.y));
}

// Keeps the contours whose width and height both exceed minWidth (in order) and gives one
// rectangle of the type for each. A contour touching the picture's edge is a mark cut by it,
// whose middle is not the mark's; with a mark size (the scaled template's), a contour more than
// a third wider or narrower, taller or lower, is no mark (two marks run together, a speck).
std::vector<cv::RotatedRect> FilterContours(std::vector<std::vector<cv::Point>>& contours, int32_t minWidth,
                                            int32_t type, const cv::Size& scene,
                                            const std::optional<cv::Size>& markSize) {
    std::vector<cv::RotatedRect> rects;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const std::vector<cv::Point>& points = contours[i];
        if (points.empty())
            continue;
        int minX = points[0].x, minY = points[0].y, maxX = 0, maxY = 0;
        for (const cv::Point& p : points) {
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
        if (!(int64_t(maxY) - minY > minWidth && int64_t(maxX) - minX > minWidth))
            continue;
        if (minX <= 0 || minY <= 0 || maxX >= scene.width - 1 || maxY >= scene.height - 1)
            continue;
        auto off = [](double size, double mark) { return std::fabs(size - mark) > mark / 3.0; };
        if (markSize && (off(maxX - minX + 1, markSize->width) || off(maxY - minY + 1, markSize->height)))
            continue;
        if (type == 1)
            rects.emplace_back(cv::Point2f(float(minX), float(minY)), cv::Point2f(float(maxX), float(minY)),
                               cv::Point2f(float(maxX), float(maxY)));
        else if (type == 2)
            rects.push_back(cv::minAreaRect(points));
        if (type == 1 || type == 2)
            rects.back().center = CrossingOf(points, rects.back(), type == 1);
        if (kept != i)
            contours[kept] = std::move(contours[i]);
        ++kept;
    }
    contours.resize(kept);
    return rects;
}

// The template's size after scaling, or nothing when it cannot be matched on the scene.
std::optional<cv::Size> ScaledTemplateSize(const cv::Size& original, double scale, const cv::Size& scene) {
    if (scale == 1.0) {
        if (original.width > scene.width || original.height > scene.height)
            return std::nullopt;
        return original;
    }
    if (!(scale > 0.0))
        return std::nullopt;
    const double w = std::trunc(original.width * scale);
    const double h = std::trunc(original.height * scale);
    if (!(w >= 1.0 && h >= 1.0 && w <= scene.width && h <= scene.height))
        return std::nullopt;
    return cv::Size(int(w), int(h));
}

// The size of the bright part of the template scaled as for matching; nothing when it cannot be
// matched or shows nothing bright.
std::optional<cv::Size> TemplateMarkSize(const cv::Mat& templ, const Setting& setting, const cv::Size& scene, int k) {
    if (templ.empty())
        return std::nullopt;
    const std::optional<cv::Size> size = ScaledTemplateSize(templ.size(), setting.m_dTemplateScale, scene);
    if (!size)
        return std::nullopt;
    cv::Mat scaled = templ;
    if (setting.m_dTemplateScale != 1.0)
        cv::resize(templ, scaled, *size, 0, 0, cv::INTER_LINEAR);
    const cv::Rect bright = cv::boundingRect(Binarise(scaled, k));
    if (bright.empty())
        return std::nullopt;
    return bright.size();
}

std::vector<cv::RotatedRect> MatchTemplate(const cv::Mat& sceneBinary, const cv::Mat& templ, const Setting& setting,
                                           int k) {
    const std::optional<cv::Size> size = ScaledTemplateSize(templ.size(), setting.m_dTemplateScale, sceneBinary.size());
    if (!size)
        return {};
    cv::Mat scaled = templ;
    if (setting.m_dTemplateScale != 1.0)
        cv::resize(templ, scaled, *size, 0, 0, cv::INTER_LINEAR);
    const cv::Mat binary = Binarise(scaled, k);
    const int tw = binary.cols, th = binary.rows;

    cv::Mat scores;
    cv::matchTemplate(sceneBinary, binary, scores, cv::TM_CCOEFF_NORMED);
    double rawMin = 0.0, rawMax = 0.0;
    cv::minMaxLoc(scores, &rawMin, &rawMax);
    cv::normalize(scores, scores, 0, 1, cv::NORM_MINMAX);

    // Candidates below 0.5 would be dropped by the suppression anyway; a lower (or no) threshold
    // would never let the search end.
    double threshold = std::isnan(setting.m_dTemplateThreshold) ? 0.5 : std::max(setting.m_dTemplateThreshold, 0.5);
    // The normalisation maps rawMin..rawMax onto 0..1 linearly, so the floor on the raw
    // correlation is a threshold on the normalised score too.
    const double floor = setting.m_dTemplateMinCorrelation;
    if (!std::isnan(floor) && floor > rawMin) {
        if (!(rawMax > rawMin) || floor > rawMax)
            return {};
        threshold = std::max(threshold, (floor - rawMin) / (rawMax - rawMin));
    }
    std::vector<float> candidateScores;
    const std::vector<cv::Point> peaks =
        searchTemplatePeaks(scores, cv::Size(tw, th), threshold, candidateScores);
    scores.release();
    std::vector<cv::RotatedRect> boxes;
    boxes.reserve(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        std::cout << double(candidateScores[i]) << '\n';
        boxes.emplace_back(cv::Point2f(float(peaks[i].x + tw / 2), float(peaks[i].y + th / 2)),
                           cv::Size2f(float(tw), float(th)), 0.0f);
    }
    std::cout.flush();

    std::vector<cv::RotatedRect> kept;
    for (std::size_t index : suppressOverlappingMatches(boxes, candidateScores))
        kept.push_back(boxes[index]);
    return kept;
}

}  // namespace

std::vector<cv::Point> searchTemplatePeaks(const cv::Mat& scoreMap, cv::Size templateSize,
                                                                     double threshold, std::vector<float>& scores) {
    // Taking the highest score, zeroing the area at it and searching again picks the scores at
    // or above the threshold in falling order (the first in row order among equals), skipping
    // those already zeroed. Sorting them once gives the same peaks without a full search per
    // peak.
    CV_Assert(scoreMap.type() == CV_32FC1);
    std::vector<cv::Point> peaks;
    if (!(threshold > 0.0))
        return peaks;
    struct Candidate {
        float score;
        int index;
    };
    std::vector<Candidate> candidates;
    const int cols = scoreMap.cols;
    for (int y = 0; y < scoreMap.rows; ++y) {
        const float* row = scoreMap.ptr<float>(y);
        for (int x = 0; x < cols; ++x)
            if (double(row[x]) >= threshold)
                candidates.push_back({row[x], y * cols + x});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.index < b.index;
    });
    cv::Mat zeroed = cv::Mat::zeros(scoreMap.size(), CV_8UC1);
    const int w = std::max(templateSize.width, 1), h = std::max(templateSize.height, 1);
    for (const Candidate& candidate : candidates) {
        const int x = candidate.index % cols, y = candidate.index / cols;
        if (zeroed.at<uchar>(y, x))
            continue;
        peaks.emplace_back(x, y);
        scores.push_back(candidate.score);
        const cv::Rect area = cv::Rect(x, y, w, h) & cv::Rect(0, 0, cols, scoreMap.rows);
        zeroed(area).setTo(1);
    }
    return peaks;
}

namespace {

// Intersection over union of two rotated rectangles, computed as OpenCV's rotated-box NMS
// computes it (in single precision), so the boxes kept are the same to the last rounding.
float RotatedIoU(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    std::vector<cv::Point2f> inter;
    const int kind = cv::rotatedRectangleIntersection(a, b, inter);
    if (inter.empty() || kind == cv::INTERSECT_NONE)
        return 0.0f;
    if (kind == cv::INTERSECT_FULL)
        return 1.0f;
    const float area = float(cv::contourArea(inter));
    return area / (a.size.area() + b.size.area() - area);
}

// The mark among the candidates, first in found (the rest after it): the largest that passed
// the size check, since dust, pads and scratches that pass it are smaller than the mark and lie
// anywhere, also nearer the middle than a mark off it. Only between candidates of like size
// (the smaller at least two thirds of the larger, in the square root of their rectangles'
// areas) does nearness to the picture's middle decide, the mark sitting where the scan was
// aimed. False when another candidate of like size, apart from the chosen one by more than
// kSameMark, lies as near the middle within kSameMark: two marks, and neither is the one aimed
// at.
constexpr float kSameMark = 2.0f;
constexpr float kLikeSize = 2.0f / 3.0f;

bool MarkFirst(std::vector<cv::RotatedRect>& found, const cv::Size& scene) {
    const cv::Point2f middle((scene.width - 1) / 2.0f, (scene.height - 1) / 2.0f);
    auto distance = [&](const cv::RotatedRect& r) { return float(cv::norm(r.center - middle)); };
    auto size = [](const cv::RotatedRect& r) { return std::sqrt(std::max(0.0f, r.size.width * r.size.height)); };
    float largest = 0.0f;
    for (const cv::RotatedRect& r : found) largest = std::max(largest, size(r));
    auto like = [&](const cv::RotatedRect& r) { return size(r) >= kLikeSize * largest; };
    // Candidates of like size first, nearest the middle first; then the smaller ones, likewise.
    std::stable_sort(found.begin(), found.end(), [&](const cv::RotatedRect& a, const cv::RotatedRect& b) {
        if (like(a) != like(b)) return like(a);
        return distance(a) < distance(b);
    });
    const float nearest = distance(found.front());
    for (std::size_t i = 1; i < found.size() && like(found[i]) && distance(found[i]) - nearest < kSameMark; ++i)
        if (cv::norm(found[i].center - found.front().center) > kSameMark)
            return false;
    return true;
}

}  // namespace

std::vector<std::size_t> suppressOverlappingMatches(const std::vector<cv::RotatedRect>& boxes,
                                                                              const std::vector<float>& scores) {
    // Upright boxes of one size overlap only when their centres lie less than a width apart in x
    // and a height apart in y: each box is compared with the kept boxes of its own and the eight
    // neighbouring cells of a grid of box-sized cells, not with every kept box.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < boxes.size() && i < scores.size(); ++i)
        if (scores[i] > 0.5f)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    if (order.empty())
        return order;
    const double w = std::max(double(boxes[order.front()].size.width), 1.0);
    const double h = std::max(double(boxes[order.front()].size.height), 1.0);
    auto cellOf = [&](const cv::RotatedRect& box) {
        return std::pair<int64_t, int64_t>(int64_t(std::floor(box.center.x / w)), int64_t(std::floor(box.center.y / h)));
    };
    std::map<std::pair<int64_t, int64_t>, std::vector<std::size_t>> grid;
    std::vector<std::size_t> kept;
    for (std::size_t index : order) {
        const auto [cx, cy] = cellOf(boxes[index]);
        bool keep = true;
        for (int64_t gy = cy - 1; gy <= cy + 1 && keep; ++gy)
            for (int64_t gx = cx - 1; gx <= cx + 1 && keep; ++gx) {
                const auto cell = grid.find({gx, gy});
                if (cell == grid.end())
                    continue;
                for (std::size_t other : cell->second)
                    if (!(RotatedIoU(boxes[index], boxes[other]) <= 0.5f)) {
                        keep = false;
                        break;
                    }
            }
        if (!keep)
            continue;
        kept.push_back(index);
        grid[{cx, cy}].push_back(index);
    }
    return kept;
}

bool recognizeMark(QString imagePath, Setting setting, int& x, int& y, QString& message,
                                             cv::Mat& image, std::vector<std::vector<cv::Point>>& contours,
                                             std::vector<cv::RotatedRect>& result,
                                             std::vector<cv::RotatedRect>& contourRects,
                                             std::vector<cv::RotatedRect>& templateRects) {
    x = -1;
    y = -1;
    try {
        const std::string templatePath = resolveSettingFilePath(setting, setting.m_strTemplateFilePath);
        const std::string scenePath = resolveSettingFilePath(setting, Utf8(imagePath));

        image = cv::imread(scenePath, cv::IMREAD_COLOR);
        if (image.empty()) {
            if (setting.m_bIsTemplate)
                message = QStringLiteral("模板文件加载失败");
            return false;
        }
        const int k = BlurKernel(setting.m_iBlurKernelSize, image.size());
        const cv::Mat grey = GreyOf(image, k);
        const GreyHistogram counts = HistogramOf(grey);
        cv::Mat binary;
        BinariseGrey(grey, counts, binary);

        if (setting.m_bIsContour) {
            // The mark's size, when a template is set and no template matching tells the marks: the
            // size of the bright part of the scaled template.
            std::optional<cv::Size> markSize;
            if (!setting.m_bIsTemplate && !setting.m_strTemplateFilePath.empty())
                markSize = TemplateMarkSize(cv::imread(templatePath, cv::IMREAD_COLOR), setting, image.size(), k);
            // Tiles twice the mark's size, or a quarter of the picture (at least 64 pixels).
            const int side = std::min(grey.cols, grey.rows);
            const int tile = markSize ? std::max(32, 2 * std::max(markSize->width, markSize->height))
                                      : std::max(64, side / 4);
            const cv::Mat levelled = Levelled(grey, tile);
            const GreyHistogram levelledCounts = HistogramOf(levelled);
            cv::Mat unused;
            const double levelledThreshold = BinariseGrey(levelled, levelledCounts, unused);
            std::vector<cv::Vec4i> hierarchy;
            cv::Mat contourBinary = ContourBinaryOf(levelled, levelledCounts, levelledThreshold);
            cv::findContours(contourBinary, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                             cv::Point(0, 0));
            std::vector<cv::RotatedRect> rects =
                FilterContours(contours, setting.m_iContourMinWidth, setting.m_iContourType, image.size(), markSize);
            contourRects.insert(contourRects.end(), rects.begin(), rects.end());
        }

        if (setting.m_bIsTemplate) {
            const cv::Mat templ = cv::imread(templatePath, cv::IMREAD_COLOR);
            if (templ.empty()) {
                message = QStringLiteral("模板文件加载失败");
                return false;
            }
            std::vector<cv::RotatedRect> rects = MatchTemplate(binary, templ, setting, k);
            templateRects.insert(templateRects.end(), rects.begin(), rects.end());
        }

        std::vector<cv::RotatedRect> found;
        if (setting.m_bIsContour && setting.m_bIsTemplate) {
            for (const cv::RotatedRect& c : contourRects)
                for (const cv::RotatedRect& t : templateRects) {
                    const float tx = std::nearbyint(t.center.x), ty = std::nearbyint(t.center.y);
                    if (std::fabs(c.center.x - tx) < 4.0f && std::fabs(c.center.y - ty) < 4.0f)
                        found.push_back(c);
                }
        } else if (setting.m_bIsContour) {
            found = contourRects;
        } else if (setting.m_bIsTemplate) {
            found = templateRects;
        }
        if (found.empty())
            return false;
        if (setting.m_bIsContour && !MarkFirst(found, image.size())) {
            message = QStringLiteral("图像中有多个标记");
            return false;
        }
        x = static_cast<int>(found.front().center.x);
        y = static_cast<int>(found.front().center.y);
        result = std::move(found);
        return true;
    } catch (const std::exception& error) {
        qWarning().noquote() << "MarkRecognition::recognizeMark failed on" << imagePath << ":" << error.what();
        x = -1;
        y = -1;
        return false;
    }
}

QImage matToQImage(const cv::Mat& mat) {
    const auto step = static_cast<qsizetype>(mat.step);
    switch (mat.type()) {
    case CV_8UC1:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_Grayscale8).copy();
    case CV_8UC3:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_RGB888).rgbSwapped();
    case CV_8UC4:
        return QImage(mat.data, mat.cols, mat.rows, step, QImage::Format_ARGB32).copy();
    default:
        qWarning().noquote() << "Unsupported cv::Mat tpye: " << mat.type() << ", Empty QImage will be returned!";
        return QImage();
    }
}

}  // namespace MarkRecognition
