#pragma once
// IdealMarks: the process-wide store of the ideal alignment marks of the layout being exposed,
// as the kernel extracted them from one EDF mark layer (61 user field, 62 mark layer, 63
// automatic), with the work area of the same drawing. The operation manager fills it after each
// extraction; the overlay workflow takes the marks of the current field from it and turns marks
// into mask rectangles; the task editor copies the marks into a batch task.
//
// GUI thread only: nothing is locked except the first construction.

#include "IdealMark.h"

#include "entity/WorkAreaInfo.h"
#include "jobs/TaskMark.h"

#include <QList>

#include <array>
#include <vector>

class IdealMarks {
public:
    // Created on first use (thread-safe); creation reads the write-field size.
    static IdealMarks* instance();

    IdealMarks(const IdealMarks&) = delete;
    IdealMarks& operator=(const IdealMarks&) = delete;

    // Replaces the marks (the first four numbers of each record, in order) and the layer id.
    void setMarks(int markLayerId, const std::vector<Travine::STRUCT_TASK_MARK>& marks);
    // Appends every mark in order, markid 0.
    void getMarks(std::vector<Travine::STRUCT_TASK_MARK>& out) const;

    // Appends the marks that lie in the field, relative to its centre, in scan order.
    // fieldRect: left, top, right, bottom in nanometres, top the larger vertical value; every
    // bound is inclusive. The marks are first shifted back by the centre the kernel took away:
    // the work area's centre when there is a work area, else the centre of the marks' bounding
    // box when it is at most 100 um wide and tall. Marks with a position or size that is not
    // finite are never in a field. Without work area and without marks only a debug line is
    // written.
    void getIdealMarksInFieldRect(std::vector<Travine::STRUCT_TASK_MARK>& out,
                                  const std::array<int, 4>& fieldRect) const;

    // One mask record per stored mark (index from 0), for the current write-field size, which
    // is read from the exposure parameters at each call. A mark out of range still gets its
    // record (name only) after its warning box.
    void toLayoutParams(QList<CoverIdealMarkLayoutParam>& out);
    // The same for the given marks, which must be relative to the field centre.
    void layoutParamsFromMarks(QList<CoverIdealMarkLayoutParam>& out, std::vector<Travine::STRUCT_TASK_MARK> marks);

    // From the overlay mode (OverlayTaskState) and, with mode 0 or 1, the layer id.
    bool isAutoMode() const;
    bool isUserFieldMode() const;
    bool isLayerMode() const;

    int markLayerId() const { return m_iMarkLayerId; }
    // The copy of the drawing's work area (micrometres), written after each fill.
    const Travine::STRUCT_WORK_AREA_PARAM& workArea() const { return m_workArea; }
    void setWorkArea(const Travine::STRUCT_WORK_AREA_PARAM& area) { m_workArea = area; }
    // The write-field size of the last mask computation (or of the creation), micrometres.
    double writeFieldSize() const { return m_dbWriteFieldSize; }

private:
    IdealMarks();
    // Reads the write-field size of the exposure parameters into m_dbWriteFieldSize.
    double refreshWriteFieldSize();

    std::vector<IdealMark> m_marks;
    int m_iMarkLayerId = 0;
    double m_dbWriteFieldSize = 0.0;
    Travine::STRUCT_WORK_AREA_PARAM m_workArea;
};
