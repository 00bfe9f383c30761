#include "imaging/CalculateMarkPosition.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>

namespace Travine {

namespace {

// The unsigned number after the first '=' of the line (leading white space skipped); 0 when
// none follows.
uint32_t ValueAfterEquals(const std::string& line)
{
    const size_t eq = line.find('=');
    const char* text = line.c_str() + eq + 1;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return 0;
    return uint32_t(std::strtoull(text, nullptr, 10));
}

// Truncation toward zero into 32 bits; values beyond saturate, NaN gives 0.
int32_t TruncToInt32(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(std::trunc(v));
}

}  // namespace

bool CCalculateMarkPosition::Init()
{
    LoadParamFile();
    return true;
}

void CCalculateMarkPosition::SetParams(uint32_t halfWindow, int32_t colorThreshold, int32_t noiseThreshold)
{
    m_uiHalfWindow = halfWindow;
    m_iColorThreshold = colorThreshold;
    m_iNoiseThreshold = noiseThreshold;
}

bool CCalculateMarkPosition::LoadParamFile()
{
    return LoadParamFile(GetAppDirectory() + "System/CalculateMarkParam.ini");
}

bool CCalculateMarkPosition::LoadParamFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file) {
        // Nothing ships this file: the built-in parameters are the normal case, not a fault.
        CKernelLog::GetInstance()->Write(LOG_INFO,
                                         "CCalculateMarkPosition::LoadParamFile No Parameter File, Parameters In Use: "
                                         "HalfWindow=%u, ColorThreshold=%d, NoiseThreshold=%d. FilePath:%s",
                                         m_uiHalfWindow, m_iColorThreshold, m_iNoiseThreshold, path.c_str());
        return false;
    }
    uint32_t halfWindow = DEFAULT_HALF_WINDOW;
    int32_t color = DEFAULT_COLOR_THRESHOLD;
    int32_t noise = DEFAULT_NOISE_THRESHOLD;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("HalfWindow=") != std::string::npos)
            halfWindow = ValueAfterEquals(line);
        if (line.find("ColorThreshold=") != std::string::npos)
            color = int32_t(ValueAfterEquals(line));
        if (line.find("NoiseThreshold=") != std::string::npos)
            noise = int32_t(ValueAfterEquals(line));
    }
    SetParams(halfWindow, color, noise);
    return true;
}

bool CCalculateMarkPosition::CalculateLineMarkCenter(uint32_t side, const int32_t line[4], const std::vector<int32_t>& image,
                                                     uint32_t& center)
{
    m_profile.clear();
    ThresholdAlgorithmForPartImage(side, line, image);
    uint32_t rising = 0, falling = 0;
    return CalculateBoundaryAndCenter(side, rising, falling, center);
}

bool CCalculateMarkPosition::ThresholdAlgorithmForPartImage(uint32_t side, const int32_t line[4],
                                                            const std::vector<int32_t>& image)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const int32_t x1 = line[0], y1 = line[1], x2 = line[2], y2 = line[3];
    if (side == 0) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::ThresholdAlgorithmForPartImage CurrentFieldResoluation Is 0!");
        return false;
    }
    if (image.empty()) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::ThresholdAlgorithmForPartImage CollectionDisplayArray Is Empty!");
        return false;
    }
    if (x1 == x2 && y1 == y2) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::ThresholdAlgorithmForPartImage Width And Height Is 0!");
        return false;
    }
    if (m_uiHalfWindow == 0) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::ThresholdAlgorithmForPartImage HalfWindowSize Is 0!");
        return false;
    }
    const int64_t a = side;
    if (uint64_t(image.size()) < uint64_t(a) * uint64_t(a)) {
        log->Write(LOG_ERROR,
                   "CCalculateMarkPosition::ThresholdAlgorithmForPartImage CollectionDisplayArray Too Short! "
                   "Size:%zu, Resolution:%u",
                   image.size(), side);
        return false;
    }
    m_profile.resize(size_t(a), 0);
    const int64_t h = m_uiHalfWindow;
    const bool horizontal = y1 == y2;
    const int64_t p = horizontal ? y1 : x1;
    // The column of a vertical line is x2; it must lie inside as well.
    const bool outside = p < h || p >= a - h || y2 > a || x2 > a || (!horizontal && (x2 < h || x2 >= a - h));
    if (outside) {
        std::fill(m_profile.begin(), m_profile.end(), 0);
        return true;
    }
    std::fill(m_profile.begin(), m_profile.begin() + h, 0);
    std::fill(m_profile.begin() + (a - h), m_profile.end(), 0);
    const uint64_t windowPixels = uint64_t(2 * h + 1) * uint64_t(2 * h + 1) - 1;
    const int32_t* pixels = image.data();
    for (int64_t i = h + 1; i <= a - h; ++i) {
        const int64_t row = horizontal ? y1 : i - 1;
        const int64_t col = horizontal ? i - 1 : x2;
        const int32_t centre = pixels[row * a + col];
        int64_t different = 0;
        uint32_t sum = 0;
        for (int64_t r = row - h; r <= row + h; ++r) {
            const int32_t* rowPixels = pixels + r * a;
            for (int64_t c = col - h; c <= col + h; ++c) {
                const int32_t v = rowPixels[c];
                if (std::llabs(int64_t(v) - centre) >= m_iColorThreshold)
                    ++different;
                sum += uint32_t(v);
            }
        }
        sum -= uint32_t(centre);
        int32_t value = different > h ? int32_t(uint64_t(sum) / windowPixels) : centre;
        if (value <= m_iNoiseThreshold)
            value = 0;
        m_profile[size_t(i)] = value;
    }
    return true;
}

