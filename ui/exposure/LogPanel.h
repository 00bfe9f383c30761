#pragma once
// LogPanel: the log panel; it relays the stage's move-state and coordinate events to the GUI thread as signals.

#include <QWidget>

class LogPanel : public QWidget {
    Q_OBJECT
public:
    explicit LogPanel(QWidget* parent = nullptr);

signals:
    void sigStageControlMoveStateEvent(bool moving, bool ok);
    void sigStageControlUpdateCoordinateInfoEvent();
};
