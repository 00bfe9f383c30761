/*
 * Holds the mark field as two linked maps: the point list, which also has stage and laser moves,
 * and the marks alone. An entry's ID is its number in its own map and PointID its number in the
 * other, so copying between them swaps the two. The builds fill one map and derive the other; scan
 * results change the marks and are then copied into the list. One mutex guards both maps, the
 * parameters and the current position. It is not recursive, so IsMark, CurrentEntry and the two
 * Update methods take no lock and need the caller to hold it.
 */
#include "imaging/MarkFieldInfo.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "files/ConversionUtils.h"
#include "foundation/FileHelpers.h"
#include "stage/StageControlMgr.h"

#include <algorithm>
#include <cmath>

namespace Travine {

namespace {

// Signs of the four mark positions, indexed like MarkCreateParam::Switch: (+,+), (-,+), (-,-),
// (+,-). Both arrays must keep the same order, since each build reads them with one index.
constexpr float QUADRANT_SIGN_U[4] = {1.0f, -1.0f, -1.0f, 1.0f};
constexpr float QUADRANT_SIGN_V[4] = {1.0f, 1.0f, -1.0f, -1.0f};

// The builds ask this before they clear anything, so a request with all four switches off leaves
// the present mark field as it was.
bool AnySwitch(const MarkCreateParam& p)
{
    return p.Switch[0] || p.Switch[1] || p.Switch[2] || p.Switch[3];
}

// The properties that the entries of one build share, gathered once so that MakeItem needs only
// what differs from point to point.
struct ItemLook {
    float sizeU = 0.0f;
    float sizeV = 0.0f;
    uint32_t resolution = 0;
    uint16_t markType = 0;
    int64_t showType = 0;
};

// Makes an entry that has not been measured: the real position starts equal to the ideal one, so
// its deviation is zero until RefreshOneMarkByWriteFieldImage stores another.
MarkFieldItem MakeItem(uint32_t id, uint32_t pointId, const char* attribute, std::string comment, double u, double v,
                       const ItemLook& look)
{
    MarkFieldItem item;
    item.ID = id;
    item.PointID = pointId;
    item.IdealU = item.RealU = u;
    item.IdealV = item.RealV = v;
    item.SizeU = look.sizeU;
    item.SizeV = look.sizeV;
    item.Resolution = look.resolution;
    item.Attribute = attribute;
    item.Comment = std::move(comment);
    item.MarkType = look.markType;
    item.ShowType = look.showType;
    return item;
}

// Only ResolutionU is taken, because a list entry has a single resolution. Moves back to the
// centre pass 0 for both types.
ItemLook Look(const MarkCreateParam& sizes, uint16_t markType, int64_t showType)
{
    return {sizes.SizeU, sizes.SizeV, sizes.ResolutionU, markType, showType};
}

// Tells marks from moves by the first letter. The scan states MN, MS, ME, MS* and ME* all begin
// with M, so a mark stays a mark whatever its scan result, while DRV and LST do not count.
bool IsMarkAttribute(const std::string& attribute)
{
    return !attribute.empty() && attribute[0] == 'M';
}

// One axis of the matrix grid: the count 2n + 1 and the remainder r of the float loop that
// steps half the field down by the period.
struct GridAxis {
    int32_t count = 0;
    float remainder = 0.0f;
};

// Steps from the centre to the edge and counts the whole periods that fit. Field 100 and period 15
// give h = 50, 35, 20, 5, so n = 3, the count is 7 and the remainder 5. Position k then lies at k
// * 15 + 5 - 50, from -45 over 0 to 45, which keeps the grid centred.
GridAxis CountAxis(float fieldSize, float period, uint64_t bound)
{
    float h = fieldSize * 0.5f;
    uint64_t n = 0;
    // The bound (from a division done beforehand) keeps a period too small to change h from
    // looping for ever.
    while (h >= period && n <= bound) {
        h -= period;
        ++n;
    }
    return {int32_t(2 * n + 1), h};
}

}  // namespace

// Null pointers are kept as null; the process-wide object is looked up at each use instead of
// here.
CMarkFieldInfo::CMarkFieldInfo(CScanFieldAdjust* adjust, CStageControlMgr* stage) : m_pAdjust(adjust), m_pStage(stage)
{
}

// Write field size of the main or the sub field as chosen by the argument, whereas
// CurrentFieldSize takes that of the adjust parameters now in force.
float CMarkFieldInfo::FieldSize(bool main) const
{
    CScanFieldAdjust* adjust = m_pAdjust ? m_pAdjust : CScanFieldAdjust::GetInstance();
    return adjust->GetScanFieldAdjustInfo().GetFieldAdjustParam(main).WriteFieldSize;
}

float CMarkFieldInfo::CurrentFieldSize() const
{
    CScanFieldAdjust* adjust = m_pAdjust ? m_pAdjust : CScanFieldAdjust::GetInstance();
    return adjust->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize;
}

// Puts every parameter, list and scan state back to its default. Field sizes and stage position
// are fetched before the lock, so the mutex is not held during calls into other objects.
void CMarkFieldInfo::Init()
{
    const float fm = FieldSize(true);
    const float fs = FieldSize(false);
    CStageControlMgr* stage = m_pStage ? m_pStage : CStageControlMgr::GetInstance();
    const STRUCT_STAGE_STATE_INFO state = stage->GetStageControlInfoCache()->GetStageStateInfo();
    const std::string imageFolder = GetAppDirectory() + "Image";

    // Four marks, each a tenth of the field wide, with centres at four tenths. For a field of 500
    // the size is 50 and the offset 200, so a mark reaches from 175 to 225 and stays inside the
    // half field of 250.
    auto defaults = [](float size, uint16_t markType) {
        MarkCreateParam p;
        std::fill(std::begin(p.Switch), std::end(p.Switch), uint8_t(1));
        p.SizeU = p.SizeV = size / 10.0f;
        p.OffsetU = p.OffsetV = 4.0f * size / 10.0f;
        p.ResolutionU = p.ResolutionV = 256;
        p.MarkType = markType;
        return p;
    };

    std::lock_guard<std::mutex> lock(m_mutex);
    m_mainParam = defaults(fm, 1);
    m_subParam = defaults(fs, 0);
    // The sub field is the starting choice and must agree with m_byMainField = 0 below, as
    // SetMainField treats only kind 1 as the main field.
    m_currentParam = m_subParam;
    m_autoParam = m_subParam;
    // The automatic builds work around the present stage position; the stage values are scaled by
    // 1000 to the unit of the mark parameters.
    m_autoParam.CenterU = float(state.m_dbCurU * 1000.0);
    m_autoParam.CenterV = float(state.m_dbCurV * 1000.0);
    m_autoParam.MarkType = 1;

    m_matrixParam = MarkMatrixParam{};
    m_matrixParam.MatrixType = 1;
    m_matrixParam.FieldSize = fs;
    m_matrixParam.MarkSizeU = m_matrixParam.MarkSizeV = fs / 50.0f;
    m_matrixParam.PeriodU = m_matrixParam.PeriodV = fs / 10.0f;
    m_matrixParam.ResolutionU = m_matrixParam.ResolutionV = 256;
    // Agrees with the formula in GetMarkMatrixParam: a mark size of fs / 50 gives fs * 256 / (fs /
    // 50) = 12800.
    m_matrixParam.ImageResolutionU = m_matrixParam.ImageResolutionV = 12800.0f;
    m_matrixParam.SavePath = imageFolder;
    m_matrixParam.MarkType = 3;

    m_sMarkMode = MODE_MANUAL;
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_byMainField = 0;
    m_scanOption = MarkScanOption{};
    m_uiCurrentMarkID = 0;
    m_scanFlags = ScanFlags{};
    m_uiScanPosition = 0;
    m_scanOrder.clear();
}

MarkCreateParam CMarkFieldInfo::GetAutoMarkParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_autoParam;
}

