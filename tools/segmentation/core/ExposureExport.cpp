/*
 * Turns the shapes of cut result tables into rows of four exposure tables (layer, main field,
 * sub-field, graphic) in the same database. CollectFigures walks a result table sub-field by
 * sub-field, and ClassifyFigure reduces each shape to a small record relative to its sub-field's
 * origin. ExposureExporter then writes parents before children, because each row carries the ids
 * of the rows above it. Begin must come before Add, since it recreates the tables and makes the
 * writer and the batch inserts that Add uses. Run puts the whole export in one transaction on the
 * in-memory copy and saves it afterwards.
 */
#include "ExposureExport.h"

#include <algorithm>
#include <cmath>

#include "db/RowRunInsert.h"

namespace {


struct P {
    int64_t x, y;
};
int64_t Dot(P a, P b) { return a.x * b.x + a.y * b.y; }
P Sub(P a, P b) { return {a.x - b.x, a.y - b.y}; }

// Reduces a polygon to a rectangle or a trapezoid record; an outline with more than four corners
// left is refused. The row's sub-field origin must be set beforehand, as the corners are taken
// relative to it. *noArea is only ever set to true here, so the caller clears it first.
bool ClassifyPolygon(const ZRPath64& outline, GraphicRow& row, bool* noArea) {
    ZRPath64 pts = FigureCorners(outline, row.subOriginX, row.subOriginY);
    if (pts.size() < 3 && noArea) *noArea = true;
    if (pts.size() != 3 && pts.size() != 4) return false;
    // The pivot is the lowest corner, the leftmost of them on a tie. Seen from it, every other
    // corner lies at an angle from 0 up to but not including 180 degrees, so the sort below yields
    // a counter-clockwise order whatever the direction or starting corner of the outline.
    size_t pivot = 0;
    for (size_t i = 1; i < pts.size(); ++i)
        if (pts[i].y < pts[pivot].y || (pts[i].y == pts[pivot].y && pts[i].x < pts[pivot].x)) pivot = i;
    const ZRPoint64 p0 = pts[pivot];
    pts.erase(pts.begin() + static_cast<std::ptrdiff_t>(pivot));
    std::sort(pts.begin(), pts.end(), [&](const ZRPoint64& a, const ZRPoint64& b) { return PolarAngleLess(p0, a, b); });
    pts.insert(pts.begin(), p0);
    std::vector<P> c;
    for (const ZRPoint64& p : pts) c.push_back({p.x, p.y});
    // The six numbers depend on the type. For an XTrapezoid, (X1, Y1) is the lower left corner, X
    // the lower right x, Y the upper right x and (X2, Y2) the upper left corner. For a YTrapezoid,
    // (X1, Y1) is the lower left corner, X the upper left y, Y the upper right y and (X2, Y2) the
    // lower right corner.
    auto set = [&](int64_t X1, int64_t Y1, int64_t X, int64_t Y, int64_t X2, int64_t Y2) {
        row.X1 = X1; row.Y1 = Y1; row.X = X; row.Y = Y; row.X2 = X2; row.Y2 = Y2;
    };
    // A triangle is a trapezoid with one parallel side shrunk to a point, so that corner's
    // coordinate is given twice. Corners (0,0), (4,0), (0,3) give X1=0, Y1=0, X=4, Y=0, X2=0,
    // Y2=3: the top side runs from x=0 to x=0.
    if (c.size() == 3) {
        const P a = c[0], b = c[1], d = c[2];
        if (a.y == b.y) set(a.x, a.y, b.x, d.x, d.x, d.y);
        else if (b.y == d.y) set(a.x, a.y, a.x, b.x, d.x, d.y);
        else if (a.x == b.x) set(d.x, d.y, d.y, b.y, a.x, a.y);
        else if (a.x == d.x) set(a.x, a.y, d.y, b.y, b.x, b.y);
        else if (b.x == d.x) {
            if (b.x > a.x) set(a.x, a.y, a.y, d.y, b.x, b.y);
            else set(d.x, d.y, b.y, a.y, a.x, a.y);
        } else {
            // With no side parallel to an axis the triangle fits neither record, and the figure is
            // left out.
            return false;
        }
        row.type = FigureCode::XTrapezoid;
        // Must test the same two conditions as the first two branches above, since they alone
        // filled the row in XTrapezoid layout. A right triangle with both a horizontal and a
        // vertical side therefore counts as an XTrapezoid.
        if (!(a.y == b.y || b.y == d.y)) row.type = FigureCode::YTrapezoid;
        return true;
    }
    // The sides as vectors in counter-clockwise order; for an axis-parallel rectangle c[0] is the
    // lower left corner and c[2] the upper right one.
    const P d01 = Sub(c[1], c[0]), d12 = Sub(c[2], c[1]), d23 = Sub(c[3], c[2]), d30 = Sub(c[0], c[3]);
    // A rectangle also needs axis-parallel sides: a turned square passes the other tests but
    // cannot be written as a corner and a size.
    const bool axisParallel = d01.x == 0 || d01.y == 0;
    if (axisParallel && Dot(d01, d12) == 0 && Dot(d12, d23) == 0 && Dot(d23, d30) == 0 && Dot(d30, d01) == 0 &&
        Dot(d01, d01) == Dot(d23, d23) && Dot(d12, d12) == Dot(d30, d30)) {
        row.type = FigureCode::Rectangle;
        row.X1 = c[0].x;
        row.Y1 = c[0].y;
        // For a rectangle X2 and Y2 hold width and height, not a corner: (10,20) to (40,25) is
        // stored as 10, 20, 30, 5.
        row.X2 = c[2].x - c[0].x;
        row.Y2 = c[2].y - c[0].y;
        return true;
    }
    // Two horizontal sides. This test precedes the one for vertical sides, and rectangles have
    // already returned, so what arrives here has at least one slanted side.
    if ((c[0].y == c[1].y && c[2].y == c[3].y) || (c[1].y == c[2].y && c[3].y == c[0].y)) {
        row.type = FigureCode::XTrapezoid;
        set(c[0].x, c[0].y, c[1].x, c[2].x, c[3].x, c[3].y);
        return true;
    }
    // Two vertical sides, parallelograms included: the record holds both sides whole.
    if ((c[0].x == c[1].x && c[2].x == c[3].x) || (c[1].x == c[2].x && c[3].x == c[0].x)) {
        row.type = FigureCode::YTrapezoid;
        // If c[2] lies to the right of the pivot, the pivot is the lower left corner; otherwise it
        // is the lower right one and c[3] the lower left. Corners (0,0), (4,1), (4,5), (0,4) give
        // X1=0, Y1=0, X=4, Y=5, X2=4, Y2=1.
        if (c[2].x > c[0].x) set(c[0].x, c[0].y, c[3].y, c[2].y, c[1].x, c[1].y);
        else set(c[3].x, c[3].y, c[2].y, c[1].y, c[0].x, c[0].y);
        return true;
    }
    return false;
}

}  // namespace

