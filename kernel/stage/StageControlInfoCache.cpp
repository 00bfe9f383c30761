/*
 * Holds the shared picture of the stage behind one mutex: positions, targets, moving and fault
 * flags, limits, speed profiles and the operator's position list. A position read passes a travel
 * check, is stamped with the ticket of its request, may settle a target that was not reached, and
 * then refreshes the current U and V. Tickets order requests against the moment the stage came to
 * rest, so an answer asked for during a move is not taken for the resting place. Methods ending in
 * Locked expect the caller to hold the mutex, which is not recursive; the public methods take it
 * themselves and must not be called with it held.
 */
#include "stage/StageControlInfoCache.h"

#include "Common/Log/KernelLog.h"
#include "exposure_db/CustomPositionDao.h"
#include "exposure_db/StagePointDao.h"
#include "exposure_db/StageSpeedDao.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Travine {
namespace {

// These values key the rows of the speed table for both loading and saving, so a changed value no
// longer finds the rows already stored.
constexpr uint8_t kAxisX = 88;  // 'X'
constexpr uint8_t kAxisY = 89;  // 'Y'

// One coordinate still at the marker makes the whole pair unset. The comparison is exact, so the
// marker has to be stored unaltered, never computed.
bool IsUnset(double x, double y)
{
    return x == STAGE_TARGET_UNSET || y == STAGE_TARGET_UNSET;
}

// Mirror of SaveStageSpeed: a field added to the profile has to be added in both places, or it is
// lost between saving and loading.
STRUCT_STAGE_SPEED_PARAM FromRow(const CStageSpeedTable& r)
{
    STRUCT_STAGE_SPEED_PARAM p;
    p.m_uiRange1 = r.m_uiRange1;
    p.m_uiRange3 = r.m_uiRange3;
    p.m_uiSpeed1 = r.m_uiSpeed1;
    p.m_uiSpeed2 = r.m_uiSpeed2;
    p.m_uiSpeed3 = r.m_uiSpeed3;
    p.m_uiDS1 = r.m_uiDS1;
    p.m_uiDS2 = r.m_uiDS2;
    p.m_uiDS3 = r.m_uiDS3;
    p.m_uiDB1 = r.m_uiDB1;
    p.m_uiDB2 = r.m_uiDB2;
    p.m_uiDB3 = r.m_uiDB3;
    return p;
}

}  // namespace

CStageControlInfoCache::CStageControlInfoCache(CSystemConfig* config, IStageLbcLoop* lbc)
    : m_pConfig(config), m_pLbc(lbc)
{
    m_lbc.m_bLBCEnable = m_pConfig->GetLBCSetting()->LBCEnable;
    if (m_pLbc) {
        m_pLbc->Start();
        m_pLbc->SetLbcOpen(m_lbc.m_bLBCEnable);
    }
    // The position mode is kept in both records. The target and U/V calculations here read the
    // copy in m_state, while the status word reads the one in m_lbc; SetPositionMode writes the
    // two together.
    m_state.m_bLBCPositionMode = m_lbc.m_bLBCPositionMode;
    // Takes the mutex itself, so the constructor must not hold it here.
    LoadStageSpeed();
}

// ---- getters ----

STRUCT_STAGE_STATE_INFO CStageControlInfoCache::GetStageStateInfo() const
{
    // The getters return copies made under the mutex, so X, Y, U and V in one result belong to the
    // same moment. Two separate getter calls may straddle an update.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

STRUCT_STAGE_LBC_SETTING CStageControlInfoCache::GetLBCSettingInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lbc;
}

STRUCT_STAGE_DESTINATION_UI_PARAM CStageControlInfoCache::GetStageDestination() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destination;
}

STRUCT_STAGE_STEP_UI_PARAM CStageControlInfoCache::GetStageStepParam() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_step;
}

STRUCT_STAGE_SPEED_PARAM CStageControlInfoCache::GetStageSpeedX() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speedX;
}

STRUCT_STAGE_SPEED_PARAM CStageControlInfoCache::GetStageSpeedY() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speedY;
}

STRUCT_STAGE_MOVE_FLAGS CStageControlInfoCache::GetMoveFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flags;
}

bool CStageControlInfoCache::GetStageBusyFlag() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStageBusy;
}

