#include "LogPanel.h"

#include "interface/StageControlInterface.h"

#include <QMetaObject>

namespace {

// Runs on the stage's threads: only hands the events to the panel's thread. The panel removes
// this listener (under the manager's delivery lock) before it is destroyed.
class StageListener : public Travine::ITravineStageControlUIEvent {
public:
    explicit StageListener(LogPanel* panel) : m_panel(panel) {}

    void StageControlMoveStateEvent(bool xMoving, bool yMoving) override {
        LogPanel* panel = m_panel;
        QMetaObject::invokeMethod(
            panel, [panel, xMoving, yMoving] { emit panel->sigStageControlMoveStateEvent(xMoving, yMoving); },
            Qt::QueuedConnection);
    }
    void StageControlUpdateCoordinateInfoEvent() override {
        LogPanel* panel = m_panel;
        QMetaObject::invokeMethod(
            panel, [panel] { emit panel->sigStageControlUpdateCoordinateInfoEvent(); }, Qt::QueuedConnection);
    }

private:
    LogPanel* m_panel;
};

}  // namespace

LogPanel::LogPanel(QWidget* parent) : QWidget(parent), m_stageListener(std::make_shared<StageListener>(this)) {
    setObjectName(QStringLiteral("LogPanel"));
    resize(360, 260);
    Travine::CTravineStageControlInterface::GetInstance()->SetTravineStageControlUIEvent(m_stageListener);
}

LogPanel::~LogPanel() {
    Travine::CTravineStageControlInterface::GetInstance()->SetTravineStageControlUIEvent(nullptr);
}
