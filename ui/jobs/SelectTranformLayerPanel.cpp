#include "jobs/SelectTranformLayerPanel.h"

SelectTranformLayerPanel::SelectTranformLayerPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("SelectTranformLayerPanel"));
    resize(360, 260);
}
