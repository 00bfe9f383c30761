// Mark-position calculation: the parameter file, the line filter and its refusals, the run and
// its centre, the line fits and their crossing.
#include "ImagingTestSupport.h"

#include "imaging/CalculateMarkPosition.h"

#include "CrossPictures.h"
#include "ScanSource.h"

#include <QImage>

#include <cmath>
#include <map>
#include <random>
#include <tuple>

using namespace Travine;
using imagingtest::Cross;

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

// A found crossing is a centre index: one more than the pixel, truncated. Within 2 px of the
// true centre whichever way it is counted.
void ExpectAtCentre(const MarkPoint& found, double cx, double cy)
{
    EXPECT_LE(std::fabs(found.x - (cx + 0.5)), 1.5) << found.x << " for " << cx;
    EXPECT_LE(std::fabs(found.y - (cy + 0.5)), 1.5) << found.y << " for " << cy;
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
        EXPECT_EQ(calc.GetRefusal(), CCalculateMarkPosition::Refusal::None);
        ExpectAtCentre(found, w.cx, w.cy);
    }
}

// 256-px pictures, 400 of them: every find within 2 px of the centre whatever the angle, noise
// or cut; whole crosses up to 10 degrees and noise 20 found nine times in ten or more; cut,
// several and no crosses refused with the reason. (Before: 2-10 px off at 5 degrees, up to
// 109 px at noise 20, found in the empty middle of four turned crosses.)
TEST_F(MarkPosition, CrossSearchTable)
{
    constexpr int side = 256;
    constexpr double halfWidth = 6, arm = 64;  // arms reaching a quarter of the side
    using R = CCalculateMarkPosition::Refusal;
    std::mt19937 random(2024);
    std::uniform_real_distribution<double> inside(arm + 10, side - arm - 10);
    int found = 0, tried = 0;
    for (double deg : {0.0, 3.0, 5.0, 10.0, -10.0, 45.0})
        for (double sigma : {0.0, 20.0, 40.0}) {
            int hits = 0;
            for (int n = 0; n < 10; ++n) {
                const double cx = inside(random), cy = inside(random);
                SCOPED_TRACE(testing::Message() << deg << " deg, sigma " << sigma << " at " << cx << ", " << cy);
                MarkPoint p{-1, -1};
                if (calc.CalculateImageCrossing(side, Cross(side, cx, cy, halfWidth, arm, deg, sigma, unsigned(n)), p)) {
                    ++hits;
                    ExpectAtCentre(p, cx, cy);
                } else {
                    EXPECT_NE(calc.GetRefusal(), R::None);
                    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(-1, -1));
                }
            }
            if (std::fabs(deg) <= 10 && sigma <= 20) {
                EXPECT_GE(hits, 9) << deg << " deg, sigma " << sigma;
            }
            if (sigma == 0 && deg == 0) {
                EXPECT_EQ(hits, 10);
            }
            found += hits, tried += 10;
        }
    EXPECT_GT(found, tried / 2);

    // Cut by the left and the bottom edge, upright and turned: refused, never a point.
    for (double deg : {0.0, 3.0, 10.0})
        for (double sigma : {0.0, 20.0})
            for (auto [cx, cy] : {std::pair{30.0, 128.0}, {5.0, 100.0}, {128.0, 230.0}, {150.0, 250.0}, {40.0, 220.0}}) {
                SCOPED_TRACE(testing::Message() << "cut at " << cx << ", " << cy << ", " << deg << " deg, sigma " << sigma);
                MarkPoint p{-1, -1};
                EXPECT_FALSE(calc.CalculateImageCrossing(side, Cross(side, cx, cy, halfWidth, arm, deg, sigma), p));
                EXPECT_EQ(calc.GetRefusal(), R::CutByEdge);
            }

    // Two and four crosses, apart and turned; none; a flat picture; noise alone.
    std::vector<int32_t> two = Cross(side, 64, 128, 4, 40, 3);
    two = Cross(side, 192, 128, 4, 40, 3, 0, 1, &two);
    std::vector<int32_t> four = Cross(side, 64, 64, 4, 40, 10, 20, 1);
    for (auto [cx, cy] : {std::pair{192, 64}, {64, 192}, {192, 192}})
        four = Cross(side, cx, cy, 4, 40, 10, 20, unsigned(cx + cy), &four);
    std::vector<int32_t> noiseOnly(size_t(side) * side);
    std::normal_distribution<double> noise(100.0, 20.0);
    for (int32_t& v : noiseOnly)
        v = int32_t(std::clamp(std::lround(noise(random)), 0L, 255L));
    const struct {
        const char* name;
        std::vector<int32_t> image;
        R refusal;
    } refused[] = {
        {"two crosses", two, R::SeveralMarks},
        {"four crosses turned by 10 degrees", four, R::SeveralMarks},
        {"flat", std::vector<int32_t>(size_t(side) * side, 90), R::NoMark},
        {"noise alone", noiseOnly, R::NoMark},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ClearLog();
        MarkPoint p{-1, -1};
        EXPECT_FALSE(calc.CalculateImageCrossing(side, c.image, p));
        EXPECT_EQ(calc.GetRefusal(), c.refusal);
        EXPECT_TRUE(LogHas(CCalculateMarkPosition::RefusalText(c.refusal)));
    }
}

