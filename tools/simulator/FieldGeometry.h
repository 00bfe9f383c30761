#pragma once
// Where the two deflection fields lie over the simulated specimen (the mosaic).
// Units: field and mosaic coordinates in micrometres, stage positions in millimetres,
// DAC codes 20-bit for the main field (full scale 1048575) and 16-bit for the sub-field (65535).
// Normalised points run 0..1 across the mosaic with y = 0 at the top (high mosaic y).

#include <QList>
#include <QPointF>
#include <QSizeF>

#include <cstdint>

namespace mockrig {

enum class FieldKind : std::int32_t { Sub = 0, Main = 1 };
enum class DacAxis { X, Y };

constexpr std::uint32_t kMainDacFullScale = 1048575;
constexpr std::uint32_t kSubDacFullScale = 65535;

inline std::uint32_t dacFullScale(FieldKind kind)
{
    return kind == FieldKind::Main ? kMainDacFullScale : kSubDacFullScale;
}

// Linear correction of a field point about the field centre (offsets in micrometres).
struct FieldCorrection {
    double scaleX = 1;
    double scaleY = 1;
    double offsetX = 0;
    double offsetY = 0;
    double crossX = 0;  // x change per unit of y
    double crossY = 0;  // y change per unit of x

    QPointF apply(QPointF p, double width, double height) const;
};

struct FieldGeometry {
    double tileWidth = 100;
    double tileHeight = 100;
    std::int32_t rows = 5;
    std::int32_t columns = 5;
    double mosaicWidth = 500;
    double mosaicHeight = 500;
    double angleDeg = 0;
    double mainFieldWidth = 1000;
    double mainFieldHeight = 1000;
    double subFieldWidth = 100;
    double subFieldHeight = 100;
    std::uint32_t mainDacX = 471859;  // centres the sub-field in the main field
    std::uint32_t mainDacY = 471859;
    std::uint32_t subDacX = 32768;
    std::uint32_t subDacY = 32768;
    bool mainDacExplicit = false;
    FieldCorrection mainCorrection;
    FieldCorrection subCorrection;

    void setTileSize(double width, double height);
    void setGrid(std::int32_t rows, std::int32_t columns);
    void setMosaicSize(double width, double height);
    void setAngle(double degrees);
    // Field sizes recentre the main DAC position until it was set from outside.
    void setMainFieldSize(double width, double height);
    void setSubFieldSize(double width, double height);
    void setMainDac(std::uint32_t x, std::uint32_t y);
    void setSubDac(std::uint32_t x, std::uint32_t y);

    // Micrometres inside the field for a code; a full-scale code lands just inside the far edge.
    double dacCodeToMicrons(FieldKind kind, std::uint32_t code, DacAxis axis) const;
    QPointF dacPositionMicrons(FieldKind kind) const;
    QPointF fieldToMosaic(FieldKind kind, QPointF fieldPoint, QPointF stageMm) const;
    QPointF subFieldOrigin(QPointF stageMm) const;
    QPointF beamPosition(FieldKind kind, QPointF stageMm) const;
    QPointF normalise(QPointF mosaicPoint) const;
    QList<QPointF> fieldOutline(FieldKind kind, QPointF stageMm) const;
    QList<QPointF> dacRectangleOutline(FieldKind kind, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                       std::uint32_t y1, QPointF stageMm) const;

    QSizeF fieldSize(FieldKind kind) const;
    const FieldCorrection& correction(FieldKind kind) const
    {
        return kind == FieldKind::Main ? mainCorrection : subCorrection;
    }

private:
    void recentreMainDac();
};

}  // namespace mockrig
