/*
 * Keeps the affine transform from U, V to X, Y (X = A + B U + C V, Y = E + F U + G V) together
 * with its inverse, in a global and a local mode. Marks arrive from the stage position, from
 * setters or from JSON rows; Adjust() then turns the marks of the mode into a candidate transform,
 * checks it, commits it with its inverse and stores it for the mode. Loading or setting marks does
 * not change the transform: Adjust() has to follow. One mutex guards the state, methods ending in
 * Locked expect it held, and the stage is told to update only after it is released.
 */
#include "imaging/CoordinateAdjustInfo.h"

#include "Common/Log/KernelLog.h"
#include "exposure_db/ConfigDao.h"
#include "foundation/SystemConfig.h"
#include "imaging/ImagingJson.h"
#include "stage/StageControlMgr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>

namespace Travine {

namespace {

// Together with RowKey() these two address the stored rows, so changing either one makes rows
// saved earlier unreachable.
constexpr const char* kDomain = "TRV";
constexpr const char* kModule = "COORDINATE_ADJUST";
// JSON names of the read flags, in mark order: ParseKind() and PackKind() index this array with
// the same i as ThreePointMarks::Read.
constexpr const char* kThreePointReadMembers[3] = {"Mark1Read", "Mark2Read", "Mark3Read"};
constexpr const char* kOriginReadMember = "Mark1Read";

// X = U and Y = V. This differs from the uncorrected axes that the angle and origin corrections
// start from, where B and G are -1.
CStageControlUtils Identity()
{
    CStageControlUtils t;
    t.A = 0.0, t.B = 1.0, t.C = 0.0, t.E = 0.0, t.F = 0.0, t.G = 1.0;
    return t;
}

// Determinant of the rows (a, b, c), expanded along the first row. With 1.0 as third column it is
// twice the signed area of the triangle of the three points, which is 0 when they lie on one line.
double Det3(double a1, double b1, double c1, double a2, double b2, double c2, double a3, double b3, double c3)
{
    return a1 * (b2 * c3 - b3 * c2) - b1 * (a2 * c3 - a3 * c2) + c1 * (a2 * b3 - a3 * b2);
}

// Below this |B G - C F| a transform has no usable inverse.
constexpr double kMinInverseDet = 1e-6;

// NaN and both infinities fail the test; an empty list passes. The overloads below reduce their
// structs to this one or to the array form.
bool AllFinite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

template <size_t N>
bool AllFinite(const double (&values)[N])
{
    return std::all_of(values, values + N, [](double v) { return std::isfinite(v); });
}

// Lists the six coefficients by hand: a coefficient added to the struct would go unchecked until
// it is added here too.
bool AllFinite(const CStageControlUtils& t)
{
    return AllFinite({t.A, t.B, t.C, t.E, t.F, t.G});
}

// Covers all four values of a mark row, X, Y, U and V, but not the Read flags.
bool AllFinite(const ThreePointMarks& m)
{
    return AllFinite(m.Mark[0]) && AllFinite(m.Mark[1]) && AllFinite(m.Mark[2]);
}

bool AllFinite(const AngleMarks& m)
{
    return AllFinite({m.Mark1X, m.Mark1Y, m.Mark2X, m.Mark2Y});
}

// The triangle's height over its longest side: 0 for three points on a line, at most
// sqrt(3)/2 (equilateral). Not finite when the coordinates overflow.
double TriangleShape(const double x[3], const double y[3])
{
    // Twice the signed area. Dividing it by the squared longest side gives height over side:
    // (0,0), (4,0), (0,3) has d = 12 and longest = 25, so 0.48, which is the height 2.4 over the
    // side 5.
    const double d = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    double longest = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double dx = x[(i + 1) % 3] - x[i], dy = y[(i + 1) % 3] - y[i];
        longest = std::max(longest, dx * dx + dy * dy);
    }
    // Three coincident points have no side to divide by and count as a line.
    return longest > 0.0 ? std::fabs(d) / longest : 0.0;
}

// A number for the operator: up to four significant digits, locale-independent.
std::string ShortNumber(double v)
{
    // to_chars writes no terminating zero, so the string is built up to r.ptr. 1.23456 becomes
    // "1.235" and 123456 becomes "1.235e+05".
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 4);
    return std::string(text, r.ptr);
}

// The sign of B G - C F that the stage's own axes give without a correction: the initial
// (0, -1, 0, 0, 0, -1) has +1; exchanging the axes or reversing one of them mirrors it.
double AxesOrientation(CSystemConfig* config)
{
    // Without a configuration the axes count as neither exchanged nor reversed.
    if (!config)
        return 1.0;
    const LBCConfig* lbc = config->GetLBCSetting();
    // Each setting mirrors once, so two of them cancel out: exchanged axes with X reversed give -1
    // * -1 = +1, the same as no setting at all.
    double sign = 1.0;
    if (lbc->XYAxisExchange)
        sign = -sign;
    if (lbc->XAxisMoveReverse)
        sign = -sign;
    if (lbc->YAxisMoveReverse)
        sign = -sign;
    return sign;
}

}  // namespace

