/*
 * Turns measured mark positions into a gain, shift and rotation correction for the main or the sub
 * scan field, and sends the corrected field geometry and the beam park positions to the pattern
 * generator link. A calculation stores its result as the pending modification of the current field
 * and sends nothing. A later send folds that modification into the kept adjustment, builds a frame
 * from the result and, once the frame is queued, commits the fold and clears the modification. The
 * two fields keep separate pairs of modification and adjustment in one object under one mutex, and
 * a flag picks the current pair. Listeners are called on the thread that made the change.
 */
#include "exposure/ScanFieldAdjust.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "foundation/SystemConfig.h"
#include "foundation/TruncToInt64.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace Travine {
namespace {

constexpr double kPi = 3.141592653589793;

double Rad(double degrees)
{
    return degrees * kPi / 180.0;
}

double Deg(double radians)
{
    return radians * 180.0 / kPi;
}

double ClampLimit(double v, double lo, double hi)
{
    if (v > hi)
        return hi;
    if (v < lo)
        return lo;
    return v;
}

// One NaN or infinity refuses the whole modification. The solvers rely on this instead of testing
// their divisors: coincident or collinear marks, or an arcsine argument beyond 1, end up here. A
// NaN let through would also pass ClampLimit unchanged, since both of its comparisons are false
// for NaN.
bool AllFinite(const ScanFieldModifyParam& m)
{
    return std::isfinite(m.ModifyGainU) && std::isfinite(m.ModifyGainV) && std::isfinite(m.ModifyShiftU) &&
           std::isfinite(m.ModifyShiftV) && std::isfinite(m.ModifyRotateU) && std::isfinite(m.ModifyRotateV);
}

// One mark can only show a displacement, so gain and rotation stay at the struct's defaults. An
// ideal U of 10 read at 10.5 gives a U shift of 0.5.
ScanFieldModifyParam OneMark(const MarkFieldItem& m)
{
    ScanFieldModifyParam r;
    r.ModifyShiftU = m.RealU - m.IdealU;
    r.ModifyShiftV = m.RealV - m.IdealV;
    return r;
}

// Two marks give four equations, enough for one common gain, one common rotation and a shift, so U
// and V get the same gain and angle. The result comes from the vector between the marks. With
// ideal places (100, 0) and (0, 0) read at (101, 0) and (0, 0), a is 100 * 101 / 10000 = 1.01, h
// is 0 and the U shift is 101 - 101 = 0.
ScanFieldModifyParam TwoMarks(const MarkFieldItem& m0, const MarkFieldItem& m1)
{
    const double dIu = m0.IdealU - m1.IdealU;
    const double dIv = m0.IdealV - m1.IdealV;
    const double dRu = m0.RealU - m1.RealU;
    const double dRv = m0.RealV - m1.RealV;
    // Squared ideal distance of the two marks; it is 0 when they share an ideal place, and the
    // divisions below then give values that AllFinite refuses.
    const double n = dIu * dIu + dIv * dIv;
    const double a = (dIu * dRu + dRv * dIv) / n;
    const double h = (dRu * dIv - dRv * dIu) / n;
    ScanFieldModifyParam r;
    r.ModifyGainU = a;
    r.ModifyGainV = a;
    r.ModifyShiftU = m0.RealU - m0.IdealU * a - m0.IdealV * h;
    r.ModifyShiftV = m0.RealV - m0.IdealU * h - m0.IdealV * a;
    r.ModifyRotateU = Deg(std::atan(h));
    r.ModifyRotateV = Deg(std::atan(h));
    return r;
}

// Solves [u v 1] . [a b c] = t for the three marks (Cramer's rule); NaN/inf when collinear.
void SolveAffineRow(const MarkFieldItem* m[3], const double t[3], double* a, double* b, double* c)
{
    const double u0 = m[0]->IdealU, v0 = m[0]->IdealV;
    const double u1 = m[1]->IdealU, v1 = m[1]->IdealV;
    const double u2 = m[2]->IdealU, v2 = m[2]->IdealV;
    // Twice the signed area of the triangle of ideal places. It depends on the ideal places alone,
    // so the U row and the V row of one set of marks share the same determinant.
    const double det = u0 * (v1 - v2) - v0 * (u1 - u2) + (u1 * v2 - u2 * v1);
    *a = (t[0] * (v1 - v2) - v0 * (t[1] - t[2]) + (t[1] * v2 - t[2] * v1)) / det;
    *b = (u0 * (t[1] - t[2]) - t[0] * (u1 - u2) + (u1 * t[2] - u2 * t[1])) / det;
    *c = (u0 * (v1 * t[2] - v2 * t[1]) - v0 * (u1 * t[2] - u2 * t[1]) + t[0] * (u1 * v2 - u2 * v1)) / det;
}

// Three marks fix the six values of an affine map exactly, so nothing is left over to show a
// misread mark. The diagonal terms become the gains and the cross terms the sines of the two
// angles.
ScanFieldModifyParam ThreeMarks(const MarkFieldItem& m0, const MarkFieldItem& m1, const MarkFieldItem& m2)
{
    const MarkFieldItem* m[3] = {&m0, &m1, &m2};
    const double ru[3] = {m0.RealU, m1.RealU, m2.RealU};
    const double rv[3] = {m0.RealV, m1.RealV, m2.RealV};
    double m11, m12, tU, m21, m22, tV;
    SolveAffineRow(m, ru, &m11, &m12, &tU);
    SolveAffineRow(m, rv, &m21, &m22, &tV);
    ScanFieldModifyParam r;
    r.ModifyGainU = m11;
    r.ModifyGainV = m22;
    r.ModifyShiftU = tU;
    r.ModifyShiftV = tV;
    r.ModifyRotateU = Deg(std::asin(m12));
    // The V angle takes the opposite sign of its cross term, so that a plain rotation, where m21
    // is -m12, gives the same angle on both axes, as in TwoMarks.
    r.ModifyRotateV = -Deg(std::asin(m21));
    return r;
}

// Relies on the order of the marks: 0 and 1 must differ in ideal U, as must 3 and 2, while 1 and
// 2, and 0 and 3, must differ in ideal V. That is a rectangle walked around its corners, beginning
// along U. Each gain and angle is the mean over two opposite sides. In another order an ideal
// difference can be 0, and the gain is then not finite and the set is refused.
ScanFieldModifyParam FourMarks(const std::vector<MarkFieldItem>& k)
{
    ScanFieldModifyParam r;
    r.ModifyShiftU = (k[0].RealU + k[1].RealU + k[2].RealU + k[3].RealU) / 4.0;
    r.ModifyShiftV = (k[0].RealV + k[1].RealV + k[2].RealV + k[3].RealV) / 4.0;
    r.ModifyGainU = ((k[0].RealU - k[1].RealU) / (k[0].IdealU - k[1].IdealU) +
                     (k[3].RealU - k[2].RealU) / (k[3].IdealU - k[2].IdealU)) / 2.0;
    r.ModifyGainV = ((k[1].RealV - k[2].RealV) / (k[1].IdealV - k[2].IdealV) +
                     (k[0].RealV - k[3].RealV) / (k[0].IdealV - k[3].IdealV)) / 2.0;
    r.ModifyRotateV = -(Deg(std::atan((k[3].RealV - k[2].RealV) / (k[3].RealU - k[2].RealU))) +
                        Deg(std::atan((k[0].RealV - k[1].RealV) / (k[0].RealU - k[1].RealU)))) / 2.0;
    r.ModifyRotateU = -(Deg(std::atan((k[3].RealU - k[0].RealU) / (k[0].RealV - k[3].RealV))) +
                        Deg(std::atan((k[2].RealU - k[1].RealU) / (k[1].RealV - k[2].RealV)))) / 2.0;
    return r;
}

// The affine map RealU = m11 IdealU + m12 IdealV + tU, RealV = m21 IdealU + m22 IdealV + tV
// of least squares over the marks used (on the positions taken about their means, which keeps
// the sums well conditioned), and each used mark's distance from it.
struct AffineFit {
    double m11 = 1.0, m12 = 0.0, tU = 0.0, m21 = 0.0, m22 = 1.0, tV = 0.0;
    std::vector<double> residuals;  // by mark; 0 for a mark left out
};

enum class FitShape { Sound, TooFew, InALine };

// How the ideal places of the used marks fix the fit: fewer than three distinct places fix
// nothing; places whose spread across their best line is under a hundredth of their spread
// along it lie in a line (the map across it is then guessed from noise).
constexpr double kLineThickness = 0.01;

// Decides from the ideal places alone whether FitAffine can be called. At least one mark must be
// used for the means to exist; the test for three places makes sure of that before the division.
FitShape ShapeOf(const std::vector<MarkFieldItem>& marks, const std::vector<bool>& used)
{
    double n = 0, mu = 0, mv = 0;
    for (size_t i = 0; i < marks.size(); ++i)
        if (used[i])
            n += 1, mu += marks[i].IdealU, mv += marks[i].IdealV;
    // Distinct places are told apart by exact comparison, and the search stops at three because
    // more make no difference to the answer.
    std::vector<std::pair<double, double>> places;
    for (size_t i = 0; i < marks.size() && places.size() < 3; ++i)
        if (used[i] && std::find(places.begin(), places.end(), std::make_pair(marks[i].IdealU, marks[i].IdealV)) ==
                           places.end())
            places.emplace_back(marks[i].IdealU, marks[i].IdealV);
    if (places.size() < 3)
        return FitShape::TooFew;
    mu /= n, mv /= n;
    double suu = 0, suv = 0, svv = 0;
    for (size_t i = 0; i < marks.size(); ++i)
        if (used[i]) {
            const double du = marks[i].IdealU - mu, dv = marks[i].IdealV - mv;
            suu += du * du, suv += du * dv, svv += dv * dv;
        }
    // The scatter's eigenvalues: the squared spreads along and across the places' best line.
    const double mean = (suu + svv) / 2.0, half = std::hypot((suu - svv) / 2.0, suv);
    // Rounding can push the smaller eigenvalue slightly below 0 for places exactly in a line,
    // hence the lower bound.
    const double along = mean + half, across = std::max(0.0, mean - half);
    // Written as a negated comparison so that a NaN spread is refused too.
    if (!(along > 0.0))
        return FitShape::TooFew;
    // The eigenvalues are squared spreads, so the ratio is squared as well: 0.01 becomes 0.0001.
    // Places spread by 500 along their line need a spread of at least 5 across it.
    if (across < kLineThickness * kLineThickness * along)
        return FitShape::InALine;
    return FitShape::Sound;
}

// Solves the normal equations of the centred positions, one pair for U and one for V over the same
// 2x2 matrix. The used marks must have passed ShapeOf as Sound.
AffineFit FitAffine(const std::vector<MarkFieldItem>& marks, const std::vector<bool>& used)
{
    double n = 0, mu = 0, mv = 0, mru = 0, mrv = 0;
    for (size_t i = 0; i < marks.size(); ++i)
        if (used[i]) {
            n += 1;
            mu += marks[i].IdealU, mv += marks[i].IdealV;
            mru += marks[i].RealU, mrv += marks[i].RealV;
        }
    mu /= n, mv /= n, mru /= n, mrv /= n;
    double suu = 0, suv = 0, svv = 0, sur = 0, svr = 0, sus = 0, svs = 0;
    for (size_t i = 0; i < marks.size(); ++i)
        if (used[i]) {
            const double du = marks[i].IdealU - mu, dv = marks[i].IdealV - mv;
            const double dr = marks[i].RealU - mru, ds = marks[i].RealV - mrv;
            suu += du * du, suv += du * dv, svv += dv * dv;
            sur += du * dr, svr += dv * dr, sus += du * ds, svs += dv * ds;
        }
    // Equals the product of the two eigenvalues in ShapeOf, so it is above 0 for a Sound set.
    const double det = suu * svv - suv * suv;
    AffineFit f;
    f.m11 = (sur * svv - svr * suv) / det;
    f.m12 = (svr * suu - sur * suv) / det;
    f.m21 = (sus * svv - svs * suv) / det;
    f.m22 = (svs * suu - sus * suv) / det;
    // A least squares map carries the mean ideal place onto the mean real place, so the shift
    // follows from the means once the four matrix terms are known.
    f.tU = mru - f.m11 * mu - f.m12 * mv;
    f.tV = mrv - f.m21 * mu - f.m22 * mv;
    f.residuals.assign(marks.size(), 0.0);
    for (size_t i = 0; i < marks.size(); ++i)
        if (used[i]) {
            const MarkFieldItem& m = marks[i];
            f.residuals[i] = std::hypot(f.m11 * m.IdealU + f.m12 * m.IdealV + f.tU - m.RealU,
                                        f.m21 * m.IdealU + f.m22 * m.IdealV + f.tV - m.RealV);
        }
    return f;
}

// Of eight marks or more, a mark is left out of the fit when its distance from it is more than
// kOutlierFactor times the median distance of the marks kept (about seven standard deviations
// of the marks' reading) and above the arithmetic's own (a millionth of the marks' spread): a
// misread mark (a speck taken for it) would pull the whole field's correction. The farthest
// goes first, then the fit is made again. At most a quarter go and at least six stay; a set
// that would need more is refused, its marks disagreeing. Fewer marks leave too little over
// the fit's six values to tell a misread one from the others; they are all fitted.
constexpr double kOutlierFactor = 6.0;
constexpr size_t kLeastTested = 8;
constexpr size_t kLeastKept = 6;

// Handles five marks or more. The shape is tested first because the fit divides by a value that
// vanishes for places in a line. Marks are then dropped one at a time with a new fit after each,
// and the last fit becomes the modification. leftOut must come in empty, since its size counts the
// marks dropped so far; after a refusal it can still hold indexes, which CalculateMarkModification
// discards.
std::optional<ScanFieldModifyParam> ManyMarks(const std::vector<MarkFieldItem>& marks, std::string& refusal,
                                              std::vector<size_t>& leftOut)
{
    const size_t n = marks.size();
    std::vector<bool> used(n, true);
    const FitShape shape = ShapeOf(marks, used);
    if (shape != FitShape::Sound) {
        refusal = shape == FitShape::TooFew ? MARKS_TOO_FEW : MARKS_IN_A_LINE;
        return std::nullopt;
    }
    double lowU = marks[0].IdealU, highU = lowU, lowV = marks[0].IdealV, highV = lowV;
    for (const MarkFieldItem& m : marks) {
        lowU = std::min(lowU, m.IdealU), highU = std::max(highU, m.IdealU);
        lowV = std::min(lowV, m.IdealV), highV = std::max(highV, m.IdealV);
    }
    // Marks that fit almost perfectly have a median distance near 0, and six times that would turn
    // rounding noise into outliers. With marks spread over 1000 the floor is 0.001.
    const double floor = 1e-6 * std::max(highU - lowU, highV - lowV);
    // The condition does not change inside the loop: sets of five to seven marks skip it, and
    // larger ones leave by the break or a refusal. Each further pass has one mark fewer, so it
    // ends.
    while (n >= kLeastTested) {
        const AffineFit all = FitAffine(marks, used);
        std::vector<double> kept;
        // n stands for "none yet"; of equal distances the first mark is kept as the worst.
        size_t worst = n;
        for (size_t i = 0; i < n; ++i)
            if (used[i]) {
                kept.push_back(all.residuals[i]);
                if (worst == n || all.residuals[i] > all.residuals[worst])
                    worst = i;
            }
        // Puts the median in the middle place, the upper of the two for an even count. This
        // reorders kept, so its places no longer match the marks; worst indexes the residuals
        // instead. A median of 0.02 sets the limit at 0.12.
        std::nth_element(kept.begin(), kept.begin() + kept.size() / 2, kept.end());
        if (!(all.residuals[worst] > std::max(kOutlierFactor * kept[kept.size() / 2], floor)))
            break;
        // Checked before the mark is dropped. Of 8 marks, two may go (8 to 7 to 6) and a third is
        // refused because only six are left. Of 11 marks, two may go as well, since a third would
        // make 3 * 4 = 12 > 11.
        if (kept.size() <= kLeastKept || (leftOut.size() + 1) * 4 > n) {
            refusal = MARKS_DISAGREE;
            return std::nullopt;
        }
        used[worst] = false;
        leftOut.push_back(worst);
        // Dropping a mark can leave the others in a line, for example when it was the only one off
        // it, and the next fit would then have no sound determinant.
        if (ShapeOf(marks, used) != FitShape::Sound) {
            refusal = MARKS_DISAGREE;
            return std::nullopt;
        }
    }
    // The marks were found farthest first; sorting puts the indexes back in list order for the
    // message and the log.
    std::sort(leftOut.begin(), leftOut.end());
    const AffineFit fit = FitAffine(marks, used);
    ScanFieldModifyParam r;
    r.ModifyGainU = fit.m11;
    r.ModifyGainV = fit.m22;
    r.ModifyShiftU = fit.tU;
    r.ModifyShiftV = fit.tV;
    // The same reading of the map as in ThreeMarks, including the opposite sign for V; a cross
    // term beyond 1 becomes NaN and is refused by the caller.
    r.ModifyRotateU = Deg(std::asin(fit.m12));
    r.ModifyRotateV = -Deg(std::asin(fit.m21));
    return r;
}

}  // namespace