// The table both searches are driven with (CrossPictures.h): crosses of contrast 180 on linear
// and radial shadings of 60 greys with noise up to sigma 10, faint and dusty ones found within
// 2 px (18 of 20 at least, never farther off); cut ones refused as cut, two as several. The one
// ground level of the whole picture made a shaded side a bright blob at the edge: 0 of 20 found,
// refused as cut (linear) or unreliable (radial).
TEST_F(MarkPosition, ShadedFaintDustyAndCutPictures)
{
    using R = CCalculateMarkPosition::Refusal;
    std::map<std::string, std::pair<int, int>> found;  // by family: found, needed
    for (const imagingtest::MarkPicture& p : imagingtest::MarkPictureTable()) {
        SCOPED_TRACE(testing::Message() << p.family << " at " << p.cx << ", " << p.cy);
        MarkPoint at{-1, -1};
        const bool ok = calc.CalculateImageCrossing(imagingtest::kTableSide, p.greys, at);
        switch (p.expect) {
        case imagingtest::MarkExpect::At:
            found[p.family].second = p.needed;
            if (ok) {
                ++found[p.family].first;
                ExpectAtCentre(at, p.cx, p.cy);
            } else {
                EXPECT_NE(calc.GetRefusal(), R::CutByEdge) << "a whole cross refused as cut";
            }
            break;
        case imagingtest::MarkExpect::CutByEdge:
            EXPECT_FALSE(ok);
            EXPECT_EQ(calc.GetRefusal(), R::CutByEdge);
            break;
        case imagingtest::MarkExpect::SeveralMarks:
            EXPECT_FALSE(ok);
            EXPECT_EQ(calc.GetRefusal(), R::SeveralMarks);
            break;
        }
    }
    for (const auto& [family, counts] : found)
        EXPECT_GE(counts.first, counts.second) << family;
}

// Crosses 20 px inside every edge with arms from a tenth to nearly half of the side, flat and
// on linear and radial shadings of 60 greys, at 256 and 512 px: found within 2 px. Taking the
// ground out split arms wider than a quarter of the side: 0.25 4 of 10, 0.26 and over 0 of 10
// ("图像中有多个标记"), and flat crosses of 0.3 and over were "图像中未找到标记" (their arms
// cover more than half the picture, so its median was no ground).
TEST_F(MarkPosition, CrossesOfAnyArmWidthUpToHalfTheSide)
{
    using imagingtest::Shade;
    for (int side : {256, 512})
        for (Shade shade : {Shade::Flat, Shade::Linear, Shade::RadialBright})
            for (double width : {0.1, 0.2, 0.25, 0.26, 0.3, 0.35, 0.4, 0.45}) {
                std::mt19937 random(unsigned(side + width * 1000));
                std::uniform_real_distribution<double> jitter(-8, 8);
                for (int n = 0; n < 3; ++n) {
                    const double cx = side / 2.0 + jitter(random), cy = side / 2.0 + jitter(random);
                    const double l = std::min({cx, cy, side - 1 - cx, side - 1 - cy}) - 20;
                    SCOPED_TRACE(testing::Message() << side << " px, shade " << int(shade) << ", arms " << width
                                                    << " of the side, at " << cx << ", " << cy);
                    MarkPoint p{-1, -1};
                    ASSERT_TRUE(calc.CalculateImageCrossing(
                        uint32_t(side),
                        imagingtest::ShadedCross(side, cx, cy, width * side / 2, l, shade, shade == Shade::Flat ? 0 : 60,
                                                 180, 5, unsigned(n)),
                        p))
                        << CCalculateMarkPosition::RefusalText(calc.GetRefusal());
                    EXPECT_LE(std::fabs(p.x - (cx + 1)), 2.0);
                    EXPECT_LE(std::fabs(p.y - (cy + 1)), 2.0);
                }
            }
}

