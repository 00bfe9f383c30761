#include "imaging/CalculateMarkPosition.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <fstream>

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
        m_bCutByEdge = true;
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

bool CCalculateMarkPosition::CalculateImageCrossing(uint32_t side, const std::vector<int32_t>& image, MarkPoint& crossing,
                                                    std::vector<MarkPoint>* verticalArm,
                                                    std::vector<MarkPoint>* horizontalArm)
{
    const int64_t n = side;
    if (n < 2 || n > INT32_MAX)
        return false;
    const int32_t m = int32_t(n - 1);
    m_bCutByEdge = false;
    std::vector<MarkPoint> first, second;
    for (int64_t k = 1; k <= 15; ++k) {
        const int32_t y = int32_t(k * n / 16);
        const int32_t line[4] = {0, y, m, y};
        uint32_t center = 0;
        if (CalculateLineMarkCenter(side, line, image, center))
            first.push_back(MarkPoint{int32_t(center), y});
    }
    for (int64_t k = 1; k <= 15; ++k) {
        const int32_t x = int32_t(k * n / 16);
        const int32_t line[4] = {x, 0, x, int32_t(n)};
        uint32_t center = 0;
        if (CalculateLineMarkCenter(side, line, image, center))
            second.push_back(MarkPoint{x, int32_t(center)});
    }
    if (verticalArm)
        *verticalArm = first;
    if (horizontalArm)
        *horizontalArm = second;
    return CalculateCrossingPoint(first, second, crossing);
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