// ---- correction state ----

CScanFieldAdjustInfo::CScanFieldAdjustInfo(const BeamParkPosition& park) : m_park(park)
{
    m_adjust[0].WriteFieldSize = 100.0f;
    m_adjust[1].WriteFieldSize = 1000.0f;
}

ScanFieldModifyParam CScanFieldAdjustInfo::GetModifyParam() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modify[m_bMainCurrent];
}

ScanFieldAdjustParam CScanFieldAdjustInfo::GetAdjustParam() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adjust[m_bMainCurrent];
}

ScanFieldModifyParam CScanFieldAdjustInfo::GetFieldModifyParam(bool mainField) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modify[mainField];
}

ScanFieldAdjustParam CScanFieldAdjustInfo::GetFieldAdjustParam(bool mainField) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adjust[mainField];
}

// Writes to the field that is current at the moment of the call. Each method takes the lock on its
// own, so a change of field between two calls sends the second to the other field.
void CScanFieldAdjustInfo::SetModifyParam(const ScanFieldModifyParam& modify)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modify[m_bMainCurrent] = modify;
}

void CScanFieldAdjustInfo::SetAdjustParam(const ScanFieldAdjustParam& adjust)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_adjust[m_bMainCurrent] = adjust;
}

void CScanFieldAdjustInfo::SetFieldAdjustParam(const ScanFieldAdjustParam& adjust, bool mainField)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_adjust[mainField] = adjust;
}