// Thin crosses (arms 5 and 8 px in 256) on strong vignetting, a cos^4 fall-off of 80 and 100
// greys to the corners and a ground darker in the middle by 100: found within 2 px, or refused
// as not sure, never as several marks or cut. The fall-off of 100 was 1 to 5 of 8 found, the
// rest "图像中有多个标记" or not sure; the dark middle 0 of 8, "标记被图像边缘截断".
TEST_F(MarkPosition, ThinCrossesOnStrongVignetting)
{
    using R = CCalculateMarkPosition::Refusal;
    using imagingtest::Shade;
    const struct {
        const char* name;
        Shade shade;
        double amount;
        bool vignette;
    } grounds[] = {{"cos^4 80", Shade::Flat, 80, true},
                   {"cos^4 100", Shade::Flat, 100, true},
                   {"dark middle 100", Shade::RadialDark, 100, false}};
    for (const auto& g : grounds)
        for (double halfWidth : {2.5, 4.0}) {
            std::mt19937 random(unsigned(g.amount));
            std::uniform_real_distribution<double> inside(70, 186);
            int found = 0;
            for (int n = 0; n < 8; ++n) {
                const double cx = inside(random), cy = inside(random);
                SCOPED_TRACE(testing::Message() << g.name << ", arms " << 2 * halfWidth << " px, at " << cx << ", " << cy);
                MarkPoint p{-1, -1};
                if (calc.CalculateImageCrossing(
                        256, imagingtest::ShadedCross(256, cx, cy, halfWidth, 48, g.shade, g.amount, 120, 5, unsigned(n), g.vignette),
                        p)) {
                    ++found;
                    EXPECT_LE(std::fabs(p.x - (cx + 1)), 2.0);
                    EXPECT_LE(std::fabs(p.y - (cy + 1)), 2.0);
                } else {
                    EXPECT_EQ(calc.GetRefusal(), R::Unreliable) << CCalculateMarkPosition::RefusalText(calc.GetRefusal());
                }
            }
            EXPECT_GE(found, 6) << g.name << ", arms " << 2 * halfWidth << " px";
        }
}

// mockrig's scan source over its default picture (four crosses, 255 on 230, bars 7 px wide and
// 49 long), turned by 0, 3 and 10 degrees, without noise and at the highest noise of its
// window: a whole frame shows four marks; a crop about each cross finds it within 2 px (crops
// of one upright cross at the highest noise were found up to 68 px off).
TEST_F(MarkPosition, MockrigScanSourceFramesAndCrops)
{
    mockrig::ScanSource source;
    ASSERT_TRUE(source.loadDefaultImage(QStringLiteral(MOCKRIG_PROGRAM_DIR)));
    source.setGrid(1, 1);
    const double W = source.mosaicWidth(), H = source.mosaicHeight();
    constexpr int n = 256, crop = 128;
    for (double deg : {0.0, 3.0, 10.0})
        for (int noise : {0, 5000}) {
            SCOPED_TRACE(testing::Message() << deg << " deg, noise " << noise);
            source.setAngle(deg);
            source.setNoise(noise);
            const QImage frame = source.previewImage(n);
            ASSERT_EQ(frame.width(), n);
            std::vector<int32_t> pixels(size_t(n) * n);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    pixels[size_t(y) * n + x] = frame.constScanLine(y)[x];
            MarkPoint p{-1, -1};
            EXPECT_FALSE(calc.CalculateImageCrossing(n, pixels, p));
            EXPECT_EQ(calc.GetRefusal(), CCalculateMarkPosition::Refusal::SeveralMarks);
            const double t = deg * M_PI / 180.0;
            for (auto [px, py] : {std::pair{64, 64}, {192, 64}, {64, 192}, {192, 192}}) {
                // The picture's pixel centre on the mosaic (y up), turned about the mosaic's
                // middle, as a frame pixel.
                const double x0 = (px + 0.5) / 256 * W - W / 2, y0 = (1 - (py + 0.5) / 256) * H - H / 2;
                const double mx = x0 * std::cos(t) - y0 * std::sin(t) + W / 2, my = x0 * std::sin(t) + y0 * std::cos(t) + H / 2;
                const double cx = mx / W * n - 0.5, cy = (1 - my / H) * n - 0.5;
                const int left = std::clamp(int(std::lround(cx)) - crop / 2, 0, n - crop);
                const int top = std::clamp(int(std::lround(cy)) - crop / 2, 0, n - crop);
                std::vector<int32_t> cropped(size_t(crop) * crop);
                for (int y = 0; y < crop; ++y)
                    for (int x = 0; x < crop; ++x)
                        cropped[size_t(y) * crop + x] = pixels[size_t(top + y) * n + size_t(left + x)];
                SCOPED_TRACE(testing::Message() << "crop about " << cx << ", " << cy);
                MarkPoint found{-1, -1};
                ASSERT_TRUE(calc.CalculateImageCrossing(crop, cropped, found)) << LogText().substr(LogText().size() - 300);
                ExpectAtCentre(found, cx - left, cy - top);
            }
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
        if (c.message) {
            EXPECT_TRUE(LogHas(c.message)) << c.message;
        }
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