// Creates the object on the first call and registers it with the base class, so that callers of
// the interface reach the same object. guard is held while the two managers are fetched and the
// constructor runs, so none of them may call back into this function.
std::shared_ptr<CCoordinateAdjustInfoImpl> CCoordinateAdjustInfoImpl::GetInstance()
{
    static std::mutex guard;
    static std::shared_ptr<CCoordinateAdjustInfoImpl> instance;
    std::lock_guard<std::mutex> lock(guard);
    if (!instance) {
        instance = std::make_shared<CCoordinateAdjustInfoImpl>(CStageControlMgr::GetInstance(), CSystemConfig::GetInstance());
        CCoordinateAdjustInfo::SetInstance(instance);
    }
    return instance;
}

CCoordinateAdjustInfoImpl::CCoordinateAdjustInfoImpl(CStageControlMgr* stage, CSystemConfig* config)
    : m_pStage(stage), m_pConfig(config)
{
    // Without a configuration the limits keep the values their members start with; the same holds
    // for a single configured value that its setter refuses.
    if (!config)
        return;
    const ImagingLimitsConfig* limits = config->GetImagingLimitsSetting();
    // The configuration gives a percentage, the member is a fraction: 2 percent becomes 0.02.
    SetScaleTolerance(limits->ScaleTolerancePercent / 100.0);
    SetSkewTolerance(limits->SkewToleranceDegrees);
    SetAngleMarkMinDistance(limits->AngleMarkMinDistance);
}

namespace {

// Stores value into field when it is finite, above 0 and at most most; else logs the refusal
// and keeps the field.
bool SetBound(std::mutex& mutex, double& field, double value, double most, const char* method)
{
    // The field comes in by reference and is first read here, under the lock, so the kept value in
    // the log cannot be torn by another setter.
    std::lock_guard<std::mutex> lock(mutex);
    // The upper bound itself is accepted, zero is not.
    if (!std::isfinite(value) || !(value > 0.0) || value > most) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::%s Value Refused! Value:%f, Kept:%f", method,
                                         value, field);
        return false;
    }
    field = value;
    return true;
}

}  // namespace

// The tolerance is the allowed distance of an axis length from 1: with 0.02, lengths from 0.98 to
// 1.02 pass the three-point correction.
bool CCoordinateAdjustInfoImpl::SetScaleTolerance(double tolerance)
{
    return SetBound(m_mutex, m_dScaleTolerance, tolerance, kMaxScaleTolerance, "SetScaleTolerance");
}

// Takes degrees, whereas the correction angles come from atan2 and are in radians.
bool CCoordinateAdjustInfoImpl::SetSkewTolerance(double degrees)
{
    return SetBound(m_mutex, m_dSkewTolerance, degrees, kMaxSkewTolerance, "SetSkewTolerance");
}

double CCoordinateAdjustInfoImpl::GetSkewTolerance()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dSkewTolerance;
}

// The largest double as upper bound means that any finite distance above 0 is taken.
bool CCoordinateAdjustInfoImpl::SetAngleMarkMinDistance(double distance)
{
    return SetBound(m_mutex, m_dAngleMarkMinDistance, distance, std::numeric_limits<double>::max(),
                    "SetAngleMarkMinDistance");
}

double CCoordinateAdjustInfoImpl::GetAngleMarkMinDistance()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dAngleMarkMinDistance;
}

double CCoordinateAdjustInfoImpl::GetScaleTolerance()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dScaleTolerance;
}

CStageControlUtils CCoordinateAdjustInfoImpl::GetAdjustMatrix()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_matrix.Current;
}

// Returns the inverse, the way from X, Y back to U, V, not the transform that GetAdjustMatrix()
// returns.
CStageControlUtils CCoordinateAdjustInfoImpl::GetStageControlUtils()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inverse;
}

CoordinateAdjustMatrix CCoordinateAdjustInfoImpl::GetFullAdjustMatrix()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_matrix;
}

// Copies both under one lock so that they belong together. Calling the two single getters in turn
// could return the transform from before a correction and the inverse from after it.
std::pair<CStageControlUtils, CStageControlUtils> CCoordinateAdjustInfoImpl::GetAdjustMatrixWithInverse()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_matrix.Current, m_inverse};
}

ThreePointAdjustParam CCoordinateAdjustInfoImpl::GetThreePointAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threePoint;
}

// Replaces the marks of both modes at once or, when a single value is not finite, nothing. A
// caller that wants to change one mark has to start from the struct GetThreePointAdjustParam()
// returns.
bool CCoordinateAdjustInfoImpl::SetThreePointAdjustParam(const ThreePointAdjustParam& param)
{
    if (!AllFinite(param.Global) || !AllFinite(param.Local)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::SetThreePointAdjustParam Value Not Finite!");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threePoint = param;
    return true;
}

AngleAdjustParam CCoordinateAdjustInfoImpl::GetAngleAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_angles;
}

// Sets only the recorded angles; the transform is not turned to match them.
bool CCoordinateAdjustInfoImpl::SetAngleAdjustParam(const AngleAdjustParam& param)
{
    if (!AllFinite({param.CurrentAngle, param.GlobalAngle, param.LocalAngle})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::SetAngleAdjustParam Value Not Finite!");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_angles = param;
    return true;
}

AngleAdjustMarks CCoordinateAdjustInfoImpl::GetAngleAdjustMarks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_angleMarks;
}

// Checks the marks of both modes before the lock is taken, so a refusal leaves the stored marks as
// they were.
bool CCoordinateAdjustInfoImpl::SetAngleAdjustMarks(const AngleAdjustMarks& marks)
{
    if (!AllFinite(marks.Global) || !AllFinite(marks.Local)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::SetAngleAdjustMarks Value Not Finite!");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_angleMarks = marks;
    return true;
}

OriginAdjustParam CCoordinateAdjustInfoImpl::GetOriginAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_origin;
}

