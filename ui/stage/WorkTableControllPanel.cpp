#include "WorkTableControllPanel.h"

#include "exposure/LogPanel.h"
#include "interface/StageControlInterface.h"

WorkTableControllPanel::WorkTableControllPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("WorkTableControllPanel"));
    resize(360, 260);
}

void WorkTableControllPanel::connectStageEvents(LogPanel* logPanel) { m_pLogPanel = logPanel; }

void WorkTableControllPanel::queryStageState() {
    m_iStageType = Travine::CTravineStageControlInterface::GetInstance()->GetStageControlType();
}
