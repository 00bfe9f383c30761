/*
 * Turns raw exposure payloads into drawable figures and works out how long a simulated exposure
 * lasts. A block payload is cut into 20-word records, decodeRecord picks the figure from word 0,
 * and ShapeBuilder places its coordinates in the three spaces through the model's FieldGeometry.
 * Decoding uses the geometry as it stands at the call, so sizes, DAC position and corrections have
 * to be set beforehand. exposureDurationMs takes such a list of figures together with an
 * ExposureTiming.
 */
#include "ExposureModel.h"

#include "TrvPacket.h"

#include <algorithm>
#include <cmath>

namespace mockrig {

QString exposureShapeKindName(std::int32_t kind)
{
    // The order must match the values of ExposureShapeKind, since the kind is used directly as the
    // index.
    static const char* const names[] = {"Dot", "Line", "Rectangle", "XTrapezoid",
                                        "YTrapezoid", "Ellipse", "CircleArc", "Arbtra"};
    if (kind < 0 || kind >= std::int32_t(std::size(names)))
        return QStringLiteral("Unknown");
    return QString::fromLatin1(names[kind]);
}

ExposureModel::ExposureModel()
{
    // Replaces the geometry's default 500 x 500 so that it agrees with this struct's own 100 x
    // 100. A later setTileSize or setGrid derives the size from the tiles again.
    geometry.setMosaicSize(100, 100);
}

void ExposureModel::setTileSize(double width, double height)
{
    geometry.setTileSize(width, height);
    // The size is held both here and in the geometry, so the derived values are copied back;
    // decoding reads the geometry's pair.
    mosaicWidth = geometry.mosaicWidth;
    mosaicHeight = geometry.mosaicHeight;
}

void ExposureModel::setGrid(std::int32_t rows, std::int32_t columns)
{
    geometry.setGrid(rows, columns);
    mosaicWidth = geometry.mosaicWidth;
    mosaicHeight = geometry.mosaicHeight;
}

void ExposureModel::setMosaicSize(double width, double height)
{
    mosaicWidth = std::max(width, 1.0);
    mosaicHeight = std::max(height, 1.0);
    geometry.setMosaicSize(width, height);
}

ExposureTiming decodeExposureTiming(const std::array<std::uint32_t, 20>& p)
{
    ExposureTiming t;
    t.areaTimeNs = std::max<std::uint32_t>(p[0], 10);
    t.lineTimeNs = std::max<std::uint32_t>(p[1], 10);
    t.dotTimeNs = std::max<std::uint32_t>(p[2], 10);
    // Words 3 to 7 are cut to 16 bits before the lower bound applies: 0x10000 becomes 0 and then
    // 1.
    for (int i = 0; i < 5; ++i)
        t.parameterWords[i] = std::max<std::uint16_t>(std::uint16_t(p[3 + i] & 0xFFFF), 1);
    t.minimumDurationMs = 8;
    return t;
}

std::int32_t blockRecordCount(std::uint32_t p0, const QByteArray& payload)
{
    // A P0 of 0xFFFFFFFF reads as -1 and counts as 0. With P0 = 5 and 100 bytes the result is 2,
    // as the last 20 bytes are not a whole record.
    const qint64 announced = std::max<qint64>(std::int32_t(p0), 0);
    return std::int32_t(std::min<qint64>(announced, payload.size() / kTrvRecordBytes));
}

namespace {

// Holds the geometry by reference, so a builder must not outlive the model it was made from.
class ShapeBuilder {
public:
    ShapeBuilder(const FieldGeometry& g, QPointF stage) : m_g(g), m_stage(stage) {}

    double x(std::uint16_t code) const { return m_g.dacCodeToMicrons(FieldKind::Sub, code, DacAxis::X); }
    double y(std::uint16_t code) const { return m_g.dacCodeToMicrons(FieldKind::Sub, code, DacAxis::Y); }