// The eight coordinates of both modes are checked, then the struct is stored whole, including the
// read flags that Adjust() asks for.
bool CCoordinateAdjustInfoImpl::SetOriginAdjustParam(const OriginAdjustParam& param)
{
    const OriginAdjustParam& o = param;
    if (!AllFinite({o.GlobalU, o.GlobalV, o.LocalU, o.LocalV, o.GlobalX, o.GlobalY, o.LocalX, o.LocalY})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::SetOriginAdjustParam Value Not Finite!");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_origin = param;
    return true;
}

bool CCoordinateAdjustInfoImpl::GetGlobalLocal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bGlobal;
}

// Flips the mode and makes that mode's stored transform and angle the current ones. Marks are kept
// separately for each mode and need no copying.
void CCoordinateAdjustInfoImpl::SwitchGlobalLocal()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGlobal = !m_bGlobal;
        m_matrix.Current = m_bGlobal ? m_matrix.Global : m_matrix.Local;
        m_angles.CurrentAngle = m_bGlobal ? m_angles.GlobalAngle : m_angles.LocalAngle;
        // Only the inverse of the current transform is kept, so it has to be computed again after
        // Current has changed.
        ComputeInverseLocked();
    }
    // Called after the block has released m_mutex. The mutex is not recursive: a stage that asks
    // for the matrix during its update would otherwise block on it.
    UpdateCoordinates();
}

// ---- marks from the stage ----