// Packs four switches into one word, a byte each, from the lowest: position mode, LBC enable, skip
// move, reserved. With position mode and enable on and the others off the result is 1 + 256 = 257.
int32_t CStageControlInfoCache::GetStageStatusFlag() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t word = uint32_t(m_lbc.m_bLBCPositionMode ? 1u : 0u) | (uint32_t(m_lbc.m_bLBCEnable ? 1u : 0u) << 8) |
                          (uint32_t(m_lbc.m_bSkipMove ? 1u : 0u) << 16) | (uint32_t(m_lbc.m_bReserved ? 1u : 0u) << 24);
    return int32_t(word);
}

int16_t CStageControlInfoCache::GetRunState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sRunState;
}

double CStageControlInfoCache::GetPosMaxLimit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dbPosMaxLimit;
}

double CStageControlInfoCache::GetPosMinLimit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dbPosMinLimit;
}

// ---- whole-record setters ----

void CStageControlInfoCache::SetLBCSettingInfo(const STRUCT_STAGE_LBC_SETTING& setting)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lbc = setting;
}

void CStageControlInfoCache::SetStageDestination(const STRUCT_STAGE_DESTINATION_UI_PARAM& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destination = param;
}

void CStageControlInfoCache::SetStageStepParam(const STRUCT_STAGE_STEP_UI_PARAM& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_step = param;
}

void CStageControlInfoCache::SetStageSpeedX(const STRUCT_STAGE_SPEED_PARAM& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_speedX = param;
}

void CStageControlInfoCache::SetStageSpeedY(const STRUCT_STAGE_SPEED_PARAM& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_speedY = param;
}

void CStageControlInfoCache::SetStageBusyFlag(bool busy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStageBusy = busy;
}

// The maximum comes first in the argument list. One pair of limits serves both axes, and until the
// maximum exceeds the minimum PlausibleLocked tests only that a reading is finite.
void CStageControlInfoCache::SetRangeLimits(double maxLimit, double minLimit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dbPosMaxLimit = maxLimit;
    m_dbPosMinLimit = minLimit;
}

void CStageControlInfoCache::SetRunState(int16_t state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sRunState = state;
}

// Leaves the current X, Y, U and V as they were; they follow the new mode at the next
// UpdateCurUVLocked.
void CStageControlInfoCache::SetPositionMode(bool lbc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lbc.m_bLBCPositionMode = lbc;
    m_state.m_bLBCPositionMode = lbc;
}

void CStageControlInfoCache::ClearSkipMove()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lbc.m_bSkipMove = false;
}

// ---- flags ----

void CStageControlInfoCache::SetMovingFlags()
{
    // Raises the flags whatever their state; TryBeginMove is the one that refuses when an axis is
    // already moving.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flags.m_bXMoving = true;
    m_flags.m_bYMoving = true;
}

void CStageControlInfoCache::ClearMovingFlags()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read before the flags change, since NoteFlagsLocked needs the transition from moving to
    // resting, not just the final state.
    const bool wasMoving = m_flags.m_bXMoving || m_flags.m_bYMoving;
    m_flags.m_bXMoving = false;
    m_flags.m_bYMoving = false;
    NoteFlagsLocked(wasMoving);
}

// Records the rest boundary once the last moving flag drops. If 7 tickets have been handed out by
// then, the boundary is 7: answers to requests 1 to 7 do not prove the resting place, the answer
// to request 8 does.
void CStageControlInfoCache::NoteFlagsLocked(bool wasMoving)
{
    // Every request stamped so far went out before the stage was known to stand.
    if (wasMoving && !m_flags.m_bXMoving && !m_flags.m_bYMoving)
        m_ullRestTicket = m_ullTickets;
}

// The number is to be taken when a position is asked for and handed back with its answer; taking
// it on arrival would make an old reading look fresh. Setters read 0 as "no ticket".
uint64_t CStageControlInfoCache::TakeRequestTicket()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_ullTickets;
}

void CStageControlInfoCache::StampPositionLocked(int axis, uint64_t ticket)
{
    // Without a ticket the reading counts as asked for now, which places it after the last rest
    // boundary.
    if (ticket == 0)
        ticket = ++m_ullTickets;
    // Answers come in the order asked; an older one never replaces a newer stamp.
    m_ullPositionTicket[axis] = std::max(m_ullPositionTicket[axis], ticket);
}