BeamParkPosition CScanFieldAdjustInfo::GetBeamParkPosition() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_park;
}

void CScanFieldAdjustInfo::SetBeamParkPosition(const BeamParkPosition& park)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_park = park;
}

void CScanFieldAdjustInfo::SetCurrentFieldType(bool mainField)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bMainCurrent = mainField;
}

bool CScanFieldAdjustInfo::IsMainFieldCurrent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bMainCurrent;
}

// Keeps the write-field size, which describes the field and is no correction, and touches neither
// the pending modification nor the other field.
void CScanFieldAdjustInfo::ResetAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ScanFieldAdjustParam& a = m_adjust[m_bMainCurrent];
    const float size = a.WriteFieldSize;
    a = ScanFieldAdjustParam{};
    a.WriteFieldSize = size;
}

namespace {

// Corrections build on what is already set: gains multiply, shifts and angles add, and each result
// is held within its limits. A gain of 1.02 with a modification of 1.01 becomes 1.0302 if the
// limits allow it.
ScanFieldAdjustParam Folded(ScanFieldAdjustParam a, const ScanFieldModifyParam& m)
{
    a.GainU = ClampLimit(a.GainU * m.ModifyGainU, SCAN_FIELD_GAIN_MIN, SCAN_FIELD_GAIN_MAX);
    a.GainV = ClampLimit(a.GainV * m.ModifyGainV, SCAN_FIELD_GAIN_MIN, SCAN_FIELD_GAIN_MAX);
    a.ShiftU = ClampLimit(a.ShiftU + m.ModifyShiftU, -SCAN_FIELD_SHIFT_LIMIT, SCAN_FIELD_SHIFT_LIMIT);
    a.ShiftV = ClampLimit(a.ShiftV + m.ModifyShiftV, -SCAN_FIELD_SHIFT_LIMIT, SCAN_FIELD_SHIFT_LIMIT);
    a.RotateU = ClampLimit(a.RotateU + m.ModifyRotateU, -SCAN_FIELD_ROTATE_LIMIT, SCAN_FIELD_ROTATE_LIMIT);
    a.RotateV = ClampLimit(a.RotateV + m.ModifyRotateV, -SCAN_FIELD_ROTATE_LIMIT, SCAN_FIELD_ROTATE_LIMIT);
    return a;
}

}  // namespace