void CCoordinateAdjustInfoImpl::ReadThreePointMark(short mark)
{
    // Marks count from 1 and index the arrays as mark - 1, so this range test is what keeps the
    // writes below inside them.
    if (mark < 1 || mark > 3)
        return;
    // A copy of the stage state taken before m_mutex is locked, so the stage is not called with
    // the lock held, and X and Y come from the same snapshot.
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    if (!AllFinite({state.m_dbCurX, state.m_dbCurY})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::ReadThreePointMark Stage Position Not Finite!");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ThreePointMarks& marks = ModeThreePoint();
    // Only X and Y come from the stage. U and V of the mark stay as they are and must be supplied
    // by SetThreePointAdjustParam() or a JSON row.
    marks.Mark[mark - 1][0] = state.m_dbCurX;
    marks.Mark[mark - 1][1] = state.m_dbCurY;
    marks.Read[mark - 1] = true;
}

// Stores where the stage stands as angle mark 1 or 2. The order matters: the correction takes mark
// 2 to lie at +U from mark 1, so exchanging them turns the result by half a turn.
void CCoordinateAdjustInfoImpl::ReadAngleMark(short mark)
{
    if (mark < 1 || mark > 2)
        return;
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    if (!AllFinite({state.m_dbCurX, state.m_dbCurY})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::ReadAngleMark Stage Position Not Finite!");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    AngleMarks& m = ModeAngleMarks();
    (mark == 1 ? m.Mark1X : m.Mark2X) = state.m_dbCurX;
    (mark == 1 ? m.Mark1Y : m.Mark2Y) = state.m_dbCurY;
    // Without this flag AngleMarksRefusedLocked() turns the correction down, whatever the
    // coordinates are.
    m.Read[mark - 1] = true;
}

// Unlike the other two mark readers this takes U and V from the stage as well, because the origin
// correction needs the pair of positions from one and the same moment.
void CCoordinateAdjustInfoImpl::ReadOriginMark()
{
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    if (!AllFinite({state.m_dbCurU, state.m_dbCurV, state.m_dbCurX, state.m_dbCurY})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::ReadOriginMark Stage Position Not Finite!");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bGlobal) {
        m_origin.GlobalU = state.m_dbCurU, m_origin.GlobalV = state.m_dbCurV;
        m_origin.GlobalX = state.m_dbCurX, m_origin.GlobalY = state.m_dbCurY;
        m_origin.GlobalRead = true;
    } else {
        m_origin.LocalU = state.m_dbCurU, m_origin.LocalV = state.m_dbCurV;
        m_origin.LocalX = state.m_dbCurX, m_origin.LocalY = state.m_dbCurY;
        m_origin.LocalRead = true;
    }
}

// Shifts the X, Y of a mark by u and v in thousandths, with v counted against Y: at (10, 20), u =
// 250 and v = 100 give (10.25, 19.9). The Read flag is left alone, so an offset does not turn an
// unread mark into a read one.
void CCoordinateAdjustInfoImpl::AddThreePointOffset(short mark, float u, float v)
{
    if (mark < 1 || mark > 3)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    double* m = ModeThreePoint().Mark[mark - 1];
    const double x = m[0] + double(u) / 1000.0;
    const double y = m[1] - double(v) / 1000.0;
    // Both sums are checked before either is stored, so a refusal cannot leave a mark with only
    // one coordinate moved.
    if (!AllFinite({x, y})) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::AddThreePointOffset Value Not Finite!");
        return;
    }
    m[0] = x;
    m[1] = y;
}

// ---- corrections ----

bool CCoordinateAdjustInfoImpl::SolveThreePointLocked(CStageControlUtils& solved)
{
    // Solves the two 3x3 systems X = A + B U + C V and Y = E + F U + G V by Cramer's rule, then
    // rejects results a real stage cannot have. The checks run from missing input to implausible
    // output, so that the operator gets the most specific reason.
    CKernelLog* log = CKernelLog::GetInstance();
    const ThreePointMarks& t = ModeThreePoint();
    const double X[3] = {t.Mark[0][0], t.Mark[1][0], t.Mark[2][0]};
    const double Y[3] = {t.Mark[0][1], t.Mark[1][1], t.Mark[2][1]};
    const double U[3] = {t.Mark[0][2], t.Mark[1][2], t.Mark[2][2]};
    const double V[3] = {t.Mark[0][3], t.Mark[1][3], t.Mark[2][3]};
    // For refusals with a fixed log line; those that report numbers log for themselves. Returning
    // false lets the caller refuse and leave in one statement.
    auto refuse = [&](const char* logLine, std::string reason) {
        log->WriteText(LOG_ERROR, logLine);
        m_strAdjustError = std::move(reason);
        return false;
    };
    // Must come first: comparisons with NaN are false, so tests such as d == 0.0 further down
    // would let one through.
    if (!AllFinite(t))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust Mark Not Finite!", "标记坐标不是有限数值");
    auto allZero = [](const double a[3], const double b[3]) {
        return a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0 && b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0;
    };
    if (allZero(X, Y) || allZero(U, V))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust 当前是齐次方程组!", "标记坐标全为0");
    // A row left as the form starts it (all four values 0) was never read: solving with it
    // would fix the transform on a mark that does not exist.
    for (int i = 0; i < 3; ++i)
        if (X[i] == 0.0 && Y[i] == 0.0 && U[i] == 0.0 && V[i] == 0.0)
            return refuse(i == 0   ? "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark1 Not Read!"
                          : i == 1 ? "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark2 Not Read!"
                                   : "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark3 Not Read!",
                          "标记" + std::to_string(i + 1) + "未读取");
    // X, Y that were never read are the form's 0, 0, not where the mark lies: the solve would
    // bend the whole transform around a mark that is not there.
    for (int i = 0; i < 3; ++i)
        if (!t.Read[i])
            return refuse(i == 0   ? "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark1 XY Not Read!"
                          : i == 1 ? "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark2 XY Not Read!"
                                   : "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark3 XY Not Read!",
                          "标记" + std::to_string(i + 1) + "的X/Y未读取");
    // The common denominator of B, C, F and G. It depends on U, V only, so marks on one line in U,
    // V rule out both systems at once.
    const double d = Det3(U[0], V[0], 1.0, U[1], V[1], 1.0, U[2], V[2], 1.0);
    if (d == 0.0)
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust 系数行列式＝0!", "三个标记的U/V坐标共线");
    // Marks almost on one line leave the solve to rounding: the coefficients grow with the
    // inverse of the triangle's height and mean nothing.
    if (!(TriangleShape(U, V) >= kMinTriangleShape))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust U/V Triangle Too Thin!",
                      "三个标记的U/V坐标几乎共线");
    // Each coefficient replaces its own column by X or Y. For U, V = (0,0), (100,0), (0,100) read
    // at X, Y = (50,60), (-50,60), (50,-40), d is 10000 and both B and G come to -10000 / 10000 =
    // -1, C and F to 0, A to 50 and E to 60.
    const double B = Det3(X[0], V[0], 1.0, X[1], V[1], 1.0, X[2], V[2], 1.0) / d;
    const double C = Det3(U[0], X[0], 1.0, U[1], X[1], 1.0, U[2], X[2], 1.0) / d;
    const double A = X[0] - B * U[0] - C * V[0];
    const double F = Det3(Y[0], V[0], 1.0, Y[1], V[1], 1.0, Y[2], V[2], 1.0) / d;
    const double G = Det3(U[0], Y[0], 1.0, U[1], Y[1], 1.0, U[2], Y[2], 1.0) / d;
    const double E = Y[0] - F * U[0] - G * V[0];
    // B G - C F is the ratio of the signed areas of the X, Y and U, V triangles, so exactly 0
    // means that the X, Y marks lie on one line.
    if (B * G - C * F == 0.0)
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust "
                      "方程1的系数行列式为0,UV与XY出现多对1的情况,方程2系数也解不出来,出错退出!",
                      "三个标记的X/Y坐标共线");
    // Written as a negated >= so that a shape that is NaN after an overflow is refused too; a
    // plain < would let it pass.
    if (!(TriangleShape(X, Y) >= kMinTriangleShape))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust X/Y Triangle Too Thin!",
                      "三个标记的X/Y坐标几乎共线");
    if (!AllFinite({A, B, C, E, F, G}) || !(std::fabs(B * G - C * F) > kMinInverseDet))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust Transform Not Invertible!",
                      "校正结果不可逆");
    // A stage moves as far as it is told: a U or V step that becomes a longer or shorter X, Y
    // step means marks read far from where their U, V lie.
    const double lengthU = std::hypot(B, F), lengthV = std::hypot(C, G);
    // (B, F) and (C, G) are the X, Y steps for one unit of U and of V, and each is checked alone:
    // a long U cannot be made up for by a short V. The limits are read from the members because
    // the getters would lock m_mutex a second time.
    if (!(std::fabs(lengthU - 1.0) <= m_dScaleTolerance && std::fabs(lengthV - 1.0) <= m_dScaleTolerance)) {
        log->Write(LOG_ERROR,
                   "CCoordinateAdjustInfo::CalculateThreePointAdjust Scale Out Of Bound! U:%f, V:%f, Tolerance:%f",
                   lengthU, lengthV, m_dScaleTolerance);
        m_strAdjustError = "校正比例偏离1超过" + ShortNumber(m_dScaleTolerance * 100.0) + "%(U:" + ShortNumber(lengthU) +
                           ", V:" + ShortNumber(lengthV) + ")";
        return false;
    }
    // The stage's axes stand at a right angle: solved axes far off one mean a mark read at the
    // wrong place, and every move along V would drift along U.
    const double skew = std::fabs(std::atan2(B * C + F * G, std::fabs(B * G - C * F))) * 180.0 / std::numbers::pi;
    // The skew is the angle by which the two axis vectors miss 90 degrees, from their dot product
    // over the size of their cross product. (-1, 0) and (-0.1, -1) give atan2(0.1, 1), about 5.7
    // degrees. The sign is dropped, so leaning either way counts alike.
    if (!(skew <= m_dSkewTolerance)) {
        log->Write(LOG_ERROR, "CCoordinateAdjustInfo::CalculateThreePointAdjust Axes Not Perpendicular! Skew:%f, Tolerance:%f",
                   skew, m_dSkewTolerance);
        m_strAdjustError = "校正结果坐标轴不垂直(偏差" + ShortNumber(skew) + "°)";
        return false;
    }
    // No stage mirrors its axes: the other orientation means two marks swapped.
    if ((B * G - C * F > 0.0) != (AxesOrientation(m_pConfig) > 0.0))
        return refuse("CCoordinateAdjustInfo::CalculateThreePointAdjust Transform Mirrored!",
                      "校正结果为镜像,请检查标记的顺序");
    // Written only after the last check, so a refused solve leaves the caller's transform
    // untouched.
    solved.A = A, solved.B = B, solved.C = C, solved.E = E, solved.F = F, solved.G = G;
    return true;
}

