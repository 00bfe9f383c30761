#include "CreateTargetFieldPanel.h"

CreateTargetFieldPanel::CreateTargetFieldPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CreateTargetFieldPanel"));
}

void CreateTargetFieldPanel::setCreateMode(int mode) {
    m_iMode = mode;
    switch (mode) {
    case 1: setWindowTitle(tr("创建标记场组")); break;
    case 11: setWindowTitle(tr("创建lbc校正标记")); break;
    case 12: setWindowTitle(tr("创建标记阵列")); break;
    default: setWindowTitle(tr("创建自动标记场组")); break;
    }
}