// Gives the values to send without changing the state, so that a failed send leaves everything as
// it was. ApplyModifyParam makes the same fold permanent.
ScanFieldAdjustParam CScanFieldAdjustInfo::FoldModifyParam(bool mainField) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Folded(m_adjust[mainField], m_modify[mainField]);
}

// Fold and clearing happen under one lock, so no reader sees the new adjustment together with the
// modification it already contains.
ScanFieldAdjustParam CScanFieldAdjustInfo::ApplyModifyParam(bool mainField)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_adjust[mainField] = Folded(m_adjust[mainField], m_modify[mainField]);
    m_modify[mainField] = ScanFieldModifyParam{};
    return m_adjust[mainField];
}

// ---- frames and calculation ----

InFrameHeader BuildScanFieldAdjustFrame(const ScanFieldAdjustParam& a, bool mainField, bool reverseU, bool reverseV)
{
    const double S = double(a.WriteFieldSize);
    const double sU = reverseU ? -1.0 : 1.0;
    const double sV = reverseV ? -1.0 : 1.0;
    const double rU = Rad(a.RotateU);
    const double rV = Rad(a.RotateV);
    // N is the largest code, 16 bits for the sub field and 20 bits for the main field; M is the
    // middle code, which stands for no shift.
    const double N = mainField ? 1048575.0 : 65535.0;
    const double M = mainField ? 524288.0 : 32768.0;
    // Sine and cosine terms from -1.2 to 1.2 are spread over the code range: in the sub field -1.2
    // gives 0 and 1.2 gives 65535, while gain 1 at angle 0 gives 32768 for the sine and 60074 for
    // the cosine. A shift counts relative to 1.2 field sizes: 10 in a field of 100 with gain 1
    // gives 5461.25 + 32767.999, cut to 38229. A reversed axis negates its terms.
    const double v[6] = {
        (std::sin(rU) * (a.GainU * sU) + 1.2) / 2.40001 * N + 1 - 0.001,
        sU * 0.8333333333333334 * a.GainU * a.ShiftU * N / S + M - 0.001,
        (std::cos(rU) * (a.GainU * sU) + 1.2) / 2.40001 * N + 1 - 0.001,
        (1.2 - std::sin(rV) * (a.GainV * sV)) / 2.40001 * N + 1 - 0.001,
        sV * 0.8333333333333334 * a.GainV * a.ShiftV * N / S + M - 0.001,
        (std::cos(rV) * (a.GainV * sV) + 1.2) / 2.40001 * N + 1 - 0.001,
    };
    InFrameHeader h;
    h.Cmd = PG_CMD_FIELD;
    h.SubCmd = mainField ? PG_SUB_MF_FIELD_ADJUST : PG_SUB_FIELD_ADJUST;
    for (int i = 0; i < 6; ++i) {
        const int64_t t = TruncToInt64(v[i]);
        // Sub-field codes keep only their low 16 bits, main-field codes the low 32 bits.
        h.ParamArray[i] = mainField ? uint32_t(uint64_t(t)) : uint32_t(uint64_t(t) & 0xFFFF);
    }
    return h;
}

