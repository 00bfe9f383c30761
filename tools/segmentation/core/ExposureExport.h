#pragma once
// The exposure-database export of a cut: the layers, main fields, sub-fields and figures of the
// jobs' result tables, written into four tables (t_exposure_layer, t_exposure_mainfield,
// t_exposure_subfield, t_exposure_graphic) of the project's own database file. The tables are
// written into the library's in-memory copy of that file in one transaction, which is then saved
// to the file once: later write-backs of the same copy (a dose change in an open view) keep them.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConvertJob.h"
#include "ZRGeomSegShapes.h"

// The pattern generator's figure codes (its figure sub-commands).
namespace FigureCode {
constexpr int64_t None = 0;
constexpr int64_t Line = 0xA011;
constexpr int64_t Ellipse = 0xA012;
constexpr int64_t CircleArc = 0xA013;
constexpr int64_t Rectangle = 0xA014;
constexpr int64_t XTrapezoid = 0xA015;
constexpr int64_t YTrapezoid = 0xA016;
constexpr int64_t PolygonLine = 0xA017;
constexpr int64_t Dot = 0xA018;
}  // namespace FigureCode

struct LayerRow {
    std::string layerName;
    int64_t layerId = 0, mainSize = 0, subSize = 0, numMainX = 0, numMainY = 0, numSubX = 0, numSubY = 0;
};
struct MainFieldRow {
    int64_t rowIndex = 0, colIndex = 0, startX = 0, startY = 0, size = 0, layerId = 0, id = 0;
};
struct GraphicRow {
    int64_t layerId = 0, mainId = 0, subId = 0, mainRow = 0, mainCol = 0, subRow = 0, subCol = 0;
    int64_t subOriginX = 0, subOriginY = 0;
    double dose = 0.0;
    int64_t X = 0, Y = 0, X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, type = 0, insideRadius = 0, outsideRadius = 0;
};

// The corners of a closed outline in picometres as the figure records carry them: whole
// nanometres from the sub-field origin, corners that meet after that rounding merged into one,
// and corners left on the line through their neighbours dropped. A piece the cut made with two
// corners under a nanometre apart is then the triangle it is.
ZRPath64 FigureCorners(const ZRPath64& outline, int64_t originX, int64_t originY);
// Around pivot p: a before b by polar angle, then by distance.
bool PolarAngleLess(const ZRPoint64& p, const ZRPoint64& a, const ZRPoint64& b);
// Fills type and geometry of row (whose sub-field origin is set) from a shape of a result table;
// false when the shape cannot be placed as a figure (no row is written for it), with *noArea set
// when that is because its corners collapse onto fewer than three in whole nanometres.
bool ClassifyFigure(const ZRShapeInterface& shape, GraphicRow& row, bool* noArea = nullptr);
// The sub-field map (yNum -> ascending xNum) of a result table; true when not empty.
bool ReadSubFieldMap(const std::string& databaseName, const std::string& table, ZRSubFieldMap& map);

// Writes the four tables on a connection whose statements the caller serialises.
class ExposureDbWriter {
public:
    explicit ExposureDbWriter(sqlite3* db) : m_db(db) {}
    ~ExposureDbWriter();
    ExposureDbWriter(const ExposureDbWriter&) = delete;
    ExposureDbWriter& operator=(const ExposureDbWriter&) = delete;

    // Drops and creates the four tables; 0, or 24 when a statement fails.
    int32_t CreateTables();
    // 0 (and the new row id), or 15.
    int32_t InsertLayer(const LayerRow& row);
    int32_t InsertMainField(MainFieldRow& row);
    // The time the rows are stamped with (the exporter writes the sub-fields and figures many
    // rows per statement).
    ZRSqlValue Now() const { return ZRSqlValue::Of(m_now); }

private:
    int32_t Run(sqlite3_stmt*& slot, const char* sql, const std::vector<ZRSqlValue>& values, int64_t* id);
    sqlite3* m_db;
    int64_t m_now = 0;
    sqlite3_stmt* m_layer = nullptr;
    sqlite3_stmt* m_main = nullptr;
};

