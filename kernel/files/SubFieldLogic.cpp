/*
 * Turns one main field of a layer into an .edf file, database rows and a .sta statistics file.
 * SubFieldDeal handles shortage of memory or temporary disk space around DealWithField, which has
 * the shapes cut into sub fields, visits these in a serpentine and reads each out through
 * EDFSubFieldRows. An expressed shape takes two parallel forms: an EdfGraphic with 16-bit DAC
 * words for the file, and an ExposureShapeColumns in picometres for the database, from which areas
 * and statistics are computed. One EDFJobCounts gathers the results of the whole job.
 */
#include "files/SubFieldLogic.h"

#include "Common/Log/KernelLog.h"
#include "exposure_db/ExposureFieldRows.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "files/ConversionUtils.h"
#include "files/EDFTempInfoCache.h"
#include "files/FieldDatabasePool.h"
#include "files/Statistics.h"
#include "foundation/FileHelpers.h"
#include "savefile/SaveFile.h"
#include "geomseg/Converter/ZRGeomSegConverter.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "geomseg/db/MemoryReserve.h"
#include "geomseg/db/ZRDBMemory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

namespace Travine {

namespace {

constexpr double kPi = 3.141592653589793;
// Compared with offsets in nanometres. Coordinates are whole picometres, so different ones are at
// least 0.001 apart and this tolerance only absorbs floating-point rounding.
constexpr double kEqual = 0.000001;
// Ceiling of the 32-bit row values, and the limit given to radii, which are not bound to the sub
// field's size.
constexpr uint64_t kMax32 = 4294967295u;

// Negative sizes count as 0, so that later casts to unsigned cannot turn them into huge extents.
int64_t Max0(int64_t v)
{
    return v > 0 ? v : 0;
}

// One coordinate value as an offset from the sub field's origin, in picometres, with the
// extent its row value is limited to.
struct Value {
    double offsetPm = 0.0;
    uint64_t limit = kMax32;
};

// Converts absolute coordinates into DAC words and row values for one sub field. It holds a
// reference to the job's counts, which must outlive it.
class Readout {
public:
    Readout(const ZRGeomSegConvertOptions& o, const EDFSubFieldKey& key, EDFJobCounts& counts)
        : m_counts(counts), m_s(o.sfStepPerNano)
    {
        const int64_t b = Max0(o.subFieldWidth), d = Max0(o.mainFieldWidth);
        const int64_t bh = Max0(o.subFieldHeight), dh = Max0(o.mainFieldHeight);
        const int64_t bi = b * static_cast<int64_t>(key.SubCol), bj = bh * static_cast<int64_t>(key.SubRow);
        // The last column or row may stick out of the main field, so its extent is cut there: with
        // width 1000, main field width 2500 and column 2, bi is 2000 and m_w is min(1000, 500) =
        // 500. A sub field starting outside gets 0.
        m_w = static_cast<uint64_t>(std::min<int64_t>(bi < d ? std::min(b, d - bi) : 0, kMax32));
        m_h = static_cast<uint64_t>(std::min<int64_t>(bj < dh ? std::min(bh, dh - bj) : 0, kMax32));
        // The origin is absolute: column 2 of width 1000 in a main field at 50000 starts at 52000,
        // so X(52300) has the offset 300.
        m_ox = static_cast<double>(key.SubCol) * static_cast<double>(o.subFieldWidth) + static_cast<double>(o.mainFieldOriginX);
        m_oy = static_cast<double>(key.SubRow) * static_cast<double>(o.subFieldHeight) + static_cast<double>(o.mainFieldOriginY);
    }

    double OriginX() const { return m_ox; }
    double OriginY() const { return m_oy; }
    Value X(int64_t v) const { return {static_cast<double>(v) - m_ox, m_w}; }
    Value Y(int64_t v) const { return {static_cast<double>(v) - m_oy, m_h}; }

    // Sub-field DAC steps of an offset, clamped to the 16-bit word.
    uint16_t Dac(double offsetPm)
    {
        // Picometres become nanometres and then steps: 1500 pm at 2 steps per nanometre give 3. A
        // value outside the word is moved to the nearer end and counted, so the shape is still
        // written and the job's counts show the change.
        const int steps = RoundHalfUp(offsetPm / 1000.0 * m_s);
        if (steps < 0 || steps > 65535) {
            ++m_counts.WordsClamped;
            return steps < 0 ? 0 : 65535;
        }
        return static_cast<uint16_t>(steps);
    }

    static uint32_t Pos(const Value& v)
    {
        // The range is tested before rounding, so the conversion to an integer only sees values
        // that fit. With limit 500, the offsets -20, 300 and 700 become 0, 300 and 500. Unlike
        // Dac, this does not count what it clamps.
        uint64_t p;
        if (v.offsetPm <= 0.0)
            p = 0;
        else if (v.offsetPm >= static_cast<double>(kMax32))
            p = kMax32;
        else
            p = static_cast<uint64_t>(std::llround(v.offsetPm));
        return static_cast<uint32_t>(std::min(p, v.limit));
    }