// The number of marks picks the solver, and the results share one test for finite values. Both
// output pointers may be null. On success the refusal is emptied; on a refusal leftOut is emptied,
// so the two never carry content together.
std::optional<ScanFieldModifyParam> CalculateMarkModification(const std::vector<MarkFieldItem>& marks,
                                                               std::string* refusal, std::vector<size_t>* leftOut)
{
    std::string why;
    std::vector<size_t> out;
    std::optional<ScanFieldModifyParam> r;
    switch (marks.size()) {
    case 0:
        why = MARKS_NONE;
        break;
    case 1:
        r = OneMark(marks[0]);
        break;
    case 2:
        r = TwoMarks(marks[0], marks[1]);
        break;
    case 3:
        r = ThreeMarks(marks[0], marks[1], marks[2]);
        break;
    case 4:
        r = FourMarks(marks);
        break;
    default:
        r = ManyMarks(marks, why, out);
        break;
    }
    if (r && !AllFinite(*r)) {
        r.reset();
        why = MARKS_NO_ANSWER;
    }
    if (refusal)
        *refusal = r ? std::string() : why;
    if (leftOut)
        *leftOut = r ? out : std::vector<size_t>{};
    return r;
}

// ---- the adjustment ----

CScanFieldAdjust* CScanFieldAdjust::GetInstance()
{
    static CScanFieldAdjust instance(CSystemConfig::GetInstance(), CPGNetwork::GetInstance());
    return &instance;
}

