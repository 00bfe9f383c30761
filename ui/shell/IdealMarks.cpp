/*
 * Holds one set of marks and serves it in three shapes: plain task marks, the marks of one field
 * relative to its centre and sorted, and mask records computed for the write-field size. setMarks
 * replaces marks and layer id together, while the work area has a setter of its own; the selection
 * for a field reads both, so they have to come from one drawing. The functions that fill a list
 * append to it and never clear it.
 */
#include "IdealMarks.h"

#include "EventDispatch.h"
#include "OverlayTaskState.h"
#include "ShellSingleton.h"

#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using Travine::STRUCT_TASK_MARK;

namespace {

// Widest spread of marks, micrometres, that the kernel centres on their bounding box.
constexpr double kCentredSpreadUm = 100.0;

bool IsFinite(const IdealMark& m) {
    return std::isfinite(m.U) && std::isfinite(m.V) && std::isfinite(m.width) && std::isfinite(m.height);
}

// Orders the marks of one field for scanning: around the lowest mark (the rightmost of the
// lowest), by the slope from it, with the marks straight above it first and itself last.
void SortForScan(std::vector<STRUCT_TASK_MARK>::iterator first, std::vector<STRUCT_TASK_MARK>::iterator last) {
    if (last - first < 2) return;
    // A copy, not a reference: the sort moves the elements while key still reads the pivot.
    const STRUCT_TASK_MARK pivot = *std::min_element(first, last, [](const auto& a, const auto& b) {
        return a.markVInNm < b.markVInNm || (a.markVInNm == b.markVInNm && a.markUInNm > b.markUInNm);
    });
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto key = [&](const STRUCT_TASK_MARK& m) {
        // No mark lies below the pivot, so marks to its left get slopes of zero or less and those
        // to its right positive ones. With the pivot at (0, 0), the marks (10, 10), (-10, 10) and
        // (0, 10) get 1, -1 and -inf and come out as (0, 10), (-10, 10), (10, 10), pivot.
        if (m.markUInNm != pivot.markUInNm)
            return (m.markVInNm - pivot.markVInNm) / (m.markUInNm - pivot.markUInNm);
        return m.markVInNm > pivot.markVInNm ? -inf : inf;
    };
    std::stable_sort(first, last, [&](const auto& a, const auto& b) {
        const double ka = key(a);
        const double kb = key(b);
        // On one slope the larger U goes first: the nearer mark on the left side, the farther one
        // on the right. Marks straight above the pivot tie completely and keep their incoming
        // order.
        return ka < kb || (ka == kb && a.markUInNm > b.markUInNm);
    });
}

}  // namespace

IdealMarks* IdealMarks::instance() {
    return GuardedInstance<IdealMarks>([] {
        static IdealMarks s_marks;
        return &s_marks;
    });
}

IdealMarks::IdealMarks() { refreshWriteFieldSize(); }

double IdealMarks::refreshWriteFieldSize() {
    m_dbWriteFieldSize = EventDispatch::instance()->GetExposureControlInfo().WriteFieldSize;
    return m_dbWriteFieldSize;
}

void IdealMarks::setMarks(int markLayerId, const std::vector<STRUCT_TASK_MARK>& marks) {
    m_iMarkLayerId = markLayerId;
    m_marks.clear();
    m_marks.reserve(marks.size());
    for (const STRUCT_TASK_MARK& mark : marks) m_marks.push_back(IdealMark::fromTaskMark(mark));
}

void IdealMarks::getMarks(std::vector<STRUCT_TASK_MARK>& out) const {
    for (const IdealMark& mark : m_marks) out.push_back(mark.toTaskMark());
}

