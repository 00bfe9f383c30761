/*
 * Runs the two-click cycle of the transform commands and carries out their move, rotation, scaling
 * or mirroring. The first click stores the reference point, mouse moves paint the selection
 * through the matrix of the concrete command, and the second click calls its Apply, which hands
 * the stored points to CSelection. Matrix and applied change come from the same two points, so
 * preview and result agree. m_iStep is the shared state: 0 waits for the reference, 1 for the
 * target, and 2 stands while the transform is applied. Only scaling can send the cycle back to 1,
 * when it refuses a factor.
 */
#include "editor/TransformCommands.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityDrawFactory.h"
#include "entity/EntityLimits.h"
#include "entity/EntityMath.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Travine {

// ---- common cycle ----

bool CTransformCommand::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                    CSelection* selection, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    // Scaling drops its old error on every click and move. The other commands keep theirs until
    // their next Apply overwrites it.
    if (IsScale())
        m_strError.clear();
    if (m_iStep == 0) {
        m_iStep = 1;
        // Both points start equal, which also replaces the constructor's placeholder target.
        m_FirstPoint = m_TargetPoint = point;
        m_strPrompt = PromptOf(1);
        return true;
    }
    m_iStep = 2;
    // MouseMove applies the same Shift rule to the cursor, so the target is the point the preview
    // was drawn for. Scaling uses only the length of the drag and takes the point as clicked.
    m_TargetPoint = (!IsScale() && IsShiftHeld(key)) ? ConstrainOrthogonal(m_FirstPoint, point) : point;
    const bool applied = Apply(dc, rect, key, selection, display);
    // A refused scaling has already set the step back to 1 and must keep it, so that the next
    // click gives a new target for the same reference point. The other commands start over
    // whatever Apply returned.
    if (!IsScale() || applied)
        m_iStep = 0;
    // Read after Apply, since the step may now be 0 or, for a refused scaling, 1.
    m_strPrompt = PromptOf(m_iStep);
    return IsScale() ? applied : true;
}

bool CTransformCommand::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                    CEntityDisplay* display)
{
    // When the base class does not take the click, prompt and error text stay as they are.
    if (!CCommand::RButtonDown(dc, rect, key, point, display))
        return false;
    m_strPrompt = PromptOf(0);
    if (IsScale())
        m_strError.clear();
    return true;
}

bool CTransformCommand::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                  CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    if (IsScale())
        m_strError.clear();
    m_strPrompt = PromptOf(m_iStep);
    // Without a reference point there is nothing to preview, so only the prompt is refreshed.
    if (m_iStep != 1 || display == nullptr)
        return true;
    const STRUCT_POINT2D cursor = (!IsScale() && IsShiftHeld(key)) ? ConstrainOrthogonal(m_FirstPoint, point) : point;
    // Painted before the preview, because painting it afterwards would cover the shapes and the
    // guide line.
    display->DrawDisplayBuffer(dc, rect);
    const CCoordinateTrans* view = trans ? trans : display->GetCoordinateTrans();
    // Without a selection the guide line and the live text still appear; scaling then measures
    // against the zero box.
    if (selection != nullptr)
        selection->DrawEntityByMatrix(dc, rect, dc, view, m_pLayerTable, m_pEntityDataMgr, display,
                                      PreviewMatrix(cursor, selection, display), DRAW_STATE_PREVIEW);
    STRUCT_LINE guide(m_FirstPoint, cursor, 1.0, 0);
    CEntityDrawFactory::DrawLine(dc, rect, dc, view, m_pLayerTable, &guide, DRAW_STATE_PREVIEW);
    AppendLive(LiveText(cursor, selection, display));
    return true;
}

// ---- move ----

CTransMove::CTransMove(CLayerTable* layers, CEntityDataMgr* dataMgr) : CTransformCommand(layers, dataMgr)
{
    m_iCommandType = 202;
    m_TargetPoint = STRUCT_POINT2D(50, 50);
}

std::unique_ptr<CCommand> CTransMove::Clone() const
{
    // Only the points are carried over. The step, the prompt and the error text are those of a
    // newly constructed command.
    auto copy = std::make_unique<CTransMove>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_FirstPoint = m_FirstPoint;
    copy->m_TargetPoint = m_TargetPoint;
    return copy;
}

const char* CTransMove::PromptOf(int step) const
{
    return step == 1 ? "[平移命令: 请选择目标点]" : "[平移命令: 请选择参考点]";
}

CMatrix3 CTransMove::PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    CMatrix3 m;
    // The offset runs from reference to cursor: reference (10, 20) and cursor (15, 18) give (5,
    // -2), shown by LiveText as DX=5.000,DY=-2.000.
    m.Translation(cursor.X - m_FirstPoint.X, cursor.Y - m_FirstPoint.Y);
    return m;
}

std::string CTransMove::LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    return fmt::format("[DX={:.3f},DY={:.3f}]", cursor.X - m_FirstPoint.X, cursor.Y - m_FirstPoint.Y);
}