bool CCalculateMarkPosition::CalculateBoundaryAndCenter(uint32_t side, uint32_t& rising, uint32_t& falling, uint32_t& center)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const int64_t a = side;
    const int64_t h = m_uiHalfWindow;
    const int64_t l = a - h;
    if (m_profile.empty() || int64_t(m_profile.size()) != a) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateBoundaryAndCenter Size Error!");
        return false;
    }
    if (h == 0) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateBoundaryAndCenter HalfWindowSize Is 0!");
        return false;
    }
    const char* zero = "CCalculateMarkPosition::CalculateBoundaryAndCenter Max Or Average Is 0!";
    if (h >= l) {
        log->Write(LOG_ERROR, "%s", zero);
        return false;
    }
    int64_t sum = 0;
    int64_t maximum = 0;
    for (int64_t i = h; i < l; ++i) {
        sum += m_profile[size_t(i)];
        maximum = std::max<int64_t>(maximum, m_profile[size_t(i)]);
    }
    const int64_t average = maximum == 0 ? 0 : sum / (a - 2 * h);
    if (maximum == 0 || average == 0) {
        log->Write(LOG_ERROR, "%s", zero);
        return false;
    }
    const int64_t t = average + (maximum - average) / 3;
    auto at = [&](int64_t i) { return int64_t(m_profile[size_t(i)]); };

    bool haveRise = false, haveFall = false;
    int64_t i = h;
    for (; i < l; ++i) {
        if (at(i) >= t && at(i + 1) < t) {
            log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateBoundaryAndCenter 出现第一个位置是下坡,返回失败!");
            return false;
        }
        if (at(i) < t && at(i + 1) >= t) {
            rising = uint32_t(i + 1);
            haveRise = true;
            break;
        }
    }
    for (; i < l; ++i) {
        if (at(i) >= t && at(i + 1) < t) {
            falling = uint32_t(i);
            haveFall = true;
            break;
        }
    }
    for (; haveFall && i < l; ++i) {
        if (at(i) < t && at(i + 1) >= t) {
            log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateBoundaryAndCenter 出现第二个上坡,返回失败!");
            return false;
        }
    }
    // The filter leaves H + 1 positions at each end unmeasured: a run that starts at the first
    // measured index, ends at the last one or is still above the threshold there may go on
    // beyond it, and its centre would be the middle of its visible part only. (A run over the
    // whole line is no bar at all.)
    const bool cutAtStart = haveRise && int64_t(rising) <= h + 1 && haveFall;
    const bool cutAtEnd = haveRise && int64_t(rising) > h + 1 && (!haveFall || int64_t(falling) >= a - h - 1);
    if (cutAtStart || cutAtEnd) {
        log->Write(LOG_ERROR,
                   "CCalculateMarkPosition::CalculateBoundaryAndCenter 标记被图像边缘截断,返回失败! Rising:%u, Falling:%d",
                   rising, haveFall ? int(falling) : -1);
        return false;
    }
    if (!haveRise || !haveFall)
        return false;
    if (int64_t(falling) - int64_t(rising) <= a / 2) {
        center = uint32_t((uint64_t(falling) + rising) / 2);
        return true;
    }
    log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateBoundaryAndCenter 标记大于扫描场的1/2!");
    return false;
}

const char* CCalculateMarkPosition::RefusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::CutByEdge:
        return "标记被图像边缘截断";
    case Refusal::NoMark:
        return "图像中未找到标记";
    case Refusal::SeveralMarks:
        return "图像中有多个标记";
    case Refusal::Unreliable:
        return "标记位置不可靠";
    default:
        return "";
    }
}

bool CCalculateMarkPosition::Refuse(Refusal refusal, const char* detail)
{
    m_refusal = refusal;
    m_strDetail = detail;
    return false;
}