// Moves an outline onto the whole-nanometre grid of its sub-field and strips what is no longer a
// corner there. Fewer than three points in the result mean that the outline has no area on that
// grid.
ZRPath64 FigureCorners(const ZRPath64& outline, int64_t originX, int64_t originY) {
    ZRPath64 nm;
    for (const ZRPoint64& p : outline) {
        // Integer division cuts towards zero: an offset of 1999 becomes 1, and offsets from -999
        // to 999 all become 0. Corners that were apart can thus coincide, which is why repeated
        // points are dropped on the next line.
        const ZRPoint64 q{(p.x - originX) / 1000, (p.y - originY) / 1000};
        if (nm.empty() || !(nm.back() == q)) nm.push_back(q);
    }
    while (nm.size() > 1 && nm.back() == nm.front()) nm.pop_back();  // the closing repetition
    // A corner that now lies on the line through its neighbours is no corner.
    for (bool changed = true; changed && nm.size() >= 3;) {
        changed = false;
        // The indices wrap round, so the first and last points are tested against each other too.
        // In (0,0), (5,0), (10,0), (10,10) the point (5,0) gives a cross product of 0 and goes.
        for (size_t i = 0; i < nm.size() && nm.size() >= 3; ++i) {
            const ZRPoint64& a = nm[(i + nm.size() - 1) % nm.size()];
            const ZRPoint64& b = nm[i];
            const ZRPoint64& c = nm[(i + 1) % nm.size()];
            // The products are formed in 128 bits, so that long sides cannot overflow and pass for
            // a zero.
            const __int128 cross = static_cast<__int128>(b.x - a.x) * (c.y - b.y) - static_cast<__int128>(b.y - a.y) * (c.x - b.x);
            if (cross == 0) {
                nm.erase(nm.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
                // After an erase the references and the neighbours are stale, so the scan starts
                // afresh; it ends once a full pass removes nothing or fewer than three points
                // remain.
                break;
            }
        }
    }
    return nm;
}

// Orders a and b by their angle as seen from p, and at equal angles puts the nearer one first,
// which keeps the order strict as std::sort requires.
bool PolarAngleLess(const ZRPoint64& p, const ZRPoint64& a, const ZRPoint64& b) {
    const double dxa = static_cast<double>(a.x - p.x), dya = static_cast<double>(a.y - p.y);
    const double dxb = static_cast<double>(b.x - p.x), dyb = static_cast<double>(b.y - p.y);
    const double angleA = std::atan2(dya, dxa), angleB = std::atan2(dyb, dxb);
    if (angleA != angleB) return angleA < angleB;
    return std::sqrt(dxa * dxa + dya * dya) < std::sqrt(dxb * dxb + dyb * dyb);
}

// Fills type, dose and geometry of the row, in nanometres from the sub-field origin the caller has
// put into it. False means that the shape gets no row; *noArea then tells a polygon that vanished
// on the grid from a figure that cannot be expressed.
bool ClassifyFigure(const ZRShapeInterface& shape, GraphicRow& row, bool* noArea) {
    if (noArea) *noArea = false;
    ZRPath64 pts;
    if (shape.GetType() < ZRShapePoint || shape.GetType() > ZRShapeSector) return false;
    shape.GetPoints(pts);
    if (pts.empty()) return false;
    row.dose = ZRDBLib::SixDecimalDose(shape.GetDose());
    auto cx = [&](int64_t v) { return (v - row.subOriginX) / 1000; };
    auto cy = [&](int64_t v) { return (v - row.subOriginY) / 1000; };
    switch (shape.GetType()) {
    case ZRShapePoint:
        row.type = FigureCode::Dot;
        row.X = cx(pts[0].x);
        row.Y = cy(pts[0].y);
        return true;
    case ZRShapePolygonLine:
        // The record has room for two ends only, so a line with further points is refused rather
        // than shortened.
        if (pts.size() != 2) return false;
        row.type = FigureCode::PolygonLine;
        row.X1 = cx(pts[0].x);
        row.Y1 = cy(pts[0].y);
        row.X2 = cx(pts[1].x);
        row.Y2 = cy(pts[1].y);
        return true;
    case ZRShapeCircle: {
        auto& c = static_cast<const ZRCircle&>(shape);
        ZRPoint64 centre;
        c.GetCenter(centre);
        row.type = FigureCode::Ellipse;
        row.X = cx(centre.x);
        row.Y = cy(centre.y);
        // A circle is stored as an ellipse record with only the outer radius set; a ring below
        // uses both radii.
        row.outsideRadius = static_cast<int64_t>(c.GetRadius1() / 1000);
        return true;
    }
    case ZRShapeRing: {
        auto& r = static_cast<const ZRRing&>(shape);
        ZRPoint64 centre;
        r.GetCenter(centre);
        row.type = FigureCode::CircleArc;
        row.X = cx(centre.x);
        row.Y = cy(centre.y);
        row.insideRadius = static_cast<int64_t>(r.GetRadius1() / 1000);
        row.outsideRadius = static_cast<int64_t>(r.GetRadius2() / 1000);
        return true;
    }
    case ZRShapePolygon: return ClassifyPolygon(pts, row, noArea);
    // Returning true here means that such a figure is still written and counted, not reported as
    // left out.
    default:  // ellipses, ring arcs and sectors: a row without geometry
        row.type = FigureCode::None;
        return true;
    }
}

// Replaces the caller's map in either case; false only says that the listing came back empty.
bool ReadSubFieldMap(const std::string& databaseName, const std::string& table, ZRSubFieldMap& map) {
    ZRGeomSegShapes set(databaseName, table);
    map = set.ListSubFields();
    return !map.empty();
}

// ---------------------------------------------------------------------------------------------
// Writer

ExposureDbWriter::~ExposureDbWriter() {
    // SQLite accepts a null statement here, so a writer that never inserted anything needs no
    // check. The connection itself is not closed.
    for (sqlite3_stmt* s : {m_layer, m_main}) sqlite3_finalize(s);
}

// Discards the previous export's rows by dropping the tables. SQLite runs these statements inside
// an open transaction, so a rollback by the caller brings the old tables back.
int32_t ExposureDbWriter::CreateTables() {
    static const char* const statements[] = {
        "DROP TABLE IF EXISTS t_exposure_layer;",
        "CREATE TABLE t_exposure_layer(id INTEGER PRIMARY KEY AUTOINCREMENT, layerId INTEGER, layerName TEXT, mainSize "
        "INTEGER, subSize INTEGER, numMainX INTEGER, numMainY INTEGER, numSubX INTEGER, numSubY INTEGER, createTime "
        "INTEGER, updateTime INTEGER, mainDAC INTEGER, subDAC INTEGER);",
        "DROP TABLE IF EXISTS t_exposure_mainfield;",
        "CREATE TABLE t_exposure_mainfield(id INTEGER PRIMARY KEY AUTOINCREMENT, rowIndex INTEGER, colIndex INTEGER, "
        "startX INTEGER, startY INTEGER, size INTEGER, layerId INTEGER, createTime INTEGER, updateTime INTEGER); ",
        "DROP TABLE IF EXISTS t_exposure_subfield;",
        "CREATE TABLE t_exposure_subfield(id INTEGER PRIMARY KEY AUTOINCREMENT, rowIndex INTEGER, colIndex INTEGER, "
        "dwellX INTEGER, dwellY INTEGER, size INTEGER, mainId INTEGER, layerId INTEGER, createTime INTEGER, updateTime "
        "INTEGER); ",
        "DROP TABLE IF EXISTS t_exposure_graphic;",
        "CREATE TABLE t_exposure_graphic(id INTEGER PRIMARY KEY AUTOINCREMENT, dose INTEGER, layerId INTEGER, mainId "
        "INTEGER, subId INTEGER, X INTEGER, Y INTEGER, X1 INTEGER, Y1 INTEGER, X2 INTEGER, Y2 INTEGER, createTime "
        "INTEGER, updateTime INTEGER, type INTEGER, insideRadius INTEGER, outsideRadius INTEGER, mainRow INTEGER, "
        "mainCol INTEGER, subRow INTEGER, subCol INTEGER); "};
    for (const char* sql : statements) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            ZRLOG(3, std::string("export tables not made: ") + sqlite3_errmsg(m_db));
            return ZRErrMainFieldTable;
        }
    }
    // createTime and updateTime: the database's clock in whole seconds, read once per export.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT CAST(strftime('%s', 'now') AS INTEGER);", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        m_now = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return 0;
}

