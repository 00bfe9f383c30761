#include "exposure/EDFExportPanel.h"

EDFExportPanel::EDFExportPanel(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("导出EDF"));
}