    // Six trapezoid values in the order w1, w2, w5, w6, w3, w4.
    void Trapezoid(int16_t kind, const Value (&v)[6], EdfGraphic& g, ExposureShapeColumns& row)
    {
        // Kind 2 has horizontal parallel sides with the corners (w1, w2), (w5, w2), (w6, w4), (w3,
        // w4), so the row's X and Y both hold x values. Otherwise the parallel sides are vertical,
        // with the corners (w1, w2), (w1, w5), (w3, w6), (w3, w4), and X and Y both hold y values.
        // That is why each Value carries its own limit: the column name does not tell the axis.
        g.Kind = kind;
        row.type = kind == 2 ? EXPOSURE_GRAPHIC_X_TRAPEZOID : EXPOSURE_GRAPHIC_Y_TRAPEZOID;
        g.W1 = Dac(v[0].offsetPm);
        g.W2 = Dac(v[1].offsetPm);
        g.W5 = Dac(v[2].offsetPm);
        g.W6 = Dac(v[3].offsetPm);
        g.W3 = Dac(v[4].offsetPm);
        g.W4 = Dac(v[5].offsetPm);
        row.X1 = Pos(v[0]);
        row.Y1 = Pos(v[1]);
        row.X = Pos(v[2]);
        row.Y = Pos(v[3]);
        row.X2 = Pos(v[4]);
        row.Y2 = Pos(v[5]);
    }

    uint16_t Radius(double radiusPm)
    {
        return Dac(radiusPm);
    }