// Changes the current transform and its inverse only. Unlike Adjust() it neither stores the result
// for a mode nor notifies the stage, so a later SwitchGlobalLocal() replaces it with a stored
// transform.
bool CCoordinateAdjustInfoImpl::CalculateThreePointAdjust()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CStageControlUtils solved;
    return SolveThreePointLocked(solved) && CommitLocked(solved, m_angles.CurrentAngle);
}

// Sets only the linear part B, C, F, G and the angle in radians; A and E keep what the caller put
// there, and resetting them is up to Adjust().
void CCoordinateAdjustInfoImpl::AngleCorrectionLocked(CStageControlUtils& c, double& theta)
{
    const AngleMarks& m = ModeAngleMarks();
    const double dx = m.Mark2X - m.Mark1X;
    const double dy = m.Mark2Y - m.Mark1Y;
    theta = 0.0;
    // Coinciding marks have no direction, so the uncorrected axes with angle 0 are used.
    if (std::fabs(dx) < 1e-6 && std::fabs(dy) < 1e-6) {
        c.B = -1.0, c.C = 0.0, c.F = 0.0, c.G = -1.0;
    } else {
        // Mark 2 lies at +U from mark 1; without a correction +U runs along -X (B = -1), so the
        // measured direction (dx, dy) is (-cos theta, sin theta): every quadrant is told apart
        // (a quarter turn from a three-quarter turn, a half turn from none).
        theta = std::atan2(dy, -dx);
        // A pure rotation, so B G - C F is cos² + sin² = 1 and an inverse exists. Marks with dx =
        // 0 and dy = 100 give theta = pi/2, hence C = -1 and F = 1 with B and G about 0: a step
        // along +U then moves along +Y, as measured.
        c.B = -std::cos(theta);
        c.C = -std::sin(theta);
        c.F = std::sin(theta);
        c.G = -std::cos(theta);
    }
}

// The gate through which computed corrections become current. On refusal the transform, the angle
// and the inverse all stay as they were.
bool CCoordinateAdjustInfoImpl::CommitLocked(const CStageControlUtils& next, double angle)
{
    // The inverse must be the true inverse of what is stored: a transform without one is
    // refused rather than paired with a stand-in.
    if (!AllFinite(next) || !std::isfinite(angle) || !(std::fabs(next.B * next.G - next.C * next.F) > kMinInverseDet)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::Adjust Result Not Usable!");
        m_strAdjustError = "校正结果不是有限数值或不可逆";
        return false;
    }
    // Current has to be assigned first, because ComputeInverseLocked() reads it from the member.
    m_matrix.Current = next;
    m_angles.CurrentAngle = angle;
    ComputeInverseLocked();
    return true;
}

void CCoordinateAdjustInfoImpl::ComputeInverseLocked()
{
    const CStageControlUtils& t = m_matrix.Current;
    const double det = t.B * t.G - t.C * t.F;
    if (std::fabs(det) > kMinInverseDet) {
        // Solves both equations for U and V. For (A, B, C, E, F, G) = (50, -1, 0, 60, 0, -1), det
        // is 1 and the inverse has the same coefficients: U = 100 goes to X = -50, and 50 - (-50)
        // is 100 again.
        m_inverse.A = (t.E * t.C - t.A * t.G) / det;
        m_inverse.B = t.G / det;
        m_inverse.C = -t.C / det;
        m_inverse.E = (t.A * t.F - t.E * t.B) / det;
        m_inverse.F = -t.F / det;
        m_inverse.G = t.B / det;
    } else {
        // Dividing by a determinant this near 0 would give huge or infinite coefficients, so a
        // default-constructed transform takes their place.
        m_inverse = CStageControlUtils{};
    }
}