void CMarkFieldInfo::SetAutoMarkParam(const MarkCreateParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoParam = param;
}

// Reloads the working parameters from the copy stored for the selected field before returning
// them, so a getter call also changes m_currentParam.
MarkCreateParam CMarkFieldInfo::GetManualMarkParam()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentParam = StoredCopy(m_byMainField);
    return m_currentParam;
}

// Writes both the working parameters and the stored copy. With the first alone, the next
// GetManualMarkParam or SetMainField would bring the old values back.
void CMarkFieldInfo::SetManualMarkParam(const MarkCreateParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentParam = param;
    StoredCopy(m_byMainField) = param;
}

// Switches the working and the automatic parameters to the copy stored for this field. The
// automatic set is replaced whole, including a centre given earlier through SetAutoMarkParam.
// Lists already built stay as they are.
void CMarkFieldInfo::SetMainField(uint8_t kind)
{
    const float size = FieldSize(kind == 1);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byMainField = kind;
    m_currentParam = StoredCopy(kind);
    m_autoParam = StoredCopy(kind);
    // The matrix parameters follow the new field only while AUTO_RUN is set; otherwise the values
    // entered for them are kept.
    if (m_scanOption.Bytes[MarkScanOption::AUTO_RUN]) {
        m_matrixParam.FieldSize = size;
        m_matrixParam.MarkSizeU = m_matrixParam.MarkSizeV = size / 50.0f;
        m_matrixParam.PeriodU = m_matrixParam.PeriodV = size / 10.0f;
    }
}