    // SplitQuadrilateral saves the count through this pair and puts it back when it gives up an
    // attempt.
    uint64_t Clamped() const { return m_counts.WordsClamped; }
    void SetClamped(uint64_t value) { m_counts.WordsClamped = value; }

private:
    EDFJobCounts& m_counts;
    double m_s;
    uint64_t m_w = 0, m_h = 0;
    double m_ox = 0.0, m_oy = 0.0;
};

bool Equal(double a, double b)
{
    return std::fabs(a - b) < kEqual;
}

// A triangle (after ordering) as a trapezoid with one side of length 0; false when no side is
// horizontal or vertical.
bool Triangle(Readout& r, const std::vector<EdfPoint64>& p, EdfGraphic& g, ExposureShapeColumns& row)
{
    Value x[3], y[3];
    double xn[3], yn[3];
    for (int k = 0; k < 3; ++k) {
        x[k] = r.X(p[k].x);
        y[k] = r.Y(p[k].y);
        xn[k] = x[k].offsetPm / 1000.0;
        yn[k] = y[k].offsetPm / 1000.0;
    }
    // The corners must come in the order SortPolygonVertices gives, because a horizontal side is
    // looked for only between 0 and 1 and between 1 and 2. Here corner 2 is used twice: (0, 0),
    // (4, 0), (1, 3) become 0, 0, 4, 1, 1, 3, a trapezoid whose second side runs from x = 1 to x =
    // 1.
    if (Equal(yn[0], yn[1])) {
        const Value v[6] = {x[0], y[0], x[1], x[2], x[2], y[2]};
        r.Trapezoid(2, v, g, row);
    } else if (Equal(yn[1], yn[2])) {
        // Corner 0 is the doubled one here: X1 and X both take x[0], and the other side runs from
        // corner 2 to corner 1.
        const Value v[6] = {x[0], y[0], x[0], x[1], x[2], y[2]};
        r.Trapezoid(2, v, g, row);
    } else if (Equal(xn[0], xn[1])) {
        // Corner 2 is doubled, and the vertical side between corners 0 and 1 supplies X2, Y2 and
        // Y.
        const Value v[6] = {x[2], y[2], y[2], y[1], x[0], y[0]};
        r.Trapezoid(3, v, g, row);
    } else if (Equal(xn[0], xn[2])) {
        const Value v[6] = {x[0], y[0], y[2], y[1], x[1], y[1]};
        r.Trapezoid(3, v, g, row);
    } else if (Equal(xn[1], xn[2])) {
        // Corner 0 is the tip opposite the vertical side. The test puts the smaller x into X1
        // whether the tip lies to the right or to the left of that side.
        if (xn[1] <= xn[0]) {
            const Value v[6] = {x[2], y[2], y[1], y[0], x[0], y[0]};
            r.Trapezoid(3, v, g, row);
        } else {
            const Value v[6] = {x[0], y[0], y[0], y[2], x[1], y[1]};
            r.Trapezoid(3, v, g, row);
        }
    } else {
        return false;
    }
    return true;
}

bool Quadrilateral(Readout& r, const std::vector<EdfPoint64>& p, EdfGraphic& g, ExposureShapeColumns& row)
{
    Value x[4], y[4];
    EdfPointD n[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = r.X(p[k].x);
        y[k] = r.Y(p[k].y);
        n[k] = {x[k].offsetPm / 1000.0, y[k].offsetPm / 1000.0};
    }
    // Only an axis-parallel rectangle has a rectangle record: a turned one would be written
    // upright.
    if (IsRectangle(n[0], n[1], n[2], n[3]) && p[1].y == p[0].y && p[3].x == p[0].x) {
        // A rectangle is stored as a corner and a size: W3, W4, X2 and Y2 are width and height,
        // not a second corner, and GraphicArea multiplies them.
        row.type = EXPOSURE_GRAPHIC_RECTANGLE;
        g.W1 = r.Dac(x[0].offsetPm);
        g.W2 = r.Dac(y[0].offsetPm);
        g.W3 = r.Dac(x[2].offsetPm - x[0].offsetPm);
        g.W4 = r.Dac(y[2].offsetPm - y[0].offsetPm);
        // The kind follows the sizes in DAC steps, not in picometres, so sides that round to the
        // same step count give kind 0.
        g.Kind = g.W3 < g.W4 ? 1 : 0;
        row.X1 = Readout::Pos(x[0]);
        row.Y1 = Readout::Pos(y[0]);
        // The far corner is limited first and the size taken from the result, so the row stays
        // inside the sub field: from 100 to 1200 with limit 1000 gives 900. The min keeps the
        // unsigned difference from wrapping when the far value is the smaller one.
        row.X2 = Readout::Pos(x[2]) - std::min(row.X1, Readout::Pos(x[2]));
        row.Y2 = Readout::Pos(y[2]) - std::min(row.Y1, Readout::Pos(y[2]));
        return true;
    }
    if (HasHorizontalPair(n[0], n[1], n[2], n[3])) {
        // The record has one y for each horizontal side, taken from corners 0 and 3; y[1] and y[2]
        // are not stored.
        const Value v[6] = {x[0], y[0], x[1], x[2], x[3], y[3]};
        r.Trapezoid(2, v, g, row);
        return true;
    }
    if (IsVerticalTrapezoid(n[0], n[1], n[2], n[3])) {
        // The corner order decides which corners share a vertical side. When corner 2 is not to
        // the right of corner 0, the sides are 3-2 and 0-1, otherwise 0-3 and 1-2. Both branches
        // put the side with the smaller x into X1.
        if (n[2].x <= n[0].x) {
            const Value v[6] = {x[3], y[3], y[2], y[1], x[0], y[0]};
            r.Trapezoid(3, v, g, row);
        } else {
            const Value v[6] = {x[0], y[0], y[3], y[2], x[1], y[1]};
            r.Trapezoid(3, v, g, row);
        }
        return true;
    }
    return false;
}

using GraphicPair = std::pair<EdfGraphic, ExposureShapeColumns>;

// A quadrilateral that is no trapezoid (a curve's piece with one horizontal and one vertical
// side, left at a field corner) as two triangles, split on the diagonal that gives each an axis
// side; false when neither diagonal does.
bool SplitQuadrilateral(Readout& r, const std::vector<EdfPoint64>& p, EdfGraphic& g, ExposureShapeColumns& row,
                        std::optional<GraphicPair>& second)
{
    // Corner indices of the two triangles for each diagonal: 0-2 is tried first, then 1-3.
    const int halves[2][2][3] = {{{0, 1, 2}, {0, 2, 3}}, {{0, 1, 3}, {1, 2, 3}}};
    for (const auto& split : halves) {
        // A first triangle may succeed and count clamped words before the second fails. The count
        // is saved so that an abandoned split leaves no trace in it.
        const uint64_t clamped = r.Clamped();
        // Both halves start from the caller's g, which already holds the dose. The caller's g and
        // row are overwritten only when both triangles work.
        GraphicPair a{g, row}, b{g, row};
        bool ok = true;
        for (int t = 0; t < 2 && ok; ++t) {
            // The first corner is repeated to close the triangle. Three corners must remain after
            // sorting, because Triangle reads p[0] to p[2] without checking.
            std::vector<EdfPoint64> tri = {p[split[t][0]], p[split[t][1]], p[split[t][2]], p[split[t][0]]};
            GraphicPair& out = t == 0 ? a : b;
            ok = SortPolygonVertices(tri) && tri.size() == 3 && Triangle(r, tri, out.first, out.second);
        }
        if (ok) {
            g = a.first;
            row = a.second;
            second = b;
            return true;
        }
        r.SetClamped(clamped);
    }
    return false;
}

// The record and row of one shape (and a second pair for a split quadrilateral); false (logged)
// when no record can express it.
// sorted: room for the corners in their order, kept from shape to shape.
bool ReadShape(Readout& r, ZRShapeInterface& shape, const ZRPath64& pts, EdfGraphic& g, ExposureShapeColumns& row,
               std::optional<GraphicPair>& second, std::vector<EdfPoint64>& sorted)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const int id = static_cast<int>(shape.GetId());
    const int count = static_cast<int>(pts.size());
    switch (shape.GetType()) {
    // Reading pts[0] relies on the caller, EDFSubFieldRows, having skipped shapes without points.
    case ZRShapePoint: {
        g.Kind = 8;
        row.type = EXPOSURE_GRAPHIC_DOT;
        const Value x = r.X(pts[0].x), y = r.Y(pts[0].y);
        g.W5 = r.Dac(x.offsetPm);
        g.W6 = r.Dac(y.offsetPm);
        row.X = Readout::Pos(x);
        row.Y = Readout::Pos(y);
        return true;
    }
    case ZRShapePolygonLine: {
        if (pts.size() != 2) {
            log->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo PolygonLine(id=%d)Error: Points size out of range %d!",
                       id, count);
            return false;
        }
        g.Kind = 6;
        row.type = EXPOSURE_GRAPHIC_LINE;
        // For a line, W3, W4, X2 and Y2 are the second end point, unlike a rectangle's, which are
        // sizes.
        const Value x0 = r.X(pts[0].x), y0 = r.Y(pts[0].y), x1 = r.X(pts[1].x), y1 = r.Y(pts[1].y);
        g.W1 = r.Dac(x0.offsetPm);
        g.W2 = r.Dac(y0.offsetPm);
        g.W3 = r.Dac(x1.offsetPm);
        g.W4 = r.Dac(y1.offsetPm);
        row.X1 = Readout::Pos(x0);
        row.Y1 = Readout::Pos(y0);
        row.X2 = Readout::Pos(x1);
        row.Y2 = Readout::Pos(y1);
        return true;
    }
    case ZRShapePolygon: {
        // A closed triangle or quadrilateral repeats its first point and so has 4 or 5 points. The
        // number left in sorted, not this one, selects the branch below.
        if (pts.size() != 4 && pts.size() != 5) {
            log->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo Polygon(id=%d)Error: Points size out of range %d!", id,
                       count);
            return false;
        }
        sorted.clear();
        for (const auto& p : pts)
            sorted.push_back({p.x, p.y});
        bool ok = SortPolygonVertices(sorted);
        if (ok && sorted.size() == 3) {
            if (Triangle(r, sorted, g, row))
                return true;
            log->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo Polygon(id=%d)Error: Unknow Triangle Type (point=%d)!",
                       id, static_cast<int>(sorted.size()));
            return false;
        }
        if (ok && sorted.size() == 4) {
            // The single record is tried first, since a split takes two. When Quadrilateral
            // returns false it has not yet written to g or row or counted a clamped word, so the
            // split starts from unchanged values.
            if (Quadrilateral(r, sorted, g, row) || SplitQuadrilateral(r, sorted, g, row, second))
                return true;
            log->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo Polygon(id=%d)Error: Unknow Trapezoid Type (point=%d)!",
                       id, static_cast<int>(sorted.size()));
            return false;
        }
        // Reached when sorting fails or leaves neither 3 nor 4 corners; the message after the
        // switch reports it.
        break;
    }
    case ZRShapeCircle: {
        // The type tag alone is not relied on: if the object is not a ZRCircle, the shape ends in
        // the common error below.
        auto* circle = dynamic_cast<ZRCircle*>(&shape);
        if (!circle)
            break;
        ZRPoint64 c;
        circle->GetCenter(c);
        g.Kind = 4;
        row.type = EXPOSURE_GRAPHIC_CIRCLE;
        const Value x = r.X(c.x), y = r.Y(c.y);
        const double radius = static_cast<double>(circle->GetRadius());
        g.W5 = r.Dac(x.offsetPm);
        g.W6 = r.Dac(y.offsetPm);
        g.W8 = r.Radius(radius);
        row.X = Readout::Pos(x);
        row.Y = Readout::Pos(y);
        // The centre is limited to the sub field's extent, but the radius only to 32 bits.
        row.outsideRadius = Readout::Pos({radius, kMax32});
        return true;
    }
    case ZRShapeRing: {
        auto* ring = dynamic_cast<ZRRing*>(&shape);
        if (!ring)
            break;
        ZRPoint64 c;
        ring->GetCenter(c);
        g.Kind = 5;
        row.type = EXPOSURE_GRAPHIC_RING;
        const Value x = r.X(c.x), y = r.Y(c.y);
        // The order matters to GraphicArea, which subtracts the inner square from the outer one
        // and turns a negative result into 0.
        const double inner = static_cast<double>(ring->GetRadius1());
        const double outer = static_cast<double>(ring->GetRadius2());
        g.W5 = r.Dac(x.offsetPm);
        g.W6 = r.Dac(y.offsetPm);
        g.W7 = r.Radius(inner);
        g.W8 = r.Radius(outer);
        row.X = Readout::Pos(x);
        row.Y = Readout::Pos(y);
        row.insideRadius = Readout::Pos({inner, kMax32});
        row.outsideRadius = Readout::Pos({outer, kMax32});
        return true;
    }
    default:
        break;
    }
    log->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo Shape(id=%d)Error: Unknow Polygon Type (point=%d)!", id, count);
    return false;
}

}  // namespace

