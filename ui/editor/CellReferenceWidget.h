#pragma once
// CellReferenceWidget: the cell-reference dialog: places a reference of another cell into the cell.

#include "editor/CellDialog.h"

class CellReferenceWidget : public CellDialog {
    Q_OBJECT
public:
    CellReferenceWidget(int documentId, int cellHandle, QWidget* parent = nullptr);

signals:
    // A reference was placed; the drawing repaints.
    void sigCellReferenceOk();
};