namespace {

// One arm's measurement: for each scan position t (a row for the vertical arm, a column for
// the horizontal one) the centre c of the arm's run across it, in pixels, and the run's width.
struct ArmPoint {
    double t = 0.0;
    double c = 0.0;
    int width = 0;
    bool used = true;
    bool outlier = false;  // dropped for lying off the arm's line
};

// The line c = K t + B through the used points; false with fewer than two or all at one t.
bool FitArm(const std::vector<ArmPoint>& points, double& k, double& b)
{
    double n = 0.0, st = 0.0, sc = 0.0, stt = 0.0, stc = 0.0;
    for (const ArmPoint& p : points) {
        if (!p.used)
            continue;
        n += 1.0, st += p.t, sc += p.c, stt += p.t * p.t, stc += p.t * p.c;
    }
    const double d = n * stt - st * st;
    if (n < 2.0 || !(std::fabs(d) > 1e-9))
        return false;
    k = (n * stc - st * sc) / d;
    b = (sc - k * st) / n;
    return true;
}

size_t UsedCount(const std::vector<ArmPoint>& points)
{
    return size_t(std::count_if(points.begin(), points.end(), [](const ArmPoint& p) { return p.used; }));
}

int MedianOf(std::vector<int>& widths)
{
    if (widths.empty())
        return 0;
    std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
    return widths[widths.size() / 2];
}

// The arm's width: the median of its runs' widths. The lines through the other arm cross the
// whole of it, and for a cross of wide arms they are most of the lines: when the median is such
// a run (three quarters of the widest or more) and the narrower runs are clearly narrower (under
// two thirds of it), the arm's width is the median of the narrower runs.
int MedianWidth(const std::vector<ArmPoint>& points)
{
    int widest = 0;
    std::vector<int> all, narrow;
    for (const ArmPoint& p : points)
        if (p.used) {
            widest = std::max(widest, p.width);
            all.push_back(p.width);
        }
    for (const ArmPoint& p : points)
        if (p.used && p.width * 4 < widest * 3)
            narrow.push_back(p.width);
    const int median = MedianOf(all);
    if (narrow.empty() || median * 4 < widest * 3)
        return median;
    const int narrower = MedianOf(narrow);
    return narrower * 3 < median * 2 ? narrower : median;
}

// The picture as seen along one direction: Run(t) walks the line t (a row when along is x).
struct PictureView {
    const int32_t* pixels;
    const int32_t* labels;
    int64_t side;
    bool rows;  // lines are rows (the vertical arm's runs) or columns
    // Pixels of the blob count when above this grey (the cut of a picture with little noise,
    // whose own edges are sharper than the smoothed blob's); INT32_MIN: every pixel of it.
    int32_t least;
    int64_t At(int64_t t, int64_t u) const { return rows ? t * side + u : u * side + t; }
};

constexpr double kMaxResidual = 2.0;   // px: a point farther off its arm's line is no arm point
constexpr int64_t kWideRun = 32;       // px: runs at least this wide are measured on a local ground
constexpr int64_t kGroundSpan = 4;     // px beyond each end of such a run that give its ground
constexpr size_t kMinArmPoints = 4;
constexpr size_t kMinSidePoints = 2;   // on each side of the crossing

// The runs of the blob along every line of the view within [from, to]: a point (t, centre,
// width) for each line crossed by exactly one run; lines crossed by two runs of an arm's width
// count in parallelRuns when their distance stays the same (two marks side by side).
void CollectArm(const PictureView& v, int32_t label, int64_t from, int64_t to, double ground, int64_t spread, int64_t extend,
                std::vector<ArmPoint>& points, std::vector<double>& pairDistances)
{
    const int64_t a = v.side;
    for (int64_t t = from; t <= to; ++t) {
        // Runs of the blob along the line; gaps of up to two pixels (noise in the cut) close.
        int64_t runs = 0, start = -1, firstStart = -1, firstEnd = -1, lastEnd = -1;
        for (int64_t u = 0; u <= a; ++u) {
            const bool in = u < a && v.labels[v.At(t, u)] == label && v.pixels[v.At(t, u)] > v.least;
            if (in && start < 0)
                start = u;
            if (!in && start >= 0) {
                if (runs > 0 && start - lastEnd <= 3) {
                    if (runs == 1)
                        firstEnd = u - 1;
                } else {
                    ++runs;
                    if (runs == 1)
                        firstStart = start, firstEnd = u - 1;
                    // A second run of the first's width, farther than two widths from it: a
                    // second bar.
                    const int64_t w1 = firstEnd - firstStart + 1, w2 = u - start;
                    if (runs == 2 && start - firstEnd > 2 * w1 + 8 && std::llabs(w1 - w2) <= std::max<int64_t>(2, w1 / 4))
                        pairDistances.push_back(double(start - firstStart));
                }
                lastEnd = u - 1;
                start = -1;
            }
        }
        if (runs != 1)
            continue;
        // The centre of the brightness above the ground over the run and extend pixels beyond
        // it on each side (the edges the smoothing spread), averaged over the line and spread
        // neighbours on each side: symmetric about a straight bar's middle at any angle.
        const int64_t lo = std::max<int64_t>(0, firstStart - extend), hi = std::min<int64_t>(a - 1, firstEnd + extend);
        auto valueAt = [&](int64_t u) {
            double value = 0.0;
            int count = 0;
            for (int64_t s = std::max<int64_t>(0, t - spread); s <= std::min<int64_t>(a - 1, t + spread); ++s, ++count)
                value += v.pixels[v.At(s, u)];
            return value / count;
        };
        // Under a wide bar a shaded ground weighs one side more (3 px off for a bar of 230 px
        // on a slope of 60 greys over 512): its ground is the line between the ground just
        // beyond the two ends, where both lie inside the picture.
        double groundLo = ground, groundHi = ground;
        if (firstEnd - firstStart + 1 >= kWideRun && lo - kGroundSpan >= 0 && hi + kGroundSpan < a) {
            groundLo = groundHi = 0.0;
            for (int64_t d = 1; d <= kGroundSpan; ++d)
                groundLo += valueAt(lo - d) / double(kGroundSpan), groundHi += valueAt(hi + d) / double(kGroundSpan);
        }
        const double groundMid = double(lo + hi) / 2.0, groundSlope = (groundHi - groundLo) / double(hi - lo + kGroundSpan + 1);
        double sum = 0.0, moment = 0.0;
        for (int64_t u = lo; u <= hi; ++u) {
            const double w = valueAt(u) - ((groundLo + groundHi) / 2.0 + groundSlope * (double(u) - groundMid));
            sum += w;
            moment += w * double(u);
        }
        if (!(sum > 0.0))
            continue;
        points.push_back(ArmPoint{double(t), moment / sum, int(firstEnd - firstStart + 1), true});
    }
}

// Drops runs far off the arm's median width, then the point farthest off the fitted line while
// any is more than kMaxResidual off. False when the line cannot be fitted.
bool FitArmRobustly(std::vector<ArmPoint>& points, double& k, double& b)
{
    const int median = MedianWidth(points);
    for (ArmPoint& p : points)
        if (p.used && (p.width > median + std::max(3, median / 3) || p.width < median - std::max(3, median / 3)))
            p.used = false;
    for (;;) {
        if (!FitArm(points, k, b))
            return false;
        ArmPoint* worst = nullptr;
        double worstResidual = kMaxResidual;
        for (ArmPoint& p : points) {
            const double r = std::fabs(p.c - (k * p.t + b));
            if (p.used && r > worstResidual)
                worst = &p, worstResidual = r;
        }
        if (!worst)
            return true;
        worst->used = false;
        worst->outlier = true;
    }
}

// The most (better = greater) or the least (better = less) of the values within half of each
// index along a line, the window cut at the line's ends.
template <class Better>
void SlideExtreme(const std::vector<double>& in, std::vector<double>& out, int64_t half, Better better)
{
    const int64_t n = int64_t(in.size());
    std::deque<int64_t> window;  // indices whose values get worse from front to back
    int64_t next = 0;
    for (int64_t i = 0; i < n; ++i) {
        for (; next <= std::min(n - 1, i + half); ++next) {
            while (!window.empty() && !better(in[size_t(window.back())], in[size_t(next)]))
                window.pop_back();
            window.push_back(next);
        }
        while (window.front() < i - half)
            window.pop_front();
        out[size_t(i)] = in[size_t(window.front())];
    }
}

// The mean of the values within half of each index along a line, the window cut at its ends.
void SlideMean(const std::vector<double>& in, std::vector<double>& out, int64_t half)
{
    const int64_t n = int64_t(in.size());
    std::vector<double> sum(size_t(n) + 1, 0.0);
    for (int64_t i = 0; i < n; ++i)
        sum[size_t(i + 1)] = sum[size_t(i)] + in[size_t(i)];
    for (int64_t i = 0; i < n; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - half), hi = std::min(n - 1, i + half);
        out[size_t(i)] = (sum[size_t(hi + 1)] - sum[size_t(lo)]) / double(hi - lo + 1);
    }
}