// Brings the stored parameters up to the current field size and returns a copy.
// ManualCreateMatrixMarkField uses the stored FieldSize without fetching it again, so this call is
// also what carries a changed field size into the next matrix build.
MarkMatrixParam CMarkFieldInfo::GetMarkMatrixParam()
{
    const float size = CurrentFieldSize();
    std::lock_guard<std::mutex> lock(m_mutex);
    MarkMatrixParam& p = m_matrixParam;
    p.FieldSize = size;
    // The image resolution gives each mark 256 pixels: field 500 and mark 10 make 12800 over the
    // whole field. A mark size of zero or less would divide by zero or turn the result negative,
    // so the previous resolution is kept and the error logged.
    if (p.MarkSizeU > 0.0f && p.MarkSizeV > 0.0f) {
        p.ImageResolutionU = p.FieldSize * 256.0f / p.MarkSizeU;
        p.ImageResolutionV = p.FieldSize * 256.0f / p.MarkSizeV;
    } else {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CMarkFieldInfo::GetMarkMatrixParam MarkSize Is Not Positive! MarkSizeU:%f, "
                                         "MarkSizeV:%f",
                                         double(p.MarkSizeU), double(p.MarkSizeV));
    }
    return p;
}

void CMarkFieldInfo::SetMarkMatrixParam(const MarkMatrixParam& param)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_matrixParam = param;
}

int16_t CMarkFieldInfo::GetMarkMode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sMarkMode;
}

void CMarkFieldInfo::SetMarkMode(int16_t mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sMarkMode = mode;
}

MarkFieldMap CMarkFieldInfo::GetUIMarkInfoArray()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_UIMarkInfoArray;
}

MarkFieldMap CMarkFieldInfo::GetMarkInfoArray()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_MarkInfoArray;
}

// Replaces the list but merges it into the marks held. Marks the new list lacks stay, and marks
// are built afresh only when none are held; use ReplaceUIMarkInfoArray to drop the old ones.
void CMarkFieldInfo::SetUIMarkInfoArray(const MarkFieldMap& points)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (&points != &m_UIMarkInfoArray)
        m_UIMarkInfoArray = points;
    // Runs even when the list was passed to itself, as the marks may still differ from it.
    UpdateUIMark2Mark();
}

// Clearing the marks first makes UpdateUIMark2Mark build them all from the new list instead of
// looking for matches.
void CMarkFieldInfo::ReplaceUIMarkInfoArray(const MarkFieldMap& points)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Merging a file into the marks held would keep marks the file does not have (a stale
    // measurement would reach the next field adjustment) and stop at the file's first mark
    // number that is not held, leaving its marks out of every scan.
    m_MarkInfoArray.clear();
    m_UIMarkInfoArray = points;
    UpdateUIMark2Mark();
}

// ---- builds ----