namespace {

// Read once while the object is built, so config must not be null. The values are placed by
// position, which ties this line to the member order of BeamParkPosition.
BeamParkPosition ParkFromConfig(CSystemConfig* config)
{
    const BaseConfig* base = config->GetBaseSetting();
    return BeamParkPosition{base->PositionX, base->PositionY, base->MFPositionX, base->MFPositionY};
}

}  // namespace

CScanFieldAdjust::CScanFieldAdjust(CSystemConfig* config, CPGNetwork* link)
    : m_pConfig(config), m_pLink(link), m_info(ParkFromConfig(config))
{
}

void CScanFieldAdjust::SetScanFieldAdjustUIEvent(std::shared_ptr<ITravineScanFieldAdjustUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listener = std::move(listener);
}

// Hands out a shared copy, so the call to the listener runs without the mutex. The listener can
// then replace itself during the call, and it stays alive until the call returns.
std::shared_ptr<ITravineScanFieldAdjustUIEvent> CScanFieldAdjust::Listener() const
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_listener;
}

void CScanFieldAdjust::NotifyParam(const std::string& text)
{
    if (auto listener = Listener())
        listener->UpdateScanFieldAdjustParamEvent(text);
}

void CScanFieldAdjust::NotifyPark()
{
    if (auto listener = Listener())
        listener->UpdateBeamParkPositionEvent();
}