// Both axes must have been asked for after the rest boundary, hence the smaller stamp. With X at
// 9, Y at 7 and the boundary at 8 the answer is false, because Y may date from the move.
bool CStageControlInfoCache::IsPositionReadSinceRest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::min(m_ullPositionTicket[0], m_ullPositionTicket[1]) > m_ullRestTicket;
}

// The older of the two axis stamps: both axes have been read at least as recently as this request.
uint64_t CStageControlInfoCache::GetPositionTicket() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::min(m_ullPositionTicket[0], m_ullPositionTicket[1]);
}

// Test and set happen under one lock, so of two callers starting at once only one gets true. The
// caller that got true owns the flags and has to see them cleared, or every later attempt is
// refused.
bool CStageControlInfoCache::TryBeginMove()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flags.m_bXMoving || m_flags.m_bYMoving)
        return false;
    m_flags.m_bXMoving = true;
    m_flags.m_bYMoving = true;
    return true;
}

// Generates the single-flag setters. NoteFlagsLocked acts only when a setter drops the last moving
// flag: clearing X while Y still moves sets no rest boundary, and the in-position, bit 3 and fault
// setters leave the boundary alone.
#define STAGE_FLAG_SETTER(name, field)                                   \
    void CStageControlInfoCache::name(bool on)                           \
    {                                                                    \
        std::lock_guard<std::mutex> lock(m_mutex);                       \
        const bool wasMoving = m_flags.m_bXMoving || m_flags.m_bYMoving; \
        m_flags.field = on;                                              \
        NoteFlagsLocked(wasMoving);                                      \
    }

STAGE_FLAG_SETTER(SetXMovingFlag, m_bXMoving)
STAGE_FLAG_SETTER(SetYMovingFlag, m_bYMoving)
STAGE_FLAG_SETTER(SetXInPositionFlag, m_bXInPosition)
STAGE_FLAG_SETTER(SetYInPositionFlag, m_bYInPosition)
STAGE_FLAG_SETTER(SetXStateBit3Flag, m_bXStateBit3)
STAGE_FLAG_SETTER(SetYStateBit3Flag, m_bYStateBit3)
STAGE_FLAG_SETTER(SetXFaultFlag, m_bXFault)
STAGE_FLAG_SETTER(SetYFaultFlag, m_bYFault)
#undef STAGE_FLAG_SETTER

bool CStageControlInfoCache::IsMoving() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flags.m_bXMoving || m_flags.m_bYMoving;
}

// ---- positions ----

void MoveStartOf(const STRUCT_STAGE_STATE_INFO& state, bool lbc, double& x, double& y)
{
    // Starting from the target keeps settling errors from adding up: with target 10 and the stage
    // at 9.9998, a step of 1 leads to 11, not 10.9998.
    x = lbc ? state.m_dbTarLX : state.m_dbTarGX;
    y = lbc ? state.m_dbTarLY : state.m_dbTarGY;
    // An unset target holds a marker value, not a place: a step from it would land about
    // 100 mm away and be refused as out of range.
    if (IsUnset(x, y)) {
        // Both coordinates fall back together, even when only one is unset.
        x = lbc ? state.m_dbCurLX : state.m_dbCurGX;
        y = lbc ? state.m_dbCurLY : state.m_dbCurGY;
    }
}

// Reverses signs first, then exchanges the axes. With X reversed and the axes exchanged, (1, 2)
// becomes (-1, 2) and then (2, -1).
void StepAlong(const LBCConfig& lbc, double dX, double dY, double& outX, double& outY)
{
    if (lbc.XAxisMoveReverse)
        dX = -dX;
    if (lbc.YAxisMoveReverse)
        dY = -dY;
    outX = lbc.XYAxisExchange ? dY : dX;
    outY = lbc.XYAxisExchange ? dX : dY;
}

// Undoes StepAlong, so the order is turned round: exchange first, then signs. With the same
// settings (2, -1) becomes (-1, 2) and then (1, 2). Without the exchange both functions give the
// same result.
void StepAlongInverse(const LBCConfig& lbc, double dX, double dY, double& outX, double& outY)
{
    outX = lbc.XYAxisExchange ? dY : dX;
    outY = lbc.XYAxisExchange ? dX : dY;
    if (lbc.XAxisMoveReverse)
        outX = -outX;
    if (lbc.YAxisMoveReverse)
        outY = -outY;
}

