// The scan-field correction from five or more marks: the affine map of least squares over all
// of them, checked against a solve of the same least squares in exact fractions; the 200-run
// noise table of 4, 3 x 3 and 5 x 5 marks; marks in a line, at too few places, and misread.
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

using namespace Travine;

namespace {

constexpr double kPi = 3.141592653589793;
using Fraction = boost::multiprecision::cpp_rational;

MarkFieldItem Mark(double iu, double iv, double ru, double rv, uint32_t id = 0)
{
    MarkFieldItem m;
    m.ID = id, m.IdealU = iu, m.IdealV = iv, m.RealU = ru, m.RealV = rv;
    m.Comment = "Mark" + std::to_string(id);
    return m;
}

// The least-squares map of the marks in exact fractions (every double is one): for each axis
// the normal equations of (m1, m2, t) in RealX = m1 IdealU + m2 IdealV + t, by Cramer's rule.
struct ExactFit {
    double m11, m12, tU, m21, m22, tV;
};

ExactFit SolveExactly(const std::vector<MarkFieldItem>& marks)
{
    Fraction suu = 0, suv = 0, svv = 0, su = 0, sv = 0, n = 0;
    Fraction sur = 0, svr = 0, sr = 0, sus = 0, svs = 0, ss = 0;
    for (const MarkFieldItem& m : marks) {
        const Fraction u(m.IdealU), v(m.IdealV), r(m.RealU), s(m.RealV);
        suu += u * u, suv += u * v, svv += v * v, su += u, sv += v, n += 1;
        sur += u * r, svr += v * r, sr += r, sus += u * s, svs += v * s, ss += s;
    }
    auto det3 = [](const Fraction a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const Fraction normal[3][3] = {{suu, suv, su}, {suv, svv, sv}, {su, sv, n}};
    const Fraction d = det3(normal);
    auto solve = [&](const Fraction rhs[3], double out[3]) {
        for (int k = 0; k < 3; ++k) {
            Fraction a[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    a[i][j] = j == k ? rhs[i] : normal[i][j];
            out[k] = static_cast<double>(Fraction(det3(a) / d));
        }
    };
    const Fraction ru[3] = {sur, svr, sr}, rv[3] = {sus, svs, ss};
    double u[3], v[3];
    solve(ru, u);
    solve(rv, v);
    return {u[0], u[1], u[2], v[0], v[1], v[2]};
}

void ExpectTheExactFit(const ScanFieldModifyParam& m, const std::vector<MarkFieldItem>& marks)
{
    const ExactFit e = SolveExactly(marks);
    EXPECT_NEAR(m.ModifyGainU, e.m11, 1e-12);
    EXPECT_NEAR(m.ModifyGainV, e.m22, 1e-12);
    EXPECT_NEAR(m.ModifyShiftU, e.tU, 1e-10);
    EXPECT_NEAR(m.ModifyShiftV, e.tV, 1e-10);
    EXPECT_NEAR(m.ModifyRotateU, std::asin(e.m12) * 180 / kPi, 1e-9);
    EXPECT_NEAR(m.ModifyRotateV, -std::asin(e.m21) * 180 / kPi, 1e-9);
}

// Marks on a k x k grid over +-40 um (k = 2: the four corners in the four-mark method's order,
// upper right, upper left, lower left, lower right), read under a gain, a turn and a shift,
// with normal noise of sigma um in each coordinate.
struct Field {
    double gain = 1.002, degrees = 0.02, shiftU = 0.3, shiftV = -0.2;
    double RealU(double u, double v) const
    {
        const double t = degrees * kPi / 180;
        return gain * (std::cos(t) * u + std::sin(t) * v) + shiftU;
    }
    double RealV(double u, double v) const
    {
        const double t = degrees * kPi / 180;
        return gain * (-std::sin(t) * u + std::cos(t) * v) + shiftV;
    }
    // The six values the correction should give: gain cos t, and asin(gain sin t).
    double Gain() const { return gain * std::cos(degrees * kPi / 180); }
    double Rotation() const { return std::asin(gain * std::sin(degrees * kPi / 180)) * 180 / kPi; }
};

std::vector<std::pair<double, double>> Grid(int k)
{
    if (k == 2)
        return {{40, 40}, {-40, 40}, {-40, -40}, {40, -40}};
    std::vector<std::pair<double, double>> places;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
            places.emplace_back(-40 + 80.0 * j / (k - 1), 40 - 80.0 * i / (k - 1));
    return places;
}

std::vector<MarkFieldItem> Read(const Field& f, const std::vector<std::pair<double, double>>& places, double sigma,
                                std::mt19937& random)
{
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<MarkFieldItem> marks;
    for (auto [u, v] : places)
        marks.push_back(Mark(u, v, f.RealU(u, v) + noise(random), f.RealV(u, v) + noise(random), uint32_t(marks.size())));
    return marks;
}

// The worst and the root-mean-square errors of the gains and rotations over runs.
struct Worst {
    double gain = 0, rotation = 0, shift = 0;
    double gainSquares = 0, rotationSquares = 0;
    int runs = 0, refused = 0;
    double GainRms() const { return std::sqrt(gainSquares / std::max(1, 2 * runs)); }
    double RotationRms() const { return std::sqrt(rotationSquares / std::max(1, 2 * runs)); }
};

Worst Errors(const Field& f, const ScanFieldModifyParam& m, Worst w)
{
    const double gu = m.ModifyGainU - f.Gain(), gv = m.ModifyGainV - f.Gain();
    const double ru = m.ModifyRotateU - f.Rotation(), rv = m.ModifyRotateV - f.Rotation();
    w.gain = std::max({w.gain, std::fabs(gu), std::fabs(gv)});
    w.rotation = std::max({w.rotation, std::fabs(ru), std::fabs(rv)});
    w.shift = std::max({w.shift, std::fabs(m.ModifyShiftU - f.shiftU), std::fabs(m.ModifyShiftV - f.shiftV)});
    w.gainSquares += gu * gu + gv * gv;
    w.rotationSquares += ru * ru + rv * rv;
    ++w.runs;
    return w;
}

// Gain 1.002, a turn of 0.02 degrees, 20 nm of noise, 200 runs: 4 marks by their own method;
// 3 x 3 and 5 x 5 by least squares over all of them (each run the exact fractions' solve),
// within the four marks' figures and surer the more marks there are. The three marks of least
// deviation made 5 x 5 marks five times worse than four (gain 0.0041, rotation 0.209 degrees,
// 24 of 200 refused).
TEST(ScanFieldFit, MoreMarksNeverMakeTheCorrectionWorse)
{
    const Field f;
    std::map<int, Worst> table;
    for (int k : {2, 3, 5}) {
        std::mt19937 random(163u + unsigned(k));
        Worst w;
        for (int run = 0; run < 200; ++run) {
            const std::vector<MarkFieldItem> marks = Read(f, Grid(k), 0.020, random);
            std::vector<size_t> leftOut;
            const auto m = CalculateMarkModification(marks, nullptr, &leftOut);
            if (!m) {
                ++w.refused;
                continue;
            }
            EXPECT_TRUE(leftOut.empty()) << "run " << run;
            if (k > 2) {
                SCOPED_TRACE(testing::Message() << k << " x " << k << " run " << run);
                ExpectTheExactFit(*m, marks);
            }
            w = Errors(f, *m, w);
        }
        table[k] = w;
        std::printf("%2d marks, 200 runs at 20 nm: worst gain error %.5f (rms %.5f), rotation error %.4f deg (rms %.4f), "
                    "shift error %.4f um, %d refused\n",
                    k * k, w.gain, w.GainRms(), w.rotation, w.RotationRms(), w.shift, w.refused);
    }
    for (int k : {2, 3, 5}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(table[k].refused, 0);
        EXPECT_LE(table[k].gain, 0.001);
        EXPECT_LE(table[k].rotation, 0.05);
    }
    // Over 200 runs the spread of each figure is about 5 %; nine marks are 20 % surer than four.
    EXPECT_LT(table[3].GainRms(), table[2].GainRms());
    EXPECT_LT(table[5].GainRms(), table[3].GainRms());
    EXPECT_LT(table[3].RotationRms(), table[2].RotationRms());
    EXPECT_LT(table[5].RotationRms(), table[3].RotationRms());
    EXPECT_LT(table[5].gain, table[2].gain);
    EXPECT_LT(table[5].rotation, table[2].rotation);

    // Without noise every set of five or more gives the map itself.
    std::mt19937 random(7);
    // Five to twelve marks at random places, 200 sets each: none refused or left out.
    for (size_t count : {5u, 6u, 7u, 8u, 12u}) {
        std::uniform_real_distribution<double> anywhere(-45, 45);
        int refused = 0, thinned = 0;
        for (int run = 0; run < 200; ++run) {
            std::vector<std::pair<double, double>> places(count);
            for (auto& p : places)
                p = {anywhere(random), anywhere(random)};
            std::vector<size_t> leftOut;
            refused += !CalculateMarkModification(Read(f, places, 0.020, random), nullptr, &leftOut);
            thinned += !leftOut.empty();
        }
        EXPECT_EQ(refused + thinned, 0) << count << " marks at random places, 200 sets: " << refused << " refused, "
                                        << thinned << " left marks out";
    }
    for (int k : {3, 5}) {
        const auto m = CalculateMarkModification(Read(f, Grid(k), 0.0, random));
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->ModifyGainU, f.Gain(), 1e-12);
        EXPECT_NEAR(m->ModifyRotateV, f.Rotation(), 1e-9);
        EXPECT_NEAR(m->ModifyShiftU, f.shiftU, 1e-12);
    }
}

// Five to 25 marks at random places, in a line and misread, 20 nm of noise: the exact fit, or a
// refusal with its reason, never values that are no numbers.
TEST(ScanFieldFit, RandomPlacesLinesTooFewPlacesAndMisreadMarks)
{
    const Field f;
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> anywhere(-45, 45);
    std::uniform_int_distribution<int> count(5, 25);
    for (int run = 0; run < 40; ++run) {
        std::vector<std::pair<double, double>> places(size_t(count(random)));
        for (auto& p : places)
            p = {anywhere(random), anywhere(random)};
        const std::vector<MarkFieldItem> marks = Read(f, places, 0.020, random);
        std::string refusal = "kept";
        const auto m = CalculateMarkModification(marks, &refusal);
        ASSERT_TRUE(m) << refusal;
        EXPECT_EQ(refusal, "");
        SCOPED_TRACE(testing::Message() << marks.size() << " marks at random, run " << run);
        ExpectTheExactFit(*m, marks);
    }

    // In a line (exactly, or 0.5 % of its length across it), or at two places only.
    for (int n : {5, 12, 25}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<double, double>> line, nearly, two;
        for (int i = 0; i < n; ++i) {
            const double t = -40 + 80.0 * i / (n - 1);
            line.emplace_back(t, 0.5 * t + 3);
            nearly.emplace_back(t, 0.5 * t + (i % 2 ? 0.2 : -0.2));
            two.emplace_back(i % 2 ? 40 : -40, 10);
        }
        const struct {
            const char* name;
            std::vector<std::pair<double, double>> places;
            const char* refusal;
        } refused[] = {{"a line", line, MARKS_IN_A_LINE},
                       {"nearly a line", nearly, MARKS_IN_A_LINE},
                       {"two places", two, MARKS_TOO_FEW}};
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            std::string refusal;
            EXPECT_FALSE(CalculateMarkModification(Read(f, c.places, 0.020, random), &refusal));
            EXPECT_EQ(refusal, c.refusal);
        }
    }

    // Misread marks among 5 x 5 (a speck taken for a mark, 0.5 to 5 um off): each is left out
    // and the fit is that of the others; more than a quarter misread is refused.
    std::uniform_int_distribution<int> which(0, 24);
    Worst w;
    for (int run = 0; run < 40; ++run) {
        std::vector<MarkFieldItem> marks = Read(f, Grid(5), 0.020, random);
        const size_t bad = size_t(which(random));
        const double off = 0.5 + 4.5 * (run % 10) / 9.0;
        marks[bad].RealU += run % 2 ? off : -off;
        marks[bad].RealV += run % 3 ? off / 2 : 0.0;
        std::vector<size_t> leftOut;
        const auto m = CalculateMarkModification(marks, nullptr, &leftOut);
        ASSERT_TRUE(m);
        EXPECT_EQ(leftOut, std::vector<size_t>{bad});
        std::vector<MarkFieldItem> others = marks;
        others.erase(others.begin() + std::ptrdiff_t(bad));
        ExpectTheExactFit(*m, others);
        w = Errors(f, *m, w);
    }
    EXPECT_LE(w.gain, 0.001);
    EXPECT_LE(w.rotation, 0.05);
    std::vector<MarkFieldItem> marks = Read(f, Grid(5), 0.020, random);
    for (size_t i = 0; i < 8; ++i)
        marks[i * 3].RealV += (i % 2 ? 1.0 : -1.0) * std::pow(2.0, double(i));  // 1 to 128 um
    std::string refusal;
    EXPECT_FALSE(CalculateMarkModification(marks, &refusal));
    EXPECT_EQ(refusal, MARKS_DISAGREE);
    // Of fewer than eight, a misread one cannot be told from the fit: all are fitted.
    marks = Read(f, Grid(3), 0.020, random);
    marks.resize(7);
    marks[2].RealU += 3.0;
    std::vector<size_t> leftOut;
    const auto seven = CalculateMarkModification(marks, nullptr, &leftOut);
    ASSERT_TRUE(seven);
    EXPECT_TRUE(leftOut.empty());
    ExpectTheExactFit(*seven, marks);
}

struct FakeMarks : CMarkFieldMgr {
    std::vector<MarkFieldItem> marks;
    std::vector<MarkFieldItem> GetMarkFieldList() override { return marks; }
};

struct RecordingUI : ITravineScanFieldAdjustUIEvent {
    std::vector<std::string> texts;
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override { texts.push_back(text); }
};

// The calculation keeps the reason of a refusal for the panel and names a left-out mark in the
// text the panel shows; a refused calculation changes nothing.
TEST(ScanFieldFit, TheCalculationGivesItsReasonAndNamesTheMarksLeftOut)
{
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust(&config, &link);
    auto ui = std::make_shared<RecordingUI>();
    adjust.SetScanFieldAdjustUIEvent(ui);
    auto fake = std::make_shared<FakeMarks>();
    CMarkFieldMgr::SetInstance(fake);
    const Field f;
    std::mt19937 random(5);

    EXPECT_FALSE(adjust.CalculateScanFieldAdjust());
    EXPECT_EQ(adjust.GetCalculateRefusal(), MARKS_NONE);
    fake->marks = Read(f, {{-40, -40}, {-20, -20}, {0, 0}, {20, 20}, {40, 40}}, 0.02, random);
    EXPECT_FALSE(adjust.CalculateScanFieldAdjust());
    EXPECT_EQ(adjust.GetCalculateRefusal(), MARKS_IN_A_LINE);
    EXPECT_TRUE(ui->texts.empty());
    EXPECT_EQ(adjust.GetScanFieldAdjustInfo().GetModifyParam().ModifyGainU, 1.0);

    fake->marks = Read(f, Grid(3), 0.02, random);
    fake->marks[4].RealU += 2.0;
    ASSERT_TRUE(adjust.CalculateScanFieldAdjust());
    EXPECT_EQ(adjust.GetCalculateRefusal(), "");
    ASSERT_EQ(ui->texts.size(), 1u);
    std::string text;
    for (const MarkFieldItem& m : fake->marks)
        text += m.Comment + "\r\n";
    EXPECT_EQ(ui->texts[0], text + MARKS_LEFT_OUT + "标记4\r\n");
    EXPECT_NEAR(adjust.GetScanFieldAdjustInfo().GetModifyParam().ModifyGainU, f.Gain(), 0.001);
    CMarkFieldMgr::SetInstance(nullptr);
}

}  // namespace
