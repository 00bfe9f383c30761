/*
 * Checks shape data, builds shape objects and stores them as rows through the database object
 * m_db, which also serves the reads. Most adds run through AddOne, which checks, builds and then
 * lets AddShape pick the insert by shape type; polygons take their own path, because one outline
 * may become several rows. When the database cannot be opened, m_db stays null, and calls answer
 * with an error code, an empty result or ZRInvalid instead of throwing. Shape walks pass through
 * one helper that copies a read error into lastError.
 */
#include "ZRGeomSegShapes.h"

#include <chrono>
#include <cmath>

#include "utils/BaselineProfiler.h"

namespace {
// Thrown inside the adds to reach their common failure exit. The handlers catch everything and
// return -2, so the code does not reach the caller.
struct AddFailure {
    int32_t code;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Shape set

ZRGeomSegShapes::ZRGeomSegShapes(const std::string& name, const std::string& tbName) : dbName(SanitizeName(name)) {
    try {
        m_db = std::make_unique<ZRDBLib>(name, tbName);
    } catch (...) {
        // The exception stops here, so the object exists even without a database. Callers have to
        // look at GetState or lastError after construction.
        ZRLOG(3, "ZRGeomSegShapes: database " + dbName + " could not be opened");
        lastError = ZRErrDatabase;
    }
}

ZRGeomSegShapes::ZRGeomSegShapes(ZRDBMemory& unbound, const std::string& name, const std::string& tbName)
    : dbName(SanitizeName(name)) {
    try {
        m_db = std::make_unique<ZRDBLib>(unbound, name, tbName);
    } catch (...) {
        ZRLOG(3, "ZRGeomSegShapes: table " + tbName + " of a private database could not be opened");
        lastError = ZRErrDatabase;
    }
}

ZRGeomSegShapes::ZRGeomSegShapes(const std::string& name, const std::string& tbName, int8_t layer)
    : ZRGeomSegShapes(name, tbName) {
    // A delegating constructor cannot initialize members itself, so the layer is set once the
    // other constructor is done.
    m_layer = layer;
}

ZRGeomSegShapes::~ZRGeomSegShapes() {
    // The index has to go first: destroying the tree alone would leave its shapes undeleted.
    ReleasePaintIndex();
    m_db.reset();
}

void ZRGeomSegShapes::CloseDatabase() {
    ReleasePaintIndex();
    m_db.reset();
    // Set by hand for callers that read lastError; GetState reports the same code because m_db is
    // null.
    lastError = ZRErrDatabase;
}

int32_t ZRGeomSegShapes::ResetTables() { return m_db ? m_db->ResetTables() : ZRErrDatabase; }
int32_t ZRGeomSegShapes::ResetTablesOf(const std::string& name) { return m_db ? m_db->ResetTablesOf(name) : ZRErrDatabase; }
bool ZRGeomSegShapes::SaveMemoryDb() { return m_db && m_db->SaveMemoryDb(); }
void ZRGeomSegShapes::CommitPending() {
    if (m_db) m_db->CommitPending();
}
void ZRGeomSegShapes::SetOptions(const ZRGeomSegConvertOptions& options) {
    if (m_db) m_db->SetOptions(options);
}
std::string ZRGeomSegShapes::GetTbName() const { return m_db ? m_db->GetTableName() : std::string(); }

int32_t ZRGeomSegShapes::AddShape(ZRShapeInterface* shape, uint64_t& rowId) {
    // A null shape with an open database counts as nothing to store: the result is 0 and rowId
    // keeps the caller's value. Without a database the error code comes first.
    if (!m_db || !shape) return m_db ? 0 : ZRErrDatabase;
    switch (shape->GetType()) {
    case ZRShapePoint: return m_db->InsertPoint(shape, rowId);
    case ZRShapePolygonLine: return m_db->InsertPolygonLine(shape, rowId);
    case ZRShapePolygon: return m_db->InsertPolygon(shape, rowId);
    case ZRShapeCircle: return m_db->InsertCircle(shape, rowId);
    case ZRShapeEllipse: return m_db->InsertEllipse(shape, rowId);
    case ZRShapeRing: return m_db->InsertRing(shape, rowId);
    case ZRShapeRingArc: return m_db->InsertRingArc(shape, rowId);
    case ZRShapeSector: return m_db->InsertSector(shape, rowId);
    default: return 0;
    }
}

namespace {
// Builds, stores and releases one shape; -2 and an ERROR line on any failure.
template <typename Check, typename Make>
int64_t AddOne(ZRGeomSegShapes& set, const char* message, const std::string& extra, Check check, Make make) {
    try {
        // The order matters: refused arguments build no object, and a check may adjust values that
        // make then uses, as WrapAngles does with the end angle.
        if (!set.GetDBLib()) throw AddFailure{ZRErrDatabase};
        if (!check()) throw AddFailure{ZRErrInvalidArgument};
        // Owns the shape for this call, so it is freed after the insert and also when a later step
        // throws.
        std::unique_ptr<ZRShapeInterface> shape(make());
        shape->SetExtra(extra);
        uint64_t rowId = 0;
        int32_t rc = set.AddShape(shape.get(), rowId);
        if (rc != 0) throw AddFailure{rc};
        return static_cast<int64_t>(rowId);
    } catch (...) {
        // The line number is the same for every kind of shape; the message tells which add failed.
        GeomSegLog(3, "ZRGeomSegShapes", __LINE__, message);
        return -2;
    }
}

// Ring arcs and sectors whose end angle lies below the start run past angle 0. A span of more
// than one full turn is refused: it would only repeat the outline.
bool WrapAngles(double angle1, double& angle2) {
    // Changes angle2 in place. A start of 3*PI/2 with an end of PI/2 becomes an end of 5*PI/2, a
    // span of PI. 0 to 2*PI passes as a full turn, while equal angles are refused. One turn at
    // most is added: 10 and 1 give about 7.28, still below 10, and fail.
    if (!std::isfinite(angle1) || !std::isfinite(angle2)) return false;
    if (angle1 == angle2) return false;
    if (angle1 > angle2) angle2 += 2 * PI;
    return angle1 < angle2 && angle2 - angle1 <= 2 * PI;
}

// Zero, negative, infinite and NaN radii are all refused.
bool GoodRadius(double r) { return std::isfinite(r) && r > 0; }
// Zero and negative doses pass; the value just has to be finite.
bool GoodDose(double dose) { return std::isfinite(dose); }
}  // namespace
int64_t ZRGeomSegShapes::AddPoint(const ZRPoint64& point, double dose, const std::string& extra) {
    return AddOne(*this, "addPoint failed", extra, [&] { return GoodDose(dose); }, [&] { return new ZRPoint(point, dose); });
}

int64_t ZRGeomSegShapes::AddPolygonLine(const ZRPath64& vertices, double dose, const std::string& extra) {
    // Two vertices are enough, and the line need not be closed.
    return AddOne(*this, "addPolygonLine failed", extra, [&] { return vertices.size() >= 2 && GoodDose(dose); },
                  [&] { return new ZRPolygonLine(vertices, dose); });
}

int64_t ZRGeomSegShapes::AddCircle(const ZRPoint64& center, double radius, double dose, const std::string& extra) {
    return AddOne(*this, "addCircle failed", extra, [&] { return GoodRadius(radius) && GoodDose(dose); },
                  [&] { return new ZRCircle(center, radius, dose); });
}

int64_t ZRGeomSegShapes::AddEllipse(const ZRPoint64& center, double radius1, double radius2, double angle, double dose,
                                    const std::string& extra) {
    // The two radii may come in either order or be equal, unlike those of a ring.
    return AddOne(*this, "addEllipse failed", extra, [&] { return GoodRadius(radius1) && GoodRadius(radius2) && std::isfinite(angle) && GoodDose(dose); },
                  [&] { return new ZREllipse(center, radius1, radius2, angle, dose); });
}

int64_t ZRGeomSegShapes::AddRing(const ZRPoint64& center, double inside, double outside, double dose,
                                 const std::string& extra) {
    // The inner radius must be above zero and strictly below the outer one, so a full disc has to
    // be added as a circle.
    return AddOne(*this, "addRing failed", extra, [&] { return GoodRadius(inside) && GoodRadius(outside) && inside < outside && GoodDose(dose); },
                  [&] { return new ZRRing(center, inside, outside, dose); });
}

int64_t ZRGeomSegShapes::AddRingArc(const ZRPoint64& center, double radius1, double radius2, double angle1,
                                    double angle2, double dose, const std::string& extra) {
    return AddOne(*this, "addRingArc failed", extra,
                  [&] {
                      // WrapAngles writes to this method's own angle2. Both lambdas capture by
                      // reference, so the shape below is built with the wrapped end angle.
                      return GoodRadius(radius1) && GoodRadius(radius2) && radius1 < radius2 && WrapAngles(angle1, angle2) &&
                             GoodDose(dose);
                  },
                  [&] { return new ZRRingArc(center, radius1, radius2, angle1, angle2, dose); });
}

int64_t ZRGeomSegShapes::AddSector(const ZRPoint64& center, double radius, double angle1, double angle2, double dose,
                                   const std::string& extra) {
    // As for ring arcs, the end angle may be raised by a full turn here before the sector is
    // built.
    return AddOne(*this, "addSector failed", extra, [&] { return GoodRadius(radius) && WrapAngles(angle1, angle2) && GoodDose(dose); },
                  [&] { return new ZRSector(center, radius, angle1, angle2, dose); });
}

// Stores the outline either directly as one row or as the pieces of an SQL union, one row each.
// The list repeats its first vertex at the end, so a triangle has 4 entries. The size is tested
// before front and back are read, which an empty list does not allow.
int64_t ZRGeomSegShapes::AddPolygon(const ZRPath64& vertices, double dose, const std::string& extra) {
    // A closed ring needs 3 distinct vertices: SpatiaLite builds no polygon from fewer and the
    // row would be written with a NULL geometry.
    if (!m_db || vertices.size() < 4 || vertices.back() != vertices.front() || !GoodDose(dose)) {
        GeomSegLog(3, "ZRGeomSegShapes", __LINE__, "addPolygon failed");
        return -2;
    }
    // Read once, so that all metric calls of this add agree even if the profiler is switched
    // meanwhile.
    const bool enabled = BaselineProfiler::IsEnabled();
    const std::string& table = m_db->GetTableName();
    auto start = std::chrono::steady_clock::now();
    PolygonImportMetrics::OnAddStart(enabled, dbName, table, vertices.size());
    try {
        if (DirectWkbEnabled()) {
            // A closed vertex list is one polygon: its blob goes in as it stands.
            uint64_t rowId = 0;
            auto t = std::chrono::steady_clock::now();
            const int32_t rc = m_db->InsertPolygonBlob(vertices, dose, extra, rowId);
            const int64_t insertMs = ElapsedMs(t);
            // Leaves through the handler below, so both ways of storing report and log a failure
            // alike.
            if (rc != 0) throw AddFailure{rc};
            PolygonImportMetrics::OnPhase(enabled, "import.shape.polygon.insert_direct", dbName, table, 0, 1, 1, insertMs,
                                          "insert_elapsed_ms");
            // One piece, one row and 0 ms of union time, since no union runs on this path.
            PolygonImportMetrics::OnAddComplete(enabled, dbName, table, 1, 1, 0, insertMs, ElapsedMs(start));
            return static_cast<int64_t>(rowId);
        }
        ZRTextList pieces;
        auto unionStart = std::chrono::steady_clock::now();
        // The pieces come back as texts. Two pieces give two rows with the same dose and extra,
        // and the method returns the id of the second.
        m_db->UnionPolygonsBySql(vertices, pieces);
        int64_t unionMs = ElapsedMs(unionStart);
        PolygonImportMetrics::OnPhase(enabled, "import.shape.polygon.union_sql", dbName, table, vertices.size(),
                                      pieces.size(), 0, unionMs, "union_elapsed_ms");
        int64_t insertMs = 0;
        uint64_t inserted = 0;
        uint64_t rowId = 0;
        for (const std::string& piece : pieces) {
            auto t = std::chrono::steady_clock::now();
            int32_t rc = m_db->InsertPolygonDirect(piece, dose, extra, rowId);
            // Sums the insert time over all pieces, apart from the union time measured above.
            insertMs += ElapsedMs(t);
            if (rc != 0) throw AddFailure{rc};
            ++inserted;
        }
        PolygonImportMetrics::OnPhase(enabled, "import.shape.polygon.insert_direct", dbName, table, 0, pieces.size(),
                                      inserted, insertMs, "insert_elapsed_ms");
        PolygonImportMetrics::OnAddComplete(enabled, dbName, table, pieces.size(), inserted, unionMs, insertMs,
                                            ElapsedMs(start));
        // A union without pieces stores no row and returns 0, which callers can tell from the -2
        // of a failure.
        return pieces.empty() ? 0 : static_cast<int64_t>(rowId);
    } catch (...) {
        PolygonImportMetrics::OnAddFailed(enabled, dbName, table, ElapsedMs(start));
        GeomSegLog(3, "ZRGeomSegShapes", __LINE__, "addPolygon failed");
        return -2;
    }
}

// A walk that ends because a query failed sets lastError to the query's code, so that the caller
// can tell a lost page from the end of the data.
ZRShapeInterface* ZRGeomSegShapes::Walked(ZRShapeInterface* shape) {
    // Written on an error and not reset by a good read, so lastError keeps an earlier code until
    // someone clears it.
    if (m_db && m_db->ReadError() != 0) lastError = m_db->ReadError();
    return shape;
}
// Without a database the walk gives the end marker at once, so a loop that tests for ZRInvalid
// needs no null check.
ZRShapeInterface* ZRGeomSegShapes::FirstShape() { return m_db ? Walked(m_db->FirstShape()) : ZRInvalid::Instance(); }
ZRShapeInterface* ZRGeomSegShapes::NextShape() { return m_db ? Walked(m_db->NextShape()) : ZRInvalid::Instance(); }
ZRShapeInterface* ZRGeomSegShapes::FirstShapeInSubField(uint64_t x, uint64_t y) {
    return m_db ? Walked(m_db->FirstShapeInSubField(x, y)) : ZRInvalid::Instance();
}
ZRShapeInterface* ZRGeomSegShapes::NextShapeInSubField(uint64_t x, uint64_t y) {
    return m_db ? Walked(m_db->NextShapeInSubField(x, y)) : ZRInvalid::Instance();
}
int64_t ZRGeomSegShapes::CountShapesInSubField(uint64_t x, uint64_t y) { return m_db ? m_db->CountShapesInSubField(x, y) : 0; }
// Replaces the caller's whole map; entries it held before are gone, also when there is no
// database.
void ZRGeomSegShapes::ListSubFields(ZRSubFieldMap& out) { out = ListSubFields(); }
ZRSubFieldMap ZRGeomSegShapes::ListSubFields() { return m_db ? m_db->ListSubFields() : ZRSubFieldMap{}; }
void ZRGeomSegShapes::GetExtent(ZRExtent& out) {
    // Without a database the caller's rectangle stays as it was, so it should hold usable values
    // beforehand.
    if (m_db) m_db->GetExtent(out);
}