// A square filter over an m x m grid, as the line filter along its rows, then its columns.
template <class LineFilter>
void FilterSquare(std::vector<double>& grid, int64_t m, LineFilter filter)
{
    std::vector<double> in(static_cast<size_t>(m)), out(static_cast<size_t>(m));
    for (int pass = 0; pass < 2; ++pass)
        for (int64_t line = 0; line < m; ++line) {
            for (int64_t i = 0; i < m; ++i)
                in[size_t(i)] = grid[size_t(pass == 0 ? line * m + i : i * m + line)];
            filter(in, out);
            for (int64_t i = 0; i < m; ++i)
                grid[size_t(pass == 0 ? line * m + i : i * m + line)] = out[size_t(i)];
        }
}

// A shaded picture with its ground taken out: each pixel less the ground about it, plus the
// ground's median, so that a mark stands the same height above the ground wherever it lies and a
// shaded side is no bright part. Empty when the ground is level within the noise: the picture is
// searched as it is.
//
// The ground is measured on the picture reduced to at most 128 x 128 block means and smoothed
// (5 x 5 of them): opened (the least over a square of a sixth of the picture's side, then the
// most over it), so that bars, crossings, specks and pads narrower than the square go and the
// shading stays (a linear one exactly, the top of a dome a little lower: the smaller the
// square, the less, so that a vignette of 100 greys leaves no bright patch of a mark's size);
// wider bars are the search of the picture as scanned, which runs first. Then the most within
// kGroundReach blocks, so that where the ground steps (a dark part beside the specimen) the
// smoothing and the reading between the blocks' middles leave no bright seam on its bright side.
constexpr int64_t kGroundReach = 3;

