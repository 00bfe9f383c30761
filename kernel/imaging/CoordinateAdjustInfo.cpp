#include "imaging/CoordinateAdjustInfo.h"

#include "Common/Log/KernelLog.h"
#include "exposure_db/ConfigDao.h"
#include "imaging/ImagingJson.h"
#include "stage/StageControlMgr.h"

#include <cmath>
#include <numbers>

namespace Travine {

namespace {

constexpr const char* kDomain = "TRV";
constexpr const char* kModule = "COORDINATE_ADJUST";

CStageControlUtils Identity()
{
    CStageControlUtils t;
    t.A = 0.0, t.B = 1.0, t.C = 0.0, t.E = 0.0, t.F = 0.0, t.G = 1.0;
    return t;
}

double Det3(double a1, double b1, double c1, double a2, double b2, double c2, double a3, double b3, double c3)
{
    return a1 * (b2 * c3 - b3 * c2) - b1 * (a2 * c3 - a3 * c2) + c1 * (a2 * b3 - a3 * b2);
}

}  // namespace

std::shared_ptr<CCoordinateAdjustInfoImpl> CCoordinateAdjustInfoImpl::GetInstance()
{
    static std::mutex guard;
    static std::shared_ptr<CCoordinateAdjustInfoImpl> instance;
    std::lock_guard<std::mutex> lock(guard);
    if (!instance) {
        instance = std::make_shared<CCoordinateAdjustInfoImpl>(CStageControlMgr::GetInstance());
        CCoordinateAdjustInfo::SetInstance(instance);
    }
    return instance;
}

CCoordinateAdjustInfoImpl::CCoordinateAdjustInfoImpl(CStageControlMgr* stage) : m_pStage(stage) {}

CStageControlUtils CCoordinateAdjustInfoImpl::GetAdjustMatrix()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_matrix.Current;
}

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

void CCoordinateAdjustInfoImpl::SetThreePointAdjustParam(const ThreePointAdjustParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threePoint = param;
}

AngleAdjustParam CCoordinateAdjustInfoImpl::GetAngleAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_angles;
}

void CCoordinateAdjustInfoImpl::SetAngleAdjustParam(const AngleAdjustParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_angles = param;
}

AngleAdjustMarks CCoordinateAdjustInfoImpl::GetAngleAdjustMarks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_angleMarks;
}

void CCoordinateAdjustInfoImpl::SetAngleAdjustMarks(const AngleAdjustMarks& marks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_angleMarks = marks;
}

OriginAdjustParam CCoordinateAdjustInfoImpl::GetOriginAdjustParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_origin;
}

void CCoordinateAdjustInfoImpl::SetOriginAdjustParam(const OriginAdjustParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_origin = param;
}

bool CCoordinateAdjustInfoImpl::GetGlobalLocal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bGlobal;
}

void CCoordinateAdjustInfoImpl::SwitchGlobalLocal()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bGlobal = !m_bGlobal;
        m_matrix.Current = m_bGlobal ? m_matrix.Global : m_matrix.Local;
        m_angles.CurrentAngle = m_bGlobal ? m_angles.GlobalAngle : m_angles.LocalAngle;
        ComputeInverseLocked();
    }
    UpdateCoordinates();
}

// ---- marks from the stage ----

void CCoordinateAdjustInfoImpl::ReadThreePointMark(short mark)
{
    if (mark < 1 || mark > 3)
        return;
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    std::lock_guard<std::mutex> lock(m_mutex);
    double* m = ModeThreePoint().Mark[mark - 1];
    m[0] = state.m_dbCurX;
    m[1] = state.m_dbCurY;
}

void CCoordinateAdjustInfoImpl::ReadAngleMark(short mark)
{
    if (mark < 1 || mark > 2)
        return;
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    std::lock_guard<std::mutex> lock(m_mutex);
    AngleMarks& m = ModeAngleMarks();
    (mark == 1 ? m.Mark1X : m.Mark2X) = state.m_dbCurX;
    (mark == 1 ? m.Mark1Y : m.Mark2Y) = state.m_dbCurY;
}