bool CMarkFieldInfo::AutoCreateSingleMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reference to the member, not a copy; it holds steady because the lock is kept for the
    // whole build.
    const MarkCreateParam& a = m_autoParam;
    if (!AnySwitch(a)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::AutoCreateSingleMarkField Not Set Mark!");
        return false;
    }
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_AUTO_SINGLE;
    // Sizes and offsets come from the automatic parameters, but the mark type is that of the
    // manual ones.
    const ItemLook mark = Look(a, m_currentParam.MarkType, MARK_FIELD_SHOW_TYPE);
    uint32_t p = 0, m = 0;
    for (int q = 0; q < 4; ++q) {
        if (!a.Switch[q])
            continue;
        const float su = QUADRANT_SIGN_U[q] * a.OffsetU;
        const float sv = QUADRANT_SIGN_V[q] * a.OffsetV;
        // Each mark takes two entries: a drive to centre plus offset, then the mark at the offset
        // alone, relative to the field. With centre 1000 and offset 200, the second position
        // drives to U 800 and has its mark at U -200. The drive carries the number of the mark it
        // serves.
        m_UIMarkInfoArray[p] = MakeItem(p, m, "DRV", "Drive to Mark" + std::to_string(m), double(a.CenterU + su),
                                        double(a.CenterV + sv), mark);
        m_UIMarkInfoArray[p + 1] = MakeItem(p + 1, m, "MN", "Mark" + std::to_string(m), su, sv, mark);
        p += 2;
        m += 1;
    }
    // The closing move brings the stage back. Its PointID is one past the last mark; as its
    // attribute is DRV, it never reaches the marks. Four switches give nine entries in all.
    m_UIMarkInfoArray[p] = MakeItem(p, m, "DRV", "Back to center", a.CenterU, a.CenterV, Look(a, 0, 0));
    UpdateUIMark2Mark();
    return true;
}

// Unlike the single build, this one drives once to the field centre and takes all marks from
// there.
bool CMarkFieldInfo::AutoCreateMultiMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const MarkCreateParam& a = m_autoParam;
    if (!AnySwitch(a)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::AutoCreateMultiMarkField Not Set Mark!");
        return false;
    }
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_AUTO_MULTI;
    const ItemLook mark = Look(a, m_currentParam.MarkType, MARK_FIELD_SHOW_TYPE);
    m_UIMarkInfoArray[0] = MakeItem(0, 0, "DRV", "Drive to Field Center", a.CenterU, a.CenterV, Look(a, 0, 0));
    // List positions start at 1 behind the drive, so mark m sits at position m + 1. The drive and
    // the first mark both have PointID 0, which does no harm because only mark attributes are
    // copied to the marks.
    uint32_t p = 1, m = 0;
    for (int q = 0; q < 4; ++q) {
        if (!a.Switch[q])
            continue;
        m_UIMarkInfoArray[p] = MakeItem(p, m, "MN", "Mark" + std::to_string(m), QUADRANT_SIGN_U[q] * a.OffsetU,
                                        QUADRANT_SIGN_V[q] * a.OffsetV, mark);
        p += 1;
        m += 1;
    }
    UpdateUIMark2Mark();
    return true;
}

// Fills the marks first and lets UpdateMark2UIMark copy them into the emptied list, since there
// are no moves to add.
bool CMarkFieldInfo::ManualCreateMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const MarkCreateParam& c = m_currentParam;
    if (!AnySwitch(c)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::ManualCreateMarkField Not Set Mark!");
        return false;
    }
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_MANUAL;
    const ItemLook mark = Look(c, c.MarkType, MARK_FIELD_SHOW_TYPE);
    // The position index is the mark number, with gaps for switches that are off: switches 1, 0,
    // 1, 1 give marks 0, 2 and 3. The automatic builds number without gaps and would give 0, 1 and
    // 2.
    for (uint32_t q = 0; q < 4; ++q) {
        if (c.Switch[q])
            m_MarkInfoArray[q] = MakeItem(q, q, "MN", "Mark" + std::to_string(q), QUADRANT_SIGN_U[q] * c.OffsetU,
                                          QUADRANT_SIGN_V[q] * c.OffsetV, mark);
    }
    UpdateMark2UIMark();
    return true;
}

// Builds a centre mark, then for each direction switched on a laser target and its mark, and last
// the way back to the centre. Here the switches stand for directions, not for corners. All four on
// give ten entries, five of them marks.
bool CMarkFieldInfo::ManualCreateLBCMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const MarkCreateParam& c = m_currentParam;
    if (!AnySwitch(c)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::ManualCreateLBCMarkField Not Set Mark!");
        return false;
    }
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_LBC;
    const ItemLook mark = Look(c, c.MarkType, MARK_FIELD_SHOW_TYPE);
    // Directions up, left, down, right: the laser target beside the centre and the mark on the
    // same side of the field.
    const float du[4] = {0.0f, -c.OffsetU, 0.0f, c.OffsetU};
    const float dv[4] = {c.OffsetV, 0.0f, -c.OffsetV, 0.0f};
    m_UIMarkInfoArray[0] = MakeItem(0, 0, "MN", "Mark_LBC0", 0.0, 0.0, mark);
    uint32_t p = 1, m = 1;
    for (int d = 0; d < 4; ++d) {
        if (!c.Switch[d])
            continue;
        m_UIMarkInfoArray[p] = MakeItem(p, m, "LST", "Laser Target Mark LBC" + std::to_string(m),
                                        double(c.CenterU + du[d]), double(c.CenterV + dv[d]), mark);
        m_UIMarkInfoArray[p + 1] = MakeItem(p + 1, m, "MN", "Mark_LBC" + std::to_string(m), du[d], dv[d], mark);
        p += 2;
        m += 1;
    }
    m_UIMarkInfoArray[p] = MakeItem(p, m, "LST", "Back to center", c.CenterU, c.CenterV, Look(c, 0, 0));
    UpdateUIMark2Mark();
    return true;
}