std::vector<int32_t> LevelledPicture(const int32_t* pixels, int64_t a, double noise)
{
    const int64_t block = std::max<int64_t>(1, (a + 127) / 128);
    const int64_t m = (a + block - 1) / block;
    std::vector<double> ground(size_t(m * m), 0.0);
    std::vector<int64_t> counts(size_t(m * m), 0);
    for (int64_t r = 0; r < a; ++r)
        for (int64_t c = 0; c < a; ++c) {
            const size_t at = size_t((r / block) * m + c / block);
            ground[at] += pixels[r * a + c];
            ++counts[at];
        }
    for (size_t i = 0; i < ground.size(); ++i)
        ground[i] /= double(counts[i]);
    const int64_t half = std::max<int64_t>(2, a / 12 / block);
    FilterSquare(ground, m, [](const std::vector<double>& in, std::vector<double>& out) { SlideMean(in, out, 2); });
    FilterSquare(ground, m, [half](const std::vector<double>& in, std::vector<double>& out) {
        SlideExtreme(in, out, half, std::less<double>());
    });
    FilterSquare(ground, m, [half](const std::vector<double>& in, std::vector<double>& out) {
        SlideExtreme(in, out, half, std::greater<double>());
    });
    FilterSquare(ground, m, [](const std::vector<double>& in, std::vector<double>& out) {
        SlideExtreme(in, out, kGroundReach, std::greater<double>());
    });
    const auto [lowest, highest] = std::minmax_element(ground.begin(), ground.end());
    // The smoothed blocks' noise: what the opening leaves of it is no shading.
    const double groundNoise = noise / double(block * 5);
    if (!(*highest - *lowest > std::max(10.0, 8.0 * groundNoise)))
        return {};
    std::vector<double> sorted(ground);
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double level = sorted[sorted.size() / 2];
    std::vector<int32_t> levelled(size_t(a * a));
    auto between = [&](int64_t p, int64_t& lo, double& f) {
        const double at = std::clamp((double(p) + 0.5) / double(block) - 0.5, 0.0, double(m - 1));
        lo = std::min<int64_t>(m - 2 < 0 ? 0 : m - 2, int64_t(at));
        f = m > 1 ? at - double(lo) : 0.0;
    };
    for (int64_t r = 0; r < a; ++r) {
        int64_t r0 = 0;
        double fr = 0.0;
        between(r, r0, fr);
        const int64_t r1 = std::min(m - 1, r0 + 1);
        for (int64_t c = 0; c < a; ++c) {
            int64_t c0 = 0;
            double fc = 0.0;
            between(c, c0, fc);
            const int64_t c1 = std::min(m - 1, c0 + 1);
            const double g = (1 - fr) * ((1 - fc) * ground[size_t(r0 * m + c0)] + fc * ground[size_t(r0 * m + c1)]) +
                             fr * ((1 - fc) * ground[size_t(r1 * m + c0)] + fc * ground[size_t(r1 * m + c1)]);
            levelled[size_t(r * a + c)] = int32_t(std::lround(double(pixels[r * a + c]) - g + level));
        }
    }
    return levelled;
}

// The ground's grey: the median of the picture, which is ground while marks cover less than
// half of it. A cross with arms of a quarter of the side and more covers more than half: when
// the median lies in the bright one of two classes clearly apart (Otsu's split of the picture's
// greys, the classes' means more than eight noise deviations and the colour threshold apart)
// and the dark class is a quarter of the picture or more (not a dark corner beside the
// specimen), the ground is the median of the dark class.
double GroundOf(const int32_t* pixels, int64_t a, int64_t stride, double noise, int32_t colorThreshold)
{
    std::vector<int32_t> sample;
    for (int64_t r = 0; r < a; r += stride)
        for (int64_t c = 0; c + 1 < a; c += stride)
            sample.push_back(pixels[r * a + c]);
    std::sort(sample.begin(), sample.end());
    const size_t n = sample.size();
    const double median = sample[n / 2];
    // Otsu's split over the sorted sample: the class boundary of most between-class variance.
    std::vector<double> sums(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i)
        sums[i + 1] = sums[i] + sample[i];
    double best = -1.0;
    size_t split = 0;
    for (size_t i = 1; i < n; ++i) {
        if (sample[i] == sample[i - 1])
            continue;
        const double lo = sums[i] / double(i), hi = (sums[n] - sums[i]) / double(n - i);
        const double between = double(i) * double(n - i) * (hi - lo) * (hi - lo);
        if (between > best)
            best = between, split = i;
    }
    if (split == 0 || median < sample[split] || split * 4 < n)
        return median;
    const double lo = sums[split] / double(split), hi = (sums[n] - sums[split]) / double(n - split);
    if (!(hi - lo > std::max(8.0 * noise, double(colorThreshold))))
        return median;
    return sample[split / 2];
}

}  // namespace