void CCoordinateAdjustInfoImpl::ReadOriginMark()
{
    const STRUCT_STAGE_STATE_INFO state = m_pStage->GetStageControlInfoCache()->GetStageStateInfo();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bGlobal) {
        m_origin.GlobalU = state.m_dbCurU, m_origin.GlobalV = state.m_dbCurV;
        m_origin.GlobalX = state.m_dbCurX, m_origin.GlobalY = state.m_dbCurY;
    } else {
        m_origin.LocalU = state.m_dbCurU, m_origin.LocalV = state.m_dbCurV;
        m_origin.LocalX = state.m_dbCurX, m_origin.LocalY = state.m_dbCurY;
    }
}

void CCoordinateAdjustInfoImpl::AddThreePointOffset(short mark, float u, float v)
{
    if (mark < 1 || mark > 3)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    double* m = ModeThreePoint().Mark[mark - 1];
    m[0] += double(u) / 1000.0;
    m[1] -= double(v) / 1000.0;
}

// ---- corrections ----

bool CCoordinateAdjustInfoImpl::SolveThreePointLocked()
{
    CKernelLog* log = CKernelLog::GetInstance();
    const ThreePointMarks& t = ModeThreePoint();
    const double X[3] = {t.Mark[0][0], t.Mark[1][0], t.Mark[2][0]};
    const double Y[3] = {t.Mark[0][1], t.Mark[1][1], t.Mark[2][1]};
    const double U[3] = {t.Mark[0][2], t.Mark[1][2], t.Mark[2][2]};
    const double V[3] = {t.Mark[0][3], t.Mark[1][3], t.Mark[2][3]};
    auto allZero = [](const double a[3], const double b[3]) {
        return a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0 && b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0;
    };
    if (allZero(X, Y) || allZero(U, V)) {
        log->Write(LOG_ERROR, "CCoordinateAdjustInfo::CalculateThreePointAdjust 当前是齐次方程组!");
        return false;
    }
    const double d = Det3(U[0], V[0], 1.0, U[1], V[1], 1.0, U[2], V[2], 1.0);
    if (d == 0.0) {
        log->Write(LOG_ERROR, "CCoordinateAdjustInfo::CalculateThreePointAdjust 系数行列式＝0!");
        return false;
    }
    const double B = Det3(X[0], V[0], 1.0, X[1], V[1], 1.0, X[2], V[2], 1.0) / d;
    const double C = Det3(U[0], X[0], 1.0, U[1], X[1], 1.0, U[2], X[2], 1.0) / d;
    const double A = X[0] - B * U[0] - C * V[0];
    const double F = Det3(Y[0], V[0], 1.0, Y[1], V[1], 1.0, Y[2], V[2], 1.0) / d;
    const double G = Det3(U[0], Y[0], 1.0, U[1], Y[1], 1.0, U[2], Y[2], 1.0) / d;
    const double E = Y[0] - F * U[0] - G * V[0];
    if (B * G - C * F == 0.0) {
        log->Write(LOG_ERROR,
                   "CCoordinateAdjustInfo::CalculateThreePointAdjust "
                   "方程1的系数行列式为0,UV与XY出现多对1的情况,方程2系数也解不出来,出错退出!");
        return false;
    }
    CStageControlUtils& c = m_matrix.Current;
    c.A = A, c.B = B, c.C = C, c.E = E, c.F = F, c.G = G;
    return true;
}

bool CCoordinateAdjustInfoImpl::CalculateThreePointAdjust()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SolveThreePointLocked();
}

void CCoordinateAdjustInfoImpl::AngleCorrectionLocked()
{
    const AngleMarks& m = ModeAngleMarks();
    const double dx = m.Mark2X - m.Mark1X;
    const double dy = m.Mark2Y - m.Mark1Y;
    CStageControlUtils& c = m_matrix.Current;
    double theta = 0.0;
    if (std::fabs(dx) < 1e-6 && std::fabs(dy) < 1e-6) {
        c.B = -1.0, c.C = 0.0, c.F = 0.0, c.G = -1.0;
    } else {
        if (std::fabs(dx) >= 1e-6)
            theta = -std::atan(dy / dx);
        else
            theta = m.Mark2Y > m.Mark1Y ? std::numbers::pi / 2.0 : -std::numbers::pi / 2.0;
        c.B = -std::cos(theta);
        c.C = -std::sin(theta);
        c.F = std::sin(theta);
        c.G = -std::cos(theta);
    }
    m_angles.CurrentAngle = theta;
}