void CCoordinateAdjustInfoImpl::StoreResultLocked()
{
    // A result found in global mode goes to both modes, so a local correction starts from it. One
    // found in local mode leaves Global untouched, which is what lets ResetAdjust() return to it.
    m_matrix.Local = m_matrix.Current;
    m_angles.LocalAngle = m_angles.CurrentAngle;
    if (m_bGlobal) {
        m_matrix.Global = m_matrix.Current;
        m_angles.GlobalAngle = m_angles.CurrentAngle;
    }
}

// Runs one correction of the given kind from the marks of the mode. It returns false with a reason
// in GetAdjustError() when the marks or the result are refused, and the transform in use then
// stays in force.
bool CCoordinateAdjustInfoImpl::Adjust(short kind)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared at the start so that after a success GetAdjustError() does not show the reason
        // of an earlier refusal.
        m_strAdjustError.clear();
        // The correction works on copies. Each kind changes only its own part, and what it leaves
        // alone carries over: an origin correction keeps the angle, a three-point correction keeps
        // the recorded angle value.
        CStageControlUtils next = m_matrix.Current;
        double angle = m_angles.CurrentAngle;
        switch (kind) {
        case COORDINATE_ADJUST_THREE_POINT:
            if (!SolveThreePointLocked(next))
                return false;
            break;
        case COORDINATE_ADJUST_ANGLE:
            // Has to run before AngleCorrectionLocked(), which does not look at the Read flags and
            // would take a direction from unread marks.
            if (AngleMarksRefusedLocked())
                return false;
            AngleCorrectionLocked(next, angle);
            if (ModeResetPending())
                next.A = 0.0, next.E = 0.0;
            break;
        case COORDINATE_ADJUST_ORIGIN: {
            // An origin left at the form's 0, 0 is no mark: the offsets would move every
            // exposure to where nothing was read.
            if (!(m_bGlobal ? m_origin.GlobalRead : m_origin.LocalRead)) {
                CKernelLog::GetInstance()->Write(LOG_ERROR, "CCoordinateAdjustInfo::Adjust Origin Mark Not Read!");
                m_strAdjustError = "原点标记未读取";
                return false;
            }
            if (ModeResetPending())
                next.B = -1.0, next.C = 0.0, next.F = 0.0, next.G = -1.0;
            // The offsets under the linear part as it stands, so that the mark's U, V maps to the
            // X, Y where it was read (X - U alone is that only for the identity).
            const double u = m_bGlobal ? m_origin.GlobalU : m_origin.LocalU;
            const double v = m_bGlobal ? m_origin.GlobalV : m_origin.LocalV;
            // Solves the transform for its offset at the mark. With B = -1, C = 0, a mark at U =
            // 100 read at X = -50 gives A = -50 + 100 = 50, and 50 - 100 is -50 again.
            next.A = (m_bGlobal ? m_origin.GlobalX : m_origin.LocalX) - next.B * u - next.C * v;
            next.E = (m_bGlobal ? m_origin.GlobalY : m_origin.LocalY) - next.F * u - next.G * v;
            break;
        }
        default:
            m_strAdjustError = "未知的校正方式";
            return false;
        }
        if (!CommitLocked(next, angle))
            return false;
        // A three-point correction leaves the next angle or origin correction of the mode to
        // start over; either of those ends that.
        ModeResetPending() = kind == COORDINATE_ADJUST_THREE_POINT;
        // Must follow the commit, since it copies Current and the current angle into the stored
        // ones.
        StoreResultLocked();
    }
    UpdateCoordinates();
    return true;
}

// Returns true for a refusal, with the reason already logged and stored. Unread marks are looked
// for first, since a distance to a mark that was never read means nothing.
bool CCoordinateAdjustInfoImpl::AngleMarksRefusedLocked()
{
    CKernelLog* log = CKernelLog::GetInstance();
    const AngleMarks& m = ModeAngleMarks();
    for (int i = 0; i < 2; ++i)
        if (!m.Read[i]) {
            log->Write(LOG_ERROR, "CCoordinateAdjustInfo::Adjust Angle Mark%d Not Read!", i + 1);
            m_strAdjustError = "角度标记" + std::to_string(i + 1) + "未读取";
            return true;
        }
    // Marks this close give a direction of reading noise; the same mark twice gives none.
    const double distance = std::hypot(m.Mark2X - m.Mark1X, m.Mark2Y - m.Mark1Y);
    // A distance equal to the minimum is accepted: marks at (0, 0) and (3, 4) lie 5 apart and pass
    // a minimum of 5.
    if (distance < m_dAngleMarkMinDistance) {
        log->Write(LOG_ERROR, "CCoordinateAdjustInfo::Adjust Angle Marks Too Close! Distance:%f, Least:%f", distance,
                   m_dAngleMarkMinDistance);
        m_strAdjustError = "两个角度标记距离过近";
        return true;
    }
    return false;
}

std::string CCoordinateAdjustInfoImpl::GetAdjustError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strAdjustError;
}

