/*
 * Does the arithmetic between widget pixels, NDC and world picometres, and the zooms and grid
 * steps built on it. A view is its lower-left corner plus an extent, with NDC -1 at the left or
 * bottom edge and 1 at the right or top. Pointer positions go from pixel to NDC to world. World
 * values return to integers through Trunc and TruncU, which clamp because casting an out-of-range
 * double is undefined.
 */
#include "ShapeViewTransform.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------------------------
// Pixel conversions

double pixelToNdcX(double px, double wPx) { return wPx > 0 ? px / wPx * 2.0 - 1.0 : 0.0; }
// Y is flipped: row 0 gives 1, the top, and row hPx gives -1.
double pixelToNdcY(double py, double hPx) { return hPx > 0 ? 1.0 - py / hPx * 2.0 : 0.0; }
double pixelsToNdc(double n, double size) { return size > 0 ? n / size * 2.0 : 0.0; }
int64_t ndcToPixelX(double u, double wPx) { return static_cast<int64_t>((u + 1.0) * 0.5 * wPx); }
int64_t ndcToPixelY(double v, double hPx) { return static_cast<int64_t>((1.0 - v) * 0.5 * hPx); }

// ---------------------------------------------------------------------------------------------
// ShapeViewTransform

namespace {
// A double as a 64-bit integer toward zero, held inside the type's range.
int64_t Trunc(double v) {
    // Only NaN is unequal to itself; it would pass both range tests below and reach the cast.
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_C(9200000000000000000);
    if (v <= -9.2e18) return -INT64_C(9200000000000000000);
    return static_cast<int64_t>(v);
}
uint64_t TruncU(double v) { return v > 0 ? (v >= 1.8e19 ? UINT64_C(18000000000000000000) : static_cast<uint64_t>(v)) : 0; }
}  // namespace

double ShapeViewTransform::toNdcX(int64_t x) const {
    // Each operand is converted before subtracting, as the int64_t difference of far-apart values
    // could overflow.
    return (static_cast<double>(x) - static_cast<double>(left)) / static_cast<double>(width) * 2.0 - 1.0;
}
double ShapeViewTransform::toNdcY(int64_t y) const {
    return (static_cast<double>(y) - static_cast<double>(bottom)) / static_cast<double>(height) * 2.0 - 1.0;
}
double ShapeViewTransform::lengthToNdcX(double l) const { return l * 2.0 / static_cast<double>(width); }
double ShapeViewTransform::lengthToNdcY(double l) const { return l * 2.0 / static_cast<double>(height); }
int64_t ShapeViewTransform::toWorldX(double u) const {
    return left + Trunc((u + 1.0) / 2.0 * static_cast<double>(width));
}
int64_t ShapeViewTransform::toWorldY(double v) const {
    return bottom + Trunc((v + 1.0) / 2.0 * static_cast<double>(height));
}
int64_t ShapeViewTransform::ndcLengthToWorldX(double d) const { return Trunc(static_cast<double>(width) * (d / 2.0)); }
int64_t ShapeViewTransform::ndcLengthToWorldY(double d) const { return Trunc(static_cast<double>(height) * (d / 2.0)); }
double ShapeViewTransform::ndcXToNdcY(double d) const {
    return d / static_cast<double>(height) * static_cast<double>(width);
}

void ShapeViewTransform::fitHeightToAspect(int wPx, int hPx) {
    if (wPx <= 0 || hPx <= 0) return;
    // An 800 x 600 widget with width 1000 gets height 750.
    height = TruncU(static_cast<double>(hPx) / wPx * static_cast<double>(width));
}

uint64_t ShapeViewTransform::majorStep() const {
    const uint64_t s = majorDivisions > 0 ? width / static_cast<uint64_t>(majorDivisions) : width;
    if (s <= 1000) return 1000;
    uint64_t c = 1000;
    // Finds the power of ten for the rounding: width 100000000 / 4 = 25000000 gives c = 10000000
    // and a step of 20000000. The limit of 16 passes stops c at 10^19, before 10 * c could
    // overflow.
    for (int i = 0; i < 16 && s > 10 * c; ++i) c *= 10;
    return s - s % c;
}