// Lays a grid of marks over the field, centred and kept inside its edges. All checks come before
// the first change, so a refused grid leaves lists, mode and counts untouched.
bool CMarkFieldInfo::ManualCreateMatrixMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MarkMatrixParam& mp = m_matrixParam;
    const float f = mp.FieldSize;
    const float mU = mp.MarkSizeU, mV = mp.MarkSizeV;
    const float pU = mp.PeriodU, pV = mp.PeriodV;
    CKernelLog* log = CKernelLog::GetInstance();
    // NaN and infinity must be caught here, as they would pass through the division and the grid
    // loops. Mark sizes need only be finite; zero is accepted.
    auto positive = [](float x) { return std::isfinite(x) && x > 0.0f; };
    if (!positive(f) || !positive(pU) || !positive(pV) || !std::isfinite(mU) || !std::isfinite(mV)) {
        log->Write(LOG_ERROR,
                   "CMarkFieldInfo::ManualCreateMatrixMarkField Invalid Param! FieldSize:%f, PeriodU:%f, PeriodV:%f, "
                   "MarkSizeU:%f, MarkSizeV:%f",
                   double(f), double(pU), double(pV), double(mU), double(mV));
        return false;
    }
    // Count by division first, so the float loops below never run long and a grid that would
    // swamp the lists is refused before anything changes.
    const double nU = std::floor(double(f) * 0.5 / double(pU));
    const double nV = std::floor(double(f) * 0.5 / double(pV));
    const double cols = 2.0 * nU + 1.0, rows = 2.0 * nV + 1.0;
    // Type 1 keeps the inside of the grid, type 2 its border, any other value all of it. An 11 by
    // 11 grid gives 81, 40 or 121 marks. A grid with a single row or column has no inside, hence
    // the floor at zero.
    double kept = cols * rows;
    if (mp.MatrixType == 1)
        kept = std::max(0.0, cols - 2.0) * std::max(0.0, rows - 2.0);
    else if (mp.MatrixType == 2)
        kept = cols * rows - std::max(0.0, cols - 2.0) * std::max(0.0, rows - 2.0);
    // Columns and rows are limited on their own too: a type 1 grid of one row keeps no mark at
    // all, yet its column count could still be enormous.
    if (kept > MARK_MATRIX_MAX_MARKS || cols > MARK_MATRIX_MAX_MARKS || rows > MARK_MATRIX_MAX_MARKS) {
        log->Write(LOG_ERROR,
                   "CMarkFieldInfo::ManualCreateMatrixMarkField Too Many Marks! Columns:%.0f, Rows:%.0f, Limit:%u",
                   cols, rows, unsigned(MARK_MATRIX_MAX_MARKS));
        return false;
    }
    // One step more than the division found is allowed, because repeated float subtraction can
    // round differently from the single division in double.
    const GridAxis u = CountAxis(f, pU, uint64_t(nU) + 1);
    const GridAxis v = CountAxis(f, pV, uint64_t(nV) + 1);

    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_MATRIX;
    mp.ColumnCount = u.count;
    mp.RowCount = v.count;
    const ItemLook look{mU, mV, mp.ResolutionU, uint16_t(mp.MarkType), MARK_FIELD_SHOW_TYPE};
    uint32_t j = 0;
    for (int32_t i = 0; i < v.count; ++i) {
        const bool edgeRow = i == 0 || i == v.count - 1;
        if (mp.MatrixType == 1 && edgeRow)
            continue;
        // The centre is held half a mark size away from the field edges, then moved to coordinates
        // around the field centre. Field 100, period 10 and size 2 put row 0 at 0, which becomes 1
        // and then -49; row 10 goes from 100 to 99 and ends at 49.
        const float rowV = std::min(f - mV / 2.0f, std::max(mV / 2.0f, float(i) * pV + v.remainder)) - f / 2.0f;
        for (int32_t step = 0; step < u.count; ++step) {
            // Even rows run upwards in U and odd rows back, so neighbouring marks stay close in
            // scan order. With type 1 row 0 is skipped, so the first marks run backwards from the
            // high end.
            const int32_t k = (i % 2 == 0) ? step : u.count - 1 - step;
            const bool edgeColumn = k == 0 || k == u.count - 1;
            if (mp.MatrixType == 1 && edgeColumn)
                continue;
            if (mp.MatrixType == 2 && !edgeRow && !edgeColumn)
                continue;
            const float colU = std::min(f - mU / 2.0f, std::max(mU / 2.0f, float(k) * pU + u.remainder)) - f / 2.0f;
            // j counts only the marks kept, so the numbers have no gaps whatever the matrix type.
            m_MarkInfoArray[j] = MakeItem(j, j, "MN", "MarkMatrix" + std::to_string(j), colU, rowV, look);
            ++j;
        }
    }
    UpdateMark2UIMark();
    return true;
}

