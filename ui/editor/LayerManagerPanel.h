#pragma once
// LayerManagerPanel: the layer manager of a cell's document.

#include "editor/CellDialog.h"

class LayerManagerPanel : public CellDialog {
    Q_OBJECT
public:
    LayerManagerPanel(int documentId, int cellHandle, QWidget* parent = nullptr);
};