// Runs one insert through a statement that is prepared on first use and then kept in slot. The
// caller's id is set only on success.
int32_t ExposureDbWriter::Run(sqlite3_stmt*& slot, const char* sql, const std::vector<ZRSqlValue>& values, int64_t* id) {
    if (!slot && sqlite3_prepare_v2(m_db, sql, -1, &slot, nullptr) != SQLITE_OK) {
        ZRLOG(3, std::string("export insert not prepared: ") + sqlite3_errmsg(m_db));
        sqlite3_finalize(slot);
        slot = nullptr;
        return ZRErrInsert;
    }
    int32_t rc = ZRErrInsert;
    if (BindValues(slot, values) == SQLITE_OK && sqlite3_step(slot) == SQLITE_DONE) {
        rc = 0;
        // The last row id belongs to the connection, not to the statement, so no other insert may
        // come between; the exporter holds the statement lock for this.
        if (id) *id = sqlite3_last_insert_rowid(m_db);
    } else {
        ZRLOG(3, std::string("export insert failed: ") + sqlite3_errmsg(m_db));
    }
    // Done after a failure too: a statement that has not been reset refuses new bindings, and the
    // next row would fail with it.
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return rc;
}

int32_t ExposureDbWriter::InsertLayer(const LayerRow& r) {
    return Run(m_layer,
               "INSERT INTO t_exposure_layer (layerId, layerName, mainSize, subSize, numMainX, numMainY, numSubX, "
               "numSubY, createTime, updateTime) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {ZRSqlValue::Of(r.layerId), ZRSqlValue::Of(r.layerName), ZRSqlValue::Of(r.mainSize), ZRSqlValue::Of(r.subSize),
                ZRSqlValue::Of(r.numMainX), ZRSqlValue::Of(r.numMainY), ZRSqlValue::Of(r.numSubX), ZRSqlValue::Of(r.numSubY),
                Now(), Now()},
               nullptr);
}

