#include "editor/LayerManagerPanel.h"

LayerManagerPanel::LayerManagerPanel(int documentId, int cellHandle, QWidget* parent) : CellDialog(documentId, cellHandle, parent)
{
    setWindowTitle(QStringLiteral("管理图层"));
}