// Reads one sub field into info and rows. Entry k of info.Graphics and entry k of rows describe
// the same record. rows is cleared here but info.Graphics is only appended to, so the caller
// passes a fresh info.
void EDFSubFieldRows(EdfSubFieldInfo& info, ZRGeomSegShapes& result, const ZRGeomSegConvertOptions& o,
                     const EDFSubFieldKey& key, EDFJobCounts& counts, std::vector<ExposureShapeColumns>& rows)
{
    Readout r(o, key, counts);
    info.OriginX = r.OriginX() / 1000.0;
    info.OriginY = r.OriginY() / 1000.0;
    // The end is cut at the main field's edge: with origin 0, main width 2500 pm and sub width
    // 1000 pm, column 2 starts at 2 nm and ends at min(2.5, 3) = 2.5 nm.
    info.EndX = std::min((static_cast<double>(o.mainFieldOriginX) + static_cast<double>(o.mainFieldWidth)) / 1000.0,
                         info.OriginX + static_cast<double>(o.subFieldWidth) / 1000.0);
    info.EndY = std::min((static_cast<double>(o.mainFieldOriginY) + static_cast<double>(o.mainFieldHeight)) / 1000.0,
                         info.OriginY + static_cast<double>(o.subFieldHeight) / 1000.0);

    // The set's own count is taken before the walk; it sizes the vectors and is the figure the
    // walk is checked against at the end.
    const int64_t n = result.CountShapesInSubField(key.SubCol, key.SubRow);
    CKernelLog::GetInstance()->Write(LOG_INFO, "CEDFTransMgr::GetSubFieldInfo numOfSubField:row=%lu,col=%lu,size=%lu",
                                     static_cast<unsigned long>(key.SubRow), static_cast<unsigned long>(key.SubCol),
                                     static_cast<unsigned long>(n));
    rows.clear();
    // Held until the field is written: as many as the shapes (a few take two records), not
    // what doubling would leave.
    rows.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
    info.Graphics.reserve(static_cast<size_t>(std::max<int64_t>(n, 0)));
    int64_t expressed = 0;
    // Kept from shape to shape: a shape's points and its corners in order take no allocation.
    ZRPath64 pts;
    std::vector<EdfPoint64> sorted;
    for (ZRShapeInterface* shape = result.FirstShapeInSubField(key.SubCol, key.SubRow);
         shape && shape->GetType() != ZRShapeInvalid; shape = result.NextShapeInSubField(key.SubCol, key.SubRow)) {
        pts.clear();
        shape->GetPoints(pts);
        if (pts.empty()) {
            // A dropped shape is not counted in expressed either, so the check after the loop logs
            // the difference.
            ++counts.ShapesDropped;
            continue;
        }
        ExposureShapeColumns row;
        EdfGraphic g;
        const double dose = shape->GetDose();
        // Converting a double that is not finite or lies outside int64_t is undefined, so such a
        // dose becomes 0. The fraction is cut off: 12.9 becomes 12.
        g.Dose = static_cast<uint16_t>(std::isfinite(dose) && std::fabs(dose) < 9e18 ? static_cast<int64_t>(dose) : 0);
        std::optional<GraphicPair> second;
        if (!ReadShape(r, *shape, pts, g, row, second, sorted)) {
            ++counts.ShapesDropped;
            continue;
        }
        // Counts shapes, not records, so a split quadrilateral adds 1 here and the comparison with
        // n still holds.
        ++expressed;
        row.dose = static_cast<int16_t>(g.Dose);
        info.Graphics.push_back(g);
        rows.push_back(row);
        if (second) {
            // The second row was built before row.dose was set, so it takes the dose now; its
            // graphic copied the dose from g.
            second->second.dose = row.dose;
            info.Graphics.push_back(second->first);
            rows.push_back(second->second);
        }
    }
    counts.Records += info.Graphics.size();
    // Areas come from the limited row values. Each is worked out once and used for both the
    // statistics and the job's total. A split quadrilateral enters the statistics as two
    // trapezoids.
    for (const ExposureShapeColumns& row : rows) {
        const int64_t area = GraphicArea(row);
        counts.Statistics.Add(row, area);
        counts.Area += area;
    }
    if (expressed != n)
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CEDFTransMgr::GetSubFieldInfo Error: EDFPolygon Is Miss (edfSize=%d,shapeSize=%d)!",
                                         static_cast<int>(expressed), static_cast<int>(n));
}