void IdealMarks::getIdealMarksInFieldRect(std::vector<STRUCT_TASK_MARK>& out,
                                          const std::array<int, 4>& fieldRect) const {
    double offsetX = 0.0;
    double offsetY = 0.0;
    if (m_workArea.IsExist) {
        offsetX = (m_workArea.BoundariesLeft + m_workArea.BoundariesRight) / 2 * 1000;
        offsetY = (m_workArea.BoundariesBottom + m_workArea.BoundariesTop) / 2 * 1000;
    } else {
        if (m_marks.empty()) {
            qDebug("IdealMarks::getIdealMarksInFieldRect: marks is empty");
            return;
        }
        // The box of the marks the kernel could have measured; a mark that is not finite
        // neither widens it nor lands in any field.
        double left = std::numeric_limits<double>::infinity();
        // The box starts inside out, so the first finite mark sets all four sides; if there is
        // none, left stays above right and the offsets stay 0.
        double bottom = left;
        double right = -left;
        double top = -left;
        for (const IdealMark& m : m_marks) {
            if (!IsFinite(m)) continue;
            left = std::min(left, m.U - m.width / 2);
            right = std::max(right, m.U + m.width / 2);
            bottom = std::min(bottom, m.V - m.height / 2);
            top = std::max(top, m.V + m.height / 2);
        }
        // Both directions must fit: a box from -20000 to 60000 nm is 80 um wide and gives offsetX
        // 20000, but if its height exceeds 100 um both offsets stay 0.
        if (left <= right && bottom <= top && !((right - left) / 1000 > kCentredSpreadUm) &&
            !((top - bottom) / 1000 > kCentredSpreadUm)) {
            offsetX = (left + right) / 2;
            offsetY = (bottom + top) / 2;
        }
    }

    const double left = fieldRect[0];
    const double top = fieldRect[1];
    const double right = fieldRect[2];
    const double bottom = fieldRect[3];
    // The field centre in whole nanometres; the sums are taken wide so no bound overflows.
    const double centreX = static_cast<double>((int64_t{fieldRect[0]} + fieldRect[2]) / 2);
    // Integer division drops the half toward zero: bounds 0 and 5 give 2, -5 and 0 give -2.
    const double centreY = static_cast<double>((int64_t{fieldRect[1]} + fieldRect[3]) / 2);
    // An index survives the reallocation that push_back may cause, where an iterator would not;
    // what the caller already had in out stays in front, unsorted.
    const size_t firstNew = out.size();
    for (const IdealMark& m : m_marks) {
        if (!IsFinite(m)) continue;
        const double x = m.U + offsetX;
        const double y = m.V + offsetY;
        if (left <= x && x <= right && bottom <= y && y <= top)
            out.push_back({x - centreX, y - centreY, m.width, m.height, 0});
    }
    SortForScan(out.begin() + static_cast<std::ptrdiff_t>(firstNew), out.end());
}

void IdealMarks::toLayoutParams(QList<CoverIdealMarkLayoutParam>& out) {
    // Read each time: another SEM combination may have changed the field since the last call.
    const double fieldSize = refreshWriteFieldSize();
    for (size_t i = 0; i < m_marks.size(); ++i) {
        CoverIdealMarkLayoutParam param;
        param.setFromIdealMark(static_cast<int>(i), m_marks[i], fieldSize);
        out.append(param);
    }
}

void IdealMarks::layoutParamsFromMarks(QList<CoverIdealMarkLayoutParam>& out, std::vector<STRUCT_TASK_MARK> marks) {
    const double fieldSize = refreshWriteFieldSize();
    for (size_t i = 0; i < marks.size(); ++i) {
        CoverIdealMarkLayoutParam param;
        param.setFromIdealMark(static_cast<int>(i), IdealMark::fromTaskMark(marks[i]), fieldSize);
        out.append(param);
    }
}

// Modes 2 and 3 decide alone; modes 0 and 1 leave it to the layer id. Mode 1 with layer 62 is
// layer mode only, mode 3 with layer 62 is automatic, and a mode such as 4 makes all three queries
// false.
bool IdealMarks::isAutoMode() const {
    const int32_t mode = OverlayTaskState::instance()->mode;
    if (mode == 0 || mode == 1) return m_iMarkLayerId == 63;
    return mode == 3;
}

bool IdealMarks::isUserFieldMode() const {
    const int32_t mode = OverlayTaskState::instance()->mode;
    if (mode == 0 || mode == 1) return m_iMarkLayerId == 61;
    return mode == 2;
}

bool IdealMarks::isLayerMode() const {
    const int32_t mode = OverlayTaskState::instance()->mode;
    return (mode == 0 || mode == 1) && m_iMarkLayerId == 62;
}