bool CCalculateMarkPosition::CalculateImageCrossing(uint32_t side, const std::vector<int32_t>& image, MarkPoint& crossing,
                                                    std::vector<MarkPoint>* verticalArm,
                                                    std::vector<MarkPoint>* horizontalArm)
{
    m_refusal = Refusal::None;
    m_strDetail.clear();
    if (verticalArm)
        verticalArm->clear();
    if (horizontalArm)
        horizontalArm->clear();
    const int64_t a = side;
    bool found = false;
    if (a < 16 || a > 65536 || uint64_t(image.size()) < uint64_t(a) * uint64_t(a)) {
        Refuse(Refusal::NoMark, "Image Too Small Or Short");
    } else {
        // Noise: the spread of neighbour differences (a shaded ground leaves them as they are).
        const int32_t* pixels = image.data();
        std::vector<int32_t> sample;
        const int64_t stride = std::max<int64_t>(1, a / 128);
        for (int64_t r = 0; r < a; r += stride)
            for (int64_t c = 0; c + 1 < a; c += stride)
                sample.push_back(int32_t(std::llabs(int64_t(pixels[r * a + c + 1]) - pixels[r * a + c])));
        std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
        const double noise = sample[sample.size() / 2] / (0.6745 * std::sqrt(2.0));
        // The picture as scanned first: a mark whatever its width on a flat or gently shaded
        // ground. Only when that refuses, the picture with its shaded ground taken out, which
        // loses bars wider than its opening. A cut is reported only when the picture as
        // scanned shows a shape at the edge too: the levelled picture may show seams there.
        found = SearchPicture(pixels, a, noise, crossing, verticalArm, horizontalArm);
        if (!found) {
            const Refusal asScanned = m_refusal;
            const std::string detail = m_strDetail;
            const std::vector<int32_t> levelled = LevelledPicture(pixels, a, noise);
            if (!levelled.empty()) {
                found = SearchPicture(levelled.data(), a, noise, crossing, verticalArm, horizontalArm);
                if (!found && m_refusal == Refusal::CutByEdge && asScanned != Refusal::CutByEdge) {
                    m_refusal = asScanned;
                    m_strDetail = detail + "; Levelled: " + m_strDetail;
                } else if (!found) {
                    m_strDetail = "Levelled: " + m_strDetail + "; As Scanned: " + detail;
                }
            }
        }
    }
    if (!found)
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateImageCrossing %s! %s",
                                         RefusalText(m_refusal), m_strDetail.c_str());
    return found;
}