// Reads a sub field out and inserts its rows at once, so the key must already hold valid main and
// sub field ids. DealWithField takes the other path: it calls EDFSubFieldRows with ids of 0 and
// inserts after the whole field.
void EDFSubFieldReadout(EdfSubFieldInfo& info, ZRGeomSegShapes& result, const ZRGeomSegConvertOptions& o,
                        const EDFSubFieldKey& key, EDFJobCounts& counts, ExposureGraphicDao& dao)
{
    std::vector<ExposureShapeColumns> shapes;
    EDFSubFieldRows(info, result, o, key, counts, shapes);
    ExposureMainFieldTable main;
    main.id = key.MainId;
    main.rowIndex = key.MainRow;
    main.colIndex = key.MainCol;
    ExposureSubFieldTable sub;
    sub.id = key.SubId;
    sub.layerId = static_cast<uint64_t>(o.layerId);
    sub.rowIndex = key.SubRow;
    sub.colIndex = key.SubCol;
    std::vector<ExposureGraphicTable> rows;
    rows.reserve(shapes.size());
    for (const ExposureShapeColumns& shape : shapes)
        rows.push_back(shape.Row(main, sub));
    // A sub field without rows makes no insert call. A failed batch is logged and counted in full,
    // and the caller learns of it only through RowsNotInserted.
    if (!rows.empty() && !dao.InsertBatch(rows)) {
        counts.RowsNotInserted += rows.size();
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEDFTransMgr::GetSubFieldInfo Insert Rows Failed! SubId:%lu, Rows:%lu",
                                         static_cast<unsigned long>(key.SubId), static_cast<unsigned long>(rows.size()));
    }
}

void EDFShapeStatistics::Add(const ExposureShapeColumns& row)
{
    Add(row, GraphicArea(row));
}

// The two-argument form is for callers that already know the area, which must be GraphicArea's
// value for the same row, in square picometres.
void EDFShapeStatistics::Add(const ExposureShapeColumns& row, int64_t area)
{
    ++Shapes;
    switch (row.type) {
    case EXPOSURE_GRAPHIC_LINE:
        ++Lines;
        // The length is in nanometres: from (0, 0) to (3000, 4000) pm adds 5. Lines and dots
        // return before the area is added.
        LineLength += std::hypot(static_cast<double>(row.X2) - static_cast<double>(row.X1),
                                 static_cast<double>(row.Y2) - static_cast<double>(row.Y1)) / 1000.0;
        return;
    case EXPOSURE_GRAPHIC_DOT: ++Points; return;
    case EXPOSURE_GRAPHIC_RECTANGLE: ++Rectangles; break;
    case EXPOSURE_GRAPHIC_CIRCLE: ++Circles; break;
    case EXPOSURE_GRAPHIC_RING: ++Tori; break;
    case EXPOSURE_GRAPHIC_X_TRAPEZOID:
    case EXPOSURE_GRAPHIC_Y_TRAPEZOID: ++Trapezoids; break;
    default: return;
    }
    // Square picometres to square nanometres: a rectangle of 2000 by 3000 pm has 6000000 and adds
    // 6.
    Area += static_cast<double>(area) / 1e6;
}