// Global mode goes back to the identity for both modes, local mode back to the stored global
// correction. The marks and their Read flags are kept in either case.
void CCoordinateAdjustInfoImpl::ResetAdjust()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bGlobal) {
            m_matrix.Current = m_matrix.Global = m_matrix.Local = Identity();
            // The identity is its own inverse, so nothing needs computing here, unlike in the
            // local branch.
            m_inverse = Identity();
            m_angles = AngleAdjustParam{};
        } else {
            m_matrix.Current = m_matrix.Local = m_matrix.Global;
            m_angles.CurrentAngle = m_angles.LocalAngle = m_angles.GlobalAngle;
            ComputeInverseLocked();
        }
        m_bLocalResetPending = true;
    }
    UpdateCoordinates();
}

// Call it without m_mutex held. With no stage there is nobody to notify and the correction still
// counts.
void CCoordinateAdjustInfoImpl::UpdateCoordinates()
{
    if (m_pStage)
        m_pStage->UpdateCoordinateInfo();
}

// ---- stored corrections ----

const char* CCoordinateAdjustInfoImpl::RowKey(short kind, bool global)
{
    // Each kind has one row per mode, so saving in local mode does not overwrite the global marks.
    // An unknown kind gives null, which callers must test before using the key.
    switch (kind) {
    case COORDINATE_ADJUST_THREE_POINT:
        return global ? "THREE_ADJUST_GLOBAL" : "THREE_ADJUST_LOCAL";
    case COORDINATE_ADJUST_ANGLE:
        return global ? "ANGLE_ADJUST_GLOBAL" : "ANGLE_ADJUST_LOCAL";
    case COORDINATE_ADJUST_ORIGIN:
        return global ? "ORIGIN_ADJUST_GLOBAL" : "ORIGIN_ADJUST_LOCAL";
    default:
        return nullptr;
    }
}

// Restores the marks of the current mode, and for the angle kind also the recorded angle. Text
// that does not parse returns false and changes nothing.
bool CCoordinateAdjustInfoImpl::LoadAdjustParam(short kind)
{
    const char* key = RowKey(kind, GetGlobalLocal());
    if (!key)
        return false;
    const std::string text = CConfigDao::GetInstance()->GetValue(kDomain, kModule, key);
    bool ok = false;
    if (kind == COORDINATE_ADJUST_THREE_POINT)
        ok = ParseThreePointAdjustUIParamJson(text);
    else if (kind == COORDINATE_ADJUST_ANGLE)
        ok = ParseAngleAdjustUIParamJson(text);
    else
        ok = ParseOriginAdjustUIParamJson(text);
    if (ok)
        UpdateCoordinates();
    return ok;
}

// Writes the marks of the current mode in the form the Parse methods read back; the result is that
// of the database write.
bool CCoordinateAdjustInfoImpl::SaveAdjustParam(short kind)
{
    const char* key = RowKey(kind, GetGlobalLocal());
    if (!key)
        return false;
    return CConfigDao::GetInstance()->SetValue(kDomain, kModule, key, PackKind(kind));
}

// Pairs JSON names with pointers to the fields of the current mode, serving both parsing and
// packing. The pointers go straight into the guarded members, so they may be used only while the
// caller holds m_mutex. The order is part of the contract: ParseKind() finds X, Y pairs by
// position.
std::vector<CCoordinateAdjustInfoImpl::JsonMember> CCoordinateAdjustInfoImpl::ModeMembersLocked(short kind)
{
    switch (kind) {
    case COORDINATE_ADJUST_THREE_POINT: {
        // The columns of a mark are X, Y, U, V, while the list below names all U, V before the X,
        // Y.
        double(&m)[3][4] = ModeThreePoint().Mark;
        return {{"Mark1U", &m[0][2]}, {"Mark1V", &m[0][3]}, {"Mark2U", &m[1][2]}, {"Mark2V", &m[1][3]},
                {"Mark3U", &m[2][2]}, {"Mark3V", &m[2][3]}, {"Mark1X", &m[0][0]}, {"Mark1Y", &m[0][1]},
                {"Mark2X", &m[1][0]}, {"Mark2Y", &m[1][1]}, {"Mark3X", &m[2][0]}, {"Mark3Y", &m[2][1]}};
    }
    case COORDINATE_ADJUST_ANGLE: {
        AngleMarks& m = ModeAngleMarks();
        return {{"Mark1X", &m.Mark1X}, {"Mark1Y", &m.Mark1Y}, {"Mark2X", &m.Mark2X}, {"Mark2Y", &m.Mark2Y},
                {"Angle", &ModeAngle()}};
    }
    case COORDINATE_ADJUST_ORIGIN: {
        OriginAdjustParam& o = m_origin;
        return {{"Mark1U", m_bGlobal ? &o.GlobalU : &o.LocalU},
                {"Mark1V", m_bGlobal ? &o.GlobalV : &o.LocalV},
                {"Mark1X", m_bGlobal ? &o.GlobalX : &o.LocalX},
                {"Mark1Y", m_bGlobal ? &o.GlobalY : &o.LocalY}};
    }
    default:
        return {};
    }
}