bool CTransMove::Move(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                      CEntityDisplay* display)
{
    if (dc == nullptr || selection == nullptr || display == nullptr)
        return false;
    // Ctrl is read from the key state of the second click. The copies go into the cell on display,
    // beside their sources.
    const bool done = IsCtrlHeld(key) ? selection->CopyAndMove(display->GetCellHandle(), m_FirstPoint, m_TargetPoint, m_pEntityDataMgr, display)
                                      : selection->Move(m_FirstPoint, m_TargetPoint, m_pEntityDataMgr, display);
    // A refused move changes no entity. It is reported through the error text only: the result is
    // still true, and LButtonDown returns to step 0.
    m_strError = done ? std::string() : std::string(kBeyondLayoutMessage);
    Rebuild(dc, rect, display);
    return true;
}

// ---- rotate ----

CTransRotate::CTransRotate(CLayerTable* layers, CEntityDataMgr* dataMgr) : CTransformCommand(layers, dataMgr)
{
    m_iCommandType = 203;
}

std::unique_ptr<CCommand> CTransRotate::Clone() const
{
    auto copy = std::make_unique<CTransRotate>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_FirstPoint = m_FirstPoint;
    copy->m_TargetPoint = m_TargetPoint;
    copy->m_dbAngle = m_dbAngle;
    return copy;
}

const char* CTransRotate::PromptOf(int step) const
{
    return step == 1 ? "[旋转命令: 请选择目标点]" : "[旋转命令: 请选择旋转中心点]";
}

CMatrix3 CTransRotate::PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    CMatrix3 m;
    // The angle is the direction of the line from the center to the cursor itself; no starting
    // direction is subtracted from it.
    m.Rotation(m_FirstPoint, Direction(m_FirstPoint, cursor));
    return m;
}

std::string CTransRotate::LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    // Direction gives radians, as Rotation takes them, and only the text is in degrees: pi/2 shows
    // as 90.000.
    return fmt::format("[Angle={:.3f}]", Direction(m_FirstPoint, cursor) * kRadiansToDegrees);
}

bool CTransRotate::Rotate(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                          CEntityDisplay* display)
{
    if (dc == nullptr || selection == nullptr || display == nullptr)
        return false;
    // Taken again from the stored target, by the same call as in PreviewMatrix, so the applied
    // angle is the one previewed for that point.
    m_dbAngle = Direction(m_FirstPoint, m_TargetPoint);
    const bool done = IsCtrlHeld(key) ? selection->CopyAndRotate(display->GetCellHandle(), m_FirstPoint, m_dbAngle, m_pEntityDataMgr, display)
                                      : selection->Rotate(m_FirstPoint, m_dbAngle, m_pEntityDataMgr, display);
    m_strError = done ? std::string() : std::string(kBeyondLayoutMessage);
    Rebuild(dc, rect, display);
    return true;
}

// ---- scale ----

CTransScale::CTransScale(CLayerTable* layers, CEntityDataMgr* dataMgr) : CTransformCommand(layers, dataMgr)
{
    m_iCommandType = 204;
}

std::unique_ptr<CCommand> CTransScale::Clone() const
{
    auto copy = std::make_unique<CTransScale>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_FirstPoint = m_FirstPoint;
    copy->m_TargetPoint = m_TargetPoint;
    copy->m_dbFactor = m_dbFactor;
    return copy;
}

const char* CTransScale::PromptOf(int step) const
{
    return step == 1 ? "[缩放命令: 请选择目标点]" : "[缩放命令: 请选择参考点]";
}

double CTransScale::FactorFor(const STRUCT_POINT2D& target, CSelection* selection, CEntityDisplay* display) const
{
    // No selection, or one without any extent, gives the zero box and so the divisor 1: the factor
    // is then the drag length itself.
    const EntityBox box = selection ? selection->GetBox(m_pEntityDataMgr, display) : EntityBox::Zero();
    const double halfDiagonal = std::hypot(box.MaxX - box.MinX, box.MaxY - box.MinY) / 2.0;
    // A box of 60 by 80 has a half diagonal of 50, so a drag of 25 halves the selection and one of
    // 100 doubles it. The lower bound of 1 keeps a tiny or zero box from causing a division by
    // zero.
    return Distance(m_FirstPoint, target) / std::max(1.0, halfDiagonal);
}

CMatrix3 CTransScale::PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const
{
    const double factor = FactorFor(cursor, selection, display);
    CMatrix3 m;
    m.Scaling(m_FirstPoint, factor, factor);
    return m;
}

std::string CTransScale::LiveText(const STRUCT_POINT2D& cursor, CSelection* selection, CEntityDisplay* display) const
{
    return fmt::format("[Scale={:.3f}]", FactorFor(cursor, selection, display));
}

