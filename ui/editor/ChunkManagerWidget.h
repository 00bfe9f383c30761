#pragma once
// ChunkManagerWidget: the cell manager of a document, opened over a drawing window.

#include "editor/CellDialog.h"

class ChunkManagerWidget : public CellDialog {
    Q_OBJECT
public:
    ChunkManagerWidget(int documentId, QWidget* drawWindow = nullptr);
};