// Hands the new row's id back in r.id, which the sub-field and graphic rows then refer to.
int32_t ExposureDbWriter::InsertMainField(MainFieldRow& r) {
    return Run(m_main,
               "INSERT INTO t_exposure_mainfield (rowIndex, colIndex, startX, startY, size, layerId, createTime, "
               "updateTime) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
               {ZRSqlValue::Of(r.rowIndex), ZRSqlValue::Of(r.colIndex), ZRSqlValue::Of(r.startX), ZRSqlValue::Of(r.startY),
                ZRSqlValue::Of(r.size), ZRSqlValue::Of(r.layerId), Now(), Now()},
               &r.id);
}

// ---------------------------------------------------------------------------------------------
// Exporter

size_t JobFigures::Count() const {
    size_t n = 0;
    for (const SubFieldFigures& sub : subFields) n += sub.figures.size();
    return n;
}

namespace {
// The progress of a classification or an export is told every this many figures.
constexpr int64_t kTickFigures = 4096;
}  // namespace

// Appends to out and writes nothing to the database, so classification is separate from Add. Every
// listed sub-field gets an entry, even if none of its shapes can be recorded.
void CollectFigures(ZRGeomSegShapes& result, const ConvertJob& job, JobFigures& out, const std::function<void(double)>& tick) {
    const ZRGeomSegConvertOptions& o = job.options;
    const int64_t sw = o.subFieldWidth, sh = o.subFieldHeight;
    // Shapes are counted only when progress is wanted, and the floor of 1 avoids a division by
    // zero.
    const double total = static_cast<double>(std::max<int64_t>(1, tick ? result.GetShapeCount() : 1));
    int64_t seen = 0;
    for (const auto& [y, columns] : result.ListSubFields()) {
        const int64_t yNum = static_cast<int64_t>(y);
        for (const int64_t xNum : columns) {
            out.subFields.push_back(SubFieldFigures{xNum, yNum, {}});
            // This reference stays valid because the next push_back on subFields happens only
            // after this sub-field is finished.
            std::vector<FigureRecord>& figures = out.subFields.back().figures;
            int64_t leftOutHere = 0;
            for (ZRShapeInterface* shape = result.FirstShapeInSubField(static_cast<uint64_t>(xNum), y);
                 shape && shape->GetType() != ZRShapeInvalid;
                 shape = result.NextShapeInSubField(static_cast<uint64_t>(xNum), y)) {
                if (++seen % kTickFigures == 0 && tick) tick(std::min(1.0, static_cast<double>(seen) / total));
                GraphicRow g;
                // With a field origin of 1000000, a sub-field width of 50000 and xNum 2 the origin
                // is 1100000; a point at 1103500 is then recorded as 3.
                g.subOriginX = o.fieldOriginX + xNum * sw;
                g.subOriginY = o.fieldOriginY + yNum * sh;
                bool noArea = false;
                if (ClassifyFigure(*shape, g, &noArea)) {
                    figures.push_back(FigureRecord{g.X, g.Y, g.X1, g.Y1, g.X2, g.Y2, g.insideRadius, g.outsideRadius,
                                                   g.type, g.dose});
                    continue;
                }
                if (noArea) {
                    // Thinner than a nanometre: on the records' grid it covers nothing, and the
                    // pieces beside it, whose edges round the same way, cover its place.
                    ++out.withoutArea;
                    continue;
                }
                ++leftOutHere;
                ++out.leftOut;
                // The count above covers all refused figures, whereas the list stops at its limit.
                // A listed position is the shape's first point in its original coordinates, not
                // relative to the sub-field.
                if (out.listed.size() < ExportResult::kListedLeftOut) {
                    LeftOutFigure f{o.layerId, job.mainRow, job.mainCol, xNum, yNum, shape->GetType(), 0, 0};
                    ZRPath64 pts;
                    shape->GetPoints(pts);
                    if (!pts.empty()) f.x = pts[0].x, f.y = pts[0].y;
                    out.listed.push_back(f);
                }
            }
            if (leftOutHere > 0)
                ZRLOG(2, "export: " + std::to_string(leftOutHere) + " figures of " + job.resultTable + " sub-field (" +
                           std::to_string(xNum) + ", " + std::to_string(yNum) + ") cannot be placed, left out");
        }
    }
}

