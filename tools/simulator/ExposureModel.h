#pragma once
// Figures that the main program exposes, decoded from block-exposure records and arbitrary-curve
// frames into three coordinate spaces, and the simulated duration of a packet.
// Field space: sub-field micrometres. Mosaic space: specimen micrometres. Global: millimetres.

#include "FieldGeometry.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <cstdint>

namespace mockrig {

enum ExposureShapeKind : std::int32_t {
    Dot = 0,
    Line = 1,
    Rectangle = 2,
    XTrapezoid = 3,
    YTrapezoid = 4,
    Ellipse = 5,
    CircleArc = 6,
    Arbtra = 7,
};

// One drawable figure. The three point lists always have the same length; a rectangle is valid
// when its width and height are both above 0.
struct ExposureShape {
    std::int32_t kind = Dot;
    QList<QPointF> fieldPoints;
    QList<QPointF> mosaicPoints;
    QList<QPointF> globalPoints;
    QRectF fieldRect;
    QRectF mosaicRect;
    QRectF globalRect;
    QRectF innerFieldRect;
    QRectF innerMosaicRect;
    QRectF innerGlobalRect;
    double dose = 0;  // the record's dose word as received
};

// "Dot", "Line", ..., "Arbtra", or "Unknown".
QString exposureShapeKindName(std::int32_t kind);

struct ExposureTiming {
    std::uint32_t areaTimeNs = 1000000;
    std::uint32_t lineTimeNs = 1000000;
    std::uint32_t dotTimeNs = 1000000;
    std::array<std::uint16_t, 5> parameterWords{1, 1, 100, 100, 100};  // stored, not simulated
    std::int32_t minimumDurationMs = 8;
};

// The model the pattern-generator peer decodes figures against.
struct ExposureModel {
    ExposureModel();

    double mosaicWidth = 100;
    double mosaicHeight = 100;
    FieldGeometry geometry;
    ExposureTiming timing;

    void setTileSize(double width, double height);
    void setGrid(std::int32_t rows, std::int32_t columns);
    void setAngle(double degrees) { geometry.setAngle(degrees); }
    void setMainFieldSize(double w, double h) { geometry.setMainFieldSize(w, h); }
    void setSubFieldSize(double w, double h) { geometry.setSubFieldSize(w, h); }
    void setMosaicSize(double width, double height);
    void setMainDac(std::uint32_t x, std::uint32_t y) { geometry.setMainDac(x, y); }
    void setSubDac(std::uint32_t x, std::uint32_t y) { geometry.setSubDac(x, y); }
    void setTiming(const ExposureTiming& t) { timing = t; }
};

constexpr int kTrvRecordWords = 20;
constexpr int kTrvRecordBytes = 40;

// "exposure param" words: three times in ns (at least 10), five 16-bit words (at least 1).
ExposureTiming decodeExposureTiming(const std::array<std::uint32_t, 20>& words);

// The records a block-exposure frame carries: min(P0 read as signed, whole records in the
// payload), never below 0. This is the count the frame is acknowledged with.
std::int32_t blockRecordCount(std::uint32_t p0, const QByteArray& payload);

// Decodes up to maxBlocks records in payload order. Records without a drawable figure
// (polygon lines, unknown codes, zero sizes) are left out.
QList<ExposureShape> decodeExposureBlocks(const ExposureModel& model, std::int32_t maxBlocks,
                                          const QByteArray& payload, QPointF stageMm);

// An arbitrary-curve frame: points of 4 words (x + 0x7FFF, y + 0x7FFF, t low, t high); the
// first two words are read as sub-field DAC codes. Always an Arbtra shape, possibly empty.
ExposureShape decodeArbtra(const ExposureModel& model, const QByteArray& payload, QPointF stageMm);

// Packet duration in ms: each figure counts ceil(its time / 1 ms) (at least 1), the sum is
// divided by the speed factor (0.01..100) and raised to the timing's minimum.
std::int32_t exposureDurationMs(const QList<ExposureShape>& shapes, const ExposureTiming& timing,
                                double speedFactor);

}  // namespace mockrig

Q_DECLARE_METATYPE(mockrig::ExposureShape)