// Takes the marks from a given list instead of the switches. An empty list is refused and the
// present field kept. Sizes and positions are divided by 1000, so a CenterX of 12500 is stored as
// 12.5; the resolution is left at 0.
void CMarkFieldInfo::setMarks(const std::vector<EDFIdealMark>& idealMarks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (idealMarks.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::setMarks Not Set Mark, idealMarks is empty!");
        return;
    }
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
    m_sMarkMode = MODE_MANUAL;
    for (uint32_t i = 0; i < idealMarks.size(); ++i) {
        const EDFIdealMark& im = idealMarks[i];
        const ItemLook look{float(im.Width / 1000.0), float(im.Height / 1000.0), 0, m_currentParam.MarkType,
                            MARK_FIELD_SHOW_TYPE};
        m_MarkInfoArray[i] =
            MakeItem(i, i, "MN", "Mark" + std::to_string(i), im.CenterX / 1000.0, im.CenterY / 1000.0, look);
    }
    UpdateMark2UIMark();
}

// ---- list edits ----

bool CMarkFieldInfo::DeleteMarkField(uint32_t listId, uint32_t& markId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_UIMarkInfoArray.begin(), m_UIMarkInfoArray.end(),
                           [listId](const auto& entry) { return entry.second.ID == listId; });
    if (it == m_UIMarkInfoArray.end())
        return false;
    // Attribute and number are read before the erase, which invalidates the iterator.
    const bool wasMark = IsMarkAttribute(it->second.Attribute);
    const uint32_t pointId = it->second.PointID;
    m_UIMarkInfoArray.erase(it);
    if (!wasMark)
        return false;
    auto mark = std::find_if(m_MarkInfoArray.begin(), m_MarkInfoArray.end(),
                             [pointId](const auto& entry) { return entry.second.ID == pointId; });
    if (mark != m_MarkInfoArray.end())
        m_MarkInfoArray.erase(mark);
    markId = pointId;
    return true;
}

void CMarkFieldInfo::ClearMarkField()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_UIMarkInfoArray.clear();
    m_MarkInfoArray.clear();
}

// ---- lookups ----

bool CMarkFieldInfo::IsMark(uint32_t listId)
{
    CKernelLog* log = CKernelLog::GetInstance();
    if (m_UIMarkInfoArray.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsMark UIMarkInfoArray Is Empty!");
        return false;
    }
    auto it = m_UIMarkInfoArray.find(listId);
    if (it == m_UIMarkInfoArray.end()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsMark Not Find Mark! MarkID:%u", listId);
        return false;
    }
    if (it->second.Attribute.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsMark Attribute Is Empty! MarkID:%u", listId);
        return false;
    }
    return it->second.Attribute[0] == 'M';
}

bool CMarkFieldInfo::IsMarkByID(uint32_t listId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsMark(listId);
}

bool CMarkFieldInfo::IsCurrentMark()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsMark(m_uiCurrentMarkID);
}