// The set drops equal jobs and fixes the order in which they are written. The database name is
// later taken from the first job, so all jobs have to belong to one file.
ExposureExporter::ExposureExporter(const std::vector<ConvertJob>& jobs) {
    for (const ConvertJob& job : jobs) jobSet.insert(job);
}

// The two batch inserts. The numbers 9 and 19 are the values per row, and Add must supply them in
// exactly the column order given here.
struct ExposureExporter::Inserts {
    explicit Inserts(ZRDBLib& lib)
        : subs(lib,
               "INSERT INTO t_exposure_subfield (rowIndex, colIndex, dwellX, dwellY, size, mainId, layerId, createTime, "
               "updateTime) VALUES ",
               9, kRowsPerStatement),
          graphics(lib,
                   "INSERT INTO t_exposure_graphic (dose, layerId, mainId, subId, X, Y, X1, Y1, X2, Y2, createTime, "
                   "updateTime, type, insideRadius, outsideRadius, mainRow, mainCol, subRow, subCol) VALUES ",
                   19, kRowsPerStatement) {}
    RowRunInsert subs, graphics;
};

// Defined here, where Inserts is a complete type, so that the member holding it can be destroyed.
ExposureExporter::~ExposureExporter() = default;

// Exports all jobs or none: any error before the commit rolls everything back and clears the
// written counts.
ExportResult ExposureExporter::Run() {
    ExportResult result;
    if (jobSet.empty()) {
        result.code = ZRErrInvalidArgument;
        return result;
    }
    fileName = jobSet.begin()->databaseName;
    // The library's in-memory copy of the file: its next write-back, whoever makes it, carries
    // this export along.
    ZRGeomSegShapes holder(fileName, jobSet.begin()->resultTable);
    ZRDBLib* lib = holder.GetDBLib();
    if (!lib) {
        result.code = ZRErrMainFieldTable;
        return result;
    }
    {
        // The lock spans the whole transaction, so other users of the lock cannot slip statements
        // into it. It is recursive because WriteInto and Add take it again.
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        sqlite3* db = lib->GetDb();
        int32_t code = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : ZRErrInsert;
        if (code == 0) {
            result = WriteInto(*lib);
            code = result.code;
        }
        inserts.reset();  // before the holder lets the database go
        if (code == 0 && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) code = ZRErrInsert;
        if (code != 0) {
            // The previous export stays as it was.
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            ZRLOG(3, "export into " + fileName + " failed with code " + std::to_string(code) + ", rolled back");
            result.code = code;
            result.rowsWritten = 0;
            result.figuresWritten = 0;
            result.figuresPerLayer.clear();
            return result;
        }
    }
    if (!lib->SaveMemoryDb()) {
        // The file keeps the previous export: so does every holder of the in-memory copy.
        result.code = ZRErrSave;
        lib->RestoreMemoryDb();
    }
    return result;
}

