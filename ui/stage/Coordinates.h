#pragma once
// Coordinates: the stage coordinate display.

#include <QWidget>

class Coordinates : public QWidget {
    Q_OBJECT
public:
    explicit Coordinates(QWidget* parent = nullptr);

    int moveStateEvents() const { return m_moveStateEvents; }
    int coordinateEvents() const { return m_coordinateEvents; }

public slots:
    void slotStageControlMoveStateEvent(bool moving, bool ok);
    void slotStageControlUpdateCoordinateInfoEvent();

private:
    int m_moveStateEvents = 0;
    int m_coordinateEvents = 0;
};