// A piece of a result table that no figure record can carry.
struct LeftOutFigure {
    int64_t layerId = 0, mainRow = 0, mainCol = 0, subCol = 0, subRow = 0;
    int64_t shapeType = 0;  // the shape's ZRShapeType
    int64_t x = 0, y = 0;   // its first point, picometres
};

struct ExportResult {
    int32_t code = 0;        // 0; 3 without jobs; an insert's 15 or 24 (rolled back); 35 not saved
    int64_t rowsWritten = 0;  // rows of the four tables
    int64_t figuresWritten = 0;  // rows of the figure table
    int64_t figuresLeftOut = 0;   // pieces no record can carry (named in leftOut)
    int64_t piecesWithoutArea = 0;  // pieces thinner than a nanometre: no area on the records' grid
    std::map<int64_t, int64_t> figuresPerLayer;  // layer -> rows of the figure table
    // The first kListedLeftOut of the figures left out, in export order.
    std::vector<LeftOutFigure> leftOut;
    static constexpr size_t kListedLeftOut = 20;
};

// The figure record of one piece, its geometry relative to its sub-field.
struct FigureRecord {
    int64_t X = 0, Y = 0, X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, insideRadius = 0, outsideRadius = 0, type = 0;
    double dose = 0.0;
};
struct SubFieldFigures {
    int64_t xNum = 0, yNum = 0;
    std::vector<FigureRecord> figures;  // in the result table's order
};
// What the export writes of one job's result, classified where the result was cut: every
// sub-field holding a piece (by yNum, then xNum), its figures, and what no record carries.
struct JobFigures {
    std::vector<SubFieldFigures> subFields;
    int64_t leftOut = 0, withoutArea = 0;
    std::vector<LeftOutFigure> listed;  // the first ExportResult::kListedLeftOut left out
    size_t Count() const;
};
// Walks the result set by sub-fields and classifies its pieces for job's export.
// tick, when set, is told the share of the result's figures classified every few thousand.
void CollectFigures(ZRGeomSegShapes& result, const ConvertJob& job, JobFigures& out,
                    const std::function<void(double)>& tick = {});

class ExposureExporter {
public:
    // Of jobs equal in base name, layer, row and column only the first enters.
    explicit ExposureExporter(const std::vector<ConvertJob>& jobs);
    ~ExposureExporter();
    // Writes the tables in a transaction of its own and saves the file.
    ExportResult Run();
    // Writes the tables into lib's database within the caller's open transaction, which the
    // caller commits or rolls back and saves; lib must be on the jobs' database.
    ExportResult WriteInto(ZRDBLib& lib);

    // The same a job at a time, for a caller that has the figures already: Begin makes the
    // tables anew on lib's connection (within the caller's transaction, under its statement
    // lock), then Add writes each job, in the jobs' order, once; 0 or the failing code.
    int32_t Begin(ZRDBLib& lib);
    // tick, when set, is told the share of the job's figures written every few thousand.
    int32_t Add(const ConvertJob& job, const JobFigures& figures, ExportResult& result,
                const std::function<void(double)>& tick = {});

private:
    static constexpr size_t kRowsPerStatement = 64;
    int32_t AddLayer(const ConvertJob& job, ExportResult& result);

    std::string fileName;
    std::set<ConvertJob> jobSet;
    std::set<int64_t> writtenLayers;
    ZRDBLib* lib = nullptr;
    std::unique_ptr<ExposureDbWriter> writer;
    // The sub-field and figure inserts, made by Begin and kept for every job after it: the same
    // statements serve them all (each new one was compiled again for every job); gone before
    // the database they were made on (lib).
    struct Inserts;
    std::unique_ptr<Inserts> inserts;
};
