#include "LineScanPanel.h"

LineScanPanel::LineScanPanel(int imageId, QWidget* parent) : QWidget(parent), m_iImageId(imageId) {
    setObjectName(QStringLiteral("LineScanPanel"));
    setWindowTitle(tr("直线扫描"));
}