// With the network off this reports success, so callers commit their state as if the frame had
// gone out. With it on, a null link counts as a failed send.
bool CScanFieldAdjust::SendFrame(const InFrameHeader& header)
{
    if (!m_pConfig->GetBaseSetting()->OpenNetworkModel)
        return true;
    return m_pLink && m_pLink->AsynSendData(header);
}

// Sends the park position of one field. The result of the send is dropped, so callers cannot learn
// of a failure here.
void CScanFieldAdjust::SendDwell(bool mainField)
{
    const BeamParkPosition park = m_info.GetBeamParkPosition();
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    if (mainField) {
        h.SubCmd = PG_SUB_MAINFIELD_DWELL;
        h.ParamArray[0] = uint32_t(park.MainX);
        h.ParamArray[1] = uint32_t(park.MainY);
    } else {
        h.SubCmd = PG_SUB_SUBFIELD_DWELL;
        h.ParamArray[0] = park.SubX;
        h.ParamArray[1] = park.SubY;
    }
    SendFrame(h);
}

// Both adjustments are tried before either result is looked at, so a failure of the main field
// does not keep the sub field from being sent. The park positions follow only when both were
// accepted.
bool CScanFieldAdjust::Init()
{
    const bool mainOk = SendScanFieldAdjustInfo(true);
    const bool subOk = SendScanFieldAdjustInfo(false);
    if (!mainOk || !subOk) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CScanFieldAdjust::Init SendScanFieldAdjustInfo Failed!");
        return false;
    }
    SendDwell(true);
    SendDwell(false);
    return true;
}

// Works on one copy of the mark list from start to end, because the indexes in leftOut refer to
// it. The result replaces the pending modification of the current field and waits there for a
// send.
bool CScanFieldAdjust::CalculateScanFieldAdjust()
{
    const std::shared_ptr<CMarkFieldMgr> manager = CMarkFieldMgr::GetInstance();
    const std::vector<MarkFieldItem> marks = manager ? manager->GetMarkFieldList() : std::vector<MarkFieldItem>{};
    std::string refusal;
    std::vector<size_t> leftOut;
    const std::optional<ScanFieldModifyParam> modify = CalculateMarkModification(marks, &refusal, &leftOut);
    {
        // Stored before the early returns, so the kept reason belongs to the latest calculation:
        // empty after a success, and set for an empty list, which returns without a log entry.
        std::lock_guard<std::mutex> lock(m_refusalMutex);
        m_strCalculateRefusal = refusal;
    }
    if (marks.empty())
        return false;
    if (!modify) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CScanFieldAdjust::CalculateScanFieldAdjust Invalid Mark Arrangement! Count:%d, %s",
                                         int(marks.size()), refusal.c_str());
        return false;
    }
    m_info.SetModifyParam(*modify);
    std::string text;
    for (const MarkFieldItem& m : marks) {
        text += m.Comment;
        text += "\r\n";
    }
    if (!leftOut.empty()) {
        // The operator sees which marks the correction does not rest on.
        text += MARKS_LEFT_OUT;
        for (size_t i = 0; i < leftOut.size(); ++i) {
            const MarkFieldItem& m = marks[leftOut[i]];
            CKernelLog::GetInstance()->Write(
                LOG_ERROR, "CScanFieldAdjust::CalculateScanFieldAdjust Mark Left Out Of The Fit! ID:%u, Real:%f, %f",
                m.ID, m.RealU, m.RealV);
            // Joins the left-out marks by their IDs, with the separator before each one but the
            // first, as in 标记3，标记7.
            text += (i ? "，" : "") + std::string("标记") + std::to_string(m.ID);
        }
        text += "\r\n";
    }
    NotifyParam(text);
    return true;
}