void CStageControlInfoCache::TargetNotReached(const char* why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only marks the target; the replacement happens in SettleTargetLocked, when a controller
    // position arrives that was asked for after this point.
    m_bTargetPending = true;
    // Whatever was asked for so far may have been answered before the stage came to stand.
    m_ullRestTicket = m_ullTickets;
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "CStageControlInfoCache target [X:%.6f, Y:%.6f] not reached (%s): the next "
                                     "position read at rest becomes the target",
                                     m_state.m_dbTarGX, m_state.m_dbTarGY, why);
}

bool CStageControlInfoCache::IsTargetPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bTargetPending;
}

// A move raises its flags before it knows where the stage stands. This switch lets the pending
// target settle in spite of those flags; left on during real motion, it would let a place passed
// on the way become the target.
void CStageControlInfoCache::SetAwaitingPlace(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAwaitingPlace = on;
}

// Runs after each stored controller position and does nothing unless a target is pending, the axes
// rest or a move is waiting for the place, and both axes were read since the rest boundary. When
// the axes are read one by one, the second fresh reading settles it.
void CStageControlInfoCache::SettleTargetLocked()
{
    if (!m_bTargetPending || ((m_flags.m_bXMoving || m_flags.m_bYMoving) && !m_bAwaitingPlace))
        return;
    if (std::min(m_ullPositionTicket[0], m_ullPositionTicket[1]) <= m_ullRestTicket)
        return;
    m_bTargetPending = false;
    // The old target is kept because the miss is measured from it and SetTarGLocked below
    // overwrites it.
    const double oldX = m_state.m_dbTarGX, oldY = m_state.m_dbTarGY;
    // The LBC target is carried along by what the controller's target missed, as a move carries
    // it: a step of the controller's frame outside the LBC position mode, the step that made the
    // controller's one inside it.
    if (!IsUnset(oldX, oldY) && !IsUnset(m_state.m_dbTarLX, m_state.m_dbTarLY)) {
        const LBCConfig& lbc = *m_pConfig->GetLBCSetting();
        // Standing place minus target: target (10, 20) and stage at (9.5, 20) give a miss of
        // (-0.5, 0). With X reversed and the axes exchanged, the LBC target shifts by (0, -0.5) in
        // LBC position mode and by (0, 0.5) outside it.
        const double missX = m_state.m_dbCurGX - oldX, missY = m_state.m_dbCurGY - oldY;
        double dX = 0.0, dY = 0.0;
        if (m_state.m_bLBCPositionMode)
            StepAlongInverse(lbc, missX, missY, dX, dY);
        else
            StepAlong(lbc, missX, missY, dX, dY);
        SetTarLLocked(m_state.m_dbTarLX + dX, m_state.m_dbTarLY + dY);
    }
    SetTarGLocked(m_state.m_dbCurGX, m_state.m_dbCurGY);
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "CStageControlInfoCache target [X:%.6f, Y:%.6f] set to where the stage stands "
                                     "[X:%.6f, Y:%.6f], LBC target [X:%.6f, Y:%.6f]",
                                     oldX, oldY, m_state.m_dbTarGX, m_state.m_dbTarGY, m_state.m_dbTarLX,
                                     m_state.m_dbTarLY);
}

// Picks the current X and Y by position mode, derives U and V from them and, when position saving
// is on, stores a history row. Positions and targets must be final before the call, since the row
// records both. The insert runs with the mutex held, so its duration delays the other users of the
// cache.
void CStageControlInfoCache::UpdateCurUVLocked()
{
    if (m_state.m_bLBCPositionMode) {
        m_state.m_dbCurX = m_state.m_dbCurLX;
        m_state.m_dbCurY = m_state.m_dbCurLY;
    } else {
        m_state.m_dbCurX = m_state.m_dbCurGX;
        m_state.m_dbCurY = m_state.m_dbCurGY;
    }
    CurrentStageTransform().XY2UV(m_state.m_dbCurX, m_state.m_dbCurY, m_state.m_dbCurU, m_state.m_dbCurV);
    if (!m_pConfig->GetBaseSetting()->SavePositionEnable)
        return;
    CStagePointTable row;
    row.time = NowText(12);
    row.curGX = m_state.m_dbCurGX;
    row.curGY = m_state.m_dbCurGY;
    row.tarGX = m_state.m_dbTarGX;
    row.tarGY = m_state.m_dbTarGY;
    // Millimetres to nanometres: a remaining 0.000123 mm is stored as 123.
    row.difGX = (m_state.m_dbTarGX - m_state.m_dbCurGX) * 1000000.0;
    row.difGY = (m_state.m_dbTarGY - m_state.m_dbCurGY) * 1000000.0;
    row.curLX = m_state.m_dbCurLX;
    row.curLY = m_state.m_dbCurLY;
    row.tarLX = m_state.m_dbTarLX;
    row.tarLY = m_state.m_dbTarLY;
    row.difLX = (m_state.m_dbTarLX - m_state.m_dbCurLX) * 1000000.0;
    row.difLY = (m_state.m_dbTarLY - m_state.m_dbCurLY) * 1000000.0;
    CStagePointDao::GetInstance()->Insert(row);
}