std::string EDFShapeStatistics::Text(uint64_t fieldCount) const
{
    std::string text;
    auto line = [&text](const char* key, auto value) {
        char buffer[400];  // the longest double in fixed notation
        std::to_chars_result end;
        // Without a precision, to_chars writes the shortest digits that read back to the same
        // double, so 5.0 appears as 5. It does not depend on the locale.
        if constexpr (std::is_floating_point_v<decltype(value)>)
            end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        else
            end = std::to_chars(buffer, buffer + sizeof buffer, value);
        text += key;
        text.append(buffer, end.ptr);
        text += '\n';
    };
    line("total_shape_count_with_dose=", Shapes);
    line("field_count=", fieldCount);
    line("total_line_length_with_dose=", LineLength);
    line("total_area_with_dose=", Area);
    line("point_count_with_dose=", Points);
    line("line_count_with_dose=", Lines);
    line("rectangle_count_with_dose=", Rectangles);
    line("circle_count_with_dose=", Circles);
    line("torus_count_with_dose=", Tori);
    line("trapezoid_count_with_dose=", Trapezoids);
    line("total_shape_count=", Shapes);
    return text;
}

namespace {
// PolygonArea over count points.
int64_t PolygonAreaOf(const std::pair<double, double>* points, size_t count)
{
    // Fewer than three points enclose nothing; the check also keeps an empty vector's data pointer
    // from being read.
    if (count < 3)
        return 0;
    double sum = 0.0;
    for (size_t k = 0; k < count; ++k) {
        const auto& a = points[k];
        const auto& b = points[(k + 1) % count];
        // Twice the signed area, summed edge by edge. (0, 0), (4, 0), (3, 2), (1, 2) add 0, 8, 4
        // and 0, which makes 12 and an area of 6. The sign only tells the direction of travel, and
        // fabs removes it.
        sum += a.first * b.second - b.first * a.second;
    }
    const double area = std::fabs(sum) / 2.0;
    // Written as a negation so that a sum that is not a number also gives 0.
    if (!(area > 0.0))
        return 0;
    // 9.2e18 lies just below the int64_t maximum, so larger values are capped before llround could
    // overflow.
    if (area >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::llround(area));
}
}  // namespace

int64_t PolygonArea(const std::vector<std::pair<double, double>>& points)
{
    return PolygonAreaOf(points.data(), points.size());
}

// The area in square picometres, read according to the row's type because the same columns mean
// different things for each. Lines, dots and other types give 0.
int64_t GraphicArea(const ExposureShapeColumns& row)
{
    auto rounded = [](double v) -> int64_t {
        if (!(v > 0.0))
            return 0;
        return v >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::llround(v));
    };
    const double x = row.X, y = row.Y, x1 = row.X1, y1 = row.Y1, x2 = row.X2, y2 = row.Y2;
    switch (row.type) {
    case EXPOSURE_GRAPHIC_CIRCLE:
        return rounded(kPi * static_cast<double>(row.outsideRadius) * static_cast<double>(row.outsideRadius));
    case EXPOSURE_GRAPHIC_RING: {
        const double o = row.outsideRadius, i = row.insideRadius;
        return rounded((o * o - i * i) * kPi);
    }
    case EXPOSURE_GRAPHIC_RECTANGLE: {
        // Two 32-bit factors fit into 64 unsigned bits, but the product can exceed int64_t, so it
        // is capped before the cast.
        const uint64_t product = static_cast<uint64_t>(row.X2) * static_cast<uint64_t>(row.Y2);
        return static_cast<int64_t>(std::min<uint64_t>(product, std::numeric_limits<int64_t>::max()));
    }
    // The corners on the stack: the readout works out the area of every trapezoid it reads.
    case EXPOSURE_GRAPHIC_X_TRAPEZOID: {
        // X and Y are x values here: X1=0, Y1=0, X=4, Y=3, X2=1, Y2=2 give the corners (0, 0), (4,
        // 0), (3, 2), (1, 2) and the area 6.
        const std::pair<double, double> corners[4] = {{x1, y1}, {x, y1}, {y, y2}, {x2, y2}};
        return PolygonAreaOf(corners, 4);
    }
    case EXPOSURE_GRAPHIC_Y_TRAPEZOID: {
        // The same layout turned: X and Y are y values on the vertical sides at x1 and x2.
        const std::pair<double, double> corners[4] = {{x1, y1}, {x1, x}, {x2, y}, {x2, y2}};
        return PolygonAreaOf(corners, 4);
    }
    default:
        return 0;
    }
}

// Layer name M1, row 2 and column 3 give M1R2C3. The files, the log lines and the cut's name are
// all built from it.
std::string EDFSubFieldJob::BaseName() const
{
    return LayerName + "R" + std::to_string(Row) + "C" + std::to_string(Col);
}

