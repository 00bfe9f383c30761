// Mark-position calculation: the parameter file, the line filter and its refusals, the run and
// its centre, the line fits and their crossing.
#include "ImagingTestSupport.h"

#include "imaging/CalculateMarkPosition.h"

#include <cmath>
#include <random>
#include <tuple>

using namespace Travine;

namespace {

class MarkPosition : public imagingtest::ImagingEnv {
protected:
    // Later checks look only at what was logged after this.
    void ClearLog() { m_logFrom = LogText().size(); }
    bool LogHas(const std::string& text) const { return LogText().find(text, m_logFrom) != std::string::npos; }

    CCalculateMarkPosition calc;
    size_t m_logFrom = 0;
};

TEST_F(MarkPosition, ParameterFile)
{
    EXPECT_TRUE(calc.Init());  // no file: defaults stay, said at the info level, not as an error
    EXPECT_EQ(std::make_tuple(calc.GetHalfWindow(), calc.GetColorThreshold(), calc.GetNoiseThreshold()),
              std::make_tuple(12u, 14, 6));
    const std::string log = LogText();
    const size_t info = log.find("CCalculateMarkPosition::LoadParamFile No Parameter File, Parameters In Use: "
                                 "HalfWindow=12, ColorThreshold=14, NoiseThreshold=6. FilePath:");
    ASSERT_NE(info, std::string::npos) << log;
    const size_t lineStart = log.rfind('\n', info) + 1;  // npos + 1 is 0
    EXPECT_NE(log.substr(lineStart, info - lineStart).find("[Info]"), std::string::npos) << log;

    struct Case {
        const char* text;
        uint32_t half;
        int32_t color, noise;
    };
    const Case cases[] = {
        {"NoiseThreshold=9\n", 12, 14, 9},
        {"HalfWindow= 5\nColorThreshold=30\n", 5, 30, 6},
        {"HalfWindow = 5\n", 12, 14, 6},  // the key is not in the line
        {"HalfWindow=x\n", 0, 14, 6},
        {"# HalfWindow=7 in a comment line\nother=1\n", 7, 14, 6},
        {"HalfWindow=4294967295\n", 4294967295u, 14, 6},
    };
    for (const Case& c : cases) {
        calc.SetParams(1, 2, 3);  // a read starts from the defaults, not from these
        m_dir.writeFile("System/CalculateMarkParam.ini", c.text);
        ASSERT_TRUE(calc.LoadParamFile()) << c.text;
        EXPECT_EQ(std::make_tuple(calc.GetHalfWindow(), calc.GetColorThreshold(), calc.GetNoiseThreshold()),
                  std::make_tuple(c.half, c.color, c.noise))
            << c.text;
    }

    // HalfWindow 0 refuses every line.
    calc.SetParams(0, 14, 6);
    const std::vector<int32_t> image(64 * 64, 50);
    const int32_t line[4] = {0, 30, 63, 30};
    uint32_t center = 7;
    EXPECT_FALSE(calc.CalculateLineMarkCenter(64, line, image, center));
    EXPECT_EQ(center, 7u);
    EXPECT_TRUE(LogHas("CCalculateMarkPosition::ThresholdAlgorithmForPartImage HalfWindowSize Is 0!"));
    EXPECT_TRUE(LogHas("CCalculateMarkPosition::CalculateBoundaryAndCenter Size Error!"));
}

// A profile of side 256 that is 0 except for the given plateaus of 100.
std::vector<int32_t> Plateaus(std::initializer_list<std::pair<int, int>> runs, int side = 256)
{
    std::vector<int32_t> p(size_t(side), 0);
    for (auto [from, to] : runs)
        for (int i = from; i <= to; ++i)
            p[size_t(i)] = 100;
    return p;
}

TEST_F(MarkPosition, RunAndCentre)
{
    uint32_t rising = 0, falling = 0, center = 0;
    calc.SetProfile(Plateaus({{40, 60}}));
    ASSERT_TRUE(calc.CalculateBoundaryAndCenter(256, rising, falling, center));
    EXPECT_EQ(std::make_tuple(rising, falling, center), std::make_tuple(40u, 60u, 50u));

    struct Case {
        std::vector<int32_t> profile;
        uint32_t side;
        const char* message;  // null: fails without one
    };
    std::vector<int32_t> downhill = Plateaus({{12, 30}});  // at the threshold already at index H
    const Case cases[] = {
        {{}, 256, "CalculateBoundaryAndCenter Size Error!"},
        {Plateaus({{40, 60}}), 255, "CalculateBoundaryAndCenter Size Error!"},
        {std::vector<int32_t>(256, 0), 256, "CalculateBoundaryAndCenter Max Or Average Is 0!"},
        {std::vector<int32_t>(24, 100), 24, "CalculateBoundaryAndCenter Max Or Average Is 0!"},  // H >= a - H
        {downhill, 256, "出现第一个位置是下坡,返回失败!"},
        {Plateaus({{40, 60}, {100, 110}}), 256, "出现第二个上坡,返回失败!"},
        {Plateaus({{20, 200}}), 256, "标记大于扫描场的1/2!"},
        {Plateaus({{13, 255}}), 256, nullptr},  // above from the first measured index to the end
        // Runs touching the first (H + 1) or the last (a - H - 1) measured index, or still above
        // the threshold at the end: cut by the edge.
        {Plateaus({{13, 30}}), 256, "标记被图像边缘截断,返回失败! Rising:13, Falling:30"},
        {Plateaus({{200, 243}}), 256, "标记被图像边缘截断,返回失败! Rising:200, Falling:243"},
        {Plateaus({{200, 255}}), 256, "标记被图像边缘截断,返回失败! Rising:200, Falling:-1"},
    };
    // One index further in at either end is measured whole.
    calc.SetProfile(Plateaus({{14, 30}}));
    EXPECT_TRUE(calc.CalculateBoundaryAndCenter(256, rising, falling, center));
    calc.SetProfile(Plateaus({{200, 242}}));
    EXPECT_TRUE(calc.CalculateBoundaryAndCenter(256, rising, falling, center));
    EXPECT_EQ(center, 221u);
    for (const Case& c : cases) {
        ClearLog();
        calc.SetProfile(c.profile);
        center = 999;
        EXPECT_FALSE(calc.CalculateBoundaryAndCenter(c.side, rising, falling, center));
        EXPECT_EQ(center, 999u);
        if (c.message)
            EXPECT_TRUE(LogHas(c.message)) << c.message;
        else
            EXPECT_FALSE(LogHas("CalculateBoundaryAndCenter"));
    }
}

TEST_F(MarkPosition, LineFilter)
{
    const uint32_t a = 64;
    std::vector<int32_t> image(a * a, 10);
    for (uint32_t r = 0; r < a; ++r)
        for (uint32_t c = 28; c <= 35; ++c)
            image[r * a + c] = 200;  // a vertical bar, columns 28 to 35
    calc.SetParams(4, 14, 6);
    const int32_t row[4] = {0, 20, 63, 20};
    uint32_t center = 0;
    ASSERT_TRUE(calc.CalculateLineMarkCenter(a, row, image, center));
    EXPECT_NEAR(double(center), 32.5, 1.0);  // pixel 31.5, one more as a profile index
    const std::vector<int32_t>& profile = calc.GetProfile();
    ASSERT_EQ(profile.size(), a);
    for (uint32_t i : {0u, 1u, 4u, a - 3, a - 1})
        EXPECT_EQ(profile[i], 0) << i;
    EXPECT_EQ(profile[10], 10);  // a flat window keeps the centre value

    // A row too near the edge: all zero, then no maximum.
    const int32_t edge[4] = {0, 2, 63, 2};
    EXPECT_FALSE(calc.CalculateLineMarkCenter(a, edge, image, center));
    EXPECT_EQ(calc.GetProfile(), std::vector<int32_t>(a, 0));
    EXPECT_TRUE(LogHas("Max Or Average Is 0!"));

    struct Refusal {
        uint32_t side;
        std::vector<int32_t> pixels;
        int32_t line[4];
        uint32_t half;
        const char* message;
    };
    const Refusal refusals[] = {
        {0, image, {0, 20, 63, 20}, 4, "CurrentFieldResoluation Is 0!"},
        {a, {}, {0, 20, 63, 20}, 4, "CollectionDisplayArray Is Empty!"},
        {a, image, {5, 5, 5, 5}, 4, "Width And Height Is 0!"},
        {a, image, {0, 20, 63, 20}, 0, "HalfWindowSize Is 0!"},
        // Shorter than a x a: refused, never read past the end.
        {a, std::vector<int32_t>(a * a - 1, 10), {0, 20, 63, 20}, 4, "CollectionDisplayArray Too Short!"},
    };
    for (const Refusal& r : refusals) {
        calc.SetParams(r.half, 14, 6);
        calc.SetProfile({1, 2, 3});
        EXPECT_FALSE(calc.ThresholdAlgorithmForPartImage(r.side, r.line, r.pixels)) << r.message;
        EXPECT_EQ(calc.GetProfile(), std::vector<int32_t>({1, 2, 3}));
        EXPECT_TRUE(LogHas(std::string("ThresholdAlgorithmForPartImage ") + r.message)) << r.message;
    }

    // Any HalfWindow up to the largest: a zero profile and a refusal, never an overrun.
    for (uint32_t half : {32u, 33u, 2147483647u, 4294967295u}) {
        calc.SetParams(half, 14, 6);
        EXPECT_TRUE(calc.ThresholdAlgorithmForPartImage(a, row, image)) << half;
        EXPECT_EQ(calc.GetProfile(), std::vector<int32_t>(a, 0));
        uint32_t rising = 0, falling = 0;
        EXPECT_FALSE(calc.CalculateBoundaryAndCenter(a, rising, falling, center)) << half;
    }
}

// A cross of half width w and half length l about (cx, cy) turned by deg degrees, grey 220 on
// 30, with Gaussian noise of the given sigma (0: none).
std::vector<int32_t> Cross(int side, double cx, double cy, double w, double l, double deg = 0.0, double sigma = 0.0)
{
    const double c = std::cos(deg * M_PI / 180.0), s = std::sin(deg * M_PI / 180.0);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int32_t> image(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double u = (x - cx) * c + (y - cy) * s, v = -(x - cx) * s + (y - cy) * c;
            const bool on = (std::fabs(u) <= w && std::fabs(v) <= l) || (std::fabs(v) <= w && std::fabs(u) <= l);
            double grey = on ? 220.0 : 30.0;
            if (sigma > 0)
                grey += noise(random);
            image[size_t(y) * side + x] = int32_t(std::clamp(std::lround(grey), 0L, 255L));
        }
    return image;
}

TEST_F(MarkPosition, CrossesCutByTheEdgeAreRefusedWholeOnesFound)
{
    const uint32_t side = 500;
    // The vertical arm at x = 0, 5, 15, 20 (and its mirror images at the right edge) reaches
    // into the unmeasured ends of the lines; the visible part's middle used to be taken for the
    // bar's (x = 81, 84, 87, 90 for the first four).
    for (int cx : {0, 5, 15, 20, 499, 494, 484, 479}) {
        SCOPED_TRACE(cx);
        ClearLog();
        MarkPoint p{-1, -1};
        EXPECT_FALSE(calc.CalculateImageCrossing(side, Cross(side, cx, 250, 6, 60), p));
        EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(-1, -1));
        EXPECT_TRUE(calc.CutByEdge());
        EXPECT_TRUE(LogHas("标记被图像边缘截断"));
    }

