#include "Coordinates.h"

Coordinates::Coordinates(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Coordinates"));
    resize(360, 260);
}

void Coordinates::slotStageControlMoveStateEvent(bool, bool) { ++m_moveStateEvents; }

void Coordinates::slotStageControlUpdateCoordinateInfoEvent() { ++m_coordinateEvents; }
