/*
 * Maps DAC codes and field points to positions on the mosaic. A code first becomes micrometres
 * inside its field, the field's correction is applied about the field centre, and the field's
 * origin is added last. The main field's origin follows from the stage, while the sub-field's
 * origin is the corrected spot the main DAC points at, so a main DAC or main correction change
 * moves the sub-field too. The outline functions send corners down the same path and then
 * normalise them.
 */
#include "FieldGeometry.h"

#include <algorithm>
#include <cmath>

namespace mockrig {

QPointF FieldCorrection::apply(QPointF p, double width, double height) const
{
    // Scale and cross terms act on the distance from the centre, so only the offsets move the
    // centre itself. In a 100 x 100 field with scaleX 1.1, the point (100, 50) goes to (105, 50).
    const double cx = width / 2;
    const double cy = height / 2;
    const double dx = p.x() - cx;
    const double dy = p.y() - cy;
    return {dx * scaleX + dy * crossX + cx + offsetX, dx * crossY + dy * scaleY + cy + offsetY};
}

void FieldGeometry::setTileSize(double width, double height)
{
    tileWidth = std::max(width, 1.0);
    tileHeight = std::max(height, 1.0);
    // Overrides a size given through setMosaicSize; the last of these setters to run decides.
    mosaicWidth = columns * tileWidth;
    mosaicHeight = rows * tileHeight;
}

void FieldGeometry::setGrid(std::int32_t r, std::int32_t c)
{
    rows = std::clamp(r, 1, 1000);
    columns = std::clamp(c, 1, 1000);
    // Columns set the width and rows the height: 2 rows and 3 columns of 100 µm tiles give 300 x
    // 200.
    mosaicWidth = columns * tileWidth;
    mosaicHeight = rows * tileHeight;
}

void FieldGeometry::setMosaicSize(double width, double height)
{
    mosaicWidth = std::max(width, 1.0);
    mosaicHeight = std::max(height, 1.0);
}

void FieldGeometry::setAngle(double degrees)
{
    angleDeg = std::clamp(degrees, -360.0, 360.0);
}

void FieldGeometry::setMainFieldSize(double width, double height)
{
    mainFieldWidth = std::max(width, 1.0);
    mainFieldHeight = std::max(height, 1.0);
    if (!mainDacExplicit)
        recentreMainDac();
}

void FieldGeometry::setSubFieldSize(double width, double height)
{
    subFieldWidth = std::max(width, 1.0);
    subFieldHeight = std::max(height, 1.0);
    if (!mainDacExplicit)
        recentreMainDac();
}

void FieldGeometry::recentreMainDac()
{
    // The code addresses the sub-field's origin corner, not its centre, hence half the size
    // difference: (1000 - 100) / 2 = 450 µm, or 471859 after rounding. A sub-field larger than the
    // main field gives 0.
    auto centre = [](double mainSize, double subSize) {
        return std::uint32_t(std::llround(std::max((mainSize - subSize) * 0.5, 0.0) * kMainDacFullScale /
                                          std::max(mainSize, 1.0)));
    };
    mainDacX = centre(mainFieldWidth, subFieldWidth);
    mainDacY = centre(mainFieldHeight, subFieldHeight);
}

void FieldGeometry::setMainDac(std::uint32_t x, std::uint32_t y)
{
    // From here on, changes of field size leave the main DAC codes alone.
    mainDacExplicit = true;
    mainDacX = std::min(x, kMainDacFullScale);
    mainDacY = std::min(y, kMainDacFullScale);
}

void FieldGeometry::setSubDac(std::uint32_t x, std::uint32_t y)
{
    subDacX = std::min(x, kSubDacFullScale);
    subDacY = std::min(y, kSubDacFullScale);
}

QSizeF FieldGeometry::fieldSize(FieldKind kind) const
{
    return kind == FieldKind::Main ? QSizeF(mainFieldWidth, mainFieldHeight)
                                   : QSizeF(subFieldWidth, subFieldHeight);
}

double FieldGeometry::dacCodeToMicrons(FieldKind kind, std::uint32_t code, DacAxis axis) const
{
    const QSizeF size = fieldSize(kind);
    const double extent = axis == DacAxis::X ? size.width() : size.height();
    const double full = dacFullScale(kind);
    const double v = std::min(double(code), full) * extent / full;
    // Keeps the result below the extent: code 65535 in a 100 µm field would otherwise give exactly
    // 100.
    return std::min(v, std::nextafter(extent, 0.0));
}

QPointF FieldGeometry::dacPositionMicrons(FieldKind kind) const
{
    if (kind == FieldKind::Main)
        return {dacCodeToMicrons(kind, mainDacX, DacAxis::X), dacCodeToMicrons(kind, mainDacY, DacAxis::Y)};
    return {dacCodeToMicrons(kind, subDacX, DacAxis::X), dacCodeToMicrons(kind, subDacY, DacAxis::Y)};
}

namespace {

QPointF mainFieldOrigin(const FieldGeometry& g, QPointF stageMm)
{
    // With the stage at 0 the main field is centred on the mosaic: 250 - 500 = -250 for the
    // default sizes. A positive stage move shifts the field the opposite way, so 0.1 mm in x gives
    // -350.
    return {g.mosaicWidth / 2 - stageMm.x() * 1000 - g.mainFieldWidth / 2,
            g.mosaicHeight / 2 - stageMm.y() * 1000 - g.mainFieldHeight / 2};
}

}  // namespace

QPointF FieldGeometry::subFieldOrigin(QPointF stageMm) const
{
    // With the defaults this is -250 + 450 = about 200, so the 100 µm sub-field spans 200 to 300
    // around the mosaic centre at 250.
    return mainFieldOrigin(*this, stageMm) +
           mainCorrection.apply(dacPositionMicrons(FieldKind::Main), mainFieldWidth, mainFieldHeight);
}

QPointF FieldGeometry::fieldToMosaic(FieldKind kind, QPointF p, QPointF stageMm) const
{
    const QSizeF size = fieldSize(kind);
    const QPointF corrected = correction(kind).apply(p, size.width(), size.height());
    const QPointF origin = kind == FieldKind::Main ? mainFieldOrigin(*this, stageMm) : subFieldOrigin(stageMm);
    return origin + corrected;
}

QPointF FieldGeometry::beamPosition(FieldKind kind, QPointF stageMm) const
{
    return fieldToMosaic(kind, dacPositionMicrons(kind), stageMm);
}

QPointF FieldGeometry::normalise(QPointF m) const
{
    // Points off the mosaic are not clamped and fall outside 0..1.
    return {m.x() / std::max(mosaicWidth, 1.0), 1.0 - m.y() / std::max(mosaicHeight, 1.0)};
}

QList<QPointF> FieldGeometry::fieldOutline(FieldKind kind, QPointF stageMm) const
{
    const QSizeF s = fieldSize(kind);
    QList<QPointF> out;
    // The corners go round the edge in order, and each is mapped on its own, so a sheared field
    // shows as a parallelogram.
    for (QPointF corner : {QPointF(0, 0), QPointF(s.width(), 0), QPointF(s.width(), s.height()),
                           QPointF(0, s.height())})
        out.append(normalise(fieldToMosaic(kind, corner, stageMm)));
    return out;
}

QList<QPointF> FieldGeometry::dacRectangleOutline(FieldKind kind, std::uint32_t x0, std::uint32_t y0,
                                                  std::uint32_t x1, std::uint32_t y1, QPointF stageMm) const
{
    QList<QPointF> out;
    // Perimeter order again; listing the corners row by row would make the outline cross itself.
    const std::uint32_t corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& c : corners) {
        const QPointF field(dacCodeToMicrons(kind, c[0], DacAxis::X), dacCodeToMicrons(kind, c[1], DacAxis::Y));
        out.append(normalise(fieldToMosaic(kind, field, stageMm)));
    }
    return out;
}

}  // namespace mockrig
