#include "CoordinateAdjust.h"

CoordinateAdjust::CoordinateAdjust(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CoordinateAdjust"));
    resize(360, 260);
}