    void addPoint(ExposureShape& s, QPointF p) const
    {
        const QPointF m = m_g.fieldToMosaic(FieldKind::Sub, p, m_stage);
        s.fieldPoints.append(p);
        s.mosaicPoints.append(m);
        s.globalPoints.append(m / 1000.0);
    }

    void setRect(QRectF r, QRectF& field, QRectF& mosaic, QRectF& global) const
    {
        field = r.normalized();
        const QPointF a = m_g.fieldToMosaic(FieldKind::Sub, field.topLeft(), m_stage);
        const QPointF b = m_g.fieldToMosaic(FieldKind::Sub, field.bottomRight(), m_stage);
        // A negative correction scale can swap the mapped corners, hence the second normalisation.
        // The result stays parallel to the axes whatever the cross terms are.
        mosaic = QRectF(a, b).normalized();
        global = QRectF(a / 1000.0, b / 1000.0).normalized();
    }

private:
    const FieldGeometry& m_g;
    QPointF m_stage;
};

// Word 0 decides what the other words mean, including which one holds the dose. On false the
// caller has to discard `s`, which may already be partly filled.
bool decodeRecord(const ShapeBuilder& b, const std::uint16_t* w, ExposureShape& s)
{
    switch (w[0]) {
    case 0xA018:
        s.kind = Dot;
        b.addPoint(s, {b.x(w[1]), b.y(w[2])});
        s.dose = w[3];
        break;
    case 0xA011:
        s.kind = Line;
        b.addPoint(s, {b.x(w[1]), b.y(w[2])});
        b.addPoint(s, {b.x(w[3]), b.y(w[4])});
        s.dose = w[6];
        break;
    case 0xA014:
        s.kind = Rectangle;
        // Words 3 and 4 are width and height, not a second corner. In a 100 µm sub-field a word of
        // 32768 is a length of about 50 µm.
        b.setRect(QRectF(b.x(w[1]), b.y(w[2]), b.x(w[3]), b.y(w[4])), s.fieldRect, s.mosaicRect, s.globalRect);
        s.dose = w[5];
        break;
    case 0xA015:
        s.kind = XTrapezoid;
        // The edges parallel to x lie at the y of words 2 and 6; words 1 and 3 end the first edge,
        // words 4 and 5 the second.
        b.addPoint(s, {b.x(w[1]), b.y(w[2])});
        b.addPoint(s, {b.x(w[3]), b.y(w[2])});
        b.addPoint(s, {b.x(w[4]), b.y(w[6])});
        b.addPoint(s, {b.x(w[5]), b.y(w[6])});
        s.dose = w[7];
        break;
    case 0xA016:
        s.kind = YTrapezoid;
        // Here the parallel edges run along y, at the x of words 1 and 5.
        b.addPoint(s, {b.x(w[1]), b.y(w[2])});
        b.addPoint(s, {b.x(w[1]), b.y(w[3])});
        b.addPoint(s, {b.x(w[5]), b.y(w[4])});
        b.addPoint(s, {b.x(w[5]), b.y(w[6])});
        s.dose = w[7];
        break;
    case 0xA012: {
        // The main program sends a circle as an ellipse with word 4 = 0: radius word 3 on both axes.
        s.kind = Ellipse;
        const double cx = b.x(w[1]);
        const double cy = b.y(w[2]);
        const double rx = b.x(w[3]);
        // Reuses rx in micrometres; converting word 3 with the Y extent would flatten the circle
        // in a sub-field that is not square.
        const double ry = w[4] == 0 ? rx : b.y(w[4]);
        b.setRect(QRectF(cx - rx, cy - ry, 2 * rx, 2 * ry), s.fieldRect, s.mosaicRect, s.globalRect);
        s.dose = w[5];
        break;
    }
    case 0xA013: {
        s.kind = CircleArc;
        const double cx = b.x(w[1]);
        const double cy = b.y(w[2]);
        const double r1 = b.x(w[3]);
        const double r2 = b.x(w[4]);
        // The two radii may arrive in either order.
        const double outer = std::max(r1, r2);
        const double inner = std::min(r1, r2);
        b.setRect(QRectF(cx - outer, cy - outer, 2 * outer, 2 * outer), s.fieldRect, s.mosaicRect, s.globalRect);
        // With an inner radius of 0 the inner rectangles keep their invalid default, which marks a
        // figure without a hole.
        if (inner > 0)
            b.setRect(QRectF(cx - inner, cy - inner, 2 * inner, 2 * inner), s.innerFieldRect, s.innerMosaicRect,
                      s.innerGlobalRect);
        s.dose = w[5];
        break;
    }
    default:
        return false;
    }
    // A rectangle-based figure with a zero width or height fails isValid() and is dropped; figures
    // made of points pass once they have a point.
    return !s.mosaicPoints.isEmpty() || s.mosaicRect.isValid();
}

}  // namespace

QList<ExposureShape> decodeExposureBlocks(const ExposureModel& model, std::int32_t maxBlocks,
                                          const QByteArray& payload, QPointF stageMm)
{
    QList<ExposureShape> shapes;
    const qint64 n = std::min<qint64>(maxBlocks, payload.size() / kTrvRecordBytes);
    if (n <= 0)
        return shapes;
    shapes.reserve(n);
    const ShapeBuilder builder(model.geometry, stageMm);
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.constData());
    std::uint16_t words[kTrvRecordWords];
    for (qint64 i = 0; i < n; ++i) {
        const unsigned char* rec = bytes + i * kTrvRecordBytes;
        for (int k = 0; k < kTrvRecordWords; ++k)
            words[k] = std::uint16_t(rec[2 * k] | (rec[2 * k + 1] << 8));
        ExposureShape shape;
        if (decodeRecord(builder, words, shape))
            shapes.append(std::move(shape));
    }
    return shapes;
}