bool CCalculateMarkPosition::SearchPicture(const int32_t* pixels, int64_t a, double noise, MarkPoint& crossing,
                                           std::vector<MarkPoint>* verticalArm, std::vector<MarkPoint>* horizontalArm)
{
    m_refusal = Refusal::None;
    const size_t count = size_t(a * a);
    const int64_t stride = std::max<int64_t>(1, a / 128);
    const double ground = GroundOf(pixels, a, stride, noise, m_iColorThreshold);

    // The smoothed picture, then the blobs' labels: one value a pixel, freed after the search
    // (an image of the largest side would hold 64 MiB for as long as it lives).
    std::vector<int32_t> work;
    // Box smoothing of side 2r + 1 (sums over the box, scaled up where the edge cuts it): 5 x 5,
    // widened while the bright parts stand less than ten times the smoothed noise above the
    // ground, so that the blobs keep their shape at the highest noise.
    std::vector<int64_t> line(size_t(a) + 1);
    int32_t cut = 0;
    double box = 25.0, level = 0.0;
    for (int64_t r = 2;; ++r) {
        const int64_t width = 2 * r + 1;
        box = double(width * width);
        work.assign(count, 0);
        for (int64_t row = 0; row < a; ++row) {
            line[0] = 0;
            for (int64_t c = 0; c < a; ++c)
                line[size_t(c + 1)] = line[size_t(c)] + pixels[row * a + c];
            for (int64_t c = 0; c < a; ++c) {
                const int64_t lo = std::max<int64_t>(0, c - r), hi = std::min<int64_t>(a - 1, c + r);
                work[size_t(row * a + c)] = int32_t((line[size_t(hi + 1)] - line[size_t(lo)]) * width / (hi - lo + 1));
            }
        }
        for (int64_t c = 0; c < a; ++c) {
            line[0] = 0;
            for (int64_t row = 0; row < a; ++row)
                line[size_t(row + 1)] = line[size_t(row)] + work[size_t(row * a + c)];
            for (int64_t row = 0; row < a; ++row) {
                const int64_t lo = std::max<int64_t>(0, row - r), hi = std::min<int64_t>(a - 1, row + r);
                work[size_t(row * a + c)] = int32_t((line[size_t(hi + 1)] - line[size_t(lo)]) * width / (hi - lo + 1));
            }
        }
        // Bright parts: clearly above the ground and its smoothed noise; the cut lies midway
        // between the ground and their level.
        const double smoothedNoise = noise / double(width);
        const double least = std::max(double(m_iColorThreshold), 6.0 * smoothedNoise);
        std::vector<int32_t> bright;
        for (size_t i = 0; i < count; i += size_t(std::max<int64_t>(1, stride / 2)))
            if (work[i] / box > ground + least)
                bright.push_back(work[i]);
        if (bright.empty()) {
            if (r < 4)
                continue;
            return Refuse(Refusal::NoMark, "No Bright Part");
        }
        std::nth_element(bright.begin(), bright.begin() + bright.size() / 2, bright.end());
        level = bright[bright.size() / 2] / box;
        cut = int32_t(std::lround(box * (ground + level) / 2.0));
        if (r >= 4 || level - ground >= 10.0 * smoothedNoise)
            break;
    }

    // Blobs, 8-connected: labels from 1 in work (0 ground).
    for (size_t i = 0; i < count; ++i)
        work[i] = work[i] > cut ? -1 : 0;
    struct Blob {
        int64_t area = 0, top = 0, bottom = 0, left = 0, right = 0;
        bool edge = false;
    };
    std::vector<Blob> blobs;
    std::vector<int64_t> stack;
    for (size_t i = 0; i < count; ++i) {
        if (work[i] != -1)
            continue;
        const int32_t label = int32_t(blobs.size() + 1);
        Blob blob;
        blob.top = blob.bottom = int64_t(i) / a;
        blob.left = blob.right = int64_t(i) % a;
        work[i] = label;
        stack.assign(1, int64_t(i));
        while (!stack.empty()) {
            const int64_t p = stack.back();
            stack.pop_back();
            const int64_t r = p / a, c = p % a;
            ++blob.area;
            blob.top = std::min(blob.top, r), blob.bottom = std::max(blob.bottom, r);
            blob.left = std::min(blob.left, c), blob.right = std::max(blob.right, c);
            if (r == 0 || c == 0 || r == a - 1 || c == a - 1)
                blob.edge = true;
            for (int64_t dr = -1; dr <= 1; ++dr)
                for (int64_t dc = -1; dc <= 1; ++dc) {
                    const int64_t rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= a || cc >= a || work[size_t(rr * a + cc)] != -1)
                        continue;
                    work[size_t(rr * a + cc)] = label;
                    stack.push_back(rr * a + cc);
                }
        }
        blobs.push_back(blob);
    }
    int64_t largest = 0;
    for (const Blob& b : blobs)
        largest = std::max(largest, b.area);
    // Specks of noise and dust are no marks; a blob of a fifth of the largest may be one.
    const int64_t significant = std::max<int64_t>(20, largest / 5);
    int32_t markLabel = 0;
    int marks = 0;
    bool edge = false;
    for (size_t i = 0; i < blobs.size(); ++i)
        if (blobs[i].area >= significant) {
            ++marks;
            markLabel = int32_t(i + 1);
            edge = edge || blobs[i].edge;
        }
    if (marks == 0)
        return Refuse(Refusal::NoMark, "No Blob Of A Mark's Size");
    if (marks > 1) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "Blobs Of A Mark's Size:%d, Largest:%lld Pixels", marks, (long long)largest);
        return Refuse(edge ? Refusal::CutByEdge : Refusal::SeveralMarks, detail);
    }
    if (edge)
        return Refuse(Refusal::CutByEdge, "Blob Touches The Edge");
    const Blob& mark = blobs[size_t(markLabel - 1)];

    // The arms: the vertical one from the rows, the horizontal one from the columns. Bars of a
    // few pixels (a cross's area over its height and width) are measured on their line alone,
    // so that lines close to the other arm still count; wider ones over three lines.
    const bool thin = mark.area < 6 * (mark.bottom - mark.top + 1 + mark.right - mark.left + 1);
    const int64_t spread = thin ? 0 : 1, extend = thin ? 1 : 2;
    std::vector<ArmPoint> vertical, horizontal;
    std::vector<double> rowPairs, columnPairs;
    const int32_t least = level - ground >= 8.0 * noise ? int32_t(std::floor((ground + level) / 2.0)) : INT32_MIN;
    CollectArm(PictureView{pixels, work.data(), a, true, least}, markLabel, mark.top, mark.bottom, ground, spread, extend,
               vertical, rowPairs);
    CollectArm(PictureView{pixels, work.data(), a, false, least}, markLabel, mark.left, mark.right, ground, spread, extend,
               horizontal, columnPairs);
    // Two runs at the same distance line after line: two marks joined into one blob.
    auto parallel = [](std::vector<double>& d, size_t lines) {
        if (d.size() < std::max<size_t>(5, lines / 4))
            return false;
        std::sort(d.begin(), d.end());
        return d[d.size() * 3 / 4] - d[d.size() / 4] < 3.0;
    };
    if (parallel(rowPairs, vertical.size()) || parallel(columnPairs, horizontal.size()))
        return Refuse(Refusal::SeveralMarks, "Parallel Arms");

    double k1 = 0.0, b1 = 0.0, k2 = 0.0, b2 = 0.0;  // x = k1 y + b1, y = k2 x + b2
    double x = 0.0, y = 0.0;
    const char* why = "";
    auto fitCrossing = [&] {
        if (!FitArmRobustly(vertical, k1, b1) || !FitArmRobustly(horizontal, k2, b2)) {
            why = "Arm Not Fitted";
            return false;
        }
        const double d = 1.0 - k1 * k2;
        if (!(std::fabs(d) > 0.1)) {
            why = "Arms Parallel";
            return false;
        }
        x = (k1 * b2 + b1) / d;
        y = k2 * x + b2;
        return true;
    };
    for (int pass = 0;; ++pass) {
        if (!fitCrossing())
            return Refuse(Refusal::Unreliable, why);
        if (pass == 3)
            break;
        // Lines whose measurement (the line and its neighbours, two pixels beyond the run)
        // reaches the other arm see both arms: their runs are no arm points.
        const double wV = MedianWidth(vertical), wH = MedianWidth(horizontal);
        const double reachV = wH / 2.0 + double(spread) + 0.5 + std::fabs(k2) * (wV / 2.0 + double(extend));
        const double reachH = wV / 2.0 + double(spread) + 0.5 + std::fabs(k1) * (wH / 2.0 + double(extend));
        for (ArmPoint& p : vertical)
            if (std::fabs(p.t - (k2 * p.c + b2)) < reachV)
                p.used = false;
        for (ArmPoint& p : horizontal)
            if (std::fabs(p.t - (k1 * p.c + b1)) < reachH)
                p.used = false;
    }
    auto sides = [](const std::vector<ArmPoint>& points, double at, size_t& before, size_t& after) {
        before = after = 0;
        for (const ArmPoint& p : points)
            if (p.used)
                (p.t < at ? before : after) += 1;
    };
    size_t above = 0, below = 0, leftOf = 0, rightOf = 0;
    sides(vertical, y, above, below);
    sides(horizontal, x, leftOf, rightOf);
    const size_t usedV = UsedCount(vertical), usedH = UsedCount(horizontal);
    char detail[160];
    std::snprintf(detail, sizeof detail, "Points V:%zu/%zu (%zu, %zu), H:%zu/%zu (%zu, %zu)", usedV, vertical.size(), above,
                  below, usedH, horizontal.size(), leftOf, rightOf);
    if (usedV < kMinArmPoints || usedH < kMinArmPoints || above < kMinSidePoints || below < kMinSidePoints ||
        leftOf < kMinSidePoints || rightOf < kMinSidePoints)
        return Refuse(Refusal::Unreliable, detail);
    // An arm that had to drop many of its lines for lying off its line was not seen as a
    // straight bar.
    auto outliers = [](const std::vector<ArmPoint>& points) {
        return size_t(std::count_if(points.begin(), points.end(), [](const ArmPoint& p) { return p.outlier; }));
    };
    if (outliers(vertical) * 4 > usedV + 4 || outliers(horizontal) * 4 > usedH + 4)
        return Refuse(Refusal::Unreliable, detail);
    const int64_t cx = std::llround(x), cy = std::llround(y);
    if (cx < 0 || cy < 0 || cx >= a || cy >= a || work[size_t(cy * a + cx)] != markLabel)
        return Refuse(Refusal::Unreliable, "Crossing Outside The Mark");

    // Centres are reported as the line search's indices: one more than the pixel.
    if (verticalArm)
        for (const ArmPoint& p : vertical)
            if (p.used)
                verticalArm->push_back(MarkPoint{TruncToInt32(p.c + 1.0), int32_t(p.t)});
    if (horizontalArm)
        for (const ArmPoint& p : horizontal)
            if (p.used)
                horizontalArm->push_back(MarkPoint{int32_t(p.t), TruncToInt32(p.c + 1.0)});
    crossing.x = TruncToInt32(x + 1.0);
    crossing.y = TruncToInt32(y + 1.0);
    return true;
}