// Returns a pointer into the list, valid only while the caller holds the lock and the entry is not
// erased.
const MarkFieldItem* CMarkFieldInfo::CurrentEntry()
{
    CKernelLog* log = CKernelLog::GetInstance();
    // Both tests log under one name, as the operator's log has always shown them.
    if (m_UIMarkInfoArray.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsStageControl UIMarkInfoArray Is Empty!");
        return nullptr;
    }
    auto it = m_UIMarkInfoArray.find(m_uiCurrentMarkID);
    if (it == m_UIMarkInfoArray.end()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsStageControl Not Find Mark! MarkID:%u", m_uiCurrentMarkID);
        return nullptr;
    }
    if (it->second.Attribute.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::IsStageControl Attribute Is Empty! MarkID:%u", m_uiCurrentMarkID);
        return nullptr;
    }
    return &it->second;
}

// False covers both a point that is no drive and a current point that cannot be found; only the
// log tells them apart.
bool CMarkFieldInfo::IsStageControl()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const MarkFieldItem* item = CurrentEntry();
    return item && item->Attribute.find("DRV") != std::string::npos;
}

bool CMarkFieldInfo::IsLaserTarget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const MarkFieldItem* item = CurrentEntry();
    return item && item->Attribute.find("LST") != std::string::npos;
}

// Turns the current list position into a mark number. Failure returns 0, which is also the number
// of the first mark, so a caller cannot tell the two from the result.
uint32_t CMarkFieldInfo::GetCurrentPointID()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CKernelLog* log = CKernelLog::GetInstance();
    if (m_UIMarkInfoArray.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::GetCurrentPointID UIMarkInfoArray Is Empty!");
        return 0;
    }
    auto it = m_UIMarkInfoArray.find(m_uiCurrentMarkID);
    if (it == m_UIMarkInfoArray.end()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::GetCurrentPointID Not Find Mark! MarkID:%u, UIMarkInfoArraySize:%u",
                   m_uiCurrentMarkID, unsigned(m_UIMarkInfoArray.size()));
        return 0;
    }
    return it->second.PointID;
}

uint32_t CMarkFieldInfo::GetCurrentMarkID()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiCurrentMarkID;
}

void CMarkFieldInfo::SetCurrentMarkID(uint32_t listId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uiCurrentMarkID = listId;
}

MarkScanOption CMarkFieldInfo::GetMarkScanOption()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanOption;
}

void CMarkFieldInfo::SetMarkScanOption(const MarkScanOption& option)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanOption = option;
}

void CMarkFieldInfo::SetAutoRun(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanOption.Bytes[MarkScanOption::AUTO_RUN] = on ? 1 : 0;
}

// ---- scan results ----

bool CMarkFieldInfo::SetMarkSelectFlagByWriteFieldImage(uint32_t markId, uint32_t& listId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CKernelLog* log = CKernelLog::GetInstance();
    if (m_MarkInfoArray.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldInfo::SetMarkSelectFlagByWriteFieldImage MarkInfoArray Is Empty!");
        return false;
    }
    auto it = m_MarkInfoArray.find(markId);
    if (it == m_MarkInfoArray.end()) {
        log->Write(LOG_ERROR,
                   "CMarkFieldInfo::SetMarkSelectFlagByWriteFieldImage Not Find Mark! MarkID:%u, MarkInfoArraySize:%u",
                   markId, unsigned(m_MarkInfoArray.size()));
        return false;
    }
    it->second.Selected = 1;
    listId = it->second.PointID;
    UpdateMark2UIMark();
    return true;
}

// Next state after a scan: S when it completed, E when not, whatever the result before was. The
// star survives, so a starred mark is still gathered by GetMarkFieldList after another scan. Other
// attributes pass through unchanged.
std::string CMarkFieldInfo::NextScanState(const std::string& attribute, bool completed)
{
    if (attribute == "MN")
        return completed ? "MS" : "ME";
    if (attribute == "MS")
        return completed ? "MS" : "ME";
    if (attribute == "ME")
        return completed ? "MS" : "ME";
    if (attribute == "MS*")
        return completed ? "MS*" : "ME*";
    if (attribute == "ME*")
        return completed ? "MS*" : "ME*";
    return attribute;
}

// With all set, every mark gets the same result and markId is ignored.
bool CMarkFieldInfo::RefreshMarkScanByWriteFieldImage(bool all, bool scanOver, uint32_t markId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_MarkInfoArray.empty())
        return false;
    if (all) {
        for (auto& [id, mark] : m_MarkInfoArray)
            mark.Attribute = NextScanState(mark.Attribute, scanOver);
    } else {
        auto it = m_MarkInfoArray.find(markId);
        if (it == m_MarkInfoArray.end()) {
            CKernelLog::GetInstance()->Write(
                LOG_ERROR, "CMarkFieldInfo::RefreshMarkScanByWriteFieldImage Not Find Mark! MarkID:%u, MarkInfoArraySize:%u",
                markId, unsigned(m_MarkInfoArray.size()));
            return false;
        }
        it->second.Attribute = NextScanState(it->second.Attribute, scanOver);
    }
    UpdateMark2UIMark();
    return true;
}