// Writes X and Y together with their U and V, so that the two forms of the target stay in
// agreement.
void CStageControlInfoCache::SetTarGLocked(double x, double y)
{
    m_state.m_dbTarGX = x;
    m_state.m_dbTarGY = y;
    CurrentStageTransform().XY2UV(x, y, m_state.m_dbTarGU, m_state.m_dbTarGV);
}

void CStageControlInfoCache::SetTarLLocked(double x, double y)
{
    m_state.m_dbTarLX = x;
    m_state.m_dbTarLY = y;
    CurrentStageTransform().XY2UV(x, y, m_state.m_dbTarLU, m_state.m_dbTarLV);
}

// Judges one reading before it may touch the cache. The travel is widened by a tenth on each side,
// so a stage standing slightly past a limit is still shown: limits 0 and 200 accept -20 to 220.
// NaN and infinity are refused even when no limits are set.
bool CStageControlInfoCache::PlausibleLocked(double v, const char* axis)
{
    bool ok = std::isfinite(v);
    if (ok && m_dbPosMaxLimit > m_dbPosMinLimit) {
        const double margin = (m_dbPosMaxLimit - m_dbPosMinLimit) * 0.1;
        ok = v >= m_dbPosMinLimit - margin && v <= m_dbPosMaxLimit + margin;
    }
    if (!ok) {
        // The log is throttled per axis, so a controller repeating a bad value does not flood it;
        // held is the number of lines left out since.
        if (uint64_t held = 0; m_refusedLines.Allow(axis, held))
            CKernelLog::GetInstance()->Write(LOG_ERROR,
                                             "CStageControlInfoCache position %s %g refused: outside the travel [%g, %g] "
                                             "(%llu more not logged)",
                                             axis, v, m_dbPosMinLimit, m_dbPosMaxLimit, (unsigned long long)held);
    }
    return ok;
}

// A refused reading changes nothing, its stamp included, so it cannot pass for a fresh position.
bool CStageControlInfoCache::SetCurGX(double x, uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!PlausibleLocked(x, "X"))
        return false;
    StampPositionLocked(0, ticket);
    // Before any target is known, the first reading becomes the target, so the stage appears to be
    // where it should be. X alone leaves the pair unset, as Y still holds the marker; the Y
    // reading completes it, and later readings leave the target alone unless it is pending.
    if (IsUnset(m_state.m_dbTarGX, m_state.m_dbTarGY)) {
        m_state.m_dbTarGX = x;
        double v = 0.0;
        CurrentStageTransform().XY2UV(x, 0.0, m_state.m_dbTarGU, v);
    }
    m_state.m_dbCurGX = x;
    // Has to follow the new current value, which it may copy into the target, and precede the U/V
    // update, whose history row should show the settled target.
    SettleTargetLocked();
    UpdateCurUVLocked();
    return true;
}

bool CStageControlInfoCache::SetCurGY(double y, uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!PlausibleLocked(y, "Y"))
        return false;
    StampPositionLocked(1, ticket);
    if (IsUnset(m_state.m_dbTarGX, m_state.m_dbTarGY)) {
        m_state.m_dbTarGY = y;
        double u = 0.0;
        CurrentStageTransform().XY2UV(0.0, y, u, m_state.m_dbTarGV);
    }
    m_state.m_dbCurGY = y;
    SettleTargetLocked();
    UpdateCurUVLocked();
    return true;
}