// Opens no transaction itself; the caller has to provide one, as Run does, if a failure is to
// leave the old tables intact. The first error stops the loop.
ExportResult ExposureExporter::WriteInto(ZRDBLib& on) {
    ExportResult result;
    if (jobSet.empty()) {
        result.code = ZRErrInvalidArgument;
        return result;
    }
    std::lock_guard<std::recursive_mutex> lock(on.StatementLock());
    int32_t code = Begin(on);
    for (auto it = jobSet.begin(); code == 0 && it != jobSet.end(); ++it) {
        const std::string table = SanitizeName(it->resultTable);
        JobFigures figures;
        if (ZRDBUtils::TableExists(on.GetDb(), table)) {
            ZRGeomSegShapes set(fileName, table);
            CollectFigures(set, *it, figures);
        } else {
            ZRLOG(2, "export: result table " + it->resultTable + " is missing");
        }
        // Also called for a missing result table: the layer row is still written, but without
        // figures there is no main field row.
        code = Add(*it, figures, result);
    }
    result.code = code;
    return result;
}

// Starts an export afresh, forgetting which layers were written, so that the new, empty layer
// table gets its rows again.
int32_t ExposureExporter::Begin(ZRDBLib& on) {
    lib = &on;
    fileName = jobSet.empty() ? on.GetDbName() : jobSet.begin()->databaseName;
    writtenLayers.clear();
    writer = std::make_unique<ExposureDbWriter>(on.GetDb());
    inserts = std::make_unique<Inserts>(on);
    return writer->CreateTables();
}

