#pragma once
// The transform of a shape view from world coordinates (picometres) to OpenGL normalised
// device coordinates (NDC, -1..1) and widget pixels, with its grid steps and wheel zoom.

#include <QPoint>
#include <QString>

#include <cstdint>

#include "db/ZRDBLib.h"

// Pixel <-> NDC conversions for a widget of wPx x hPx pixels (pixel y grows downward). A zero
// or negative size gives 0 instead of dividing by it.
double pixelToNdcX(double px, double wPx);
double pixelToNdcY(double py, double hPx);
double pixelsToNdc(double n, double size);
int64_t ndcToPixelX(double u, double wPx);
int64_t ndcToPixelY(double v, double hPx);

class ShapeViewTransform {
public:
    ShapeViewTransform(uint64_t w, uint64_t h, int64_t l, int64_t b) : width(w), height(h), left(l), bottom(b) {}

    double toNdcX(int64_t x) const;
    double toNdcY(int64_t y) const;
    double lengthToNdcX(double l) const;
    double lengthToNdcY(double l) const;
    int64_t toWorldX(double u) const;
    int64_t toWorldY(double v) const;
    int64_t ndcLengthToWorldX(double d) const;
    int64_t ndcLengthToWorldY(double d) const;
    // The NDC length along Y covering the same world length as d along X.
    double ndcXToNdcY(double d) const;
    void panX(int64_t d) { left += d; }
    void panY(int64_t d) { bottom += d; }
    // Keeps the widget's aspect ratio; a zero-size widget leaves the height alone.
    void fitHeightToAspect(int wPx, int hPx);

    // Grid: the major step aims at width / majorDivisions, cut down to 1..10 times a power of ten.
    uint64_t majorStep() const;
    uint64_t minorStep() const;
    QString scaleLabel() const;
    // NDC distance from the left (bottom) edge to the first grid line at or after it, for a grid
    // anchored at origin.
    double majorOffsetX(int64_t originX) const;
    double majorOffsetY(int64_t originY) const;
    double minorOffsetX(int64_t originX) const;
    double minorOffsetY(int64_t originY) const;

    // n wheel notches (> 0) around the world anchor (ax, ay); width and height stay >= 1000.
    void zoomIn(double n, int64_t ax, int64_t ay);
    // n < 0; refused when the height would exceed kMaxViewHeight. The factor is held at 0.1 or
    // more, so ten or more notches in one event zoom out like nine.
    void zoomOut(double n, int64_t ax, int64_t ay);
    WorldRect rectFromPixels(QPoint p1, QPoint p2, int wPx, int hPx) const;

    static constexpr uint64_t kMinExtent = 1000;
    static constexpr uint64_t kMaxViewHeight = 100000000000000ULL;  // 100 m
    static constexpr double kMinZoomOutFactor = 0.1;

    double zoomStep = 0.1;
    uint64_t width;
    uint64_t height;
    int64_t left;
    int64_t bottom;
    int64_t majorDivisions = 4;
    int64_t minorDivisions = 5;

private:
    double offset(int64_t origin, int64_t edge, uint64_t step, uint64_t extent) const;
};