ExposureShape decodeArbtra(const ExposureModel& model, const QByteArray& payload, QPointF stageMm)
{
    ExposureShape shape;
    shape.kind = Arbtra;
    const ShapeBuilder builder(model.geometry, stageMm);
    const QList<std::uint16_t> words = bytesToWords16(payload);
    // The division drops an incomplete last point.
    const qsizetype points = words.size() / 4;
    shape.fieldPoints.reserve(points);
    shape.mosaicPoints.reserve(points);
    shape.globalPoints.reserve(points);
    for (qsizetype k = 0; k < points; ++k)
        builder.addPoint(shape, {builder.x(words[4 * k]), builder.y(words[4 * k + 1])});
    return shape;
}

std::int32_t exposureDurationMs(const QList<ExposureShape>& shapes, const ExposureTiming& timing,
                                double speedFactor)
{
    double sum = 0;
    for (const ExposureShape& s : shapes) {
        std::uint32_t t = 0;
        switch (s.kind) {
        case Dot:
            t = timing.dotTimeNs;
            break;
        case Line:
        case Arbtra:
            t = timing.lineTimeNs;
            break;
        case Rectangle:
        case XTrapezoid:
        case YTrapezoid:
        case Ellipse:
        case CircleArc:
            t = timing.areaTimeNs;
            break;
        default:
            // A kind outside the enum still costs 1 ms.
            sum += 1;
            continue;
        }
        sum += std::max(1.0, std::ceil(t / 1000000.0));
    }
    const double speed = std::clamp(speedFactor, 0.01, 100.0);
    const double total = std::ceil(sum / speed);
    // Three dots of 2500000 ns count 3 ms each; 9 at speed 2 gives 4.5, rounded up to 5 and raised
    // to the minimum of 8. The upper bound is applied before the cast because converting a larger
    // double to int32 is undefined.
    return std::int32_t(std::max<double>(timing.minimumDurationMs, std::min(total, 2147483647.0)));
}

}  // namespace mockrig
