#pragma once
// The simulated specimen the pattern-generator peer scans: one grey image tile repeated as a
// chequerboard of image and blank tiles over the mosaic, with detector settings (ADC bits,
// noise, brightness offset, contrast gain). Mosaic coordinates in micrometres, stage in mm.

#include "FieldGeometry.h"

#include <QImage>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace mockrig {

// Parameters of an image-scan request ("pg image scan" 0xA052 or "main-field pg image scan" 0xC017).
struct ImageScanParams {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // DAC codes, clamped to the field's full scale
    std::uint16_t word4 = 1;
    std::uint16_t resolution = 1;   // samples per line and lines per image, 1..4096
    std::uint32_t pointTimeNs = 0;
    std::uint16_t pointRepeat = 1;
    std::uint32_t lineExtraNs = 0;
    std::int32_t fieldKind = 0;     // 0 sub-field, 1 main field
};

class ScanSource {
public:
    ScanSource() = default;

    // 12, 14 or 16; any other value reads as 16. Rescales the offset, clamps the noise.
    void setAdcBits(std::int32_t bits);
    void setNoise(std::int32_t amplitude);
    void setTileSize(double w, double h) { m_geometry.setTileSize(w, h); }
    void setGrid(std::int32_t rows, std::int32_t columns);
    void setAngle(double degrees) { m_geometry.setAngle(degrees); }
    void setMainFieldSize(double w, double h) { m_geometry.setMainFieldSize(w, h); }
    void setSubFieldSize(double w, double h) { m_geometry.setSubFieldSize(w, h); }
    void setMainDac(std::uint32_t x, std::uint32_t y) { m_geometry.setMainDac(x, y); }
    void setSubDac(std::uint32_t x, std::uint32_t y) { m_geometry.setSubDac(x, y); }

    const FieldGeometry& geometry() const { return m_geometry; }
    double mosaicWidth() const { return m_geometry.mosaicWidth; }
    double mosaicHeight() const { return m_geometry.mosaicHeight; }
    QPointF dacPositionMicrons(FieldKind k) const { return m_geometry.dacPositionMicrons(k); }
    QPointF beamPosition(FieldKind k, QPointF stageMm) const { return m_geometry.beamPosition(k, stageMm); }
    QList<QPointF> fieldOutline(FieldKind k, QPointF stageMm) const { return m_geometry.fieldOutline(k, stageMm); }
    QPointF normalisedBeamPosition(FieldKind k, QPointF stageMm) const
    {
        return m_geometry.normalise(beamPosition(k, stageMm));
    }
    QList<QPointF> scanRegionOutline(const ImageScanParams& p, QPointF stageMm) const;

    // Loads any image format Qt reads and keeps it as 8-bit grey; on failure nothing changes.
    bool loadImage(const QString& path);
    // loadImage of directory + "/scan.bmp".
    bool loadDefaultImage(const QString& directory);
    const QImage& image() const { return m_image; }

    // Detector value at a mosaic point; row and column only vary the noise.
    std::uint16_t sample(double x, double y, std::int32_t row, std::int32_t column) const;
    QList<std::uint16_t> scanLine(const ImageScanParams& p, std::int32_t row, QPointF stageMm) const;
    // A square 8-bit grey picture of the whole mosaic, size clamped to 1..2048.
    QImage previewImage(std::int32_t size) const;

    static ImageScanParams decodeImageScanParams(const std::array<std::uint32_t, 20>& words, FieldKind kind);
    void applyBrightnessContrast(const std::array<std::uint32_t, 20>& words);
    void applyFieldAdjust(const std::array<std::uint32_t, 20>& words, FieldKind kind);

    std::int32_t adcBits() const { return effectiveBits(); }
    std::int32_t noise() const { return m_noise; }
    double brightnessOffset() const { return m_brightnessOffset; }
    double contrastGain() const { return m_contrastGain; }
    std::int32_t rows() const { return m_geometry.rows; }
    std::int32_t columns() const { return m_geometry.columns; }

private:
    std::int32_t effectiveBits() const;
    std::int32_t fullScale() const { return (1 << effectiveBits()) - 1; }
    // Image value at a mosaic point and whether the point lies on the specimen.
    bool imageValue(double x, double y, std::int32_t* value) const;

    QImage m_image;
    FieldGeometry m_geometry;
    std::int32_t m_adcBits = 16;
    std::int32_t m_noise = 700;
    double m_brightnessOffset = 0;
    double m_contrastGain = 1;
};

}  // namespace mockrig