bool CTransScale::Scale(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                        CEntityDisplay* display)
{
    if (dc == nullptr || selection == nullptr || display == nullptr)
        return false;
    const double factor = FactorFor(m_TargetPoint, selection, display);
    // Written as a negated comparison so that NaN is refused too; isfinite catches infinity. A
    // target on the reference point gives the factor 0 and ends here.
    if (!(factor >= 1e-6) || !std::isfinite(factor)) {
        display->DrawDisplayBuffer(dc, rect);
        // The reference point stays valid. Step 1 together with the false result makes LButtonDown
        // ask for the target again.
        m_iStep = 1;
        m_strError = "缩放比例太小,请重新输出!";
        CKernelLog::GetInstance()->WriteText(LOG_ERROR, "CTransScale::Scale " + m_strError);
        return false;
    }
    // A shape made smaller may not come out with a side shorter than a drawn one may have, nor
    // without area: the drawing command's refusal, and the target is clicked again.
    if (factor < 1.0 && m_pEntityDataMgr != nullptr) {
        bool tooShort = false;
        // This check runs before anything is changed, so one entity that would become too small
        // refuses the scaling of the whole selection, also when Ctrl asks for copies.
        m_pEntityDataMgr->ReadCell(display->GetCellHandle(), [&](const STRUCT_CELL& cell) {
            for (const auto& entity : cell.EntityList) {
                // After the first failure the remaining entities are skipped without cloning them.
                // Entities whose shortest side is not finite have no side to test.
                if (tooShort || !selection->IsInSelection(entity->Handle) ||
                    !std::isfinite(ShortestSide(*entity)))
                    continue;
                // The scaling is tried on a clone because the stored record is only being read
                // here. A shape that had no area before does not fail for having none afterwards.
                auto scaled = CloneEntity(entity.get());
                CEntityMath::Scale(m_FirstPoint, factor, scaled.get());
                tooShort = !(ShortestSide(*scaled) >= kMinimumSide) || (HasNoArea(*scaled) && !HasNoArea(*entity));
            }
        });
        if (tooShort) {
            display->DrawDisplayBuffer(dc, rect);
            m_iStep = 1;
            m_strError = kSideTooShortMessage;
            CKernelLog::GetInstance()->WriteText(LOG_ERROR, "CTransScale::Scale " + m_strError);
            return false;
        }
    }
    // Set only once both checks have passed, so m_dbFactor never holds a factor they refused.
    m_dbFactor = factor;
    const bool done = IsCtrlHeld(key) ? selection->CopyAndScale(display->GetCellHandle(), m_FirstPoint, m_dbFactor, m_pEntityDataMgr, display)
                                      : selection->Scale(m_FirstPoint, m_dbFactor, m_pEntityDataMgr, display);
    // Unlike the two refusals above, one by the layout limits returns true: the cycle ends at step
    // 0 and a new reference point is needed.
    m_strError = done ? std::string() : std::string(kBeyondLayoutMessage);
    Rebuild(dc, rect, display);
    return true;
}

// ---- mirror ----

CTransMirror::CTransMirror(CLayerTable* layers, CEntityDataMgr* dataMgr) : CTransformCommand(layers, dataMgr)
{
    m_iCommandType = 205;
}

std::unique_ptr<CCommand> CTransMirror::Clone() const
{
    auto copy = std::make_unique<CTransMirror>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_FirstPoint = m_FirstPoint;
    copy->m_TargetPoint = m_TargetPoint;
    return copy;
}

const char* CTransMirror::PromptOf(int step) const
{
    return step == 1 ? "[镜像命令: 请输入镜像直线的末端点]" : "[镜像命令: 请输入镜像直线的首端点]";
}

CMatrix3 CTransMirror::PreviewMatrix(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    CMatrix3 m;
    // The line through the two clicked points is the mirror axis, the same pair that Mirror passes
    // to CSelection.
    m.Reflection(m_FirstPoint, cursor);
    return m;
}

std::string CTransMirror::LiveText(const STRUCT_POINT2D& cursor, CSelection*, CEntityDisplay*) const
{
    return fmt::format("[Start=({:.3f},{:.3f}),End=({:.3f},{:.3f}),Angle={:.3f}]", m_FirstPoint.X, m_FirstPoint.Y,
                       cursor.X, cursor.Y, Direction(m_FirstPoint, cursor) * kRadiansToDegrees);
}

bool CTransMirror::Mirror(DrawSurface* dc, const SurfaceRect& rect, int16_t key, CSelection* selection,
                          CEntityDisplay* display)
{
    if (dc == nullptr || selection == nullptr || display == nullptr)
        return false;
    // As with the other transforms, Ctrl leaves the sources in place and adds the mirrored copies
    // to the displayed cell.
    const bool done = IsCtrlHeld(key) ? selection->CopyAndMirror(display->GetCellHandle(), m_FirstPoint, m_TargetPoint, m_pEntityDataMgr, display)
                                      : selection->Mirror(m_FirstPoint, m_TargetPoint, m_pEntityDataMgr, display);
    m_strError = done ? std::string() : std::string(kBeyondLayoutMessage);
    Rebuild(dc, rect, display);
    return true;
}

}  // namespace Travine