uint64_t ShapeViewTransform::minorStep() const {
    const uint64_t step = majorStep();
    // At least 1, since offset() takes remainders by the step; 20000000 / 5 gives 4000000.
    return minorDivisions > 0 ? std::max<uint64_t>(step / static_cast<uint64_t>(minorDivisions), 1) : step;
}

QString ShapeViewTransform::scaleLabel() const {
    const uint64_t step = majorStep();
    if (step <= 1000) return QString::number(step) + " pm ";
    const uint64_t nm = step / 1000;
    if (nm <= 1000) return QString::number(nm) + " nm ";
    // A unit is kept up to 1000 of it: step 20000000 is 20000 nm and prints as 20 um.
    if (nm / 1000 <= 1000) return QString::number(nm / 1000) + " um ";
    if (nm / 1000000 <= 1000) return QString::number(nm / 1000000) + " mm ";
    return QString::number(step / UINT64_C(1000000000000)) + " m ";
}

double ShapeViewTransform::offset(int64_t origin, int64_t edge, uint64_t step, uint64_t extent) const {
    // (origin - edge) mod step in 0..step-1, without overflowing for far-apart values.
    const auto st = static_cast<int64_t>(std::min<uint64_t>(step, INT64_MAX));
    int64_t r = (origin % st - edge % st) % st;
    // C++ remainders take the sign of the dividend, so a negative r gets one step added: origin 0,
    // edge 250 and step 1000 give -250, then 750.
    if (r < 0) r += st;
    return static_cast<double>(r) * 2.0 / static_cast<double>(extent);
}

double ShapeViewTransform::majorOffsetX(int64_t originX) const { return offset(originX, left, majorStep(), width); }
double ShapeViewTransform::majorOffsetY(int64_t originY) const { return offset(originY, bottom, majorStep(), height); }
double ShapeViewTransform::minorOffsetX(int64_t originX) const { return offset(originX, left, minorStep(), width); }
double ShapeViewTransform::minorOffsetY(int64_t originY) const { return offset(originY, bottom, minorStep(), height); }

void ShapeViewTransform::zoomIn(double n, int64_t ax, int64_t ay) {
    const double f = n * zoomStep + 1.0;
    if (!(f > 0)) return;
    const uint64_t newWidth = TruncU(static_cast<double>(width) / f);
    const uint64_t newHeight = TruncU(static_cast<double>(height) / f);
    // The anchor's distance from the edge shrinks by the same factor as the width, so it stays
    // under the pointer. With f = 2, left 0, width 100000 and ax 40000, left becomes 20000 and
    // width 50000: the anchor is at 40 % both times.
    left = ax - Trunc((static_cast<double>(ax) - static_cast<double>(left)) / f);
    bottom = ay - Trunc((static_cast<double>(ay) - static_cast<double>(bottom)) / f);
    width = std::max(newWidth, kMinExtent);
    height = std::max(newHeight, kMinExtent);
}

void ShapeViewTransform::zoomOut(double n, int64_t ax, int64_t ay) {
    // n is negative, so f is below 1 and dividing enlarges: one notch gives 0.9. Without the
    // floor, ten notches would make f 0.
    const double f = std::max(n * zoomStep + 1.0, kMinZoomOutFactor);
    const double newHeight = static_cast<double>(height) / f;
    const double newWidth = static_cast<double>(width) / f;
    // Tested before anything is written, so a refused step leaves the view as it was. The negated
    // comparisons also turn NaN away.
    if (!(newHeight <= static_cast<double>(kMaxViewHeight)) || !(newWidth < 1.8e19)) return;
    left = ax - Trunc((static_cast<double>(ax) - static_cast<double>(left)) / f);
    bottom = ay - Trunc((static_cast<double>(ay) - static_cast<double>(bottom)) / f);
    height = TruncU(newHeight);
    width = TruncU(newWidth);
}

WorldRect ShapeViewTransform::rectFromPixels(QPoint p1, QPoint p2, int wPx, int hPx) const {
    const int64_t x1 = toWorldX(pixelToNdcX(p1.x(), wPx)), x2 = toWorldX(pixelToNdcX(p2.x(), wPx));
    const int64_t y1 = toWorldY(pixelToNdcY(p1.y(), hPx)), y2 = toWorldY(pixelToNdcY(p2.y(), hPx));
    // The drag may run in any direction and y is flipped, so the corners are sorted after
    // conversion.
    return WorldRect{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}
