#include "editor/ChunkManagerWidget.h"

ChunkManagerWidget::ChunkManagerWidget(int documentId, QWidget* drawWindow) : CellDialog(documentId, 0, drawWindow)
{
    setWindowTitle(QStringLiteral("管理图块"));
}
