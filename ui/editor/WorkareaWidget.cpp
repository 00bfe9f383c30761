#include "editor/WorkareaWidget.h"

WorkareaWidget::WorkareaWidget(int documentId, int cellHandle, QWidget* parent) : CellDialog(documentId, cellHandle, parent)
{
    setWindowTitle(QStringLiteral("工作区域"));
}