// Returns null when the thread has no field database scope; DealWithField reports that as
// ZRErrConverter. The result lives on the scope's database and must be destroyed before the scope.
std::unique_ptr<ZRGeomSegShapes> CSubFieldLogic::CutSubFields(const EDFSubFieldJob& job, const std::string& baseName)
{
    // Each job thread cuts its main fields on a private database of its own (its scope's, which
    // SubFieldDeal opens): the jobs share no connection of the layer's database.
    CFieldDatabaseScope* scope = CFieldDatabaseScope::Current();
    if (!scope) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSubFieldLogic::CutSubFields No Field Database! ExposureFileName:%s",
                                         baseName.c_str());
        return nullptr;
    }
    ZRGeomSegConverter converter(job.Options);
    CEDFTransProgress progress(baseName);
    converter.SetObserver(&progress);
    converter.SetWorkerThreads(job.Workers);
    return std::unique_ptr<ZRGeomSegShapes>(converter.Convert(job.Shapes.get(), "Cut_" + baseName, scope->Database()));
}

EDFJobCounts CSubFieldLogic::SubFieldDeal(const EDFSubFieldJob& job, const SubFieldCutter& cut)
{
    // Out of memory the job fails as a whole, whatever step ran short: the reserve was drawn on
    // (SpatiaLite's statements were interrupted, a step failed) or an allocation threw.
    EDFJobCounts counts;
    bool threw = false;
    // The counter is compared with its value before the job, so earlier shortages are not blamed
    // on this one.
    const uint64_t shortOfRoomBefore = ZRDBMemory::WritesShortOfRoom();
    try {
        // When the reserve is already short the field is not started, and the test after the try
        // block turns the untouched counts into a failure.
        if (!MemoryReserve::Short())
            counts = DealWithField(job, cut);
    } catch (const std::exception& e) {
        // Other exceptions pass through to the caller unchanged.
        if (!MemoryReserve::IsOutOfMemory(e))
            throw;
        threw = true;
    }
    // Checked even if DealWithField reported success, since a shortage may have interrupted a
    // statement without throwing. A scope that DealWithField opened for itself is gone by now, so
    // only one held by the thread can be marked.
    if (threw || MemoryReserve::Short()) {
        // Whatever the field database holds now may be half a step's work (a statement was
        // interrupted): it is dropped, not given back.
        if (CFieldDatabaseScope* scope = CFieldDatabaseScope::Current())
            scope->Failed();
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CSubFieldLogic::SubFieldDeal Out Of Memory! ExposureFileName:%s",
                                         job.BaseName().c_str());
        counts.Failed = true;
        counts.FileWritten = false;
        counts.Reason = kOutOfMemoryReason;
    } else if (counts.Failed && ZRDBMemory::WritesShortOfRoom() > shortOfRoomBefore) {
        // A database write found SQLite's temporary folder full (the field database's pages
        // past its bound, or a sort's): what the database holds may be half a step's work.
        if (CFieldDatabaseScope* scope = CFieldDatabaseScope::Current())
            scope->Failed();
        const std::string folder = ZRDBMemory::TemporaryFolder();
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CSubFieldLogic::SubFieldDeal Temporary Folder Full! ExposureFileName:%s, "
                                         "Folder:%s, %s",
                                         job.BaseName().c_str(), folder.c_str(), counts.Reason.c_str());
        counts.Reason = TemporaryFolderFullReason(folder);
    }
    return counts;
}

