#pragma once
// Value records exchanged between a shape view, the open-view registry and the property dock:
// the display options, window and work area of one view, and one row of the layer table.

#include <QColor>
#include <QMetaType>
#include <QString>

#include <cstdint>

struct BasePropertyData {
    bool hasView = false;  // a current view supplied the values
    bool useWorkArea = false;
    int64_t MainFieldHeight = 100000000;
    int64_t MainFieldWidth = 100000000;
    int64_t MainFieldStartX = 0;
    int64_t MainFieldStartY = 0;
    int64_t viewWidth = 100000000;
    int64_t viewHeight = 100000000;
    int64_t viewX = 0;
    int64_t viewY = 0;
    bool selectMode = true;  // box selection (true) or magnifier (false)
    bool showCoord = true;
    bool showLegend = true;
    bool showGrid = true;
    bool showMousePoint = false;
    bool showId = false;
    bool showTime = false;
    bool operator==(const BasePropertyData&) const = default;
};

struct Layer {
    QString name;  // "Layer_" + number
    bool visible = true;
    bool editable = true;
    QColor color;
    bool operator==(const Layer&) const = default;
};

Q_DECLARE_METATYPE(BasePropertyData)
Q_DECLARE_METATYPE(Layer)

// Registers both records with Qt's type system (idempotent).
void RegisterPropertyTypes();