bool CMarkFieldInfo::RefreshOneMarkByWriteFieldImage(uint32_t markId, const MarkFieldItem& item)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_MarkInfoArray.find(markId);
    if (it == m_MarkInfoArray.end()) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CMarkFieldInfo::RefreshOneMarkByWriteFieldImage Not Find Mark! MarkID:%u, MarkInfoArraySize:%u",
            markId, unsigned(m_MarkInfoArray.size()));
        return false;
    }
    // Only the state and the measured position are taken over; the ideal position, sizes, numbers
    // and selection of the mark held stay.
    it->second.Attribute = item.Attribute;
    it->second.RealU = item.RealU;
    it->second.RealV = item.RealV;
    UpdateMark2UIMark();
    return true;
}

// Hands out the starred marks and resets them, so a second call without new results returns none.
// A plain MS goes back to MN but keeps its real position, and a plain ME is left as it is.
std::vector<MarkFieldItem> CMarkFieldInfo::GetMarkFieldList()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<MarkFieldItem> confirmed;
    if (m_MarkInfoArray.empty())
        return confirmed;
    for (auto& [id, mark] : m_MarkInfoArray) {
        if (mark.Attribute == "MS*" || mark.Attribute == "ME*") {
            // The copy must be made before the reset below, or the caller would get the ideal
            // position in place of the measured one.
            confirmed.push_back(mark);
            mark.Attribute = "MN";
            mark.RealU = mark.IdealU;
            mark.RealV = mark.IdealV;
        } else if (mark.Attribute == "MS") {
            mark.Attribute = "MN";
        }
    }
    UpdateMark2UIMark();
    return confirmed;
}

// ---- list synchronisation ----

void CMarkFieldInfo::UpdateUIMark2Mark()
{
    // Whether the marks are built afresh is decided once, before the first insert.
    const bool fresh = m_MarkInfoArray.empty();
    for (const auto& [listId, point] : m_UIMarkInfoArray) {
        if (!IsMarkAttribute(point.Attribute))
            continue;
        if (fresh) {
            MarkFieldItem mark = point;
            // List entry 3 with PointID 1 becomes mark 1 with PointID 3, the link
            // UpdateMark2UIMark follows back.
            std::swap(mark.ID, mark.PointID);
            m_MarkInfoArray[point.PointID] = std::move(mark);
            continue;
        }
        auto it = m_MarkInfoArray.find(point.PointID);
        if (it == m_MarkInfoArray.end()) {
            CKernelLog::GetInstance()->Write(
                LOG_ERROR, "CMarkFieldInfo::UpdateUIMark2Mark Not Find Mark! PointID:%u, MarkInfoArraySize:%u",
                point.PointID, unsigned(m_MarkInfoArray.size()));
            return;
        }
        it->second = point;
        std::swap(it->second.ID, it->second.PointID);
    }
}

// Carries the marks back into the list and leaves the drive and laser entries between them
// untouched.
void CMarkFieldInfo::UpdateMark2UIMark()
{
    if (m_UIMarkInfoArray.empty()) {
        // The manual, matrix and setMarks builds arrive here with equal ID and PointID, so the
        // plain copy needs no swap.
        m_UIMarkInfoArray = m_MarkInfoArray;
        return;
    }
    for (const auto& [markId, mark] : m_MarkInfoArray) {
        auto it = m_UIMarkInfoArray.find(mark.PointID);
        if (it == m_UIMarkInfoArray.end()) {
            CKernelLog::GetInstance()->Write(
                LOG_ERROR, "CMarkFieldInfo::UpdateMark2UIMark Not Find Mark! PointID:%u, UIMarkInfoArraySize:%u",
                mark.PointID, unsigned(m_UIMarkInfoArray.size()));
            return;
        }
        // The whole entry is overwritten, so its numbers come in as the mark sees them and must be
        // swapped back to the list's view.
        it->second = mark;
        std::swap(it->second.ID, it->second.PointID);
    }
}

}  // namespace Travine
