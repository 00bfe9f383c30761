#pragma once
// CoordinateAdjust: the coordinate-correction panel.

#include <QWidget>

class CoordinateAdjust : public QWidget {
    Q_OBJECT
public:
    explicit CoordinateAdjust(QWidget* parent = nullptr);
};