// Accepts both coordinates or neither; a refused X means Y is not examined.
bool CStageControlInfoCache::SetCurGXY(double x, double y, uint64_t ticket)
{
    {
        // The inner block releases the mutex before SetPositionGXY takes it again; holding it
        // across that call would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!PlausibleLocked(x, "X") || !PlausibleLocked(y, "Y"))
            return false;
    }
    SetPositionGXY(x, y, ticket);
    return true;
}

// Skips the travel check and carries no ticket, so a simulated position counts as asked for now.
void CStageControlInfoCache::SetSimulatedGXY(double x, double y)
{
    SetPositionGXY(x, y, 0);
}

void CStageControlInfoCache::SetPositionGXY(double x, double y, uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Draws one number for both axes here; left to StampPositionLocked, X and Y of a single
    // reading would get two different stamps.
    if (ticket == 0)
        ticket = ++m_ullTickets;
    StampPositionLocked(0, ticket);
    StampPositionLocked(1, ticket);
    if (IsUnset(m_state.m_dbTarGX, m_state.m_dbTarGY))
        SetTarGLocked(x, y);
    m_state.m_dbCurGX = x;
    m_state.m_dbCurGY = y;
    SettleTargetLocked();
    UpdateCurUVLocked();
}

// LBC positions carry no ticket, get no travel check and do not settle a pending target; only
// controller positions do that.
void CStageControlInfoCache::SetCurLXY(double x, double y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (IsUnset(m_state.m_dbTarLX, m_state.m_dbTarLY))
        SetTarLLocked(x, y);
    m_state.m_dbCurLX = x;
    m_state.m_dbCurLY = y;
    UpdateCurUVLocked();
}

void CStageControlInfoCache::SetTarGXY(double x, double y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetTarGLocked(x, y);
    // The current U and V do not depend on the target; the call matters for the history row, which
    // records the new target.
    UpdateCurUVLocked();
}

void CStageControlInfoCache::SetTarLXY(double x, double y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetTarLLocked(x, y);
    UpdateCurUVLocked();
}

// Sets the target of the frame that the position mode selects and leaves the other frame's target
// as it is.
void CStageControlInfoCache::SetTargetXY(double x, double y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.m_bLBCPositionMode)
        SetTarLLocked(x, y);
    else
        SetTarGLocked(x, y);
    UpdateCurUVLocked();
}

void CStageControlInfoCache::ResetTarG()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetTarGLocked(0.0, 0.0);
    UpdateCurUVLocked();
}

void CStageControlInfoCache::ResetTarL()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetTarLLocked(0.0, 0.0);
    UpdateCurUVLocked();
}

// X and Y are fetched under separate locks, so a target change may fall between the two calls.
// GetMoveStartXY reads a pair under one lock.
double CStageControlInfoCache::GetTargetX() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state.m_bLBCPositionMode ? m_state.m_dbTarLX : m_state.m_dbTarGX;
}

double CStageControlInfoCache::GetTargetY() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state.m_bLBCPositionMode ? m_state.m_dbTarLY : m_state.m_dbTarGY;
}

void CStageControlInfoCache::GetMoveStartXY(double& x, double& y) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MoveStartOf(m_state, m_state.m_bLBCPositionMode, x, y);
}

void CStageControlInfoCache::UpdateCurUV()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    UpdateCurUVLocked();
}

// ---- checks ----

bool CStageControlInfoCache::IsDestXYCrossTheBorder() const
{
    // Tests the controller's target, in LBC position mode too. The limits themselves count as
    // inside: with limits 0 and 200, 200 passes and 200.001 does not.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Written so that a target that is not a number counts as outside: NaN fails both tests.
    const bool xInside = m_state.m_dbTarGX >= m_dbPosMinLimit && m_state.m_dbTarGX <= m_dbPosMaxLimit;
    const bool yInside = m_state.m_dbTarGY >= m_dbPosMinLimit && m_state.m_dbTarGY <= m_dbPosMaxLimit;
    return !(xInside && yInside);
}

