#pragma once
// One main field of a conversion task (CSubFieldLogic::SubFieldDeal): cut it out of the layer's
// shape set with the segmentation converter, write its EDF file with one TX per sub field that
// holds shapes and its statistics file beside it (the job's folder), and fill its main-field,
// sub-field and shape rows (in the staged tables, see exposure_db/ExposureTableSet.h), all of
// them in one transaction once the field is read out. The readout of one sub field
// (EDFSubFieldRows) turns the converted shapes into EDF records (sub-field DAC words) and
// shape rows (picometre offsets from the sub field's start, limited to its extent).
//
// A quadrilateral that is neither a rectangle nor a trapezoid with horizontal or vertical
// parallel sides is written as two triangles when a diagonal gives each an axis side.
// DAC words that fall outside 0 to 65535 (offsets outside the sub field, too many steps per
// nanometre) are clamped and counted, never wrapped. Shapes that no record can express are
// logged and counted as dropped.

#include "exposure_db/ExposureFieldRows.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureGraphicTable.h"
#include "files/WriteEDF.h"
#include "geomseg/ZRGeomSegConvertOptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ZRGeomSegShapes;

namespace Travine {

class StagedFieldWriter;

// What the shape rows of one EDF file hold, for its statistics file (lengths in nanometres).
struct EDFShapeStatistics {
    uint64_t Shapes = 0;
    uint64_t Lines = 0;
    uint64_t Rectangles = 0;
    uint64_t Circles = 0;
    uint64_t Tori = 0;
    uint64_t Trapezoids = 0;
    uint64_t Points = 0;
    double LineLength = 0.0;
    double Area = 0.0;  // square nanometres

    void Add(const ExposureShapeColumns& row);
    // The same with the row's GraphicArea worked out already.
    void Add(const ExposureShapeColumns& row, int64_t area);
    void Add(const ExposureGraphicTable& row) { Add(ExposureShapeColumns::Of(row)); }
    // The statistics file's text: one key=value line each, numbers as C writes them, the field
    // count as given (the fields of the layer, the same in every file of it).
    std::string Text(uint64_t fieldCount) const;
};

// What one job or one sub field did; added up into the task's result.
struct EDFJobCounts {
    bool Failed = false;
    bool FileWritten = false;
    uint64_t Records = 0;
    uint64_t ShapesDropped = 0;
    uint64_t WordsClamped = 0;
    uint64_t RowsNotInserted = 0;
    std::string Reason;  // why the job failed, for the operator and the log
    EDFShapeStatistics Statistics;
    __int128 Area = 0;  // GraphicArea summed over the rows read out
    uint64_t Rows = 0;  // shape rows handed to the writer or written
};

// What a task's jobs summed for one layer while they wrote its rows.
struct EDFLayerSums {
    __int128 Area = 0;
    uint64_t Rows = 0;
};

// Key of one sub field: its main-field row id, its own row id, the main field's grid row and
// column, and the sub field's row (j) and column (i) inside the main field.
struct EDFSubFieldKey {
    uint64_t MainId = 0;
    uint64_t SubId = 0;
    uint64_t MainRow = 0;
    uint64_t MainCol = 0;
    uint64_t SubRow = 0;
    uint64_t SubCol = 0;
};

// Reads the shapes of sub field (key.SubCol, key.SubRow) of the result set into info (origin
// and end in nm, one record per shape) and their rows' shape columns into rows.
void EDFSubFieldRows(EdfSubFieldInfo& info, ZRGeomSegShapes& result, const ZRGeomSegConvertOptions& options,
                     const EDFSubFieldKey& key, EDFJobCounts& counts, std::vector<ExposureShapeColumns>& rows);
// The same, and inserts the rows (with the key's ids) into the table of rows in one transaction.
void EDFSubFieldReadout(EdfSubFieldInfo& info, ZRGeomSegShapes& result, const ZRGeomSegConvertOptions& options,
                        const EDFSubFieldKey& key, EDFJobCounts& counts, ExposureGraphicDao& rows);

// Area of a shape row in its units squared: circles, rings, rectangles and trapezoids; 0 for
// lines and dots.
int64_t GraphicArea(const ExposureShapeColumns& row);
inline int64_t GraphicArea(const ExposureGraphicTable& row)
{
    return GraphicArea(ExposureShapeColumns::Of(row));
}
// Half the absolute shoelace sum, rounded to nearest; 0 under three points.
int64_t PolygonArea(const std::vector<std::pair<double, double>>& points);

// The parameters of one job, handed over by value.
struct EDFSubFieldJob {
    std::string LayerName;  // prefix + cell name + "L" + layer id
    uint64_t Row = 0;       // grid row of the main field
    uint64_t Col = 0;       // grid column
    ZRGeomSegConvertOptions Options;  // main-field start X, Y and the layer id set for this field
    std::shared_ptr<ZRGeomSegShapes> Shapes;
    // Where the EDF and statistics files go (ending in '/'), named by the base name's last part;
    // empty: <program folder>/Dest/ + the whole base name.
    std::string Folder;
    // Later: the files are only written and closed here; the caller makes them durable before
    // they are used (a conversion's temporary folder).
    SaveSync Sync = SaveSync::AtCommit;
    uint32_t Workers = 0;  // worker threads of the cut (0: the segmentation library's setting)
    // When set, the field's rows are handed to it (whose Finish tells whether they were written)
    // instead of being written by the job.
    StagedFieldWriter* Rows = nullptr;

    // layer name + "R" + row + "C" + column
    std::string BaseName() const;
};

// Cuts a job's main field into sub fields under the job's base name: the shapes of the result
// (their lastError non-zero when the cut failed), or null.
using SubFieldCutter =
    std::function<std::unique_ptr<ZRGeomSegShapes>(const EDFSubFieldJob& job, const std::string& baseName)>;

class CSubFieldLogic {
public:
    // Runs one job on the calling thread; cut cuts the main field (CutSubFields when empty). Out
    // of memory (geomseg/db/MemoryReserve.h), before or while it runs, the job fails with
    // kOutOfMemoryReason, its field database dropped. A job that failed while a database write
    // found SQLite's temporary folder full (ZRDBMemory::WritesShortOfRoom) fails with
    // TemporaryFolderFullReason of that folder, its field database dropped.
    static EDFJobCounts SubFieldDeal(const EDFSubFieldJob& job, const SubFieldCutter& cut = {});

    // The cut by ZRGeomSegConverter, its progress reported under the base name.
    static std::unique_ptr<ZRGeomSegShapes> CutSubFields(const EDFSubFieldJob& job, const std::string& baseName);

private:
    static EDFJobCounts DealWithField(const EDFSubFieldJob& job, const SubFieldCutter& cut);
};

}  // namespace Travine