void CCoordinateAdjustInfoImpl::ComputeInverseLocked()
{
    const CStageControlUtils& t = m_matrix.Current;
    const double det = t.B * t.G - t.C * t.F;
    if (std::fabs(det) > 1e-6) {
        m_inverse.A = (t.E * t.C - t.A * t.G) / det;
        m_inverse.B = t.G / det;
        m_inverse.C = -t.C / det;
        m_inverse.E = (t.A * t.F - t.E * t.B) / det;
        m_inverse.F = -t.F / det;
        m_inverse.G = t.B / det;
    } else {
        m_inverse = CStageControlUtils{};
    }
}

void CCoordinateAdjustInfoImpl::StoreResultLocked()
{
    m_matrix.Local = m_matrix.Current;
    m_angles.LocalAngle = m_angles.CurrentAngle;
    if (m_bGlobal) {
        m_matrix.Global = m_matrix.Current;
        m_angles.GlobalAngle = m_angles.CurrentAngle;
    }
}

bool CCoordinateAdjustInfoImpl::Adjust(short kind)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (kind) {
        case COORDINATE_ADJUST_THREE_POINT:
            if (!SolveThreePointLocked())
                return false;
            ComputeInverseLocked();
            StoreResultLocked();
            ModeResetPending() = true;
            break;
        case COORDINATE_ADJUST_ANGLE:
            AngleCorrectionLocked();
            if (ModeResetPending()) {
                m_matrix.Current.A = 0.0;
                m_matrix.Current.E = 0.0;
                ModeResetPending() = false;
            }
            ComputeInverseLocked();
            StoreResultLocked();
            break;
        case COORDINATE_ADJUST_ORIGIN: {
            CStageControlUtils& c = m_matrix.Current;
            const double u = m_bGlobal ? m_origin.GlobalU : m_origin.LocalU;
            const double v = m_bGlobal ? m_origin.GlobalV : m_origin.LocalV;
            const double x = m_bGlobal ? m_origin.GlobalX : m_origin.LocalX;
            const double y = m_bGlobal ? m_origin.GlobalY : m_origin.LocalY;
            c.A = x - u;
            c.E = y - v;
            if (ModeResetPending()) {
                c.B = -1.0, c.C = 0.0, c.F = 0.0, c.G = -1.0;
                ModeResetPending() = false;
            }
            ComputeInverseLocked();
            StoreResultLocked();
            break;
        }
        default:
            return false;
        }
    }
    UpdateCoordinates();
    return true;
}