// Reads all values first and stores them afterwards, so text with one bad value cannot leave the
// marks half replaced. method only names the caller in the log.
bool CCoordinateAdjustInfoImpl::ParseKind(short kind, const char* method, const std::string& json)
{
    CKernelLog* log = CKernelLog::GetInstance();
    JsonObjectReader reader;
    if (!reader.Parse(json)) {
        log->Write(LOG_ERROR, "CCoordinateAdjustInfo::%s JSON Parse Failed! Json:%s", method, json.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<JsonMember> members = ModeMembersLocked(kind);
    std::vector<double> values;
    std::vector<bool> held;
    for (const JsonMember& member : members) {
        // Starts from the present field, so that a member the reader does not fill keeps its
        // value; held remembers whether the row really had it.
        double v = *member.field;
        held.push_back(reader.Fraction(member.name, v));
        // The reader takes NaN and Infinity; no field may hold them.
        if (!std::isfinite(v)) {
            log->Write(LOG_ERROR, "CCoordinateAdjustInfo::%s Value Not Finite! Json:%s", method, json.c_str());
            return false;
        }
        values.push_back(v);
    }
    for (size_t i = 0; i < members.size(); ++i)
        *members[i].field = values[i];
    // Read flags. A three-point row carries them after its coordinates; in one written before
    // them (and in an angle row) a mark whose X and Y the row holds was read unless it stands at
    // 0, 0, where the form starts every mark.
    auto heldXY = [&](size_t xMember) { return held[xMember] && held[xMember + 1]; };
    // Like heldXY this takes the Y at the position right after its X, so the two must stay
    // neighbours in ModeMembersLocked().
    auto atZero = [&](size_t xMember) { return values[xMember] == 0.0 && values[xMember + 1] == 0.0; };
    if (kind == COORDINATE_ADJUST_THREE_POINT) {
        // Members 6 to 11 are Mark1X, Mark1Y, ..., Mark3Y.
        for (int i = 0; i < 3; ++i) {
            // For i = 1 this is 8, the position of Mark2X, with Mark2Y at 9.
            const size_t x = size_t(6 + 2 * i);
            double flag = 0.0;
            // An explicit flag wins over the coordinates, so a mark really read at 0, 0 stays
            // read. With neither a flag nor a complete X, Y pair in the row, the present flag
            // stands.
            if (reader.Fraction(kThreePointReadMembers[i], flag))
                ModeThreePoint().Read[i] = flag != 0.0;
            else if (heldXY(x))
                ModeThreePoint().Read[i] = !atZero(x);
        }
    } else if (kind == COORDINATE_ADJUST_ANGLE) {
        // Members 0 to 3 are Mark1X, Mark1Y, Mark2X, Mark2Y.
        for (int i = 0; i < 2; ++i)
            if (heldXY(size_t(2 * i)))
                ModeAngleMarks().Read[i] = !atZero(size_t(2 * i));
    } else if (kind == COORDINATE_ADJUST_ORIGIN) {
        // Members 2 and 3 are Mark1X, Mark1Y.
        bool& read = m_bGlobal ? m_origin.GlobalRead : m_origin.LocalRead;
        // The same order as for three-point rows, with the one flag that belongs to the current
        // mode.
        double flag = 0.0;
        if (reader.Fraction(kOriginReadMember, flag))
            read = flag != 0.0;
        else if (heldXY(2))
            read = !atZero(2);
    }
    return true;
}

// The counterpart of ParseKind(): both go through ModeMembersLocked(), so a field added there is
// written and read without further changes.
std::string CCoordinateAdjustInfoImpl::PackKind(short kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CompactJsonWriter w;
    for (const JsonMember& member : ModeMembersLocked(kind))
        w.Double(member.name, *member.field);
    // Flags are written as 1 or 0 because the reader fetches them as numbers. Angle rows get none,
    // which is why ParseKind() derives theirs from the coordinates.
    if (kind == COORDINATE_ADJUST_THREE_POINT)
        for (int i = 0; i < 3; ++i)
            w.Double(kThreePointReadMembers[i], ModeThreePoint().Read[i] ? 1.0 : 0.0);
    if (kind == COORDINATE_ADJUST_ORIGIN)
        w.Double(kOriginReadMember, (m_bGlobal ? m_origin.GlobalRead : m_origin.LocalRead) ? 1.0 : 0.0);
    return w.Finish();
}

// Fills the current mode only and, unlike LoadAdjustParam(), does not notify the stage.
bool CCoordinateAdjustInfoImpl::ParseThreePointAdjustUIParamJson(const std::string& json)
{
    return ParseKind(COORDINATE_ADJUST_THREE_POINT, "ParseThreePointAdjustUIParamJson", json);
}

// The row's Angle member replaces the recorded angle of the mode without turning the transform.
bool CCoordinateAdjustInfoImpl::ParseAngleAdjustUIParamJson(const std::string& json)
{
    return ParseKind(COORDINATE_ADJUST_ANGLE, "ParseAngleAdjustUIParamJson", json);
}

bool CCoordinateAdjustInfoImpl::ParseOriginAdjustUIParamJson(const std::string& json)
{
    return ParseKind(COORDINATE_ADJUST_ORIGIN, "ParseOriginAdjustUIParamJson", json);
}

// Packs the marks as they stand, read or not; the flags in the row tell the two apart.
std::string CCoordinateAdjustInfoImpl::PackThreePointAdjustUIParamJson()
{
    return PackKind(COORDINATE_ADJUST_THREE_POINT);
}

std::string CCoordinateAdjustInfoImpl::PackAngleAdjustUIParamJson()
{
    return PackKind(COORDINATE_ADJUST_ANGLE);
}

std::string CCoordinateAdjustInfoImpl::PackOriginAdjustUIParamJson()
{
    return PackKind(COORDINATE_ADJUST_ORIGIN);
}

}  // namespace Travine