EDFJobCounts CSubFieldLogic::DealWithField(const EDFSubFieldJob& job, const SubFieldCutter& cut)
{
    EDFJobCounts counts;
    CKernelLog* log = CKernelLog::GetInstance();
    CStatistics statistics;
    statistics.Start();
    const std::string base = job.BaseName();
    // The files' path without extension: in the job's folder by the base name's last part (an
    // export's base names carry its folders), or under Dest by the whole base name.
    const std::string stem = job.Folder.empty() ? GetAppDirectory() + "Dest/" + base
                                                : job.Folder + base.substr(base.rfind('/') + 1);
    const ZRGeomSegConvertOptions& o = job.Options;
    // Returns the counts as they stand, so what was gathered before the failure stays visible to
    // the caller.
    auto fail = [&](std::string reason) {
        counts.Failed = true;
        counts.Reason = std::move(reason);
        return counts;
    };
    constexpr const char* kDatabase = "exposure database write failed";

    ExposureMainFieldTable mainRow;
    mainRow.layerId = static_cast<uint64_t>(o.layerId);
    mainRow.rowIndex = job.Row;
    mainRow.colIndex = job.Col;
    mainRow.startX = o.mainFieldOriginX;
    mainRow.startY = o.mainFieldOriginY;
    mainRow.sizeX = static_cast<uint64_t>(Max0(o.mainFieldWidth));
    mainRow.sizeY = static_cast<uint64_t>(Max0(o.mainFieldHeight));

    // The thread's field database when the thread has one for its jobs, else one for this job;
    // opened before the result, which lives on it, so that it outlasts the result.
    std::optional<CFieldDatabaseScope> ownScope;
    if (!CFieldDatabaseScope::Current())
        ownScope.emplace();
    // A caller can supply its own cutter; an empty one selects CutSubFields. Either may return
    // null.
    std::unique_ptr<ZRGeomSegShapes> result = cut ? cut(job, base) : CutSubFields(job, base);
    const int32_t error = result ? result->lastError : ZRErrConverter;
    if (error != 0) {
        // The scope is marked before returning, because a failed cut may leave partial data in a
        // database that later jobs of the thread would use.
        CFieldDatabaseScope::Current()->Failed();
        log->Write(LOG_ERROR, "CEDFTransMgr::TaskFunc TRV->EDF Failed! ExposureFileName:%s, LastError %d", base.c_str(),
                   error);
        return fail("segmentation error " + std::to_string(error));
    }

    CWriteEDF writer;
    auto writeFailed = [&](const char* what) {
        log->Write(LOG_ERROR, "CSubFieldLogic::SubFieldDeal %s Failed! ExposureFileName:%s, %s", what, base.c_str(),
                   writer.GetError().c_str());
        return fail(writer.GetError().empty() ? std::string(what) + " failed" : writer.GetError());
    };
    writer.SetSync(job.Sync);
    if (!writer.OpenEDFFileAt(stem + ".edf"))
        return writeFailed("OpenEDFFile");
    if (!writer.WriteEDFIDAndTXOffsetInfo(base, o))
        return writeFailed("WriteEDFIDAndTXOffsetInfo");

    const int64_t subW = Max0(o.subFieldWidth), subH = Max0(o.subFieldHeight);
    const int64_t mainW = Max0(o.mainFieldWidth), mainH = Max0(o.mainFieldHeight);
    uint16_t txCounter = 0;
    uint64_t total = 0;
    // The rows are written once the whole field is read out (InsertStagedMainField), so the
    // ids of the keys are filled in there.
    std::vector<ExposureSubFieldRows> subs;
    for (auto& [j, columns] : result->ListSubFields()) {
        std::vector<int64_t> order = columns;
        // Odd rows run backwards, so the path is a serpentine: columns 0, 1, 2 in row 0 are
        // followed by 2, 1, 0 in row 1. The order fixes the sequence of blocks in the file and of
        // the staged rows.
        if (j % 2 == 1)
            std::reverse(order.begin(), order.end());
        for (int64_t i : order) {
            if (i < 0)
                continue;
            subs.emplace_back();
            // The reference stays valid for this pass only, since the next emplace_back may move
            // the elements.
            ExposureSubFieldTable& subRow = subs.back().Row;
            subRow.layerId = static_cast<uint64_t>(o.layerId);
            subRow.rowIndex = j;
            subRow.colIndex = static_cast<uint64_t>(i);
            // Sub field starts are relative to the main field, while mainRow's start is absolute.
            // The sizes are cut at the main field's edge in the same way as Readout's limits.
            const int64_t startX = subW * i, startY = static_cast<int64_t>(j) * subH;
            subRow.startX = static_cast<uint64_t>(startX);
            subRow.startY = static_cast<uint64_t>(startY);
            subRow.sizeX = static_cast<uint64_t>(startX < mainW ? std::min(subW, mainW - startX) : 0);
            subRow.sizeY = static_cast<uint64_t>(startY < mainH ? std::min(subH, mainH - startY) : 0);
            EdfSubFieldInfo info;
            info.Name = base;
            const EDFSubFieldKey key{0, 0, job.Row, job.Col, j, static_cast<uint64_t>(i)};
            EDFSubFieldRows(info, *result, o, key, counts, subs.back().Shapes);
            subRow.graphicNum = info.Graphics.size();
            // An empty sub field writes no block to the file but keeps its row, with graphicNum 0.
            if (!info.Graphics.empty() && !writer.WriteEDFTXInfo(info, txCounter))
                return writeFailed("WriteEDFTXInfo");
            total += info.Graphics.size();
        }
    }
    // The same call as before the first sub field, made again once the last block has been passed
    // to the writer. The sequence is open, this call, blocks, this call, close.
    if (!writer.WriteEDFIDAndTXOffsetInfo(base, o))
        return writeFailed("WriteEDFIDAndTXOffsetInfo");
    mainRow.graphicNum = total;
    // Counted before the rows are handed on, because Hand receives subs by move.
    for (const ExposureSubFieldRows& sub : subs)
        counts.Rows += sub.Shapes.size();
    // With a collector the rows are passed on and their insertion is not checked here; otherwise
    // they are inserted now and a failure ends the job. Both happen before the file is closed, so
    // a later failure returns with the rows already passed on.
    if (job.Rows) {
        job.Rows->Hand(base, std::move(mainRow), std::move(subs));
    } else if (!InsertStagedMainField(mainRow, subs)) {
        for (const ExposureSubFieldRows& sub : subs)
            counts.RowsNotInserted += sub.Shapes.size();
        log->Write(LOG_ERROR, "CSubFieldLogic::SubFieldDeal Insert Rows Failed! ExposureFileName:%s", base.c_str());
        return fail(kDatabase);
    }
    if (!writer.CloseEDFFile())
        return writeFailed("CloseEDFFile");
    // The statistics the exposure-time estimate reads, beside the file: this file's shapes, and
    // the layer's main fields as its field count.
    const uint64_t fields = static_cast<uint64_t>(Max0(o.mainFieldColumns)) * static_cast<uint64_t>(Max0(o.mainFieldRows));
    std::string why;
    if (!SaveWholeFile(stem + ".sta", counts.Statistics.Text(fields), &why, job.Sync)) {
        log->Write(LOG_ERROR, "CSubFieldLogic::SubFieldDeal Statistics File Failed! ExposureFileName:%s, %s", base.c_str(),
                   why.c_str());
        return fail(why);
    }
    // Set only once the .edf file is closed and the .sta file saved, so a failure in either leaves
    // it false.
    counts.FileWritten = true;
    statistics.FunctionFinish(base);
    log->Write(LOG_INFO, "CEDFTransMgr::TaskFunc TRV->EDF Over! ExposureFileName:%s", base.c_str());
    return counts;
}

}  // namespace Travine