void CCoordinateAdjustInfoImpl::ResetAdjust()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bGlobal) {
            m_matrix.Current = m_matrix.Global = m_matrix.Local = Identity();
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

void CCoordinateAdjustInfoImpl::UpdateCoordinates()
{
    if (m_pStage)
        m_pStage->UpdateCoordinateInfo();
}

// ---- stored corrections ----

const char* CCoordinateAdjustInfoImpl::RowKey(short kind, bool global)
{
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

bool CCoordinateAdjustInfoImpl::SaveAdjustParam(short kind)
{
    const char* key = RowKey(kind, GetGlobalLocal());
    if (!key)
        return false;
    std::string text;
    if (kind == COORDINATE_ADJUST_THREE_POINT)
        text = PackThreePointAdjustUIParamJson();
    else if (kind == COORDINATE_ADJUST_ANGLE)
        text = PackAngleAdjustUIParamJson();
    else
        text = PackOriginAdjustUIParamJson();
    return CConfigDao::GetInstance()->SetValue(kDomain, kModule, key, text);
}

bool CCoordinateAdjustInfoImpl::ParseThreePointAdjustUIParamJson(const std::string& json)
{
    JsonObjectReader reader;
    if (!reader.Parse(json)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CCoordinateAdjustInfo::ParseThreePointAdjustUIParamJson JSON Parse Failed! Json:%s",
                                         json.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ThreePointMarks& t = ModeThreePoint();
    const char* uv[6] = {"Mark1U", "Mark1V", "Mark2U", "Mark2V", "Mark3U", "Mark3V"};
    const char* xy[6] = {"Mark1X", "Mark1Y", "Mark2X", "Mark2Y", "Mark3X", "Mark3Y"};
    for (int i = 0; i < 6; ++i) {
        reader.Fraction(uv[i], t.Mark[i / 2][2 + i % 2]);
        reader.Fraction(xy[i], t.Mark[i / 2][i % 2]);
    }
    return true;
}

bool CCoordinateAdjustInfoImpl::ParseAngleAdjustUIParamJson(const std::string& json)
{
    JsonObjectReader reader;
    if (!reader.Parse(json)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CCoordinateAdjustInfo::ParseAngleAdjustUIParamJson JSON Parse Failed! Json:%s",
                                         json.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    AngleMarks& m = ModeAngleMarks();
    reader.Fraction("Mark1X", m.Mark1X);
    reader.Fraction("Mark1Y", m.Mark1Y);
    reader.Fraction("Mark2X", m.Mark2X);
    reader.Fraction("Mark2Y", m.Mark2Y);
    reader.Fraction("Angle", ModeAngle());
    return true;
}

bool CCoordinateAdjustInfoImpl::ParseOriginAdjustUIParamJson(const std::string& json)
{
    JsonObjectReader reader;
    if (!reader.Parse(json)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CCoordinateAdjustInfo::ParseOriginAdjustUIParamJson JSON Parse Failed! Json:%s",
                                         json.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    OriginAdjustParam& o = m_origin;
    reader.Fraction("Mark1U", m_bGlobal ? o.GlobalU : o.LocalU);
    reader.Fraction("Mark1V", m_bGlobal ? o.GlobalV : o.LocalV);
    reader.Fraction("Mark1X", m_bGlobal ? o.GlobalX : o.LocalX);
    reader.Fraction("Mark1Y", m_bGlobal ? o.GlobalY : o.LocalY);
    return true;
}

std::string CCoordinateAdjustInfoImpl::PackThreePointAdjustUIParamJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const ThreePointMarks& t = ModeThreePoint();
    CompactJsonWriter w;
    w.Double("Mark1U", t.Mark[0][2]);
    w.Double("Mark1V", t.Mark[0][3]);
    w.Double("Mark2U", t.Mark[1][2]);
    w.Double("Mark2V", t.Mark[1][3]);
    w.Double("Mark3U", t.Mark[2][2]);
    w.Double("Mark3V", t.Mark[2][3]);
    w.Double("Mark1X", t.Mark[0][0]);
    w.Double("Mark1Y", t.Mark[0][1]);
    w.Double("Mark2X", t.Mark[1][0]);
    w.Double("Mark2Y", t.Mark[1][1]);
    w.Double("Mark3X", t.Mark[2][0]);
    w.Double("Mark3Y", t.Mark[2][1]);
    return w.Finish();
}

std::string CCoordinateAdjustInfoImpl::PackAngleAdjustUIParamJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const AngleMarks& m = ModeAngleMarks();
    CompactJsonWriter w;
    w.Double("Mark1X", m.Mark1X);
    w.Double("Mark1Y", m.Mark1Y);
    w.Double("Mark2X", m.Mark2X);
    w.Double("Mark2Y", m.Mark2Y);
    w.Double("Angle", ModeAngle());
    return w.Finish();
}

std::string CCoordinateAdjustInfoImpl::PackOriginAdjustUIParamJson()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const OriginAdjustParam& o = m_origin;
    CompactJsonWriter w;
    w.Double("Mark1U", m_bGlobal ? o.GlobalU : o.LocalU);
    w.Double("Mark1V", m_bGlobal ? o.GlobalV : o.LocalV);
    w.Double("Mark1X", m_bGlobal ? o.GlobalX : o.LocalX);
    w.Double("Mark1Y", m_bGlobal ? o.GlobalY : o.LocalY);
    return w.Finish();
}

}  // namespace Travine