bool CStageControlInfoCache::IsStageControlStop()
{
    bool arrived = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The configured tolerances are in nanometres and become millimetres here. With 500 and
        // -500 a remaining 0.0003 mm counts as arrived, exactly 0.0005 mm does not. The minimum
        // must be negative, or a stage exactly on target never passes.
        const double maxFT = m_pConfig->GetBaseSetting()->MaxFTValue * 1e-6;
        const double minFT = m_pConfig->GetBaseSetting()->MinFTValue * 1e-6;
        const double dX = m_state.m_dbTarGX - m_state.m_dbCurGX;
        const double dY = m_state.m_dbTarGY - m_state.m_dbCurGY;
        const bool bXMaxCheck = maxFT > dX;
        const bool bXMinCheck = dX > minFT;
        const bool bYMaxCheck = maxFT > dY;
        const bool bYMinCheck = dY > minFT;
        CKernelLog::GetInstance()->Write(
            LOG_DEBUG, "CStageControlInfoCache::IsStageControlStop bXMaxCheck:%d,bXMinCheck:%d,bYMaxCheck:%d,bYMinCheck:%d",
            int(bXMaxCheck), int(bXMinCheck), int(bYMaxCheck), int(bYMinCheck));
        arrived = bXMaxCheck && bXMinCheck && bYMaxCheck && bYMinCheck;
    }
    // Without arrival the caller gets its answer at once, so polling is not slowed by the pause.
    if (!arrived)
        return false;
    // The pause runs without the mutex, so the drivers' position updates are not held up.
    if (m_pLbc)
        m_pLbc->QueryLbcPosition();
    // Blocks the calling thread. The true returned afterwards rests on the positions compared
    // before the pause; they are not checked again.
    StagePauseMs(m_uiArrivalPauseMs.load());
    return true;
}

// ---- speed profiles ----

int32_t CStageControlInfoCache::Distance(double target, double current)
{
    // Whole micrometres with the fraction dropped, whatever the direction: 1.2345 mm gives 1234.
    const double d = std::trunc(std::fabs(target - current) * 1000.0);
    // The negated test also catches NaN, for which every comparison is false. Casting NaN or a
    // value beyond the int32_t range would be undefined behaviour.
    if (!(d < double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();  // NaN and huge distances take the far band
    return int32_t(d);
}

// Chooses the near, middle or far value for a distance in micrometres. With ranges 100 and 5000,
// 100 takes v1, 101 and 5000 take v2, and 5001 takes v3. If Range1 is not below Range3 the middle
// band disappears. Widening to 64 bits keeps the unsigned ranges from being mixed with a signed
// distance.
uint32_t CStageControlInfoCache::Band(const STRUCT_STAGE_SPEED_PARAM& p, int32_t d, uint32_t v1, uint32_t v2,
                                      uint32_t v3)
{
    if (int64_t(p.m_uiRange1) >= d)
        return v1;
    if (d > int64_t(p.m_uiRange3))
        return v3;
    return v2;
}

// Takes micrometres, unlike the getters below, which take a destination in millimetres; it needs
// no cached position and no lock.
uint32_t CStageControlInfoCache::SpeedForDistance(const STRUCT_STAGE_SPEED_PARAM& p, double distanceUm)
{
    return Band(p, Distance(distanceUm / 1000.0, 0.0), p.m_uiSpeed1, p.m_uiSpeed2, p.m_uiSpeed3);
}

// The distance runs from the controller's current position, so x must be a controller coordinate,
// and the call belongs before the move starts: once under way, the remaining distance shrinks and
// a nearer band may be chosen.
uint32_t CStageControlInfoCache::GetSpeedX(double x) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedX;
    return Band(p, Distance(x, m_state.m_dbCurGX), p.m_uiSpeed1, p.m_uiSpeed2, p.m_uiSpeed3);
}

uint32_t CStageControlInfoCache::GetSpeedY(double y) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedY;
    return Band(p, Distance(y, m_state.m_dbCurGY), p.m_uiSpeed1, p.m_uiSpeed2, p.m_uiSpeed3);
}

// The DS and DB values use the same ranges as the speed, so one distance selects a matching set as
// long as the position does not change between the calls.
uint32_t CStageControlInfoCache::GetDSX(double x) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedX;
    return Band(p, Distance(x, m_state.m_dbCurGX), p.m_uiDS1, p.m_uiDS2, p.m_uiDS3);
}

uint32_t CStageControlInfoCache::GetDSY(double y) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedY;
    return Band(p, Distance(y, m_state.m_dbCurGY), p.m_uiDS1, p.m_uiDS2, p.m_uiDS3);
}