int32_t ExposureExporter::AddLayer(const ConvertJob& job, ExportResult& result) {
    // One row per layer, described by the first job that brings it; later jobs of the layer return
    // here.
    if (!writtenLayers.insert(job.options.layerId).second) return 0;
    const ZRGeomSegConvertOptions& o = job.options;
    // The sub-fields of one main field (the job's own), as the mainSize and subSize beside them.
    auto per = [](int64_t main, int64_t sub) { return sub > 0 ? main / sub : 0; };
    LayerRow row{job.baseName + "L" + std::to_string(o.layerId), o.layerId, o.mainFieldWidth, o.subFieldWidth,
                 o.mainFieldCountX, o.mainFieldCountY, per(o.mainFieldWidth, o.subFieldWidth),
                 per(o.mainFieldHeight, o.subFieldHeight)};
    int32_t rc = writer->InsertLayer(row);
    if (rc == 0) ++result.rowsWritten;
    return rc;
}

// Writes one job: layer row if new, main field row, all sub-fields, then all figures. On an error,
// rows already flushed stay in the tables until the caller rolls back.
int32_t ExposureExporter::Add(const ConvertJob& job, const JobFigures& figures, ExportResult& result,
                                const std::function<void(double)>& tick) {
    if (!writer) return ZRErrMainFieldTable;
    std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
    int32_t code = AddLayer(job, result);
    if (code != 0) return code;
    result.figuresLeftOut += figures.leftOut;
    result.piecesWithoutArea += figures.withoutArea;
    for (const LeftOutFigure& f : figures.listed)
        if (result.leftOut.size() < ExportResult::kListedLeftOut) result.leftOut.push_back(f);
    // The layer row and the left-out counts are already recorded at this point; a job without
    // sub-fields adds nothing more.
    if (figures.subFields.empty()) return 0;
    const ZRGeomSegConvertOptions& o = job.options;
    const int64_t sw = o.subFieldWidth, sh = o.subFieldHeight;
    MainFieldRow main{job.mainRow, job.mainCol, o.fieldOriginX, o.fieldOriginY, o.mainFieldWidth, o.layerId, 0};
    if ((code = writer->InsertMainField(main)) != 0) return code;
    ++result.rowsWritten;
    // The sub-fields, then their figures, many rows per statement: every statement on a table
    // of counted ids looks its counter up among those of every table of the file, one per
    // result table of the cut. The rows and their ids are those one row per statement gives.
    const int64_t now = writer->Now().i;
    std::vector<int64_t> subIds;
    // Nothing of an earlier job that failed half way stays to be written with this one.
    RowRunInsert::Rows dropped;
    inserts->subs.TakePending(dropped);
    inserts->graphics.TakePending(dropped);
    {
        RowRunInsert& subs = inserts->subs;
        auto flush = [&] {
            int64_t lastId = 0;
            size_t rows = 0;
            const size_t pending = subs.Pending();
            if (subs.Flush(lastId, rows) != SQLITE_OK || rows != pending) return false;
            // Rebuilds the ids from the last one, as a statement numbers its rows consecutively:
            // lastId 12 with 5 rows gives 8 to 12. subIds thus runs parallel to figures.subFields.
            for (size_t k = 0; k < rows; ++k) subIds.push_back(lastId - static_cast<int64_t>(rows) + 1 + static_cast<int64_t>(k));
            return true;
        };
        // Row index is y and column index is x. The dwell point is the sub-field's centre measured
        // from the main field's origin: width 100 and xNum 3 give 350.
        for (const SubFieldFigures& s : figures.subFields) {
            for (int64_t v :
                 std::initializer_list<int64_t>{s.yNum, s.xNum, sw / 2 + s.xNum * sw, sh / 2 + s.yNum * sh, sw, main.id, o.layerId, now, now})
                subs.Int(v);
            if (subs.Full() && !flush()) return ZRErrInsert;
        }
        // Flushes the incomplete last batch; the figures below need the ids of all sub-fields.
        if (subs.Pending() > 0 && !flush()) return ZRErrInsert;
    }
    result.rowsWritten += static_cast<int64_t>(subIds.size());
    RowRunInsert& graphics = inserts->graphics;
    int64_t written = 0;
    auto flush = [&] {
        int64_t lastId = 0;
        size_t rows = 0;
        const size_t pending = graphics.Pending();
        if (graphics.Flush(lastId, rows) != SQLITE_OK || rows != pending) return false;
        written += static_cast<int64_t>(rows);
        return true;
    };
    const double total = static_cast<double>(std::max<size_t>(1, figures.Count()));
    int64_t done = 0;
    for (size_t k = 0; k < figures.subFields.size(); ++k) {
        const SubFieldFigures& s = figures.subFields[k];
        for (const FigureRecord& f : s.figures) {
            // The dose column is declared INTEGER, but SQLite keeps a fractional value there as a
            // real number, so 1.25 is not rounded.
            graphics.Real(f.dose);
            for (int64_t v : std::initializer_list<int64_t>{o.layerId, main.id, subIds[k], f.X, f.Y, f.X1, f.Y1, f.X2, f.Y2, now,
                                                            now, f.type,
                              f.insideRadius, f.outsideRadius, job.mainRow, job.mainCol, s.yNum, s.xNum})
                graphics.Int(v);
            if (graphics.Full() && !flush()) return ZRErrInsert;
            if (++done % kTickFigures == 0 && tick) tick(static_cast<double>(done) / total);
        }
    }
    if (graphics.Pending() > 0 && !flush()) return ZRErrInsert;
    // Added only after the last flush has succeeded, so a job that fails among its figures adds
    // none of them to the totals.
    result.rowsWritten += written;
    result.figuresWritten += written;
    result.figuresPerLayer[o.layerId] += written;
    return 0;
}
