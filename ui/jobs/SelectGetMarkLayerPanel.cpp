#include "jobs/SelectGetMarkLayerPanel.h"

SelectGetMarkLayerPanel::SelectGetMarkLayerPanel(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("选择标记层"));
}
