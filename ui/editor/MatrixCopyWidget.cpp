#include "editor/MatrixCopyWidget.h"

MatrixCopyWidget::MatrixCopyWidget(int documentId, int cellHandle, QWidget* parent) : CellDialog(documentId, cellHandle, parent)
{
    setWindowTitle(QStringLiteral("矩阵复制"));
}
