#pragma once
// IdealMark: the ideal position of one alignment mark as the EDF of a mark layer gives it.
// CoverIdealMarkLayoutParam: the mask rectangle of one mark over a scanned field image, in image
// units (0 to 511 across the write field), with the mark it covers.

#include "jobs/TaskMark.h"

#include <QMetaType>
#include <QString>

// Nanometres. U and V are relative to the centre of the drawing's work area; without one,
// relative to the centre of the marks' bounding box when that box is at most 100 um wide and
// tall, and absolute otherwise (the kernel's extraction makes them so).
struct IdealMark {
    double U = 0.0;
    double V = 0.0;
    double width = 0.0;
    double height = 0.0;

    static IdealMark fromTaskMark(const Travine::STRUCT_TASK_MARK& mark) {
        return {mark.markUInNm, mark.markVInNm, mark.markWidth, mark.markHeight};
    }
    // markid 0: ideal marks carry no id.
    Travine::STRUCT_TASK_MARK toTaskMark() const { return {U, V, width, height, 0}; }
    bool operator==(const IdealMark&) const = default;
};

struct CoverIdealMarkLayoutParam {
    QString name;          // "Mark" followed by the mark's index
    double left = 0.0;     // mask corner, image units
    double top = 0.0;
    double width = 0.0;    // mask size, image units; width == height
    double height = 0.0;
    double U = 0.0;        // the mark's position relative to the field centre, nanometres
    double V = 0.0;
    double markWidth = 0.0;   // the mark's size, nanometres
    double markHeight = 0.0;
    int index = 0;

    // Fills the record for mark number index in a write field of writeFieldSizeUm micrometres:
    // a square of 1.5 times the mark's width, centred on the mark and cut back to stay inside
    // the field. A mark less than 1000 nm inside any border (or with a position or size that is
    // not finite, or a field size that is not a finite positive number of nanometres) gets the
    // "警告" box through the prompt service; the record then keeps its name and no other field
    // changes. Returns false in that case.
    bool setFromIdealMark(int index, const IdealMark& mark, double writeFieldSizeUm);
    // Copies every field but the name.
    void assignGeometry(const CoverIdealMarkLayoutParam& other);
    bool operator==(const CoverIdealMarkLayoutParam&) const = default;
};

Q_DECLARE_METATYPE(CoverIdealMarkLayoutParam)
