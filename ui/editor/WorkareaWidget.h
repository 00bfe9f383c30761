#pragma once
// WorkareaWidget: the work-area dialog of a cell.

#include "editor/CellDialog.h"

class WorkareaWidget : public CellDialog {
    Q_OBJECT
public:
    WorkareaWidget(int documentId, int cellHandle, QWidget* parent = nullptr);

signals:
    // The work area was saved; the drawing repaints.
    void sigSaved();
};