std::string CScanFieldAdjust::GetCalculateRefusal() const
{
    std::lock_guard<std::mutex> lock(m_refusalMutex);
    return m_strCalculateRefusal;
}

bool CScanFieldAdjust::SendScanFieldAdjustInfo(bool mainField)
{
    // The negated comparison refuses a NaN size as well as 0 and below; the size is a divisor in
    // the frame.
    if (!(m_info.GetFieldAdjustParam(mainField).WriteFieldSize > 0.0f)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CScanFieldAdjust::SendScanFieldAdjustInfo WriteFieldSize <= 0.0!");
        return false;
    }
    // Folded only once the frame is on its way: a send that failed leaves the modification to
    // be sent again, not folded twice.
    const ScanFieldAdjustParam folded = m_info.FoldModifyParam(mainField);
    const BaseConfig* base = m_pConfig->GetBaseSetting();
    const bool reverseU = mainField ? base->MFHorizontalReverse : base->HorizontalReverse;
    const bool reverseV = mainField ? base->MFVerticalReverse : base->VerticalReverse;
    if (!SendFrame(BuildScanFieldAdjustFrame(folded, mainField, reverseU, reverseV))) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CScanFieldAdjust::SendScanFieldAdjustInfo SendFrame Failed! %s",
                                         mainField ? "MainField" : "SubField");
        return false;
    }
    // Commits the fold only now that the frame was accepted; the empty text tells the listener to
    // refresh without a list of marks.
    m_info.ApplyModifyParam(mainField);
    NotifyParam(std::string());
    return true;
}

// Both sends run before the results are combined; a direct && of the calls would skip the sub
// field after a failed main field.
bool CScanFieldAdjust::SendScanFieldAdjust(bool both)
{
    if (!both)
        return SendScanFieldAdjustInfo(m_info.IsMainFieldCurrent());
    const bool mainOk = SendScanFieldAdjustInfo(true);
    const bool subOk = SendScanFieldAdjustInfo(false);
    return mainOk && subOk;
}

// The reset has to be stored before sending, because the frame is built from the kept adjustment.
// The earlier values are put back when the send fails, so the kept state does not claim a reset
// that was never queued.
bool CScanFieldAdjust::ResetScanFieldAdjust()
{
    const ScanFieldAdjustParam before = m_info.GetAdjustParam();
    m_info.ResetAdjustParam();
    if (SendScanFieldAdjustInfo(m_info.IsMainFieldCurrent()))
        return true;
    m_info.SetAdjustParam(before);
    return false;
}

// Sends nothing. Both notifications are needed because the park position and the adjustment on
// display depend on which field is current.
bool CScanFieldAdjust::SetCurrentFieldType(bool mainField)
{
    m_info.SetCurrentFieldType(mainField);
    NotifyPark();
    NotifyParam(std::string());
    return true;
}

// Stores the positions of both fields but sends only that of the current one;
// SendBeamParkPosition(true) sends both.
void CScanFieldAdjust::SetBeamParkPosition(const BeamParkPosition& park)
{
    m_info.SetBeamParkPosition(park);
    SendDwell(m_info.IsMainFieldCurrent());
    NotifyPark();
}

void CScanFieldAdjust::SendBeamParkPosition(bool both)
{
    if (both) {
        SendDwell(true);
        SendDwell(false);
    } else {
        SendDwell(m_info.IsMainFieldCurrent());
    }
}

// Replaces both values of the current field without sending them; the modification stays pending
// and is folded in by the next successful send.
void CScanFieldAdjust::SetScanFieldAdjustInfo(const ScanFieldModifyParam& modify, const ScanFieldAdjustParam& adjust)
{
    m_info.SetModifyParam(modify);
    m_info.SetAdjustParam(adjust);
    NotifyParam(std::string());
}

// Sends the switch state as it stands in the settings at the time of the call; a change of the
// setting reaches the hardware only through another call.
bool CScanFieldAdjust::SendBeamBlankerSwitch()
{
    InFrameHeader h;
    h.Cmd = PG_CMD_EXPOSURE;
    h.SubCmd = PG_SUB_BEAM_BLANKER_SWITCH;
    h.ParamArray[0] = m_pConfig->GetBeamBlankerSetting()->BeamBlankerSwitch.load() ? PG_SWITCH_ON : PG_SWITCH_OFF;
    return SendFrame(h);
}

}  // namespace Travine
