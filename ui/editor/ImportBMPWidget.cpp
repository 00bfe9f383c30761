#include "editor/ImportBMPWidget.h"

ImportBMPWidget::ImportBMPWidget(int documentId, int cellHandle, const QString& pressText, QWidget* parent)
    : CellDialog(documentId, cellHandle, parent), m_strPressText(pressText)
{
    setWindowTitle(QStringLiteral("导入 BMP"));
}
