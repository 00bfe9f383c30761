#include "editor/CellReferenceWidget.h"

CellReferenceWidget::CellReferenceWidget(int documentId, int cellHandle, QWidget* parent) : CellDialog(documentId, cellHandle, parent)
{
    setWindowTitle(QStringLiteral("引用图块"));
}