    struct Whole {
        double cx, cy, deg, sigma;
    };
    const Whole whole[] = {{250, 250, 0, 0}, {60, 245, 0, 0}, {250, 250, 0, 12}, {180, 300, 5, 0}, {180, 300, -4, 10}};
    for (const Whole& w : whole) {
        SCOPED_TRACE(testing::Message() << w.cx << ", " << w.cy << " turned " << w.deg << " noise " << w.sigma);
        MarkPoint found{-1, -1};
        ASSERT_TRUE(calc.CalculateImageCrossing(side, Cross(side, w.cx, w.cy, 6, 30, w.deg, w.sigma), found));
        EXPECT_FALSE(calc.CutByEdge());
        // Centres are profile indices, one more than the pixel.
        const double within = w.deg == 0 ? 1.5 : 3.5;  // the fits of turned arms were off by 3 before
        EXPECT_NEAR(found.x, w.cx + 1, within);
        EXPECT_NEAR(found.y, w.cy + 1, within);
    }
}

TEST_F(MarkPosition, LineFitsAndCrossing)
{
    using Points = std::vector<MarkPoint>;
    const Points across{{20, 60}, {60, 60}, {180, 60}};
    struct Case {
        Points first, second;
        bool ok;
        int32_t x, y;
        const char* message;
    };
    const Case cases[] = {
        {{{100, 10}, {100, 50}, {100, 90}}, across, true, 100, 60,
         "CalculateLineKB (dbX * dbX - dbXX * lCount) Is 0! X:300.000000, Count:3"},
        {{{100, 10}, {103, 50}, {96, 90}}, across, true, 98, 60, nullptr},
        {{{100, 10}}, across, false, 0, 0, "CalculateVerticalLine Count < 2!"},
        {{{0, 0}, {10, 10}}, {{0, 5}, {10, 15}}, false, 0, 0, "CalculateCrossingPoint (dbK1 - dbK2) Is 0!"},
        // y = x and y = -x + 0 cross at x = 0: not at a positive x.
        {{{0, 0}, {10, 10}}, {{0, 0}, {10, -10}}, false, 0, 0, "((dbK1 - dbK2) * (dbB2 - dbB1)) Is 0!"},
        {{{100, 10}, {103, 50}}, {{5, 5}}, false, 0, 0, "CalculateLineKB Count < 2!"},
    };
    for (const Case& c : cases) {
        ClearLog();
        MarkPoint p{-1, -1};
        EXPECT_EQ(calc.CalculateCrossingPoint(c.first, c.second, p), c.ok);
        if (c.ok)
            EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(c.x, c.y));
        else
            EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(-1, -1));
        if (c.message)
            EXPECT_TRUE(LogHas(c.message)) << c.message;
    }
    double x = -1;
    EXPECT_FALSE(calc.CalculateVerticalLine({{100, 10}, {112, 50}}, x));
    EXPECT_EQ(x, -1);
    EXPECT_TRUE(LogHas("CalculateVerticalLine (dbMax - dbMin) > 10.0! Max:112.000000, Min:100.000000"));
    EXPECT_TRUE(calc.CalculateVerticalLine({{100, 10}, {110, 50}}, x));
    EXPECT_EQ(x, 105.0);
    double k = 0, b = 0;
    ASSERT_TRUE(calc.CalculateLineKB({{100, 10}, {103, 50}, {96, 90}}, k, b));
    EXPECT_NEAR(k, -6.486, 0.001);
    EXPECT_NEAR(b, 696.49, 0.01);
}

}  // namespace
