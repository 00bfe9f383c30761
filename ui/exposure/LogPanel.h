#pragma once
// LogPanel: the log panel. It is the stage's listener while it lives: the stage's move-state
// and coordinate events (on kernel threads) come out as its signals on the GUI thread.

#include <QWidget>

#include <memory>

namespace Travine {
class ITravineStageControlUIEvent;
}

class LogPanel : public QWidget {
    Q_OBJECT
public:
    explicit LogPanel(QWidget* parent = nullptr);
    ~LogPanel() override;

signals:
    void sigStageControlMoveStateEvent(bool xMoving, bool yMoving);
    void sigStageControlUpdateCoordinateInfoEvent();

private:
    std::shared_ptr<Travine::ITravineStageControlUIEvent> m_stageListener;
};