uint32_t CStageControlInfoCache::GetDBX(double x) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedX;
    return Band(p, Distance(x, m_state.m_dbCurGX), p.m_uiDB1, p.m_uiDB2, p.m_uiDB3);
}

uint32_t CStageControlInfoCache::GetDBY(double y) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& p = m_speedY;
    return Band(p, Distance(y, m_state.m_dbCurGY), p.m_uiDB1, p.m_uiDB2, p.m_uiDB3);
}

// An axis without a stored row keeps the profile already in memory.
void CStageControlInfoCache::LoadStageSpeed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto row = CStageSpeedDao::GetInstance()->SelectByAxis(kAxisX))
        m_speedX = FromRow(*row);
    if (auto row = CStageSpeedDao::GetInstance()->SelectByAxis(kAxisY))
        m_speedY = FromRow(*row);
}

// Takes no lock itself; SaveStageSpeedX and SaveStageSpeedY call it with the mutex held, so the
// profile cannot change while it is copied. X is stored under id 0 and Y under id 1.
bool CStageControlInfoCache::SaveStageSpeed(const STRUCT_STAGE_SPEED_PARAM& p, uint8_t axis, int64_t id)
{
    CStageSpeedTable row;
    row.id = id;
    row.m_ucAxis = axis;
    row.m_uiRange1 = p.m_uiRange1;
    row.m_uiRange3 = p.m_uiRange3;
    row.m_uiSpeed1 = p.m_uiSpeed1;
    row.m_uiSpeed2 = p.m_uiSpeed2;
    row.m_uiSpeed3 = p.m_uiSpeed3;
    row.m_uiDS1 = p.m_uiDS1;
    row.m_uiDS2 = p.m_uiDS2;
    row.m_uiDS3 = p.m_uiDS3;
    row.m_uiDB1 = p.m_uiDB1;
    row.m_uiDB2 = p.m_uiDB2;
    row.m_uiDB3 = p.m_uiDB3;
    return CStageSpeedDao::GetInstance()->Insert(row);
}

bool CStageControlInfoCache::SaveStageSpeedX()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SaveStageSpeed(m_speedX, kAxisX, 0);
}

bool CStageControlInfoCache::SaveStageSpeedY()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return SaveStageSpeed(m_speedY, kAxisY, 1);
}

// ---- custom positions ----

std::vector<StagePosition> CStageControlInfoCache::GetCustomPositionList()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto rows = CCustomPositionDao::GetInstance()->SelectAll()) {
        // A successful read replaces the list in memory, including entries given to
        // AddCustomPosition but not yet saved. An empty table gives an empty list.
        m_customPositions.clear();
        for (const auto& r : *rows)
            m_customPositions.push_back({r.m_strPositionName, r.m_dbX, r.m_dbY});
    } else {
        // A failed read keeps the list in memory, so nothing the operator entered is lost.
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CStageControlInfoCache::GetCustomPositionList read failed!");
    }
    return m_customPositions;
}

// Replaces the whole list rather than appending, so the caller passes the old entries along with
// the new one. Nothing reaches the database until SaveCustomPosition.
bool CStageControlInfoCache::AddCustomPosition(const std::vector<StagePosition>& positions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_customPositions = positions;
    return true;
}

// Hands over the complete list in its present order, not just the changes; the result is that of
// the database write.
bool CStageControlInfoCache::SaveCustomPosition()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CCustomPositionTable> rows;
    rows.reserve(m_customPositions.size());
    for (const auto& p : m_customPositions)
        rows.emplace_back(p.m_strPositionName, p.m_dbX, p.m_dbY);
    return CCustomPositionDao::GetInstance()->Save(rows);
}

bool CStageControlInfoCache::DeleteCustomPosition(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_customPositions.begin(); it != m_customPositions.end(); ++it) {
        if (it->m_strPositionName == name) {
            m_customPositions.erase(it);
            // The erase invalidates the iterator, so the loop has to end here; only the first
            // entry of that name leaves the list.
            break;
        }
    }
    // Runs even when the name was not in memory, since the stored table may hold entries that have
    // not been read yet.
    CCustomPositionDao::GetInstance()->DeleteByName(name);
    return true;
}

}  // namespace Travine
