#pragma once
// MatrixCopyWidget: the matrix-copy dialog: copies the selection of the cell into rows and columns.

#include "editor/CellDialog.h"

class MatrixCopyWidget : public CellDialog {
    Q_OBJECT
public:
    MatrixCopyWidget(int documentId, int cellHandle, QWidget* parent = nullptr);

signals:
    // The copies were made; the drawing repaints.
    void sigCellReferenceOk();
};
