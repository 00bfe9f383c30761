#pragma once
// WorkTableControllPanel: the stage panel.

#include <QPointer>
#include <QWidget>

class LogPanel;

class WorkTableControllPanel : public QWidget {
    Q_OBJECT
public:
    explicit WorkTableControllPanel(QWidget* parent = nullptr);

    // Wires the stage signals that the log panel relays.
    void connectStageEvents(LogPanel* logPanel);
    // Asks the stage facade once for the driver type (1 PPX50, 2 KDT105, 3 ACS, 4 stage server,
    // 0 none); -1 until asked.
    void queryStageState();
    int stageType() const { return m_iStageType; }

private:
    int m_iStageType = -1;
    QPointer<LogPanel> m_pLogPanel;
};