bool CCalculateMarkPosition::CalculateLineKB(const std::vector<MarkPoint>& points, double& k, double& b)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (points.size() < 2) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateLineKB Count < 2!");
        return false;
    }
    const double n = double(points.size());
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (const MarkPoint& p : points) {
        sx += p.x;
        sy += p.y;
        sxx += double(p.x) * p.x;
        sxy += double(p.x) * p.y;
    }
    const double denominator = sx * sx - n * sxx;
    if (denominator == 0.0) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateLineKB (dbX * dbX - dbXX * lCount) Is 0! X:%f, Count:%u", sx,
                   unsigned(points.size()));
        return false;
    }
    k = (sy * sx - n * sxy) / denominator;
    b = (sy - k * sx) / n;
    return true;
}

bool CCalculateMarkPosition::CalculateVerticalLine(const std::vector<MarkPoint>& points, double& x)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (points.size() < 2) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateVerticalLine Count < 2!");
        return false;
    }
    double lowest = points[0].x, highest = points[0].x, sum = 0.0;
    for (const MarkPoint& p : points) {
        lowest = std::min<double>(lowest, p.x);
        highest = std::max<double>(highest, p.x);
        sum += p.x;
    }
    if (highest - lowest > 10.0) {
        log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateVerticalLine (dbMax - dbMin) > 10.0! Max:%f, Min:%f", highest,
                   lowest);
        return false;
    }
    x = sum / double(points.size());
    return true;
}

bool CCalculateMarkPosition::CalculateCrossingPoint(const std::vector<MarkPoint>& first, const std::vector<MarkPoint>& second,
                                                    MarkPoint& point)
{
    CKernelLog* log = CKernelLog::GetInstance();
    double k1 = 0.0, b1 = 0.0, k2 = 0.0, b2 = 0.0;
    const bool firstFit = CalculateLineKB(first, k1, b1);
    const bool secondFit = CalculateLineKB(second, k2, b2);
    if (!secondFit)
        return false;
    if (firstFit) {
        if (k1 - k2 == 0.0) {
            log->Write(LOG_ERROR, "CCalculateMarkPosition::CalculateCrossingPoint (dbK1 - dbK2) Is 0! K1:%f, K2:%f", k1, k2);
            return false;
        }
        if ((b2 - b1) * (k1 - k2) <= 0.0) {
            log->Write(LOG_ERROR,
                       "CCalculateMarkPosition::CalculateCrossingPoint ((dbK1 - dbK2) * (dbB2 - dbB1)) Is 0! K1:%f, K2:%f", k1,
                       k2);
            return false;
        }
        const double x = (b2 - b1) / (k1 - k2);
        const double y = (b2 - b1) * k1 / (k1 - k2) + b1;
        point.x = TruncToInt32(x);
        point.y = TruncToInt32(y);
        return true;
    }
    double x = 0.0;
    if (!CalculateVerticalLine(first, x))
        return false;
    point.x = TruncToInt32(x);
    point.y = TruncToInt32(k2 * x + b2);
    return true;
}

}  // namespace Travine
